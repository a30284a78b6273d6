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

#include <cerrno>
extern char** environ;
#endif

#include "engine/platform/text_encoding.h"

namespace video_repair::test_support {

namespace fs = std::filesystem;

namespace {

std::string read_and_remove(const fs::path& path) {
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
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

HANDLE inheritable(const fs::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An inheritable copy of one of this process's standard handles.
HANDLE inherited(DWORD which) {
    HANDLE copy = INVALID_HANDLE_VALUE;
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

// Sets up descriptor `fd` of the child as `kind` says. A broken pipe's write
// end is returned, for the caller to close once the child has it.
int add_output(posix_spawn_file_actions_t& actions, int fd, Output kind, const fs::path& capture) {
    switch (kind) {
        case Output::Captured:
            posix_spawn_file_actions_addopen(&actions, fd, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            return -1;
        case Output::Inherited: return -1;
        case Output::FullDevice: posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0); return -1;
        case Output::Closed: posix_spawn_file_actions_addclose(&actions, fd); return -1;
        case Output::BrokenPipe: {
            // The reader goes before the program starts, so that no write of
            // the program can ever reach it.
            int ends[2] = {-1, -1};
            if (::pipe(ends) != 0) return -1;
            ::close(ends[0]);
            posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
            posix_spawn_file_actions_addclose(&actions, ends[1]);
            return ends[1];
        }
    }
    return -1;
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
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       options.cwd.empty() ? nullptr : options.cwd.c_str(), &startup, &info)) {
        CloseHandle(info.hThread);
        id_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    }
    for (const HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#else
    std::vector<std::string> argv = args;
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_from == Input::Empty) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int pipes[] = {add_output(actions, 1, options.stdout_to, out_), add_output(actions, 2, options.stderr_to, err_)};
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) id_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    for (const int fd : pipes)
        if (fd >= 0) ::close(fd);
#endif
}

Process::~Process() {
    if (!waited_) wait();
}

void Process::send([[maybe_unused]] int signal) const {
#ifndef _WIN32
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
    int status = 0;
    rusage usage{};
    pid_t ended = -1;
    if (id_ > 0) {
        while ((ended = ::wait4(static_cast<pid_t>(id_), &status, 0, &usage)) < 0 && errno == EINTR) {
        }
    }
    if (ended > 0 && ended == id_) {
        if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.killed_by = WTERMSIG(status);
        r.peak_memory_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
    }
    id_ = -1;
#endif
    if (options_.stdout_to == Output::Captured) r.out = read_and_remove(out_);
    if (options_.stderr_to == Output::Captured) r.err = read_and_remove(err_);
    return r;
}

ProcessResult run_program(const std::vector<std::string>& args, const fs::path& scratch, const fs::path& cwd) {
    ProcessOptions options;
    options.cwd = cwd;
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
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / file_name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace video_repair::test_support
