// The dark theme as widgets show it: palette roles in every colour group,
// the exact style sheet, and the colours buttons, text fields and tabs are
// drawn in under the offscreen platform.
#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolTip>
#include <QTreeWidget>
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
    // The value is one sRGB channel from 0 to 1. A channel byte of 10 gives 0.039 and takes the
    // linear branch; 11 gives 0.043 and takes the power curve, so even the darkest theme colours
    // pass close to the switch.
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The three weights add up to 1, so black gives 0 and white gives 1. Alpha plays no part: colours
// are expected to be opaque.
double luminance(const QColor& colour) {
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// The order of the arguments does not matter, since the lighter colour is always put on top. The
// 0.05 keeps the divisor above zero: black and white give 1.05 / 0.05 = 21, two equal colours give
// 1, and no result is lower than 1.
double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A string that Qt cannot parse gives an invalid QColor and no error, so a typing mistake shows up
// only in the comparison that uses it.
QColor named(const char* hex) { return QColor(QLatin1StringView(hex)); }

// How many pixels of `image` have exactly `colour`.
int pixels_of(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Each match adds 1, as a bool turned into an int. The comparison is exact and ignores
        // alpha, so antialiased pixels blended between two colours are not counted.
        for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y).rgb() == colour.rgb();
    }
    return count;
}

// Works for a widget that was never shown: polishing applies the application's style sheet before
// the widget is rendered. The tests read the image at widget coordinates, which holds as long as
// one logical pixel is one image pixel.
QImage picture_of(QWidget& widget) {
    widget.ensurePolished();
    return widget.grab().toImage();
}

// QColor writes the name as lower-case "#rrggbb" without alpha. The tests compare these strings
// letter by letter, so the expected values have to be lower case too.
QString hex(const QColor& colour) { return colour.name(QColor::HexRgb); }

// TEXT is the WCAG ratio for text of normal size. It is applied here although the measured glyphs
// are large and bold, because they only stand in for the smaller text of real controls. CONTROL is
// the ratio for edges, fills and state marks.
constexpr double TEXT = 4.5;
constexpr double CONTROL = 3.0;

// One measurement: two colours and the lowest contrast ratio allowed between them. `what` is only
// used to name the pair in a failure message.
struct Pair {
    QString what;
    QColor front;
    QColor back;
    double minimum;
};

// What draw() measured for one control. An empty list means that nothing could be measured, and
// contrast_as_drawn() treats that as a failure.
struct Drawn {
    QList<Pair> pairs;
};

// The colour most of `area` is drawn in: the background of a text.
QColor most_common(const QImage& image, const QRect& area) {
    // Counts every exact pixel value, so the result is the background only while the glyphs and
    // their antialiased rims cover fewer pixels than the plain fill does. On a tie the winner
    // depends on the hash order.
    QHash<QRgb, int> counts;
    // QRect's bottom() and right() are the last row and column inside the area, hence `<=`. The
    // area has to lie within the image; an empty one is skipped and the result is then black.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return QColor::fromRgb(best);
}

// The pixel of `area` that stands out most from `background`: the core of
// large bold glyphs, drawn in the text's own colour; or the dashes of an
// edge.
QColor most_distinct(const QImage& image, const QRect& area, const QColor& background) {
    // Starting from the background itself means that an area with nothing drawn in it returns the
    // background. Its ratio is then 1, which fails both TEXT and CONTROL.
    QColor best = background;
    double most = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            const double ratio = contrast_ratio(colour, background);
            // Antialiased pixels lie between the text colour and the background, so their ratio is
            // lower and the solid core of a stroke wins. Equal ratios keep the first pixel found.
            if (ratio > most) {
                most = ratio;
                best = colour;
            }
        }
    }
    return best;
}

