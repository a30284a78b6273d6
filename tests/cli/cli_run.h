// Running the real video_repair_cli from the tests: the command (or
// VR_CLI_COMMAND's, e.g. the Windows build under Wine), a process with its
// output captured, and a fixture with a temporary working folder.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/box_builder.h"

extern char** environ;

namespace video_repair::cli_testing {

namespace fs = std::filesystem;
using fixtures::Bytes;

// The command that starts the program: VR_CLI_COMMAND's words, or the built program.
inline std::vector<std::string> program() {
    const char* command = std::getenv("VR_CLI_COMMAND");
    if (!command || !*command) return {VR_CLI_PATH};
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

inline bool under_emulation() {
    const char* command = std::getenv("VR_CLI_COMMAND");
    return command && *command;
}

struct Outcome {
    int status = -1;
    int killed_by = 0;  // the signal that ended the program, if one did
    std::string out;
    std::string err;
};

// Where the program's standard output goes.
enum class Stdout {
    Captured,    // a file the test reads
    FullDisk,    // /dev/full: every write fails with ENOSPC
    Closed,      // no descriptor 1 at all
    BrokenPipe,  // a pipe whose reader has gone
};

class Process {
public:
    // `prefix` comes before the program's own command (a shell that sets a
    // limit, a tool that drops privileges); `command` replaces that command.
    Process(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture,
            Stdout stdout_kind = Stdout::Captured, const std::vector<std::string>& prefix = {},
            const std::vector<std::string>& command = program()) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        out_ = capture.string() + ".out";
        err_ = capture.string() + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int pipe_fds[2] = {-1, -1};
        switch (stdout_kind) {
            case Stdout::Captured:
                posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                break;
            case Stdout::FullDisk: posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0); break;
            case Stdout::Closed: posix_spawn_file_actions_addclose(&actions, 1); break;
            case Stdout::BrokenPipe:
                // The reader goes before the program starts, so that no write
                // of the program can ever reach it.
                if (::pipe(pipe_fds) == 0) {
                    ::close(pipe_fds[0]);
                    pipe_fds[0] = -1;
                    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
                    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
                }
                break;
        }
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (const int fd : pipe_fds)
            if (fd >= 0) ::close(fd);
    }

    void interrupt() const { send(SIGINT); }
    void send(int signal) const { kill(pid_, signal); }
    pid_t pid() const { return pid_; }

    Outcome wait() {
        Outcome r;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) r.killed_by = WTERMSIG(status);
        }
        const auto slurp = [](const std::string& p) {
            const Bytes b = fixtures::read_file(p);
            std::error_code ec;
            fs::remove(p, ec);
            return std::string(b.begin(), b.end());
        };
        r.out = slurp(out_);
        r.err = slurp(err_);
        return r;
    }

private:
    pid_t pid_ = -1;
    std::string out_;
    std::string err_;
};

class CliTest : public ::testing::Test {
protected:
    Outcome cli(const std::vector<std::string>& args) { return Process(args, tmp.path(), capture()).wait(); }
    fs::path capture() const { return fs::temp_directory_path() / ("vr_cli_capture_" + std::to_string(::getpid())); }
    std::string put(const std::string& name, const Bytes& bytes) {
        fixtures::write_file(tmp / name, bytes);
        return (tmp / name).string();
    }
    fixtures::TempFolder tmp;
};

// Whether the program checks repaired copies for playback (a build with
// FFmpeg); its --version says when it does not.
inline bool program_checks_copies() {
    static const bool checks = [] {
        fixtures::TempFolder scratch;
        const Outcome r = Process({"--version"}, scratch.path(), scratch / "version").wait();
        return r.out.find("without FFmpeg") == std::string::npos;
    }();
    return checks;
}

}  // namespace video_repair::cli_testing
