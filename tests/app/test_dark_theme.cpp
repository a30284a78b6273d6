// The dark theme as widgets show it: palette roles in every colour group,
// the exact style sheet, and the colours buttons, text fields and tabs are
// drawn in under the offscreen platform.
#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QCursor>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/dark_theme.h"
#include "app/standalone_app_common.h"

using standalone_app::_apply_dark_theme;

namespace {

// WCAG 2.1 relative luminance and contrast ratio.
double channel(double value) {
    // Turns a gamma-coded channel from 0 to 1 into linear light, which the luminance weights need.
    // Dark values take the straight segment, the rest the power curve: 0x88 is 136/255 = 0.533 and
    // comes out at about 0.246.
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so white gives 1, black gives 0, and a grey gives the linear value of
// its one channel level.
double luminance(const QColor& colour) {
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// The order of the arguments does not matter, since the lighter colour always goes on top. Results
// run from 1 for equal luminance to 1.05 / 0.05 = 21 for black and white; the added 0.05 also
// keeps the divisor above zero.
double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor named(const char* hex) { return QColor(QLatin1StringView(hex)); }

// How many pixels of `image` have exactly `colour`.
int pixels_of(const QImage& image, const QColor& colour) {
    // rgb() leaves alpha out, so two colours match on their 8-bit channels alone. Antialiased
    // pixels blended with a neighbour do not count, which is why the tests ask for minimum counts
    // rather than exact areas.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y).rgb() == colour.rgb();
    }
    return count;
}

// Several tests picture a widget that was never shown. Polishing it first applies the
// application's style sheet to it, and grab() then draws it with its children without needing it
// on screen.
QImage picture_of(QWidget& widget) {
    widget.ensurePolished();
    return widget.grab().toImage();
}

// HexRgb gives lower-case #rrggbb without alpha, so colours can be compared as strings with the
// literals below and a failed comparison prints readable values.
QString hex(const QColor& colour) { return colour.name(QColor::HexRgb); }

}  // namespace

// The theme is installed once on the application and the tests then read that shared state. Qt
// Test calls the slot with the _data suffix first and runs the matching slot once for each row.
// The palette member keeps the colours from before the theme for the test of the roles it leaves
// alone.
class DarkThemeTest : public QObject {
    Q_OBJECT

    QPalette platform_palette_;

private slots:
    void initTestCase() {
        // This copy must be taken before the theme is applied; afterwards the application's
        // palette no longer holds the platform's colours.
        platform_palette_ = QApplication::palette();
        // An unrelated sheet is already in place when the theme goes on, so the tests below run on
        // a theme installed over an earlier sheet.
        qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        _apply_dark_theme(*qApp);
    }

    void named_colours_are_lower_case_hex() {
        // Case matters here: other tests compare these constants as strings with the output of
        // hex(), which is lower case.
        QCOMPARE(QString::fromLatin1(standalone_app::BG_WINDOW), QStringLiteral("#0b1c33"));
        QCOMPARE(QString::fromLatin1(standalone_app::BG_BASE), QStringLiteral("#0e2340"));
        QCOMPARE(QString::fromLatin1(standalone_app::BG_BUTTON), QStringLiteral("#12294a"));
        QCOMPARE(QString::fromLatin1(standalone_app::TEXT_COLOR), QStringLiteral("#e8eaed"));
        QCOMPARE(QString::fromLatin1(standalone_app::ACCENT), QStringLiteral("#5a5eec"));
    }

