/*
 * Starts a program with exactly the given arguments, routes its standard streams, and hands back
 * its exit status, output and, on POSIX, peak memory. The constructor only starts the program;
 * wait() blocks until it ends, then reads and deletes the capture files, and the destructor calls
 * wait() if nobody has. On POSIX the redirections are first listed as steps, which posix_spawn or
 * a hand-written fork and exec then carries out in that order in the child. running() and wait()
 * share reap(), which keeps the status in the object, so an end first noticed by running() is
 * still reported by wait().
 */
#include "tests/support/process.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
extern char** environ;
#endif

#include "engine/platform/text_encoding.h"

namespace video_repair::test_support {

namespace fs = std::filesystem;

namespace {

std::string read_and_remove(const fs::path& path) {
    // A file that cannot be opened gives an empty text. The inner block closes the stream before
    // the removal, because Windows does not delete a file that this stream still holds open.
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return text;
}

#ifdef _WIN32

std::wstring wide(const std::string& utf8) { return video_repair::platform::path_from_utf8(utf8).native(); }

// One argument as the C runtime splits a command line back into arguments:
// quoted, with the backslashes before a quote doubled.
std::wstring quote(const std::wstring& arg) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1: one in front of a quote turns into three,
        // read back as a backslash and a literal quote. Before other characters they stay as they
        // are, so the ones in C:\dir are not doubled.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // Backslashes at the end of the argument stand before the closing quote, so they are doubled
    // too; otherwise the last one would escape that quote and join this argument to the next.
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

HANDLE inheritable(const fs::path& path, DWORD access, DWORD disposition) {
    // TRUE lets the child inherit the handle, and the sharing flags below let a test open the
    // capture file while the program is still writing to it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An inheritable copy of one of this process's standard handles.
HANDLE inherited(DWORD which) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    // The standard handle itself may not be inheritable. The copy is, and the constructor can
    // close it without closing the caller's own.
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return INVALID_HANDLE_VALUE;
    return copy;
}

HANDLE output_handle(Output kind, const fs::path& capture, DWORD which) {
    switch (kind) {
        case Output::Captured: return inheritable(capture, GENERIC_WRITE, CREATE_ALWAYS);
        case Output::Inherited: return inherited(which);
        default: throw std::invalid_argument("this output of a process is for POSIX only");
    }
}

#else

// One step of setting up the child's standard descriptors: a file opened
// onto `fd`, `fd` closed, or `from` moved onto `fd`.
struct FdStep {
    enum class Kind { Open, Close, Move } kind;
    int fd;
    const char* path = nullptr;
    int flags = 0;
    int from = -1;
};

// The steps for `kind` on descriptor `fd`. A broken pipe's write end is
// kept in `pipe_ends`, for the caller to close once the child has it.
void plan_output(std::vector<FdStep>& steps, int fd, Output kind, const fs::path& capture, std::vector<int>& pipe_ends) {
    switch (kind) {
        case Output::Captured:
            // The step borrows the path's text, so `capture` has to outlive the steps; the
            // constructor passes its own out_ and err_.
            steps.push_back({FdStep::Kind::Open, fd, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC});
            return;
        // No step is needed, since a child starts with its parent's descriptors.
        case Output::Inherited: return;
        case Output::FullDevice: steps.push_back({FdStep::Kind::Open, fd, "/dev/full", O_WRONLY}); return;
        case Output::Closed: steps.push_back({FdStep::Kind::Close, fd}); return;
        case Output::BrokenPipe: {
            // The reader goes before the program starts, so that no write of
            // the program can ever reach it.
            int ends[2] = {-1, -1};
            if (::pipe(ends) != 0) return;
            ::close(ends[0]);
            pipe_ends.push_back(ends[1]);
            steps.push_back({FdStep::Kind::Move, fd, nullptr, 0, ends[1]});
            return;
        }
    }
}

pid_t spawn(char* const* argv, const std::vector<FdStep>& steps, const fs::path& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const FdStep& step : steps) {
        switch (step.kind) {
            case FdStep::Kind::Open: posix_spawn_file_actions_addopen(&actions, step.fd, step.path, step.flags, 0644); break;
            case FdStep::Kind::Close: posix_spawn_file_actions_addclose(&actions, step.fd); break;
            // dup2 leaves the source open as well, so it is closed afterwards and the program sees
            // the pipe only on its standard descriptor.
            case FdStep::Kind::Move:
                posix_spawn_file_actions_adddup2(&actions, step.from, step.fd);
                posix_spawn_file_actions_addclose(&actions, step.from);
                break;
        }
    }
    // The folder changes after the files are opened, so a relative capture path is taken from the
    // caller's folder, where wait() looks for it.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The same in a forked child that the kernel kills when this process ends
// (Linux). Between the fork and the exec it calls only what a child of a
// threaded process may call.
pid_t spawn_dying_with_caller([[maybe_unused]] char* const* argv, [[maybe_unused]] const std::vector<FdStep>& steps,
                              [[maybe_unused]] const fs::path& cwd) {
#ifdef __linux__
    // Taken before the fork, so that the child can tell whether it has already been handed to
    // another parent.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // Covers the parent, which gets the child's id, and a failed fork, whose -1 the constructor
    // takes as not started.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the caller ended before the line above
    for (const FdStep& step : steps) {
        switch (step.kind) {
            case FdStep::Kind::Open: {
                const int opened = ::open(step.path, step.flags, 0644);
                // A failed step here ends the child with status 127, as a failed exec does below.
                // The caller already has a valid id by then and sees the failure only as an exit
                // code.
                if (opened < 0) ::_exit(127);
                // open() takes the lowest free descriptor, which is already the wanted one when
                // the caller runs with it closed. Closing it then would undo the step.
                if (opened != step.fd) {
                    ::dup2(opened, step.fd);
                    ::close(opened);
                }
                break;
            }
            case FdStep::Kind::Close: ::close(step.fd); break;
            case FdStep::Kind::Move:
                ::dup2(step.from, step.fd);
                ::close(step.from);
                break;
        }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvp(argv[0], argv);
    ::_exit(127);
#else
    throw std::invalid_argument("a program that dies with its caller is for Linux only");
#endif
}

#endif

}  // namespace

Process::Process(const std::vector<std::string>& args, const fs::path& capture, const ProcessOptions& options)
    : out_(capture.string() + ".out"), err_(capture.string() + ".err"), options_(options) {
    if (args.empty()) throw std::invalid_argument("a process needs a program to run");
#ifdef _WIN32
    std::wstring line;
    for (const std::string& arg : args) line += (line.empty() ? L"" : L" ") + quote(wide(arg));
    const HANDLE in = options.stdin_from == Input::Inherited ? inherited(STD_INPUT_HANDLE)
                                                             : inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = output_handle(options.stdout_to, out_, STD_OUTPUT_HANDLE);
    const HANDLE err = output_handle(options.stderr_to, err_, STD_ERROR_HANDLE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the local string's own buffer.
    // With no application name given, it takes the program from the first quoted argument.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       options.cwd.empty() ? nullptr : options.cwd.c_str(), &startup, &info)) {
        // Only the process handle is kept, for wait() to wait on and close.
        CloseHandle(info.hThread);
        id_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    }
    for (const HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#else
    // exec wants writable strings. `raw` points into this copy, which therefore must not change or
    // go away before the program has started.
    std::vector<std::string> argv = args;
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::vector<FdStep> steps;
    std::vector<int> pipe_ends;
    if (options.stdin_from == Input::Empty) steps.push_back({FdStep::Kind::Open, 0, "/dev/null", O_RDONLY});
    plan_output(steps, 1, options.stdout_to, out_, pipe_ends);
    plan_output(steps, 2, options.stderr_to, err_, pipe_ends);
    const pid_t pid = options.dies_with_caller ? spawn_dying_with_caller(raw.data(), steps, options.cwd)
                                               : spawn(raw.data(), steps, options.cwd);
    if (pid > 0) id_ = pid;
    for (const int fd : pipe_ends) ::close(fd);
#endif
}

Process::~Process() {
    // Nothing is killed here: the destructor blocks until the program ends, so one that does not
    // end by itself has to be sent a signal first.
    if (!waited_) wait();
}

void Process::send([[maybe_unused]] int signal) const {
#ifndef _WIN32
    // kill() with -1 would signal every process the caller may signal, and id_ is -1 after a
    // failed start and after wait().
    if (id_ > 0) ::kill(static_cast<pid_t>(id_), signal);
#endif
}

void Process::interrupt() const {
#ifndef _WIN32
    send(SIGINT);
#endif
}

ProcessResult Process::wait() {
    ProcessResult r;
    waited_ = true;
#ifdef _WIN32
    if (id_ != -1) {
        const auto handle = reinterpret_cast<HANDLE>(id_);
        DWORD code = 0;
        if (WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(handle, &code))
            r.exit_code = static_cast<int>(code);
        CloseHandle(handle);
        id_ = -1;
    }
#else
    // A child can be reaped only once, so this is skipped when running() has already done it.
    if (id_ > 0 && !ended_) reap(0);
    if (ended_) {
        // Exit and signal exclude each other: a program killed by SIGKILL gives killed_by 9 and
        // leaves exit_code at -1.
        if (WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
        if (WIFSIGNALED(status_)) r.killed_by = WTERMSIG(status_);
        r.peak_memory_bytes = peak_memory_bytes_;
    }
    id_ = -1;
#endif
    // Read only after the program has ended, so that the text is complete.
    if (options_.stdout_to == Output::Captured) r.out = read_and_remove(out_);
    if (options_.stderr_to == Output::Captured) r.err = read_and_remove(err_);
    return r;
}

bool Process::running() {
#ifdef _WIN32
    return id_ != -1 && WaitForSingleObject(reinterpret_cast<HANDLE>(id_), 0) == WAIT_TIMEOUT;
#else
    if (id_ > 0 && !ended_) reap(WNOHANG);
    return id_ > 0 && !ended_;
#endif
}

#ifndef _WIN32
void Process::reap(int flags) {
    rusage usage{};
    pid_t ended = -1;
    // A signal handled by the caller can interrupt the wait, which is then simply taken up again.
    while ((ended = ::wait4(static_cast<pid_t>(id_), &status_, flags, &usage)) < 0 && errno == EINTR) {
    }
    // With WNOHANG, 0 means the program still runs, and -1 is an error; either way ended_ stays
    // false.
    if (ended != id_) return;
    ended_ = true;
    peak_memory_bytes_ = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
}
#endif

ProcessResult run_program(const std::vector<std::string>& args, const fs::path& scratch, const fs::path& cwd) {
    ProcessOptions options;
    options.cwd = cwd;
    // The captures are process.out and process.err in `scratch`, so two runs at the same time need
    // different folders.
    return Process(args, scratch / "process", options).wait();
}

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path_var = std::getenv("PATH");
    if (path_var == nullptr) return std::nullopt;
#ifdef _WIN32
    const char separator = ';';
    const std::string file_name = name + ".exe";
#else
    const char separator = ':';
    const std::string& file_name = name;
#endif
    std::istringstream folders{std::string(path_var)};
    std::string folder;
    while (std::getline(folders, folder, separator)) {
        // POSIX shells read an empty entry as the current folder; here it is passed over.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / file_name;
        std::error_code ec;
        // With the error code, a folder that is missing or cannot be read counts as not holding
        // the program, and the search goes on.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace video_repair::test_support
