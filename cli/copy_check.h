// The playback check of repaired copies, as the command-line program runs
// it: the check module's answer as the line printed after the notes and the
// "check" object of --json. A build without FFmpeg's libraries has no check.
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace video_repair_cli {

struct CopyCheckReport {
    std::string line;             // the sentence printed after the notes
    nlohmann::ordered_json json;  // the "check" object of --json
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

private:
    std::future<void> loading_;
};

}  // namespace video_repair_cli
