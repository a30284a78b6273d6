// The frame around the tool's one working panel: start-up, the main window
// with its header row, and the About dialog. Nothing here knows what the
// panel does; the caller supplies the name and a factory for the panel.
#pragma once

#include <array>
#include <functional>

#include <QDialog>
#include <QMainWindow>
#include <QSize>
#include <QString>

class QWidget;

namespace standalone_app {

// Build-time settings (the WEBSITE and WHATSAPP cache variables).
extern const char WEBSITE[];   // bare host name, no scheme
extern const char WHATSAPP[];  // contact number, display text
extern const char APP_VERSION[];  // the project's version, "1.0.0"

// Qt's rendering variables and the value each gets unless the environment
// already holds it (even empty): a value supplied from outside wins.
inline constexpr std::array<const char*, 3> RENDERING_VARIABLES = {
    "QT_OPENGL", "QT_QUICK_BACKEND", "QT_ANGLE_PLATFORM"};
inline constexpr char RENDERING_DEFAULT[] = "software";

// Optional image files, looked for beside the program at run time.
inline constexpr char LOGO_FILE[] = "logo.png";
inline constexpr char ICON_FILE[] = "icon.ico";
inline constexpr int HEADER_LOGO_HEIGHT = 40;
inline constexpr int ABOUT_LOGO_WIDTH = 160;

// Set to a whole number of milliseconds, the main window closes itself that
// long after it is shown, as a user closing it would, and the program ends
// normally. Lets a check of an installed copy start the real program without
// a screen and see it come up and end cleanly; nothing else sets it.
inline constexpr char QUIT_AFTER_VARIABLE[] = "VR_APP_QUIT_AFTER_MS";

// What the program needs to run, for the platform it was built for.
#ifdef _WIN32
inline constexpr char REQUIREMENTS_TEXT[] =
    "Requires Windows 10 / Windows Server 2019 or later (64-bit).";
#else
inline constexpr char REQUIREMENTS_TEXT[] = "Requires a 64-bit Linux desktop with Qt 6.4 or later.";
#endif

// Gives each rendering variable its default. Runs once by itself as the
// process starts, before main() and so before any Qt object or second
// thread exists; calling it again changes nothing.
void apply_rendering_defaults();

// The main window: a header row (optional logo, the name in bold, "About")
// above the embedded panel, which becomes its child, inside an area that
// scrolls when the window is smaller than the panel needs.
class StandaloneMainWindow : public QMainWindow {
    Q_OBJECT
public:
    StandaloneMainWindow(const QString& app_name, const QString& logo_path, QWidget* panel_widget);
};

// Name and version, web address and contact number, and the system
// requirements. Built afresh for each showing.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    AboutDialog(const QString& app_name, const QString& logo_path, QWidget* parent = nullptr);
};

// Builds one parentless widget; called once, after the application object
// exists and the theme is in force.
using PanelFactory = std::function<QWidget*()>;

// The size a window asking for `wanted` opens at on a screen whose free area
// (the task bar and docks left out) is `available`: never larger.
QSize fitted_window_size(const QSize& wanted, const QSize& available);

// Creates the application from the complete argument list, applies the
// theme, has the factory build the panel, shows the main window at
// `width` x `height`, or smaller where the screen's free area is smaller,
// and runs the event loop until the window closes (or QUIT_AFTER_VARIABLE's
// time is up).
// Returns the loop's return code, which main() returns as the exit status.
int run_standalone_app(int& argc, char** argv, const QString& app_name,
                       const PanelFactory& panel_factory, int width = 700, int height = 700);

}  // namespace standalone_app
