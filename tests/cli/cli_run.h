// Running the real video_repair_cli from the tests: the command (or
// VR_CLI_COMMAND's, e.g. the Windows build under Wine), a process with its
// output captured, and a fixture with a temporary working folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/box_builder.h"
#include "tests/support/process.h"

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

using test_support::Output;

// The program, run by the tests' one process runner with its standard input
// empty and its standard error captured.
class Process {
public:
    // `prefix` comes before the program's own command (a shell that sets a
    // limit, a tool that drops privileges); `command` replaces that command.
    Process(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture,
            Output stdout_to = Output::Captured, const std::vector<std::string>& prefix = {},
            const std::vector<std::string>& command = program())
        : process_(command_line(prefix, command, args), capture, {cwd, test_support::Input::Empty, stdout_to}) {}

    void interrupt() const { process_.interrupt(); }
    void send(int signal) const { process_.send(signal); }
    pid_t pid() const { return static_cast<pid_t>(process_.id()); }

    Outcome wait() {
        test_support::ProcessResult r = process_.wait();
        return {r.exit_code, r.killed_by, std::move(r.out), std::move(r.err)};
    }

private:
    static std::vector<std::string> command_line(const std::vector<std::string>& prefix,
                                                 const std::vector<std::string>& command,
                                                 const std::vector<std::string>& args) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    test_support::Process process_;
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
