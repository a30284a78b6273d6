#include "app/dark_theme.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QString>

namespace standalone_app {
namespace {

// Borders of push buttons, text-entry widgets and lists.
constexpr char BORDER_COLOR[] = "#2a4570";
// A push button under the mouse.
constexpr char HOVER_COLOR[] = "#1a3a6c";

QPalette dark_palette() {
    // A default-constructed palette has no role set: every role left out
    // below keeps the platform's colour once Qt resolves it against the
    // default application palette (links, placeholder text, shading).
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(BG_WINDOW));
    palette.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
    palette.setColor(QPalette::Base, QColor(BG_BASE));
    palette.setColor(QPalette::AlternateBase, QColor(BG_WINDOW));
    palette.setColor(QPalette::Text, QColor(TEXT_COLOR));
    palette.setColor(QPalette::Button, QColor(BG_BUTTON));
    palette.setColor(QPalette::ButtonText, QColor(TEXT_COLOR));
    palette.setColor(QPalette::Highlight, QColor(ACCENT));
    palette.setColor(QPalette::HighlightedText, QColor(Qt::white));
    palette.setColor(QPalette::ToolTipBase, QColor(BG_BUTTON));
    palette.setColor(QPalette::ToolTipText, QColor(TEXT_COLOR));
    return palette;
}

// Rules 2 to 4 are equally specific, so the later one wins where several
// match: the default button keeps the accent when hovered or pressed, and a
// pressed button shows the window colour even under the mouse. Keep their
// order.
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
               "    background-color: %5;\n"
               "    border: 1px solid %5;\n"
               "    color: white;\n"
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
               "QLineEdit, QTextEdit, QListWidget {\n"
               "    background-color: %7;\n"
               "    border: 1px solid %2;\n"
               "}\n")
        .arg(QLatin1StringView(BG_BUTTON), QLatin1StringView(BORDER_COLOR),
             QLatin1StringView(HOVER_COLOR), QLatin1StringView(BG_WINDOW),
             QLatin1StringView(ACCENT), QLatin1StringView(TEXT_COLOR),
             QLatin1StringView(BG_BASE));
}

}  // namespace

void _apply_dark_theme(QApplication& app) {
    QApplication::setPalette(dark_palette());
    app.setStyleSheet(dark_style_sheet());
}

}  // namespace standalone_app
