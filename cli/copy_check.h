// The playback check of repaired copies, as the command-line program runs
// it: the check module's answer as the line printed after the notes and the
// "check" object of --json. A build without FFmpeg's libraries has no check.
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/video_repair.h"

namespace video_repair_cli {

struct CopyCheckReport {
    std::string line;             // the sentence printed after the notes
    nlohmann::ordered_json json;  // the "check" object of --json
    video_repair::CopyVerdict verdict;  // what the engine makes of it before saving the copy
};

// Whether this build can check copies.
bool playback_check_built();


// Checks finished copies. The check's module, with FFmpeg's libraries
// behind it, starts loading in the background as soon as the checker
// exists, so that the load overlaps the repair instead of following it.
class PlaybackChecker {
public:
    PlaybackChecker();
    ~PlaybackChecker();
    PlaybackChecker(const PlaybackChecker&) = delete;
    PlaybackChecker& operator=(const PlaybackChecker&) = delete;

    // The check of the copy at `copy`; none when this build has no check.
    std::optional<CopyCheckReport> check(const std::filesystem::path& copy);

    // Options that have the engine check each repaired copy before it is
    // saved, keeping the check's report in `report`.
    video_repair::RepairOptions checking_before_saving(video_repair::RepairOptions options,
                                                       std::optional<CopyCheckReport>& report);
    // The report to print with `result`: the one made before saving; none
    // for a result that is not repaired, whose notes say why.
    static std::optional<CopyCheckReport> report_for(const video_repair::RepairResult& result,
                                                     std::optional<CopyCheckReport> made_before_saving);

private:
    std::future<void> loading_;
};

}  // namespace video_repair_cli