// A window-coloured frame around `control`, shown and active, so that
// hover, focus and default states are drawn as a user sees them.
class Stage {
public:
    // The layout makes `control` a child of frame_, so the Stage deletes it: controls must come
    // from `new` and must not be used after the Stage is gone. The size leaves out the margins;
    // 240 by 60 gives a frame of 256 by 76.
    explicit Stage(QWidget* control, QSize size = {240, 60}) : control_(control) {
        // Makes the frame paint the palette's Window colour, which window() later samples as the
        // surroundings of the control.
        frame_.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&frame_);
        layout->setContentsMargins(MARGIN, MARGIN, MARGIN, MARGIN);
        layout->addWidget(control);
        frame_.resize(size + QSize(2 * MARGIN, 2 * MARGIN));
        frame_.show();
        // Focus and the active colour group apply only in an active window, so nothing may be
        // measured before this. A failure here is recorded and leaves the constructor only.
        QVERIFY(QTest::qWaitForWindowActive(&frame_));
    }
    QImage picture() {
        // Callers change the text, focus or state after the window is shown. Handling the pending
        // events first lets the layout and the new state settle before the picture is taken.
        QCoreApplication::processEvents();
        return frame_.grab().toImage();
    }
    // In the frame's coordinates, which are also those of picture(). The rectangle is worked out
    // on every call, so it follows a control that the layout has resized.
    QRect rect() const { return QRect(control_->mapTo(&frame_, QPoint(0, 0)), control_->size()); }
    // Pixel (1, 1) lies in the 8 pixel margin, which the control never covers.
    QColor window(const QImage& image) const { return image.pixelColor(1, 1); }
    // The control's left edge: its own column of pixels, away from the
    // rounded corners.
    QColor edge(const QImage& image) const {
        // Five rows are left out at the top and at the bottom. A control 40 high is read over 30
        // rows, and one of 10 or less still over a single row. Taking the most distinct pixel lets
        // a dashed edge be judged by its dashes and not by its gaps.
        const QRect r = rect();
        return most_distinct(image, QRect(r.left(), r.top() + 5, 1, std::max(1, r.height() - 10)), window(image));
    }
    // Inside the control, clear of its edge.
    QRect inside() const { return rect().adjusted(4, 4, -4, -4); }

private:
    static constexpr int MARGIN = 8;
    QWidget frame_;
    // Not owned through this pointer: frame_ deletes the control as its child.
    QWidget* control_;
};

// At this size and weight the strokes are several pixels wide, so some pixels carry the pure text
// colour. Small text could consist of blended pixels alone and would measure too low.
QFont large_bold() {
    QFont font = QApplication::font();
    font.setPixelSize(30);
    font.setBold(true);
    return font;
}

const QString GLYPHS = QStringLiteral("MMMM");

// Text on a control and the control's edge against the window.
void text_and_edge(Drawn& drawn, const QString& what, Stage& stage, bool has_edge = true) {
    // A single picture serves both measurements, so text and edge are taken from the same state of
    // the control.
    const QImage image = stage.picture();
    const QColor back = most_common(image, stage.inside());
    drawn.pairs << Pair{what + QStringLiteral(" text"), most_distinct(image, stage.inside(), back), back, TEXT};
    // The edge is compared with the window around the control, not with the control's own fill.
    // Labels pass has_edge = false because they draw no edge.
    if (has_edge) drawn.pairs << Pair{what + QStringLiteral(" edge"), stage.edge(image), stage.window(image), CONTROL};
}

