// Running the real programs the tests drive (the repair program, ffprobe,
// ffmpeg) through their command lines: each argument passed as one argument
// whatever characters it holds, no shell in between, standard input empty,
// both output streams captured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace video_repair::test_support {

// What a finished program left behind.
struct ProcessResult {
    int exit_code = -1;  // the program's exit status; -1 when it did not exit normally
    std::string out;     // everything it wrote to standard output
    std::string err;     // everything it wrote to standard error
};

// A program started by the constructor: `args[0]` (found on PATH when it
// has no folder part) with the remaining arguments, in `cwd` when given.
// Its output goes to files named after `capture`, whose folder must exist.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::filesystem::path& capture,
            const std::filesystem::path& cwd = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Sends Ctrl+C's signal (POSIX only).
    void interrupt() const;
    // Waits for the program to end and collects its output.
    ProcessResult wait();

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    std::intptr_t id_ = -1;  // the process id, or its handle on Windows
    bool waited_ = false;
};

// Runs the program to its end; see Process.
ProcessResult run_program(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                          const std::filesystem::path& cwd = {});

// The full path of `name` in a folder of PATH, or none when no folder holds it.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace video_repair::test_support
