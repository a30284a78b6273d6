/*
 * Starts a child program with standard input on the null device and both output streams redirected
 * to files, then reads those files back once it has ended. The constructor launches, wait() reaps
 * the child, gathers the text and deletes the files, and the destructor does the same if nobody
 * waited. A failed launch does not throw: id_ stays -1 and wait() reports exit code -1.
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
#include <sys/wait.h>
extern char** environ;
#endif

namespace video_repair::test_support {

namespace fs = std::filesystem;

namespace {

std::string read_and_remove(const fs::path& path) {
    std::string text;
    {
        // The inner scope closes the stream before the removal, since Windows normally refuses to
        // delete an open file.
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return text;
}

#ifdef _WIN32

// Going through char8_t makes the path read the bytes as UTF-8 rather than in the active code
// page.
std::wstring wide(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring(); }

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
        // A run of backslashes is held back until the next character shows whether it must double:
        // one backslash before a quote becomes three, two for itself and one to escape the quote.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote comes next, so a trailing run doubles too; otherwise its last backslash
    // could escape that quote.
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

HANDLE inheritable(const fs::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

#endif

}  // namespace

Process::Process(const std::vector<std::string>& args, const fs::path& capture, const fs::path& cwd)
    : out_(capture.string() + ".out"), err_(capture.string() + ".err") {
    if (args.empty()) throw std::invalid_argument("a process needs a program to run");
#ifdef _WIN32
    std::wstring line;
    for (const std::string& arg : args) line += (line.empty() ? L"" : L" ") + quote(wide(arg));
    const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = inheritable(out_, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = inheritable(err_, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // CreateProcessW may modify its command line, hence the writable buffer; TRUE lets the child
    // inherit the three handles.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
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
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order they were added, so the capture files are opened before the folder
    // changes and a relative path is resolved against the parent's folder.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) id_ = pid;
    posix_spawn_file_actions_destroy(&actions);
#endif
}

Process::~Process() {
    // Without this, a child nobody waited for would stay behind as a zombie on POSIX, and its
    // capture files would stay on disk.
    if (!waited_) wait();
}

void Process::interrupt() const {
#ifndef _WIN32
    // kill() with -1 would signal every process it may reach, so a child that never started or was
    // already collected is skipped.
    if (id_ > 0) ::kill(static_cast<pid_t>(id_), SIGINT);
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
    // A program ended by a signal has no exit status, so exit_code stays -1.
    if (id_ > 0 && ::waitpid(static_cast<pid_t>(id_), &status, 0) == id_ && WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    id_ = -1;
#endif
    r.out = read_and_remove(out_);
    r.err = read_and_remove(err_);
    return r;
}

ProcessResult run_program(const std::vector<std::string>& args, const fs::path& scratch, const fs::path& cwd) {
    return Process(args, scratch / "process", cwd).wait();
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
        // A folder that cannot be read sets `ec` and counts as no match instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace video_repair::test_support