    void palette_roles_data() {
        // Roles travel as int and are cast back to QPalette::ColorRole in the test. The colour
        // literals become QString when streamed into a row, matching the second column.
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("colour");
        QTest::newRow("Window") << int(QPalette::Window) << "#0b1c33";
        QTest::newRow("WindowText") << int(QPalette::WindowText) << "#e8eaed";
        QTest::newRow("Base") << int(QPalette::Base) << "#0e2340";
        QTest::newRow("AlternateBase") << int(QPalette::AlternateBase) << "#0b1c33";
        QTest::newRow("Text") << int(QPalette::Text) << "#e8eaed";
        QTest::newRow("Button") << int(QPalette::Button) << "#12294a";
        QTest::newRow("ButtonText") << int(QPalette::ButtonText) << "#e8eaed";
        QTest::newRow("Highlight") << int(QPalette::Highlight) << "#5a5eec";
        QTest::newRow("PlaceholderText") << int(QPalette::PlaceholderText) << "#98a3b5";
        QTest::newRow("Link") << int(QPalette::Link) << "#8ab4f8";
        QTest::newRow("LinkVisited") << int(QPalette::LinkVisited) << "#8ab4f8";
        QTest::newRow("HighlightedText") << int(QPalette::HighlightedText) << "#ffffff";
        QTest::newRow("ToolTipBase") << int(QPalette::ToolTipBase) << "#12294a";
        QTest::newRow("ToolTipText") << int(QPalette::ToolTipText) << "#e8eaed";
    }

    // One colour for active, inactive and disabled alike, except that
    // disabled controls dim their text.
    void palette_roles() {
        QFETCH(int, role);
        QFETCH(QString, colour);
        const QPalette palette = QApplication::palette();
        const auto colour_role = QPalette::ColorRole(role);
        const bool dimmed = colour_role == QPalette::WindowText || colour_role == QPalette::Text ||
                            colour_role == QPalette::ButtonText;
        // The row "Text" expects #e8eaed for active and inactive but #98a3b5 for disabled, while
        // "Link" expects #8ab4f8 in the three groups, as it is not among the dimmed roles.
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            const bool disabled = group == QPalette::Disabled && dimmed;
            QCOMPARE(hex(palette.color(group, colour_role)), disabled ? QStringLiteral("#98a3b5") : colour);
        }
    }

    void roles_left_out_keep_the_platform_colour_data() {
        QTest::addColumn<int>("role");
        QTest::newRow("BrightText") << int(QPalette::BrightText);
        QTest::newRow("Light") << int(QPalette::Light);
        QTest::newRow("Mid") << int(QPalette::Mid);
        QTest::newRow("Dark") << int(QPalette::Dark);
        QTest::newRow("Shadow") << int(QPalette::Shadow);
    }