// The row name chooses the branch, and the words in it set the state: "hovered default push
// button" matches "push button" and turns on both hover and default. The first matching branch
// returns, so a new name must not contain the key of an earlier one. Each widget is handed to a
// local Stage, which deletes it on return.
Drawn draw(const QString& control) {
    Drawn drawn;
    if (control.contains(QStringLiteral("label")) || control == QStringLiteral("link") ||
        control == QStringLiteral("About's requirements line")) {
        QString text = GLYPHS;
        // QLabel recognises the markup as rich text and draws the anchor in the link colour
        // instead of the label's own text colour.
        if (control == QStringLiteral("link")) text = QStringLiteral("<a href='https://example.com'>MMMM</a>");
        auto* label = new QLabel(text);
        label->setFont(large_bold());
        label->setEnabled(control != QStringLiteral("disabled label"));
        // A sheet set on the widget takes precedence over the application's, so this grey is what
        // gets measured against the dark window.
        if (control == QStringLiteral("About's requirements line")) label->setStyleSheet(QStringLiteral("color: #888888;"));
        Stage stage(label);
        text_and_edge(drawn, control, stage, false);
        return drawn;
    }
    if (control.contains(QStringLiteral("push button"))) {
        auto* button = new QPushButton(GLYPHS);
        button->setFont(large_bold());
        button->setDefault(control.contains(QStringLiteral("default")));
        button->setAutoDefault(false);
        // Without this the button would take the focus as soon as the window became active, and
        // the focus look would be measured in place of the plain, hovered or default one.
        button->setFocusPolicy(control.contains(QStringLiteral("focused")) ? Qt::StrongFocus : Qt::NoFocus);
        Stage stage(button);
        // Styles read this attribute to decide on the hover look, so no real mouse is needed here.
        // push_button_states() covers the way through a real mouse move.
        if (control.contains(QStringLiteral("hovered"))) button->setAttribute(Qt::WA_UnderMouse, true);
        // Gives the pressed look without a click, so no signal of a click is sent.
        if (control.contains(QStringLiteral("pressed"))) button->setDown(true);
        if (control.contains(QStringLiteral("disabled"))) button->setEnabled(false);
        if (control.contains(QStringLiteral("focused"))) button->setFocus(Qt::TabFocusReason);
        text_and_edge(drawn, control, stage);
        return drawn;
    }
    if (control.contains(QStringLiteral("line edit")) || control == QStringLiteral("selected text")) {
        auto* field = new QLineEdit;
        field->setFont(large_bold());
        auto* elsewhere = new QPushButton;
        Stage stage(field);
        // A placeholder is drawn only while the field is empty, so the field gets either a
        // placeholder or a text, never both.
        if (control.contains(QStringLiteral("placeholder"))) {
            field->setPlaceholderText(GLYPHS);
        } else {
            field->setText(GLYPHS);
        }
        if (control == QStringLiteral("selected text")) {
            // The field needs the focus for its selection to be drawn in the colours of an active
            // one.
            field->setFocus();
            field->selectAll();
        }
        if (control.contains(QStringLiteral("disabled"))) field->setEnabled(false);
        if (control.contains(QStringLiteral("focused"))) field->setFocus(Qt::TabFocusReason);
        delete elsewhere;
        const QImage image = stage.picture();
        if (control == QStringLiteral("selected text")) {
            // The selection's own rectangle: the glyphs' part of the field.
            const QRect glyphs = stage.inside().adjusted(0, 0, -(stage.inside().width() / 2), 0);
            const QColor back = most_common(image, glyphs);
            drawn.pairs << Pair{control, most_distinct(image, glyphs, back), back, TEXT};
            drawn.pairs << Pair{QStringLiteral("selection on the field"), back,
                                most_common(image, stage.inside().adjusted(stage.inside().width() - 12, 0, 0, 0)), 1.0};
            return drawn;
        }
        text_and_edge(drawn, control, stage);
        return drawn;
    }
    if (control == QStringLiteral("text edit")) {
        auto* text = new QTextEdit;
        text->setFont(large_bold());
        text->setPlainText(GLYPHS);
        Stage stage(text, {240, 120});
        text_and_edge(drawn, control, stage);
        return drawn;
    }
    if (control.contains(QStringLiteral("check box"))) {
        // The box has no caption, so nothing but the indicator is drawn and the control's left
        // edge is the edge of the indicator.
        auto* box = new QCheckBox;
        box->setChecked(control.contains(QStringLiteral("ticked")));
        box->setEnabled(!control.contains(QStringLiteral("disabled")));
        Stage stage(box, {20, 20});
        const QImage image = stage.picture();
        drawn.pairs << Pair{control + QStringLiteral(" edge"), stage.edge(image), stage.window(image), CONTROL};
        if (box->isChecked()) {
            // Trims the indicator's border away, so that its colour is not taken for the tick.
            const QRect indicator = stage.rect().adjusted(1, 3, -1, -3);
            // The fill is taken from the constant and not read from the picture.
            // check_box_indicator() is the test that shows a ticked box really is filled with
            // ACCENT.
            const QColor fill = named(standalone_app::ACCENT);
            drawn.pairs << Pair{QStringLiteral("tick on its fill"), most_distinct(image, indicator, fill), fill, CONTROL};
            drawn.pairs << Pair{QStringLiteral("ticked fill on the window"), fill, stage.window(image), CONTROL};
        }
        return drawn;
    }
    if (control == QStringLiteral("progress bar")) {
        auto* bar = new QProgressBar;
        // Without the percentage text, the pixels read below can only belong to the fill or to the
        // track.
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(50);
        Stage stage(bar, {240, 10});
        const QImage image = stage.picture();
        const QRect r = stage.rect();
        // The value 50 of 0 to 100 fills the left half. In a bar 240 wide, column 60 lies in the
        // middle of the fill and column 180 in the middle of the bare track.
        const QColor chunk = image.pixelColor(r.left() + r.width() / 4, r.center().y());
        const QColor track = image.pixelColor(r.left() + 3 * r.width() / 4, r.center().y());
        drawn.pairs << Pair{QStringLiteral("bar's edge"), stage.edge(image), stage.window(image), CONTROL};
        drawn.pairs << Pair{QStringLiteral("bar's fill on its track"), chunk, track, CONTROL};
        return drawn;
    }
    if (control.startsWith(QStringLiteral("queue list"))) {
        auto* list = new QTreeWidget;
        list->setHeaderLabels({GLYPHS});
        list->header()->setFont(large_bold());
        list->setFont(large_bold());
        // The tree owns the item that is created with it as parent, and goes with the Stage.
        new QTreeWidgetItem(list, {GLYPHS});
        Stage stage(list, {240, 160});
        const QImage image = stage.picture();
        // The list's window is the Stage's frame, so mapping to it puts the header in the
        // coordinates of the picture.
        const QRect header(list->header()->mapTo(list->window(), QPoint(0, 0)), list->header()->size());
        if (control.endsWith(QStringLiteral("header"))) {
            const QRect inside = header.adjusted(2, 2, -2, -2);
            const QColor back = most_common(image, inside);
            drawn.pairs << Pair{control, most_distinct(image, inside, back), back, TEXT};
            return drawn;
        }
        // Starts below the header, whose own fill and glyphs would otherwise be mixed with those
        // of the rows.
        const QRect rows = stage.inside().adjusted(0, header.height(), 0, 0);
        const QColor back = most_common(image, rows);
        drawn.pairs << Pair{QStringLiteral("queue line text"), most_distinct(image, rows, back), back, TEXT};
        drawn.pairs << Pair{QStringLiteral("queue list edge"), stage.edge(image), stage.window(image), CONTROL};
        return drawn;
    }
    if (control == QStringLiteral("tool tip")) {
        auto* probe = new QLabel;
        Stage stage(probe, {100, 40});
        QToolTip::showText(QPoint(100, 100), GLYPHS, probe);
        QWidget* tip = nullptr;
        (void)QTest::qWaitFor([&] {
            // The label behind QToolTip is a private class of Qt, so it can only be found by its
            // class name among the top-level widgets. The search is repeated because the tip need
            // not be visible at once.
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
            }
            return tip != nullptr;
        });
        // Returning no pairs makes the row fail with "nothing measured" instead of passing without
        // a check.
        if (tip == nullptr) return drawn;
        // The tip was sized for its usual font; without adjustSize() the larger glyphs would be
        // cut off.
        tip->setFont(large_bold());
        tip->adjustSize();
        const QImage image = tip->grab().toImage();
        const QRect inside = image.rect().adjusted(3, 3, -3, -3);
        const QColor back = most_common(image, inside);
        drawn.pairs << Pair{control, most_distinct(image, inside, back), back, TEXT};
        QToolTip::hideText();
        return drawn;
    }
    if (control.endsWith(QStringLiteral("tab"))) {
        auto* bar = new QTabBar;
        bar->setFont(large_bold());
        bar->addTab(GLYPHS);
        bar->addTab(GLYPHS);
        bar->setCurrentIndex(0);
        Stage stage(bar, {400, 60});
        const QImage image = stage.picture();
        // tabRect() answers in the bar's coordinates and the picture is in the frame's, hence the
        // translation. Tab 0 is the current one, tab 1 the unselected one.
        const QRect tab = bar->tabRect(control == QStringLiteral("selected tab") ? 0 : 1)
                              .translated(bar->mapTo(bar->window(), QPoint(0, 0)));
        // One row more is cut at the bottom, to stay clear of the line under the selected tab,
        // which tabs() shows to be two rows thick.
        const QRect inside = tab.adjusted(3, 3, -3, -4);
        const QColor back = most_common(image, inside);
        drawn.pairs << Pair{control + QStringLiteral(" text"), most_distinct(image, inside, back), back, TEXT};
        if (control == QStringLiteral("selected tab")) {
            // The bottom row of the tab belongs to that line. Three columns in, the sample is
            // clear of the tab's left side.
            drawn.pairs << Pair{QStringLiteral("selected tab's line"), image.pixelColor(tab.left() + 3, tab.bottom()),
                                back, CONTROL};
        }
        return drawn;
    }
    if (control == QStringLiteral("scroll bar")) {
        auto* bar = new QScrollBar(Qt::Vertical);
        bar->setRange(0, 100);
        // The handle's share of the groove is the page step over range plus page step: 25 / (100 +
        // 25), a fifth. Handle and groove are thus both long enough to sample.
        bar->setPageStep(25);
        bar->setValue(0);
        Stage stage(bar, {16, 200});
        const QImage image = stage.picture();
        const QRect r = stage.rect();
        const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, nullptr, QStyle::SC_ScrollBarSlider, bar);
        // QScrollBar's own way to fill such an option is protected, so it is filled by hand. The
        // values have to repeat those set on the bar, or the rectangles would not match what is
        // drawn.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = 0;
        option.maximum = 100;
        option.pageStep = 25;
        option.sliderValue = 0;
        option.sliderPosition = 0;
        const QRect slider =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar).translated(r.topLeft());
        // The part of the groove below the handle. With the value at 0 the handle is at the top,
        // so all of the free groove lies here.
        const QRect groove =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddPage, bar).translated(r.topLeft());
        (void)handle;
        const QColor back = most_common(image, groove.adjusted(2, 2, -2, -2));
        drawn.pairs << Pair{QStringLiteral("scroll bar's handle on its groove"),
                            most_distinct(image, slider.adjusted(1, 1, -1, -1), back), back, CONTROL};
        return drawn;
    }
    // No widget is drawn in this branch: the named colours are compared directly with the window
    // colour, the focus outline among them.
    if (control == QStringLiteral("result lines")) {
        for (const auto& [what, colour] : {std::pair{"a copy that plays", standalone_app::SUCCESS_COLOR},
                                           std::pair{"a copy that may not play", standalone_app::WARNING_COLOR},
                                           std::pair{"nothing repaired", standalone_app::FAILURE_COLOR},
                                           std::pair{"a neutral result", standalone_app::BORDER_COLOR}}) {
            drawn.pairs << Pair{QString::fromLatin1(what), named(colour), named(standalone_app::BG_WINDOW), CONTROL};
        }
        drawn.pairs << Pair{QStringLiteral("focus outline"), named(standalone_app::FOCUS_COLOR),
                            named(standalone_app::BG_WINDOW), CONTROL};
        return drawn;
    }
    // Reached only by a name that no branch knows; the empty result makes its row fail.
    return drawn;
}

}  // namespace

