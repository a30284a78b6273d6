// The dark theme as widgets show it: palette roles in every colour group,
// the exact style sheet, and the colours buttons, text fields and tabs are
// drawn in under the offscreen platform.
#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>

#include "app/dark_theme.h"
#include "app/standalone_app_common.h"

using standalone_app::_apply_dark_theme;

namespace {

const char* const EXPECTED_SHEET =
    "QPushButton {\n"
    "    background-color: #12294a;\n"
    "    border: 1px solid #2a4570;\n"
    "    border-radius: 4px;\n"
    "    padding: 5px 12px;\n"
    "}\n"
    "QPushButton:hover {\n"
    "    background-color: #1a3a6c;\n"
    "}\n"
    "QPushButton:pressed {\n"
    "    background-color: #0b1c33;\n"
    "}\n"
    "QPushButton:default {\n"
    "    background-color: #6a6ef6;\n"
    "    border: 1px solid #6a6ef6;\n"
    "    color: white;\n"
    "}\n"
    "QTabBar::tab {\n"
    "    background: #0b1c33;\n"
    "    color: #e8eaed;\n"
    "    padding: 6px 14px;\n"
    "}\n"
    "QTabBar::tab:selected {\n"
    "    background: #0e2340;\n"
    "    border-bottom: 2px solid #6a6ef6;\n"
    "}\n"
    "QLineEdit, QTextEdit, QListWidget {\n"
    "    background-color: #0e2340;\n"
    "    border: 1px solid #2a4570;\n"
    "}\n";

QImage picture_of(QWidget& widget) {
    widget.ensurePolished();
    return widget.grab().toImage();
}

QString hex(const QColor& colour) { return colour.name(QColor::HexRgb); }

}  // namespace

class DarkThemeTest : public QObject {
    Q_OBJECT

    QPalette platform_palette_;

private slots:
    void initTestCase() {
        platform_palette_ = QApplication::palette();
        qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        _apply_dark_theme(*qApp);
    }

    void named_colours_are_lower_case_hex() {
        QCOMPARE(QString::fromLatin1(standalone_app::BG_WINDOW), QStringLiteral("#0b1c33"));
        QCOMPARE(QString::fromLatin1(standalone_app::BG_BASE), QStringLiteral("#0e2340"));
        QCOMPARE(QString::fromLatin1(standalone_app::BG_BUTTON), QStringLiteral("#12294a"));
        QCOMPARE(QString::fromLatin1(standalone_app::TEXT_COLOR), QStringLiteral("#e8eaed"));
        QCOMPARE(QString::fromLatin1(standalone_app::ACCENT), QStringLiteral("#6a6ef6"));
    }

    void palette_roles_data() {
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("colour");
        QTest::newRow("Window") << int(QPalette::Window) << "#0b1c33";
        QTest::newRow("WindowText") << int(QPalette::WindowText) << "#e8eaed";
        QTest::newRow("Base") << int(QPalette::Base) << "#0e2340";
        QTest::newRow("AlternateBase") << int(QPalette::AlternateBase) << "#0b1c33";
        QTest::newRow("Text") << int(QPalette::Text) << "#e8eaed";
        QTest::newRow("Button") << int(QPalette::Button) << "#12294a";
        QTest::newRow("ButtonText") << int(QPalette::ButtonText) << "#e8eaed";
        QTest::newRow("Highlight") << int(QPalette::Highlight) << "#6a6ef6";
        QTest::newRow("HighlightedText") << int(QPalette::HighlightedText) << "#ffffff";
        QTest::newRow("ToolTipBase") << int(QPalette::ToolTipBase) << "#12294a";
        QTest::newRow("ToolTipText") << int(QPalette::ToolTipText) << "#e8eaed";
    }

