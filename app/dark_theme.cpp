#include "app/dark_theme.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QString>

// The check mark lives in this static library's resources, which nothing
// references by symbol, so they are registered by hand; Qt's macro must be
// used outside any namespace.
static void register_theme_resources() { Q_INIT_RESOURCE(theme); }

namespace standalone_app {
namespace {

// A push button under the mouse.
constexpr char HOVER_COLOR[] = "#1a3a6c";

QPalette dark_palette() {
    // A default-constructed palette has no role set: every role left out
    // below keeps the platform's colour once Qt resolves it against the
    // default application palette (shading roles).
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(BG_WINDOW));
    palette.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
    palette.setColor(QPalette::Base, QColor(BG_BASE));
    palette.setColor(QPalette::AlternateBase, QColor(BG_WINDOW));
    palette.setColor(QPalette::Text, QColor(TEXT_COLOR));
    palette.setColor(QPalette::Button, QColor(BG_BUTTON));
    palette.setColor(QPalette::ButtonText, QColor(TEXT_COLOR));
    palette.setColor(QPalette::Highlight, QColor(ACCENT_FILL));
    palette.setColor(QPalette::HighlightedText, QColor(Qt::white));
    palette.setColor(QPalette::ToolTipBase, QColor(BG_BUTTON));
    palette.setColor(QPalette::ToolTipText, QColor(TEXT_COLOR));
    palette.setColor(QPalette::PlaceholderText, QColor(DIM_TEXT));
    palette.setColor(QPalette::Link, QColor(LINK_COLOR));
    palette.setColor(QPalette::LinkVisited, QColor(LINK_COLOR));
    // Disabled controls keep the window's colours but dim their text.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, QColor(DIM_TEXT));
    }
    return palette;
}

// Rules for one selector are equally specific, so the later one wins where
// several match: the default button keeps the accent when hovered or
// pressed, a pressed button shows the window colour even under the mouse, a
// disabled button looks disabled whatever else holds, and the focus outline
// shows on top of all of them. Keep their order. A disabled control's edge is
// solid: Qt draws a dashed one-pixel edge at half strength.
QString dark_style_sheet() {
    return QStringLiteral(
               "QPushButton {\n"
               "    background-color: %1;\n"
               "    border: 1px solid %2;\n"
               "    border-radius: 4px;\n"
               "    padding: 5px 12px;\n"
               "}\n"
               "QPushButton:hover {\n"
               "    background-color: %3;\n"
               "}\n"
               "QPushButton:pressed {\n"
               "    background-color: %4;\n"
               "}\n"
               "QPushButton:default {\n"
               "    background-color: %10;\n"
               "    border: 1px solid %10;\n"
               "    color: white;\n"
               "}\n"
               "QPushButton:disabled {\n"
               "    background-color: %4;\n"
               "    border: 1px solid %11;\n"
               "    color: %8;\n"
               "}\n"
               "QPushButton:focus {\n"
               "    border: 2px solid %9;\n"
               "    outline: none;\n"
               "}\n"
               "QTabBar::tab {\n"
               "    background: %4;\n"
               "    color: %6;\n"
               "    padding: 6px 14px;\n"
               "}\n"
               "QTabBar::tab:selected {\n"
               "    background: %7;\n"
               "    border-bottom: 2px solid %5;\n"
               "}\n"
               "QLineEdit, QTextEdit, QListWidget, QTreeView {\n"
               "    background-color: %7;\n"
               "    border: 1px solid %2;\n"
               "}\n"
               "QHeaderView::section {\n"
               "    background-color: %1;\n"
               "    color: %6;\n"
               "    border: none;\n"
               "    border-right: 1px solid %2;\n"
               "    border-bottom: 1px solid %2;\n"
               "    padding: 3px 6px;\n"
               "}\n"
               "QScrollBar:vertical {\n"
               "    background-color: %7;\n"
               "    width: 12px;\n"
               "}\n"
               "QScrollBar:horizontal {\n"
               "    background-color: %7;\n"
               "    height: 12px;\n"
               "}\n"
               "QScrollBar::handle {\n"
               "    background-color: %2;\n"
               "    border-radius: 3px;\n"
               "    margin: 2px;\n"
               "}\n"
               "QScrollBar::handle:vertical {\n"
               "    min-height: 24px;\n"
               "}\n"
               "QScrollBar::handle:horizontal {\n"
               "    min-width: 24px;\n"
               "}\n"
               "QScrollBar::handle:hover {\n"
               "    background-color: %8;\n"
               "}\n"
               "QScrollBar::add-line, QScrollBar::sub-line {\n"
               "    width: 0px;\n"
               "    height: 0px;\n"
               "}\n"
               "QScrollBar::add-page, QScrollBar::sub-page {\n"
               "    background: none;\n"
               "}\n"
               "QProgressBar {\n"
               "    background-color: %7;\n"
               "    border: 1px solid %2;\n"
               "    border-radius: 3px;\n"
               "    min-height: 10px;\n"
               "    max-height: 10px;\n"
               "}\n"
               "QProgressBar::chunk {\n"
               "    background-color: %5;\n"
               "}\n"
               "QLineEdit:disabled {\n"
               "    background-color: %4;\n"
               "    border: 1px solid %11;\n"
               "}\n"
               "QLineEdit:focus, QTextEdit:focus, QListWidget:focus {\n"
               "    border: 2px solid %9;\n"
               "}\n"
               "QCheckBox::indicator {\n"
               "    width: 14px;\n"
               "    height: 14px;\n"
               "    background-color: %7;\n"
               "    border: 1px solid %2;\n"
               "    border-radius: 2px;\n"
               "}\n"
               "QCheckBox::indicator:checked {\n"
               "    background-color: %5;\n"
               "    border: 1px solid %2;\n"
               "    image: url(:/theme/check.png);\n"
               "}\n"
               "QCheckBox::indicator:disabled {\n"
               "    border: 1px solid %11;\n"
               "}\n"
               "QCheckBox::indicator:focus {\n"
               "    border: 2px solid %9;\n"
               "}\n")
        .arg(QLatin1StringView(BG_BUTTON), QLatin1StringView(BORDER_COLOR), QLatin1StringView(HOVER_COLOR),
             QLatin1StringView(BG_WINDOW), QLatin1StringView(ACCENT), QLatin1StringView(TEXT_COLOR),
             QLatin1StringView(BG_BASE), QLatin1StringView(DIM_TEXT), QLatin1StringView(FOCUS_COLOR),
             QLatin1StringView(ACCENT_FILL), QLatin1StringView(DISABLED_EDGE));
}

}  // namespace

void _apply_dark_theme(QApplication& app) {
    register_theme_resources();
    QApplication::setPalette(dark_palette());
    app.setStyleSheet(dark_style_sheet());
}

}  // namespace standalone_app