// The theme is installed once for the whole application, and all tests share it. Any test that
// changes the application's palette or sheet must put the theme back, as
// installing_again_gives_the_same_sheet() does. Qt Test runs each function once per row of the
// function with the same name and "_data".
class DarkThemeTest : public QObject {
    Q_OBJECT

    QPalette platform_palette_;

private slots:
    void initTestCase() {
        // Must be read before the theme is applied; afterwards the platform's own colours can no
        // longer be told from the theme's.
        platform_palette_ = QApplication::palette();
        // Some other sheet is already in place when the theme arrives, so the theme starts out by
        // replacing one.
        qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        _apply_dark_theme(*qApp);
    }

    // Some tests expect these constants and others the literal values, so a changed colour has to
    // be changed in both places. The letter case counts as well, since the constants are compared
    // with the output of hex().
    void named_colours_are_lower_case_hex() {
        QCOMPARE(QString::fromLatin1(standalone_app::BG_WINDOW), QStringLiteral("#0b1c33"));
        QCOMPARE(QString::fromLatin1(standalone_app::BG_BASE), QStringLiteral("#0e2340"));
        QCOMPARE(QString::fromLatin1(standalone_app::BG_BUTTON), QStringLiteral("#12294a"));
        QCOMPARE(QString::fromLatin1(standalone_app::TEXT_COLOR), QStringLiteral("#e8eaed"));
        QCOMPARE(QString::fromLatin1(standalone_app::ACCENT), QStringLiteral("#6a6ef6"));
        QCOMPARE(QString::fromLatin1(standalone_app::ACCENT_FILL), QStringLiteral("#5a5eec"));
    }

