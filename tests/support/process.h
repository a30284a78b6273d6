// Running the real programs the tests and benchmarks drive (the repair
// program, ffprobe, ffmpeg, a measured child) through their command lines:
// each argument passed as one argument whatever characters it holds, no
// shell in between. This is the one place that starts a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace video_repair::test_support {

// What a program's standard input is.
enum class Input {
    Empty,      // the null device: the program reads end of file at once
    Inherited,  // the caller's own
};

// Where a program's standard output or standard error goes.
enum class Output {
    Captured,    // a file named after the capture path, read back by wait()
    Inherited,   // the caller's own
    FullDevice,  // /dev/full: every write fails with ENOSPC (POSIX only)
    Closed,      // no descriptor at all (POSIX only)
    BrokenPipe,  // a pipe whose reader has gone before the program starts (POSIX only)
};

struct ProcessOptions {
    std::filesystem::path cwd;  // the folder it runs in; empty: the caller's
    Input stdin_from = Input::Empty;
    Output stdout_to = Output::Captured;
    Output stderr_to = Output::Captured;
    // Killed by the kernel when the calling process ends, however it ends
    // (Linux only): for a helper, such as a file system's driver, that must
    // not outlive its test.
    bool dies_with_caller = false;
};

// What a finished program left behind.
struct ProcessResult {
    int exit_code = -1;  // the program's exit status; -1 when it did not exit normally
    int killed_by = 0;   // the signal that ended it, if one did (POSIX)
    std::string out;     // what it wrote to standard output, when captured
    std::string err;     // what it wrote to standard error, when captured
    // The most memory it held at once (POSIX; 0 elsewhere). The kernel counts
    // what the process held before its exec too: its parent's, at the fork.
    std::uint64_t peak_memory_bytes = 0;
};

// A program started by the constructor: `args[0]` (found on PATH when it
// has no folder part) with the remaining arguments. Captured output goes to
// `capture` + ".out" and + ".err" (a test may read them while it runs),
// whose folder must exist; they are removed once read.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::filesystem::path& capture,
            const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Sends `signal` (POSIX only; SIGINT is Ctrl+C's).
    void send(int signal) const;
    void interrupt() const;
    // The process id (POSIX), or -1 when it could not be started.
    std::intptr_t id() const { return id_; }
    // Whether the program still runs; does not wait.
    bool running();
    // Waits for the program to end and collects its output.
    ProcessResult wait();

private:
    void reap(int flags);

    std::filesystem::path out_;
    std::filesystem::path err_;
    ProcessOptions options_;
    std::intptr_t id_ = -1;  // the process id, or its handle on Windows
    bool waited_ = false;
    bool ended_ = false;  // reaped, with its status and peak memory below (POSIX)
    int status_ = 0;
    std::uint64_t peak_memory_bytes_ = 0;
};

// Runs the program to its end, its output captured in files in `scratch`;
// see Process.
ProcessResult run_program(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                          const std::filesystem::path& cwd = {});

// The full path of `name` in a folder of PATH, or none when no folder holds it.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace video_repair::test_support
