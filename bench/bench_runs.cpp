/*
 * Starts child processes and measures their time and peak memory, and does the plain copies, reads
 * and flushes they are measured beside. A measured run passes through this program twice:
 * run_process starts it again with MEASURE_ARGUMENT, and in that copy run_measured_child_if_asked
 * starts the real command and writes its peak to a file, which run_process reads once the copy has
 * ended. So a program using run_process must call run_measured_child_if_asked first in main,
 * before it parses its own options. Failures are thrown as std::runtime_error.
 */
#include "bench/bench_runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "tests/support/process.h"

namespace bench {

namespace fs = std::filesystem;
namespace test_support = video_repair::test_support;

namespace {

// Takes the reason from errno, so call it straight after the failed system call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Owns one descriptor. When opening fails the constructor throws and the destructor never runs, so
// close gets only valid descriptors; copies are barred because two owners would close the same
// one.
class Fd {
public:
    Fd(const fs::path& path, int flags, mode_t mode = 0644) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
        if (fd_ < 0) fail("cannot open", path);
    }
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// The kernel counts into a process's peak memory every memory it had, also
// before an exec, and a child started with posix_spawn or fork begins with
// its parent's. So the child is started by a fresh copy of this program,
// small by then, which waits for it and writes its peak into a file.
ProcessRun run_process(const std::vector<std::string>& argv, const fs::path& capture) {
    static const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string peak_file = capture.string() + ".peak";
    // The command starts at index 3 here, which is where run_measured_child_if_asked picks it up
    // with argv + 3.
    std::vector<std::string> args = {self, MEASURE_ARGUMENT, peak_file};
    args.insert(args.end(), argv.begin(), argv.end());

    ProcessRun run;
    const auto t0 = std::chrono::steady_clock::now();
    test_support::ProcessResult result = test_support::Process(args, capture).wait();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (result.exit_code < 0) throw std::runtime_error("cannot run " + argv.front());
    run.exit_code = result.exit_code;
    run.output = std::move(result.out);

    // The file holds KiB as text; if it cannot be opened, the peak is reported as 0.
    std::ifstream peak(peak_file);
    std::uint64_t kib = 0;
    peak >> kib;
    run.max_rss_bytes = kib * 1024;
    return run;
}

namespace {

// The machine is shared: the encoder uses no more threads than a build may.
constexpr const char* ENCODER_THREADS = "6";

}  // namespace

void run_ffmpeg(const fs::path& ffmpeg, std::vector<std::string> args, const fs::path& out) {
    // ffmpeg applies options to the next file named, so the caller's inputs come before the thread
    // limit, and the output goes last.
    args.insert(args.begin(), {ffmpeg.string(), "-nostdin", "-v", "error", "-y"});
    args.insert(args.end(), {"-threads", ENCODER_THREADS, out.string()});
    const test_support::ProcessResult r = test_support::run_program(args, out.parent_path());
    if (r.exit_code != 0)
        throw std::runtime_error("ffmpeg could not make " + out.string() + " (exit " + std::to_string(r.exit_code) +
                                 "): " + r.err);
}

int run_measured_child_if_asked(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], MEASURE_ARGUMENT) != 0) return -1;
    const std::vector<std::string> child(argv + 3, argv + argc);
    test_support::ProcessOptions inherit;
    inherit.stdin_from = test_support::Input::Inherited;
    // The command writes straight to this copy's own streams, which run_process has already
    // directed to its capture.
    inherit.stdout_to = inherit.stderr_to = test_support::Output::Inherited;
    const test_support::ProcessResult result = test_support::Process(child, argv[2], inherit).wait();
    if (result.exit_code < 0 && result.killed_by == 0) throw std::runtime_error("cannot run " + child.front());
    std::ofstream(argv[2]) << result.peak_memory_bytes / 1024 << '\n';
    // A signal becomes 128 plus its number, as in a shell: 9 gives 137. The status thus stays
    // clear of the -1 that means "not asked".
    return result.killed_by != 0 ? 128 + result.killed_by : result.exit_code;
}

void kernel_copy(const fs::path& from, const fs::path& to, bool sync) {
    Fd in(from, O_RDONLY);
    Fd out(to, O_WRONLY | O_CREAT | O_TRUNC);
    for (;;) {
        // With null offsets the kernel advances both descriptors' own positions, so each round
        // goes on where the last ended; 0 means the end of `from`.
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot copy", from);
        if (n == 0) break;
    }
    if (sync && ::fsync(out.get()) != 0) fail("cannot sync", to);
}

fs::path make_temporary_folder(const fs::path& under, const std::string& prefix) {
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // folder's name.
    std::string pattern = (fs::absolute(under).lexically_normal() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a folder in " + under.string() + ": " + std::strerror(errno));
    return pattern;
}

void sync_file(const fs::path& path) {
    Fd f(path, O_RDONLY);
    if (::fsync(f.get()) != 0) fail("cannot sync", path);
}

std::uint64_t read_in_windows(const fs::path& path) {
    constexpr std::size_t WINDOW = 1 << 20;
    // Page-aligned, as the kernel copies fastest: the strictest baseline.
    static const std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> buffer(
        static_cast<std::uint8_t*>(::operator new(WINDOW, std::align_val_t{4096})),
        [](std::uint8_t* p) { ::operator delete(p, std::align_val_t{4096}); });
    Fd in(path, O_RDONLY);
    std::uint64_t sum = 0;
    // A file of 1.5 MiB gives 1 MiB, then 0.5 MiB, then 0 at offset 2 MiB, which ends the loop.
    for (std::uint64_t at = 0;; at += WINDOW) {
        const ssize_t n = ::pread(in.get(), buffer.get(), WINDOW, static_cast<off_t>(at));
        if (n < 0) fail("cannot read", path);
        if (n == 0) break;
        sum += buffer.get()[static_cast<std::size_t>(n) - 1];
    }
    return sum;
}

void flush_file_system(const fs::path& folder) {
    Fd dir(folder, O_RDONLY | O_DIRECTORY);
    ::syncfs(dir.get());
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: {9, 1, 4, 2}
// gives 3; no values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace bench