    // Compares the current palette with the copy saved in initTestCase, in the active group, so
    // the expected colours come from the running platform and not from literals.
    void roles_left_out_keep_the_platform_colour() {
        QFETCH(int, role);
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::ColorRole(role)),
                 platform_palette_.color(QPalette::Active, QPalette::ColorRole(role)));
    }

    // The sheet replaces any installed before, and a second installation
    // gives the same sheet.
    void installing_again_gives_the_same_sheet() {
        // initTestCase applied the theme over the same label rule that is set again below, so both
        // installations start from the same sheet and the full texts can be compared.
        const QString first = qApp->styleSheet();
        qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        _apply_dark_theme(*qApp);
        QCOMPARE(qApp->styleSheet(), first);
    }

    // Text reads at 4.5:1 or better against its background, and the edges
    // of controls at 3:1 or better, computed from the colours the palette
    // and the style sheet set.
    void contrast_data() {
        QTest::addColumn<QColor>("foreground");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("minimum");
        // color() without a group reads the palette's current group, which is active by default;
        // the disabled text row further down names its group explicitly.
        const QPalette p = QApplication::palette();
        const double text = 4.5;
        const double control = 3.0;
        QTest::newRow("window text") << p.color(QPalette::WindowText) << p.color(QPalette::Window) << text;
        QTest::newRow("field text") << p.color(QPalette::Text) << p.color(QPalette::Base) << text;
        QTest::newRow("button text") << p.color(QPalette::ButtonText) << p.color(QPalette::Button) << text;
        QTest::newRow("placeholder text") << p.color(QPalette::PlaceholderText) << p.color(QPalette::Base) << text;
        QTest::newRow("link") << p.color(QPalette::Link) << p.color(QPalette::Window) << text;
        QTest::newRow("visited link") << p.color(QPalette::LinkVisited) << p.color(QPalette::Window) << text;
        QTest::newRow("selected text") << p.color(QPalette::HighlightedText) << p.color(QPalette::Highlight) << text;
        // White on #5a5eec: the accent's luminance is about 0.162, so the ratio is 1.05 / 0.212,
        // about 4.9. A slightly lighter accent would soon fall under 4.5.
        QTest::newRow("default button text") << QColor(Qt::white) << named(standalone_app::ACCENT) << text;
        QTest::newRow("tool tip") << p.color(QPalette::ToolTipText) << p.color(QPalette::ToolTipBase) << text;
        // The background may come from the active group because palette_roles expects the Window
        // colour to be the same in the disabled group.
        QTest::newRow("disabled text on the window")
            << p.color(QPalette::Disabled, QPalette::WindowText) << p.color(QPalette::Window) << text;
        // #888888 has a luminance of about 0.246, which gives roughly 4.8:1 on #0b1c33, a narrow
        // pass.
        QTest::newRow("About's requirements line") << QColor(QStringLiteral("#888888")) << p.color(QPalette::Window)
                                                   << text;
        // Three backgrounds with two rows each make six rows, with names built from the pair, such
        // as "control edge on the field".
        for (const auto& [name, background] :
             {std::pair{"window", standalone_app::BG_WINDOW}, std::pair{"field", standalone_app::BG_BASE},
              std::pair{"button", standalone_app::BG_BUTTON}}) {
            QTest::addRow("control edge on the %s", name)
                << named(standalone_app::BORDER_COLOR) << named(background) << control;
            QTest::addRow("focus outline on the %s", name)
                << named(standalone_app::FOCUS_COLOR) << named(background) << control;
        }
        // Held to the control minimum: #5a5eec on #0b1c33 reaches about 3.5:1, enough for an edge
        // or a fill but too little for text.
        QTest::newRow("accent on the window") << named(standalone_app::ACCENT) << p.color(QPalette::Window) << control;
        QTest::newRow("success line") << named(standalone_app::SUCCESS_COLOR) << p.color(QPalette::Window) << control;
        QTest::newRow("failure line") << named(standalone_app::FAILURE_COLOR) << p.color(QPalette::Window) << control;
    }

    void contrast() {
        QFETCH(QColor, foreground);
        QFETCH(QColor, background);
        QFETCH(double, minimum);
        const double ratio = contrast_ratio(foreground, background);
        // The unrounded ratio is compared, but the message shows two decimals, so a ratio of 4.496
        // fails a minimum of 4.5 while being printed as 4.50.
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                  .arg(hex(foreground), hex(background))
                                                  .arg(ratio, 0, 'f', 2)));
    }

    // The check box's indicator as drawn: its edge stands out from the
    // window at 3:1 or better, and a ticked box is filled with the accent.
    void check_box_indicator() {
        QWidget window;
        window.setAutoFillBackground(true);
        // The box lives on the stack with a stack parent, so it must be declared after the window:
        // it is then destroyed first and leaves the parent before the parent deletes its children.
        QCheckBox box(QStringLiteral("Ransomware mode"), &window);
        window.resize(200, 40);
        const QImage unticked = picture_of(window);
        QVERIFY(pixels_of(unticked, named(standalone_app::BORDER_COLOR)) >= 4 * 10);
        // (199, 39) is the last pixel of the 200 by 40 window, in the corner farthest from the
        // box, so it shows the bare background.
        QVERIFY(contrast_ratio(named(standalone_app::BORDER_COLOR), unticked.pixelColor(199, 39)) >= 3.0);
        box.setChecked(true);
        const QImage ticked = picture_of(window);
        // Measured against the unticked picture with a margin of 20, so accent pixels that were
        // there before the tick cannot satisfy the check.
        QVERIFY(pixels_of(ticked, named(standalone_app::ACCENT)) > pixels_of(unticked, named(standalone_app::ACCENT)) + 20);
    }

    // A disabled button is drawn differently from an enabled one: dimmed
    // text, the window's colour, a dashed edge.
    void disabled_buttons_look_disabled() {
        QPushButton button(QStringLiteral("Repair"));
        button.resize(160, 40);
        const QImage enabled = picture_of(button);
        button.setEnabled(false);
        const QImage disabled = picture_of(button);
        // Three pixels in at half the height lies inside the edge and left of the centred label,
        // so it samples plain background.
        QCOMPARE(hex(enabled.pixelColor(3, 20)), QString::fromLatin1(standalone_app::BG_BUTTON));
        QCOMPARE(hex(disabled.pixelColor(3, 20)), QString::fromLatin1(standalone_app::BG_WINDOW));
        // One exact pixel is enough, since antialiasing leaves few glyph pixels in the pure
        // colour. The enabled picture must have none, which ties the colour to the disabled state.
        QVERIFY(pixels_of(disabled, named(standalone_app::DIM_TEXT)) > 0);
        QCOMPARE(pixels_of(enabled, named(standalone_app::DIM_TEXT)), 0);
    }

    // The keyboard focus shows on every kind of control the program uses.
    void focus_is_visible_data() {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"QPushButton", "QLineEdit", "QTextEdit", "QCheckBox"}) QTest::newRow(kind) << kind;
    }

    void focus_is_visible() {
        QFETCH(QString, kind);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        // A new kind in the data needs a branch here too; without one the pointer stays null and
        // is dereferenced below.
        QWidget* control = nullptr;
        if (kind == QStringLiteral("QPushButton")) control = new QPushButton(QStringLiteral("Browse..."));
        if (kind == QStringLiteral("QLineEdit")) control = new QLineEdit;
        if (kind == QStringLiteral("QTextEdit")) control = new QTextEdit;
        if (kind == QStringLiteral("QCheckBox")) control = new QCheckBox(QStringLiteral("Ransomware mode"));
        // Gives the focus somewhere else to go, so both pictures are taken in the same active
        // window and differ in who holds the focus. The layout hands both widgets to the window,
        // which deletes them.
        auto* elsewhere = new QLineEdit;
        layout->addWidget(control);
        layout->addWidget(elsewhere);
        window.show();
        // hasFocus() is true only for a widget in the active window, so being exposed would not be
        // enough.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        elsewhere->setFocus(Qt::TabFocusReason);
        const QImage without = picture_of(*control);
        control->setFocus(Qt::TabFocusReason);
        QVERIFY(control->hasFocus());
        const QImage with = picture_of(*control);
        const QColor focus = named(standalone_app::FOCUS_COLOR);
        // With no such pixel before, the 20 or more found afterwards can only come from gaining
        // the focus.
        QCOMPARE(pixels_of(without, focus), 0);
        QVERIFY(pixels_of(with, focus) >= 20);
    }

    // Rules 2 to 4 are equally specific; the later one wins, so the default
    // button keeps its accent and pressed beats hover.
    void push_button_states_data() {
        QTest::addColumn<bool>("is_default");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("border");
        QTest::newRow("plain") << false << false << false << "#12294a" << "#6080b5";
        QTest::newRow("hovered") << false << true << false << "#1a3a6c" << "#6080b5";
        QTest::newRow("pressed") << false << false << true << "#0b1c33" << "#6080b5";
        // Both the hover and the pressed rule match here; the expected #0b1c33 is the pressed
        // colour, not the hover colour #1a3a6c.
        QTest::newRow("pressed under the mouse") << false << true << true << "#0b1c33" << "#6080b5";
        QTest::newRow("default") << true << false << false << "#5a5eec" << "#5a5eec";
        QTest::newRow("default hovered") << true << true << false << "#5a5eec" << "#5a5eec";
        QTest::newRow("default pressed") << true << true << true << "#5a5eec" << "#5a5eec";
    }

    void push_button_states() {
        QFETCH(bool, is_default);
        QFETCH(bool, hovered);
        QFETCH(bool, pressed);
        QFETCH(QString, background);
        QFETCH(QString, border);
        QPushButton button(QStringLiteral("Repair"));
        button.setFocusPolicy(Qt::NoFocus);  // the focus outline has tests of its own
        button.resize(160, 40);
        button.setDefault(is_default);
        // The button opens away from the mouse; a real move of the mouse over
        // it lets Qt itself put it in the hover state.
        QCursor::setPos(0, 0);
        button.move(200, 200);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        if (hovered) QTest::mouseMove(&button, button.rect().center());
        // Mouse events arrive through the event loop, so this waits for the hover state. In rows
        // without hover it confirms that the pointer is not over the button.
        QTRY_COMPARE(button.underMouse(), hovered);
        // Gives the pressed look without a mouse press or a click signal, so pressed can be set
        // independently of hover.
        button.setDown(pressed);
        const QImage image = picture_of(button);
        const int middle = image.height() / 2;
        // For a 160 by 40 picture the samples are (0, 20) on the edge, (3, 20) just inside it and
        // (80, 2) above the label.
        QCOMPARE(hex(image.pixelColor(0, middle)), border);
        QCOMPARE(hex(image.pixelColor(3, middle)), background);
        QCOMPARE(hex(image.pixelColor(image.width() / 2, 2)), background);
    }

    void text_fields_data() {
        QTest::addColumn<bool>("multi_line");
        QTest::newRow("QLineEdit") << false;
        QTest::newRow("QTextEdit") << true;
    }

    void text_fields() {
        QFETCH(bool, multi_line);
        QLineEdit line;
        QTextEdit text;
        // The casts give both branches one type, so the reference binds to the chosen field
        // itself; the other field is left unused.
        QWidget& field = multi_line ? static_cast<QWidget&>(text) : static_cast<QWidget&>(line);
        field.resize(200, 60);
        const QImage image = picture_of(field);
        const int middle = image.height() / 2;
        QCOMPARE(hex(image.pixelColor(0, middle)), QStringLiteral("#6080b5"));
        QCOMPARE(hex(image.pixelColor(image.width() - 1, middle)), QStringLiteral("#6080b5"));
        QCOMPARE(hex(image.pixelColor(4, middle)), QStringLiteral("#0e2340"));
        // Read after picture_of has polished the field, so a text colour set by the style sheet
        // would show in this palette too.
        QCOMPARE(hex(field.palette().color(QPalette::Text)), QStringLiteral("#e8eaed"));
    }

    void tabs() {
        QTabBar bar;
        bar.addTab(QStringLiteral("First"));
        bar.addTab(QStringLiteral("Second"));
        bar.setCurrentIndex(0);
        // The bar is in no layout, so it gets its preferred size by hand before the tab rectangles
        // are read.
        bar.resize(bar.sizeHint());
        const QImage image = picture_of(bar);
        const QRect selected = bar.tabRect(0);
        const QRect other = bar.tabRect(1);
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.top() + 2)), QStringLiteral("#0e2340"));
        // bottom() is the last row inside the tab. That row and the one above carry the accent and
        // the third is background again, so the underline is exactly two pixels thick.
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom())), QStringLiteral("#5a5eec"));
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom() - 1)), QStringLiteral("#5a5eec"));
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom() - 2)), QStringLiteral("#0e2340"));
        QCOMPARE(hex(image.pixelColor(other.left() + 3, other.top() + 2)), QStringLiteral("#0b1c33"));
        // The tab that is not selected keeps the window colour down to its last row, so it has no
        // underline.
        QCOMPARE(hex(image.pixelColor(other.left() + 3, other.bottom())), QStringLiteral("#0b1c33"));
    }

    // The About dialog's only button is its default one, drawn in the accent.
    void about_dialog_ok_button_takes_the_default_rule() {
        standalone_app::AboutDialog dialog(QStringLiteral("Name"), QStringLiteral("/nonexistent/logo.png"));
        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("ok"));
        // QVERIFY leaves the test on failure, so the pointer is not used below when no button has
        // the object name "ok".
        QVERIFY(ok != nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(ok->isDefault());
        const QImage image = picture_of(*ok);
        QCOMPARE(hex(image.pixelColor(3, image.height() / 2)), QStringLiteral("#5a5eec"));
    }
};

// With Qt Widgets linked, this builds the QApplication that qApp refers to in initTestCase, then
// runs the slots. The class is declared in a source file, so its moc output has to be included
// after it.
QTEST_MAIN(DarkThemeTest)
#include "test_dark_theme.moc"
