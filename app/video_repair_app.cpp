// The program's entry: the application shell, named and given the repair
// panel, with the file it was asked to open already in the input field.
#include <QCoreApplication>
#include <QGuiApplication>

#include "app/file_argument.h"
#include "app/standalone_app_common.h"
#include "app/temp_folders.h"
#include "app/repair_panel.h"

namespace {

constexpr char APP_NAME[] = "Quorvel Video Repair";
// The name of the installed desktop entry (without .desktop), so that a
// desktop shell shows the window under the entry's name and icon.
constexpr char DESKTOP_ENTRY[] = "com.quorvel.VideoRepair";

}  // namespace

int main(int argc, char** argv) {
    // What an earlier copy that was killed left in the temporary folder.
    video_repair_ui::remove_stale_temp_folders();
    // The panel is built by the shell once its application object exists.
    return standalone_app::run_standalone_app(argc, argv, QString::fromUtf8(APP_NAME), [] {
        QGuiApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_ENTRY));
        auto* panel = new video_repair_ui::VideoRepairPanel;
        video_repair_app::open_file_argument(*panel, QCoreApplication::arguments());
        return panel;
    });
}
