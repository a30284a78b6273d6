// Running the real programs the recording tests drive (the repair program,
// ffprobe, ffmpeg) through their command lines, and small file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace recording_tests {

// What a finished program left behind.
struct ProcessResult {
    int exit_code = -1;       // the program's exit status; -1 when it did not exit normally
    std::string out;          // everything it wrote to standard output
    std::string err;          // everything it wrote to standard error
};

// Runs `args[0]` with the remaining arguments, each passed as one argument
// whatever characters it holds. Standard input is empty; both output streams
// are captured through files in `scratch`, which must exist.
ProcessResult run_program(const std::vector<std::string>& args, const std::filesystem::path& scratch);

// The full path of `name` in a folder of PATH, or none when no folder holds it.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A path as UTF-8 text, for command lines and messages.
std::string utf8(const std::filesystem::path& path);

}  // namespace recording_tests
