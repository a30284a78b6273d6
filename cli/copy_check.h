// The playback check of repaired copies, as the command-line program runs
// it. A build without FFmpeg's libraries has no check.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/video_repair.h"

namespace video_repair_cli {

struct CopyCheckReport {
    std::string line;             // the sentence printed after the notes
    nlohmann::ordered_json json;  // the "check" object of --json
};

// Whether this build can check copies.
bool playback_check_built();

// The check's verdict as the engine takes it: only a copy that does not
// open at all is refused.
video_repair::CopyVerdict copy_verdict(const CopyCheckReport& report);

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
    // saved, keeping the check's report in `report`. A copy the engine
    // saves without it (a rebuilt index) is checked where it lies by
    // report_for.
    video_repair::RepairOptions checking_before_saving(video_repair::RepairOptions options,
                                                       std::optional<CopyCheckReport>& report);
    // The report for the result: the one made before saving, or, for a
    // copy saved unchecked, a check of it now; none for a result that is
    // not repaired, whose notes say why.
    std::optional<CopyCheckReport> report_for(const video_repair::RepairResult& result,
                                              const std::filesystem::path& copy,
                                              std::optional<CopyCheckReport> made_before_saving);

    struct Module;

private:
    std::future<std::shared_ptr<Module>> loading_;
    std::shared_ptr<Module> module_;
};

}  // namespace video_repair_cli
