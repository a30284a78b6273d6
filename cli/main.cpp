// video_repair_cli: the repair engine for scripts, batches and support desks.
//
//   video_repair_cli [--ransomware] [--json] [--no-check] [--leading-search-cap BYTES] [--reference GOOD]
//                    INPUT OUTPUT
//   video_repair_cli [options] --output-dir DIR INPUT...   (cli/batch_repair.cpp)
//
// Exit status: 0 repaired, 1 not repaired, 2 error, 64 usage error,
// 130 cancelled by Ctrl+C.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "cli/batch_repair.h"
#include "cli/copy_check.h"
#include "cli/exit_status.h"
#include "cli/result_output.h"
#include "engine/platform/text_encoding.h"
#include "engine/video_repair.h"

namespace {

namespace fs = std::filesystem;

using namespace video_repair_cli;

std::atomic<bool> g_cancel{false};

#ifdef _WIN32
BOOL WINAPI on_console_break(DWORD) {
    g_cancel.store(true);
    return TRUE;
}
#else
extern "C" void on_interrupt(int) { g_cancel.store(true); }
#endif

// Ctrl+C, a closed terminal or connection (SIGHUP), Ctrl+\ (SIGQUIT) and
// SIGTERM all stop the repair the same way, so that no partial copy is left.
// A file-size limit (ulimit -f) and a reader that went away (SIGPIPE) become
// the failed writes they are, reported as errors, instead of killing the
// program.
void stop_on_interrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_break, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal : {SIGPIPE, SIGXFSZ}) sigaction(signal, &ignore, nullptr);
#endif
}

#ifndef _WIN32
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A standard descriptor that was closed by the caller would be the number
// the next opened file gets: the report would then be written into the
// user's input or copy. Standard input and error get /dev/null instead;
// without standard output there is nowhere to report to.
bool standard_descriptors_ready() {
    for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (is_open(fd)) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    return is_open(STDOUT_FILENO);
}
#endif

// Arguments are UTF-8 on Windows (converted from the wide command line) and
// the platform's own bytes elsewhere, which path_from_utf8 keeps as they are.
fs::path path_from_argument(const std::string& argument) { return video_repair::platform::path_from_utf8(argument); }

struct Options {
    bool ransomware = false;
    bool json = false;
    bool no_check = false;
    std::optional<std::uint64_t> leading_search_cap;
    std::optional<std::string> output_dir;
    std::optional<std::string> reference;
    std::vector<std::string> files;  // INPUT OUTPUT, or with --output-dir the inputs
};

std::string version_text() {
    std::string text = std::string("video_repair_cli ") + VIDEO_REPAIR_VERSION;
    if (!playback_check_built()) text += " (built without FFmpeg: repaired copies are not checked for playback)";
    text += "\nIndex rebuild (--reference): H.264/HEVC video, PCM audio";
    text += video_repair::rebuild_supports_aac() ? ", AAC audio"
                                                 : "; AAC audio tracks are left out (built without FFmpeg)";
    return text;
}

// Repairs INPUT into OUTPUT, exactly as the program always has, then checks the copy.
int repair_one_file(const Options& options, const video_repair::RepairOptions& repair_options,
                    PlaybackChecker* checker) {
    const std::string& shown_output = options.files[1];
    try {
        const fs::path output = path_from_argument(shown_output);
        std::optional<CopyCheckReport> check;
        const video_repair::RepairResult result = video_repair::repair(
            path_from_argument(options.files[0]), output,
            checker ? checker->checking_before_saving(repair_options, check) : repair_options);
        if (checker) check = checker->report_for(result, output, std::move(check));
        if (!print_outcome({result, shown_output, check, std::nullopt}, options.json)) return EXIT_ERROR;
        explain_the_reach(result, repair_options);
        return result.repaired ? EXIT_REPAIRED : EXIT_NOT_REPAIRED;
    } catch (const video_repair::RepairCancelled& e) {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_CANCELLED;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_ERROR;
    }
}

int repair_into_folder(const Options& options, const video_repair::RepairOptions& repair_options,
                       PlaybackChecker* checker) {
    BatchRequest request;
    for (const std::string& input : options.files) request.inputs.push_back({input, path_from_argument(input)});
    request.output_dir = path_from_argument(*options.output_dir);
    request.json = options.json;
    request.checker = checker;
    request.repair = repair_options;
    return repair_batch(request);
}

// The positional arguments fit one of the two forms; a message otherwise.
std::optional<std::string> form_mismatch(const Options& options) {
    if (options.output_dir) {
        if (options.output_dir->empty()) return "--output-dir needs a folder";
        return std::nullopt;
    }
    if (options.files.size() != 2)
        return "expected INPUT OUTPUT, or --output-dir DIR and one or more INPUTs; got " +
               std::to_string(options.files.size()) + " path(s)";
    return std::nullopt;
}

