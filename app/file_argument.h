// The files the desktop program is asked to open when it starts: what a file
// manager's "Open with" passes on the command line (the desktop entry's %F).
#pragma once

#include <QString>
#include <QStringList>

namespace video_repair_ui {
class VideoRepairPanel;
}

namespace video_repair_app {

// The arguments after the program's name, each made absolute against the
// working folder, empty ones left out; none when the program was started
// without any. `arguments` is QCoreApplication::arguments(): Qt's own
// options (-style, -platform, ...) are already gone from it.
QStringList file_arguments(const QStringList& arguments);

// Puts those files into the panel as choosing them with Browse... does: one
// file into the input field with its repaired name in the empty output
// field, several as a queue. Without a file the panel stays as it is.
void open_file_argument(video_repair_ui::VideoRepairPanel& panel, const QStringList& arguments);

}  // namespace video_repair_app