    // One colour for active, inactive and disabled alike.
    void palette_roles() {
        QFETCH(int, role);
        QFETCH(QString, colour);
        const QPalette palette = QApplication::palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(hex(palette.color(group, QPalette::ColorRole(role))), colour);
        }
    }

    void roles_left_out_keep_the_platform_colour_data() {
        QTest::addColumn<int>("role");
        QTest::newRow("Link") << int(QPalette::Link);
        QTest::newRow("LinkVisited") << int(QPalette::LinkVisited);
        QTest::newRow("PlaceholderText") << int(QPalette::PlaceholderText);
        QTest::newRow("BrightText") << int(QPalette::BrightText);
        QTest::newRow("Light") << int(QPalette::Light);
        QTest::newRow("Mid") << int(QPalette::Mid);
        QTest::newRow("Dark") << int(QPalette::Dark);
        QTest::newRow("Shadow") << int(QPalette::Shadow);
    }

    void roles_left_out_keep_the_platform_colour() {
        QFETCH(int, role);
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::ColorRole(role)),
                 platform_palette_.color(QPalette::Active, QPalette::ColorRole(role)));
    }

    // The sheet replaces the one installed before, and a second installation
    // gives the same sheet.
    void exact_style_sheet() {
        QCOMPARE(qApp->styleSheet(), QString::fromLatin1(EXPECTED_SHEET));
        _apply_dark_theme(*qApp);
        QCOMPARE(qApp->styleSheet(), QString::fromLatin1(EXPECTED_SHEET));
    }

    // Rules 2 to 4 are equally specific; the later one wins, so the default
    // button keeps its accent and pressed beats hover.
    void push_button_states_data() {
        QTest::addColumn<bool>("is_default");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("border");
        QTest::newRow("plain") << false << false << false << "#12294a" << "#2a4570";
        QTest::newRow("hovered") << false << true << false << "#1a3a6c" << "#2a4570";
        QTest::newRow("pressed") << false << false << true << "#0b1c33" << "#2a4570";
        QTest::newRow("pressed under the mouse") << false << true << true << "#0b1c33" << "#2a4570";
        QTest::newRow("default") << true << false << false << "#6a6ef6" << "#6a6ef6";
        QTest::newRow("default hovered") << true << true << false << "#6a6ef6" << "#6a6ef6";
        QTest::newRow("default pressed") << true << true << true << "#6a6ef6" << "#6a6ef6";
    }

    void push_button_states() {
        QFETCH(bool, is_default);
        QFETCH(bool, hovered);
        QFETCH(bool, pressed);
        QFETCH(QString, background);
        QFETCH(QString, border);
        QPushButton button(QStringLiteral("Repair"));
        button.resize(160, 40);
        button.setDefault(is_default);
        // The button opens away from the mouse; a real move of the mouse over
        // it lets Qt itself put it in the hover state.
        QCursor::setPos(0, 0);
        button.move(200, 200);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        if (hovered) QTest::mouseMove(&button, button.rect().center());
        QTRY_COMPARE(button.underMouse(), hovered);
        button.setDown(pressed);
        const QImage image = picture_of(button);
        const int middle = image.height() / 2;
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
        QWidget& field = multi_line ? static_cast<QWidget&>(text) : static_cast<QWidget&>(line);
        field.resize(200, 60);
        const QImage image = picture_of(field);
        const int middle = image.height() / 2;
        QCOMPARE(hex(image.pixelColor(0, middle)), QStringLiteral("#2a4570"));
        QCOMPARE(hex(image.pixelColor(image.width() - 1, middle)), QStringLiteral("#2a4570"));
        QCOMPARE(hex(image.pixelColor(4, middle)), QStringLiteral("#0e2340"));
        QCOMPARE(hex(field.palette().color(QPalette::Text)), QStringLiteral("#e8eaed"));
    }

    void tabs() {
        QTabBar bar;
        bar.addTab(QStringLiteral("First"));
        bar.addTab(QStringLiteral("Second"));
        bar.setCurrentIndex(0);
        bar.resize(bar.sizeHint());
        const QImage image = picture_of(bar);
        const QRect selected = bar.tabRect(0);
        const QRect other = bar.tabRect(1);
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.top() + 2)), QStringLiteral("#0e2340"));
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom())), QStringLiteral("#6a6ef6"));
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom() - 1)), QStringLiteral("#6a6ef6"));
        QCOMPARE(hex(image.pixelColor(selected.left() + 3, selected.bottom() - 2)), QStringLiteral("#0e2340"));
        QCOMPARE(hex(image.pixelColor(other.left() + 3, other.top() + 2)), QStringLiteral("#0b1c33"));
        QCOMPARE(hex(image.pixelColor(other.left() + 3, other.bottom())), QStringLiteral("#0b1c33"));
    }

    // The About dialog's only button is its default one, drawn in the accent.
    void about_dialog_ok_button_takes_the_default_rule() {
        standalone_app::AboutDialog dialog(QStringLiteral("Name"), QStringLiteral("/nonexistent/logo.png"));
        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("ok"));
        QVERIFY(ok != nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(ok->isDefault());
        const QImage image = picture_of(*ok);
        QCOMPARE(hex(image.pixelColor(3, image.height() / 2)), QStringLiteral("#6a6ef6"));
    }
};

QTEST_MAIN(DarkThemeTest)
#include "test_dark_theme.moc"
