// The program's entry: the application shell, named and given the repair
// panel.
#include "app/standalone_app_common.h"
#include "app/temp_folders.h"
#include "app/video_repair_ui.h"

namespace {

constexpr char APP_NAME[] = "Quorvel Video Repair";

}  // namespace

int main(int argc, char** argv) {
    // What an earlier copy that was killed left in the temporary folder.
    video_repair_ui::remove_stale_temp_folders();
    // The panel is built by the shell once its application object exists.
    return standalone_app::run_standalone_app(argc, argv, QString::fromUtf8(APP_NAME), [] {
        return new video_repair_ui::VideoRepairPanel;
    });
}
