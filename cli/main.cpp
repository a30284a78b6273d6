// video_repair_cli: the repair engine for scripts, batches and support desks.
//
//   video_repair_cli [--ransomware] [--json] [--no-check] [--leading-search-cap BYTES] [--reference GOOD]
//                    INPUT OUTPUT
//   video_repair_cli [options] --output-dir DIR INPUT...   (cli/batch_repair.cpp)
//
// Exit status: 0 repaired, 1 not repaired, 2 error, 3 the report could not
// be written, 64 usage error, 130 stopped by Ctrl+C or another signal.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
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
// The first signal (on Windows, console event) that asked to stop; -1 for none.
std::atomic<int> g_stop_signal{-1};

void request_stop(int signal) {
    int none = -1;
    g_stop_signal.compare_exchange_strong(none, signal);
    g_cancel.store(true);
}

#ifdef _WIN32
BOOL WINAPI on_console_break(DWORD event) {
    request_stop(static_cast<int>(event));
    return TRUE;
}
#else
extern "C" void on_interrupt(int signal) { request_stop(signal); }
#endif

// What stopped the run, as the batch's summary names it.
std::string stop_name() {
    const int signal = g_stop_signal.load();
#ifdef _WIN32
    switch (signal) {
        case CTRL_BREAK_EVENT: return "Ctrl+Break";
        case CTRL_CLOSE_EVENT: return "the console closing";
        case CTRL_LOGOFF_EVENT: return "logging off";
        case CTRL_SHUTDOWN_EVENT: return "shutting down";
        default: return "Ctrl+C";
    }
#else
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        default: return "Ctrl+C";
    }
#endif
}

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

// What the program prints is its own. The playback check's FFmpeg libraries
// bring GnuTLS, whose start-up, run as the library loads, prints a line of
// its own on standard error when memory is short (ulimit -v); the program
// never speaks TLS, so that start-up is left out. Set before the check's
// loader thread starts.
void keep_libraries_quiet() {
#ifndef _WIN32
    ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
#endif
}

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
    if (video_repair::rebuild_supports_aac()) text += ", AAC audio";
    else if (playback_check_built()) text += "; AAC audio tracks are left out (the AAC decoder's module could not be loaded)";
    else text += "; AAC audio tracks are left out (built without FFmpeg)";
    return text;
}

// A run that ended in an error: the message on standard error, and with
// --json its object on standard output too.
int report_failure(const Options& options, const std::string& message, int status) {
    std::cerr << "error: " << message << '\n';
    if (options.json) print_report(render_error_json(std::nullopt, message));
    return status;
}

// Repairs INPUT into OUTPUT, checks the copy and prints the result; the
// exit status says what happened to the copy, whether or not the report
// could be printed.
int repair_one_file(const Options& options, const video_repair::RepairOptions& repair_options,
                    PlaybackChecker* checker) {
    const std::string& shown_output = options.files[1];
    try {
        const fs::path output = path_from_argument(shown_output);
        std::optional<CopyCheckReport> check;
        const video_repair::RepairResult result = video_repair::repair(
            path_from_argument(options.files[0]), output,
            checker ? checker->checking_before_saving(repair_options, check) : repair_options);
        check = PlaybackChecker::report_for(result, std::move(check));
        const bool printed = print_outcome({result, shown_output, check, std::nullopt}, options.json);
        explain_the_reach(result, repair_options);
        if (!printed) return EXIT_UNREPORTED;
        return result.repaired ? EXIT_REPAIRED : EXIT_NOT_REPAIRED;
    } catch (const video_repair::RepairCancelled& e) {
        return report_failure(options, e.what(), EXIT_CANCELLED);
    } catch (const std::exception& e) {
        return report_failure(options, e.what(), EXIT_ERROR);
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
    request.stopped_by = stop_name;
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

std::string unknown_option(const std::string& arg) {
    return "unknown option '" + arg + "' (a file whose name begins with '-' goes after '--': " +
           "video_repair_cli [OPTIONS] -- INPUT OUTPUT, or --output-dir DIR -- INPUT...)";
}

// What CLI11 takes for a yes where the user more likely made a mistake: a
// flag given a value ("--json=1", "--json=true"), and a file name that
// begins with a flag's letter ("-hello.mp4", which CLI11 would read as -h
// and print the help, exit status 0). The flags are the app's own options
// that take no value; what follows an option that takes one is its value.
std::optional<std::string> flag_misread(const CLI::App& app, const std::vector<std::string>& args) {
    const auto takes_no_value = [&app](const std::string& name) {
        const CLI::Option* option = app.get_option_no_throw(name);
        return option != nullptr && option->get_expected_max() == 0;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') continue;
        const bool long_form = arg[1] == '-';
        const std::size_t equals = arg.find('=');
        const std::string name = long_form ? arg.substr(0, equals) : arg.substr(0, 2);
        if (!takes_no_value(name)) {
            if (app.get_option_no_throw(name) != nullptr && name == arg) ++i;  // its value, whatever it looks like
            continue;
        }
        if (long_form && equals != std::string::npos) return name + " takes no value, but was given '" + arg + "'";
        if (!long_form && arg.size() > 2) return unknown_option(arg);
    }
    return std::nullopt;
}

// What was wrong with the arguments: CLI11's words, unless an argument that
// looks like an option was none, which is then named as such (also where
// it left a file name missing), with the way to give a file whose name
// begins with '-'.
std::string parse_problem(const CLI::App& app, const CLI::ParseError& error) {
    for (const std::string& arg : app.remaining())
        if (arg.size() > 1 && arg[0] == '-') return unknown_option(arg);
    return error.what();
}

int run(std::vector<std::string> args) {
    if (args.empty()) args.emplace_back("video_repair_cli");  // started without even its own name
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
    // Made only when asked for: it loads the AAC decoder's module to say whether it loads.
    app.set_version_flag("--version", version_text);

    const auto usage_error = [](const std::string& problem) {
        std::cerr << "error: " << problem << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    };
    if (const auto problem = flag_misread(app, args)) return usage_error(*problem);
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);  // without the program's own name
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EXIT_REPAIRED;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return EXIT_REPAIRED;
    } catch (const CLI::ParseError& e) {
        return usage_error(parse_problem(app, e));
    }
    if (const auto mismatch = form_mismatch(options)) return usage_error(*mismatch);

#ifndef _WIN32
    if (!standard_descriptors_ready()) {
        std::cerr << "error: standard output is closed, so the result could not be reported; nothing was repaired.\n";
        return EXIT_ERROR;
    }
#endif
    stop_on_interrupt();
    keep_libraries_quiet();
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
