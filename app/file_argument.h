// The file the desktop program is asked to open when it starts: what a file
// manager's "Open with" passes on the command line (the desktop entry's %F).
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace video_repair_ui {
class VideoRepairPanel;
}

namespace video_repair_app {

// The first argument after the program's name, made absolute against the
// working folder; nothing when the program was started without one. The
// panel repairs one file at a time, so any further files are left alone.
// `arguments` is QCoreApplication::arguments(): Qt's own options (-style,
// -platform, ...) are already gone from it.
std::optional<QString> file_argument(const QStringList& arguments);

// Puts that file into the panel's input field and, as choosing it with
// Browse... does, its repaired name into the empty output field. Without a
// file the panel stays as it is.
void open_file_argument(video_repair_ui::VideoRepairPanel& panel, const QStringList& arguments);

}  // namespace video_repair_app
