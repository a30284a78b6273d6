// The application's one look: a dark navy palette and style sheet, installed
// once on the application object before any widget exists.
#pragma once

class QApplication;
class QString;

namespace standalone_app {

// The theme's named colours, as the style sheet writes them.
inline constexpr char BG_WINDOW[] = "#0b1c33";
inline constexpr char BG_BASE[] = "#0e2340";
inline constexpr char BG_BUTTON[] = "#12294a";
inline constexpr char TEXT_COLOR[] = "#e8eaed";
inline constexpr char ACCENT[] = "#6a6ef6";

// Replaces the application palette and the application style sheet (any
// earlier sheet is replaced, not extended). GUI thread only.
void _apply_dark_theme(QApplication& app);

}  // namespace standalone_app
