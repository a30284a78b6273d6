// The application's one look: a dark navy palette and style sheet, installed
// once on the application object before any widget exists.
#pragma once

class QApplication;
class QString;

namespace standalone_app {

// The theme's named colours, as the style sheet writes them. Text on each
// background reads at 4.5:1 or better; ACCENT stands out from the window
// (4.2:1) and the fields (3.9:1).
inline constexpr char BG_WINDOW[] = "#0b1c33";
inline constexpr char BG_BASE[] = "#0e2340";
inline constexpr char BG_BUTTON[] = "#12294a";
inline constexpr char TEXT_COLOR[] = "#e8eaed";
inline constexpr char ACCENT[] = "#6a6ef6";

// The accent where white text lies on it (the default button, selected
// text): white on ACCENT reads at only 4.1:1, on this at 4.9:1.
inline constexpr char ACCENT_FILL[] = "#5a5eec";
// Secondary text: the fields' placeholder text and disabled controls; 4.5:1
// or better on the window and the fields.
inline constexpr char DIM_TEXT[] = "#98a3b5";
// Links, light enough to read on the window.
inline constexpr char LINK_COLOR[] = "#8ab4f8";
// The outline of fields, buttons and the check box's indicator: 3:1 or
// better against the window, the fields and the buttons, so every control's
// edge can be seen.
inline constexpr char BORDER_COLOR[] = "#6080b5";
// The edge of a disabled control: grey where an enabled one is blue, and
// still 3:1 or better against the window and the fields.
inline constexpr char DISABLED_EDGE[] = "#707c8e";
// The keyboard focus's outline, clearly brighter than BORDER_COLOR.
inline constexpr char FOCUS_COLOR[] = "#ffd166";
// The line beside a result: a copy that plays, one that may not, nothing
// repaired; distinct from each other and 3:1 or better against the window.
inline constexpr char SUCCESS_COLOR[] = "#5fd38d";
inline constexpr char WARNING_COLOR[] = "#ffa94d";
inline constexpr char FAILURE_COLOR[] = "#ff8a80";

// Replaces the application palette and the application style sheet (any
// earlier sheet is replaced, not extended). GUI thread only.
void _apply_dark_theme(QApplication& app);

}  // namespace standalone_app
