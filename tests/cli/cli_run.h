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
using testing::Bytes;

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
    std::string out;
    std::string err;
};

class Process {
public:
    // Runs `command` (the program under test unless given) with `args` in `cwd`.
    Process(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture,
            std::vector<std::string> command = program()) {
        std::vector<std::string> argv = std::move(command);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        out_ = capture.string() + ".out";
        err_ = capture.string() + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    void interrupt() const { kill(pid_, SIGINT); }

    Outcome wait() {
        Outcome r;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) r.status = WEXITSTATUS(status);
        const auto slurp = [](const std::string& p) {
            const Bytes b = testing::read_file(p);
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
        testing::write_file(tmp / name, bytes);
        return (tmp / name).string();
    }
    testing::TempFolder tmp;
};

// Whether the program checks repaired copies for playback (a build with
// FFmpeg); its --version says when it does not.
inline bool program_checks_copies() {
    static const bool checks = [] {
        testing::TempFolder scratch;
        const Outcome r = Process({"--version"}, scratch.path(), scratch / "version").wait();
        return r.out.find("without FFmpeg") == std::string::npos;
    }();
    return checks;
}

}  // namespace video_repair::cli_testing
