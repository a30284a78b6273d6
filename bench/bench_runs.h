// Measuring one run: a child process with its peak memory, the plain-copy
// and plain-read baselines, and medians.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct ProcessRun {
    double seconds = 0;
    std::uint64_t max_rss_bytes = 0;  // the child's peak resident memory
    int exit_code = -1;
    std::string output;  // what it wrote to standard output
};

// Runs `argv` (argv[0] a path) and waits for it; standard output is
// collected through scratch files named after `capture`.
ProcessRun run_process(const std::vector<std::string>& argv, const std::filesystem::path& capture);

// Runs `ffmpeg` with `args`, then its thread limit and `out` as the output
// file; throws with what ffmpeg said when it fails.
void run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args, const std::filesystem::path& out);

// The benchmark starts its children through itself, with this argument and
// a file for the child's peak memory before the child's own arguments.
inline constexpr const char* MEASURE_ARGUMENT = "--run-measured";
// When started that way, runs the child, writes its peak memory and returns
// its exit status; otherwise returns -1.
int run_measured_child_if_asked(int argc, char** argv);

// Copies `from` to a new file `to` with copy_file_range, the way a plain
// in-kernel copy does; then fsyncs the copy when `sync` is set.
void kernel_copy(const std::filesystem::path& from, const std::filesystem::path& to, bool sync);

// fsyncs the file at `path`.
void sync_file(const std::filesystem::path& path);

// A new empty folder under `under`, named `prefix` and six random characters;
// throws when it cannot be made.
std::filesystem::path make_temporary_folder(const std::filesystem::path& under, const std::string& prefix);

// Reads `path` from start to end with plain 1 MiB reads; returns a checksum
// of the bytes so that the reads cannot be optimised away.
std::uint64_t read_in_windows(const std::filesystem::path& path);

// Writes out every dirty page of the file system holding `folder`, so that a
// run does not pay for the writeback of the one before.
void flush_file_system(const std::filesystem::path& folder);

template <class F>
double time_seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> values);

}  // namespace bench
