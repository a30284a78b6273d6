// The playback check of a repaired copy, as the command-line program
// reports it. A build without FFmpeg's libraries has no check.
#pragma once

#include <filesystem>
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

// Checks the finished copy at `copy`; none when this build has no check.
std::optional<CopyCheckReport> check_copy(const std::filesystem::path& copy);

}  // namespace video_repair_cli
