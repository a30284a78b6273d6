// Reads the one JSON object that `video_repair_cli --json` prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recording_tests {

struct CliReport {
    bool repaired = false;
    std::optional<std::string> output_path;   // null in the JSON when not repaired
    std::vector<std::string> notes;
    std::uint64_t leading_bytes_patched = 0;
    std::vector<std::string> keys;            // the object's keys in the order printed
    // Present when the program was given a reference recording.
    std::optional<bool> index_rebuilt;
    struct Recovered {
        std::uint64_t video_frames = 0;
        std::uint64_t audio_frames = 0;
        double seconds = 0;
    };
    std::optional<Recovered> recovered;       // present when the index was rebuilt
    // The playback check of the copy, when the program ran one.
    std::optional<std::string> check_verdict;  // "plays", "ends_early", ...
    std::string check_message;                 // the line the text output shows
};

// Parses `{"repaired": bool, "output_path": string|null, "notes": [string...],
// "leading_bytes_patched": integer}`, optionally followed by `"index_rebuilt": bool`
// and `"recovered": {"video_frames": integer, "audio_frames": integer,
// "seconds": number}`, and by `"check": {"verdict": string, "message": string, ...}`,
// and then by nothing but white space.
// Throws std::runtime_error with the position on anything else.
CliReport parse_cli_report(const std::string& text);

}  // namespace recording_tests