    void palette_roles_data() {
        // The role travels through the table as an int and is cast back in palette_roles().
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
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            // Only the three text roles dim. For the disabled group WindowText is expected as
            // "#98a3b5", while Button keeps "#12294a" in all three groups.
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

    void roles_left_out_keep_the_platform_colour() {
        QFETCH(int, role);
        // platform_palette_ was saved before the theme was applied, so equality means that the
        // theme left the role alone.
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::ColorRole(role)),
                 platform_palette_.color(QPalette::Active, QPalette::ColorRole(role)));
    }

    // The sheet replaces any installed before, and a second installation
    // gives the same sheet.
    void installing_again_gives_the_same_sheet() {
        // The red sheet between the two installations would show up in the second result if the
        // theme added to a sheet instead of replacing it. The theme is in place again at the end,
        // for the tests that follow.
        const QString first = qApp->styleSheet();
        qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        _apply_dark_theme(*qApp);
        QCOMPARE(qApp->styleSheet(), first);
    }

    // WCAG 2.1 AA, computed from the colours as they are drawn: every text
    // reads at 4.5:1 or better on what it is drawn on, and every control's
    // edge (or its fill, where it has no edge) stands out at 3:1 or better
    // from the window around it; the parts of a control that tell its state
    // (the bar's fill, the tick, the selected tab's line) at 3:1 from what
    // they lie on. Disabled controls are held to the same bar.
    void contrast_as_drawn_data() {
        QTest::addColumn<QString>("control");
        // These names are the keys that draw() reads, so renaming a row can change the state it
        // measures.
        for (const char* control :
             {"label", "disabled label", "link", "About's requirements line", "push button", "hovered push button",
              "pressed push button", "default push button", "hovered default push button", "disabled push button",
              "focused push button", "line edit", "line edit placeholder", "selected text", "disabled line edit",
              "focused line edit", "text edit", "check box", "ticked check box", "disabled check box", "progress bar",
              "queue list", "queue list header", "tool tip", "selected tab", "unselected tab", "scroll bar",
              "result lines"}) {
            QTest::newRow(control) << control;
        }
    }

    void contrast_as_drawn() {
        QFETCH(QString, control);
        const Drawn drawn = draw(control);
        QVERIFY2(!drawn.pairs.isEmpty(), "nothing measured");
        for (const Pair& pair : drawn.pairs) {
            const double ratio = contrast_ratio(pair.front, pair.back);
            // The first arg() fills %1 to %3 in one pass, then the numbers take %4 and %5 in turn.
            // The first pair below its minimum ends the row, and the pairs after it are not
            // checked.
            QVERIFY2(ratio >= pair.minimum, qPrintable(QStringLiteral("%1: %2 on %3 is %4:1, below %5:1")
                                                           .arg(pair.what, hex(pair.front), hex(pair.back))
                                                           .arg(ratio, 0, 'f', 2)
                                                           .arg(pair.minimum, 0, 'f', 1)));
        }
    }

    // The check box's indicator as drawn: its edge stands out from the
    // window at 3:1 or better, and a ticked box is filled with the accent.
    void check_box_indicator() {
        QWidget window;
        window.setAutoFillBackground(true);
        // Declared after the window, so it is destroyed first and leaves its parent before the
        // window deletes its children. The other order would delete a stack object.
        QCheckBox box(QStringLiteral("Ransomware mode"), &window);
        window.resize(200, 40);
        const QImage unticked = picture_of(window);
        // Four sides of at least 10 pixels each in exactly the border colour.
        QVERIFY(pixels_of(unticked, named(standalone_app::BORDER_COLOR)) >= 4 * 10);
        // (199, 39) is the bottom right pixel of the 200 by 40 window, which shows bare
        // background.
        QVERIFY(contrast_ratio(named(standalone_app::BORDER_COLOR), unticked.pixelColor(199, 39)) >= 3.0);
        box.setChecked(true);
        const QImage ticked = picture_of(window);
        // Counted against the unticked picture, so accent pixels that are there in both states do
        // not pass for the fill.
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
        // Column 3 at half the height is past the border and left of the centred caption, so it
        // shows the plain fill.
        QCOMPARE(hex(enabled.pixelColor(3, 20)), QString::fromLatin1(standalone_app::BG_BUTTON));
        QCOMPARE(hex(disabled.pixelColor(3, 20)), QString::fromLatin1(standalone_app::BG_WINDOW));
        QVERIFY(pixels_of(disabled, named(standalone_app::DIM_TEXT)) > 0);
        // Shows that the dim colour belongs to the disabled state alone; without this the check
        // above could pass on any button.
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
        QWidget* control = nullptr;
        if (kind == QStringLiteral("QPushButton")) control = new QPushButton(QStringLiteral("Browse..."));
        if (kind == QStringLiteral("QLineEdit")) control = new QLineEdit;
        if (kind == QStringLiteral("QTextEdit")) control = new QTextEdit;
        if (kind == QStringLiteral("QCheckBox")) control = new QCheckBox(QStringLiteral("Ransomware mode"));
        // A second field to hold the focus, so that the control can first be pictured without it.
        // Both are children of the window through its layout.
        auto* elsewhere = new QLineEdit;
        layout->addWidget(control);
        layout->addWidget(elsewhere);
        window.show();
        // hasFocus() is true only in the active window, so being visible is not enough.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        elsewhere->setFocus(Qt::TabFocusReason);
        const QImage without = picture_of(*control);
        control->setFocus(Qt::TabFocusReason);
        QVERIFY(control->hasFocus());
        const QImage with = picture_of(*control);
        const QColor focus = named(standalone_app::FOCUS_COLOR);
        // The focus colour must be absent before, or the count below would prove nothing about the
        // focus.
        QCOMPARE(pixels_of(without, focus), 0);
        QVERIFY(pixels_of(with, focus) >= 20);
    }

    // Rules 2 to 4 are equally specific; the later one wins, so the default
    // button keeps its accent and pressed beats hover.
    void push_button_states_data() {
        // Border and background are listed separately because hover and pressed change only the
        // fill of a plain button, while default changes both.
        QTest::addColumn<bool>("is_default");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("border");
        QTest::newRow("plain") << false << false << false << "#12294a" << "#6080b5";
        QTest::newRow("hovered") << false << true << false << "#1a3a6c" << "#6080b5";
        QTest::newRow("pressed") << false << false << true << "#0b1c33" << "#6080b5";
        QTest::newRow("pressed under the mouse") << false << true << true << "#0b1c33" << "#6080b5";
        // Behind white text the accent is ACCENT_FILL: on ACCENT white reads
        // at only 4.1:1.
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
        // The window has to be on the screen before a mouse move can reach it.
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        if (hovered) QTest::mouseMove(&button, button.rect().center());
        // The move arrives through the event loop, so the state is polled. In the rows without
        // hover this confirms that the mouse is not over the button by accident.
        QTRY_COMPARE(button.underMouse(), hovered);
        button.setDown(pressed);
        const QImage image = picture_of(button);
        const int middle = image.height() / 2;
        // Column 0 is the border and column 3 the fill. The last sample, two rows down at the
        // middle of the width, lies above the caption, so the fill has to begin there and the top
        // border can take two rows at most.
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
        // Both fields exist in each row and the reference picks one. The casts give the two sides
        // of the conditional a common type.
        QWidget& field = multi_line ? static_cast<QWidget&>(text) : static_cast<QWidget&>(line);
        field.resize(200, 60);
        const QImage image = picture_of(field);
        const int middle = image.height() / 2;
        QCOMPARE(hex(image.pixelColor(0, middle)), QStringLiteral("#6080b5"));
        QCOMPARE(hex(image.pixelColor(image.width() - 1, middle)), QStringLiteral("#6080b5"));
        QCOMPARE(hex(image.pixelColor(4, middle)), QStringLiteral("#0e2340"));
        // The field is empty, so its text colour cannot be found in the picture and is read from
        // the palette.
        QCOMPARE(hex(field.palette().color(QPalette::Text)), QStringLiteral("#e8eaed"));
    }

    void tabs() {
        QTabBar bar;
        bar.addTab(QStringLiteral("First"));
        bar.addTab(QStringLiteral("Second"));
        bar.setCurrentIndex(0);
        // The bar is never shown and has no layout, so it needs a size of its own for both tabs to
        // fit.
        bar.resize(bar.sizeHint());
        const QImage image = picture_of(bar);
        // Here the picture is of the bar itself, so tabRect() fits it without the translation that
        // draw() needs.
        const QRect selected = bar.tabRect(0);
        const QRect other = bar.tabRect(1);
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.top() + 2)), QStringLiteral("#0e2340"));
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom())), QStringLiteral("#6a6ef6"));
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom() - 1)), QStringLiteral("#6a6ef6"));
        // Together with the two checks above this fixes the thickness: the last two rows are the
        // accent line, and the third from the bottom is the tab's fill again.
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom() - 2)), QStringLiteral("#0e2340"));
        QCOMPARE(hex(image.pixelColor(other.left() + 3, other.top() + 2)), QStringLiteral("#0b1c33"));
        // The unselected tab keeps the window colour down to its last row, so it has no line.
        QCOMPARE(hex(image.pixelColor(other.left() + 3, other.bottom())), QStringLiteral("#0b1c33"));
    }

    // The About dialog's only button is its default one, drawn in the accent.
    void about_dialog_ok_button_takes_the_default_rule() {
        // The logo path leads to no file, so the dialog has to come up without its picture.
        standalone_app::AboutDialog dialog(QStringLiteral("Name"), QStringLiteral("/nonexistent/logo.png"));
        // Found by object name and type, so the button has to keep the name "ok".
        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("ok"));
        QVERIFY(ok != nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(ok->isDefault());
        const QImage image = picture_of(*ok);
        // The expected value is that of ACCENT_FILL, read between the border and the caption.
        QCOMPARE(hex(image.pixelColor(3, image.height() / 2)), QStringLiteral("#5a5eec"));
    }
};

// Makes main() with a QApplication, which widgets need before they are created. The .moc file has
// to be included because a class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(DarkThemeTest)
#include "test_dark_theme.moc"