// Options follow the usual conventions, beyond what CLI11 checks itself: a
// flag takes no value ("--json=1" is a mistake, not a yes), and an argument
// that looks like an option but is none is named as such -- a file name that
// begins with '-' goes after "--".
std::optional<std::string> misused_option(const std::vector<std::string>& args) {
    static const std::vector<std::string_view> FLAGS = {"--ransomware", "--json", "--no-check", "--help", "-h",
                                                        "--version"};
    static const std::vector<std::string_view> WITH_VALUE = {"--leading-search-cap", "--output-dir", "--reference"};
    const auto takes_value = [](std::string_view arg) {
        for (const std::string_view option : WITH_VALUE)
            if (arg == option || arg.rfind(std::string(option) + "=", 0) == 0) return true;
        return false;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") break;
        if (std::find(WITH_VALUE.begin(), WITH_VALUE.end(), arg) != WITH_VALUE.end()) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-' || takes_value(arg)) continue;
        if (std::find(FLAGS.begin(), FLAGS.end(), arg) != FLAGS.end()) continue;
        const std::string_view name = arg.substr(0, arg.find('='));
        if (name != arg && std::find(FLAGS.begin(), FLAGS.end(), name) != FLAGS.end())
            return std::string(name) + " takes no value, but was given '" + std::string(arg) + "'";
        return "unknown option '" + std::string(arg) + "' (a file whose name begins with '-' goes after '--': " +
               "video_repair_cli [OPTIONS] -- INPUT OUTPUT, or --output-dir DIR -- INPUT...)";
    }
    return std::nullopt;
}

int run(std::vector<std::string> args) {
    CLI::App app{"Repairs the top-level box structure of a damaged MP4/MOV/M4V/3GP file into a new copy.\n"
                 "The input is never modified; the copy has exactly the input's length.\n"
                 "With --reference, a lost index (moov) is rebuilt from a healthy recording of the same camera.",
                 "video_repair_cli"};
    // CLI11 reads "/name" as an option on Windows; here it is a path there too.
    app.allow_windows_style_options(false);
    Options options;
    app.add_flag("--ransomware", options.ransomware,
                 "Ransomware mode: only the start of the file looks encrypted; search the whole file for "
                 "where intact structure resumes");
    app.add_flag("--json", options.json, "Print one JSON object instead of the notes (one a line for each input)");
    app.add_flag("--no-check", options.no_check, "Do not check that the repaired copy plays");
    app.add_option("--output-dir", options.output_dir,
                   "Repair every INPUT into this folder as NAME_repaired.EXT, never replacing a file there")
        ->type_name("DIR");
    app.add_option_function<std::string>(
           "--leading-search-cap",
           [&options](const std::string& text) {
               std::uint64_t bytes = 0;
               const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
               if (ec != std::errc() || end != text.data() + text.size() || text.empty())
                   throw CLI::ValidationError("--leading-search-cap", "expects a whole number of bytes, got '" + text + "'");
               options.leading_search_cap = bytes;
           },
                   "How far into the file to look for the real start (bytes; default 8388608, and the "
                   "whole file in ransomware mode); given twice, the last one counts")
        ->type_name("BYTES")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--reference", options.reference,
                   "A healthy recording from the same camera or software: used to rebuild the index (moov) "
                   "when the damaged file's own is lost")
        ->type_name("GOOD");
    app.add_option("FILES", options.files,
                   "INPUT OUTPUT: the damaged file and where its repaired copy goes; with --output-dir, "
                   "the damaged files")
        ->required();
    app.footer("Forms:\n  video_repair_cli [OPTIONS] INPUT OUTPUT\n"
               "  video_repair_cli [OPTIONS] --output-dir DIR INPUT...\n");
    app.set_version_flag("--version", version_text());

    if (const auto problem = misused_option(args)) {
        std::cerr << "error: " << *problem << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }
    try {
        args.erase(args.begin());  // the program's own name
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EXIT_REPAIRED;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return EXIT_REPAIRED;
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }
    if (const auto mismatch = form_mismatch(options)) {
        std::cerr << "error: " << *mismatch << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }

#ifndef _WIN32
    if (!standard_descriptors_ready()) {
        std::cerr << "error: standard output is closed, so the result could not be reported; nothing was repaired.\n";
        return EXIT_ERROR;
    }
#endif
    stop_on_interrupt();
    video_repair::RepairOptions repair_options;
    repair_options.mode = options.ransomware ? video_repair::RepairMode::Ransomware : video_repair::RepairMode::Normal;
    repair_options.leading_search_cap = options.leading_search_cap;
    repair_options.control.cancel = &g_cancel;
    if (options.reference) repair_options.reference = path_from_argument(*options.reference);
    std::optional<PlaybackChecker> checker;
    if (!options.no_check) checker.emplace();
    PlaybackChecker* const check = checker ? &*checker : nullptr;
    return options.output_dir ? repair_into_folder(options, repair_options, check)
                              : repair_one_file(options, repair_options, check);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    // Lines end in "\n" as elsewhere: the output, --json included, is the
    // same bytes on every platform.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(video_repair::platform::utf8_from_native(argv[i]));
    return run(std::move(args));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
