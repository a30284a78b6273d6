// video_repair_cli: the repair engine for scripts, batches and support desks.
//
//   video_repair_cli [--ransomware] [--json] [--leading-search-cap BYTES] INPUT OUTPUT
//
// Exit status: 0 repaired, 1 not repaired, 2 error, 64 usage error,
// 130 cancelled by Ctrl+C.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

#include "engine/video_repair.h"

namespace {

namespace fs = std::filesystem;

constexpr int EXIT_REPAIRED = 0;
constexpr int EXIT_NOT_REPAIRED = 1;
constexpr int EXIT_ERROR = 2;
constexpr int EXIT_USAGE = 64;  // EX_USAGE
constexpr int EXIT_CANCELLED = 130;

std::atomic<bool> g_cancel{false};

#ifdef _WIN32
BOOL WINAPI on_console_break(DWORD) {
    g_cancel.store(true);
    return TRUE;
}

std::string to_utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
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
// the platform's own bytes elsewhere.
fs::path path_from_argument(const std::string& argument) {
#ifdef _WIN32
    return fs::path(std::u8string(argument.begin(), argument.end()));
#else
    return fs::path(argument);
#endif
}

struct Options {
    bool ransomware = false;
    bool json = false;
    std::optional<std::uint64_t> leading_search_cap;
    std::string input;
    std::string output;
};

std::string report(const video_repair::RepairResult& result, const Options& options) {
    if (options.json) {
        nlohmann::ordered_json doc;
        doc["repaired"] = result.repaired;
        doc["output_path"] = result.repaired ? nlohmann::ordered_json(options.output) : nlohmann::ordered_json(nullptr);
        doc["notes"] = result.notes;
        doc["leading_bytes_patched"] = result.leading_bytes_patched;
        // File names need not be valid UTF-8 on POSIX; never fail over one.
        return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
    }
    std::string text;
    for (const std::string& note : result.notes) text += "- " + note + '\n';
    text += '\n';
    if (result.repaired)
        text += "Done. Repaired copy saved to: " + options.output + '\n';
    else
        text += "Could not repair this file.\n";
    return text;
}

// Writes the whole report, or says why it could not (a full disk, a closed
// pipe): a script must not take a missing report for success.
bool print_report(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (written && std::fflush(stdout) == 0) return true;
    const int error = errno;
    std::cerr << "error: Could not print the result to standard output: "
              << (error != 0 ? std::strerror(error) : "the write failed") << '\n';
    return false;
}

// Where the search's reach, not the file, is why nothing was found, the user
// should know how to search further. On standard error, so that the notes
// and the JSON stay what they always are.
void explain_the_reach(const video_repair::RepairResult& result, const Options& options,
                       std::uint64_t reach) {
    if (result.repaired || !result.leading_search_cut_short) return;
    std::cerr << "The search for the real start stopped after the first " << reach << " bytes ("
              << (options.leading_search_cap ? "--leading-search-cap" : "the default reach")
              << "); the damage may reach further than the search did. "
              << (options.ransomware ? "Without --leading-search-cap, --ransomware" : "--ransomware")
              << " searches the whole file.\n";
}

// Options follow the usual conventions, beyond what CLI11 checks itself: a
// flag takes no value ("--json=1" is a mistake, not a yes), and an argument
// that looks like an option but is none is named as such -- a file name that
// begins with '-' goes after "--".
std::optional<std::string> misused_option(const std::vector<std::string>& args) {
    static const std::vector<std::string_view> FLAGS = {"--ransomware", "--json", "--help", "-h", "--version"};
    static constexpr std::string_view CAP = "--leading-search-cap";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") break;
        if (arg == CAP) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-' || arg.rfind(std::string(CAP) + "=", 0) == 0) continue;
        if (std::find(FLAGS.begin(), FLAGS.end(), arg) != FLAGS.end()) continue;
        const std::string_view name = arg.substr(0, arg.find('='));
        if (name != arg && std::find(FLAGS.begin(), FLAGS.end(), name) != FLAGS.end())
            return std::string(name) + " takes no value, but was given '" + std::string(arg) + "'";
        return "unknown option '" + std::string(arg) + "' (a file whose name begins with '-' goes after '--': " +
               "video_repair_cli [OPTIONS] -- INPUT OUTPUT)";
    }
    return std::nullopt;
}

int run(std::vector<std::string> args) {
    CLI::App app{"Repairs the top-level box structure of a damaged MP4/MOV/M4V/3GP file into a new copy.\n"
                 "The input is never modified; the copy has exactly the input's length.",
                 "video_repair_cli"};
    // CLI11 reads "/name" as an option on Windows; here it is a path there too.
    app.allow_windows_style_options(false);
    Options options;
    app.add_flag("--ransomware", options.ransomware,
                 "Ransomware mode: only the start of the file looks encrypted; search the whole file for "
                 "where intact structure resumes");
    app.add_flag("--json", options.json, "Print one JSON object instead of the notes");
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
    app.add_option("INPUT", options.input, "The damaged video file")->required();
    app.add_option("OUTPUT", options.output, "Where to write the repaired copy")->required();
    app.set_version_flag("--version", std::string("video_repair_cli ") + VIDEO_REPAIR_VERSION);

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
    try {
        const fs::path input = path_from_argument(options.input);
        const fs::path output = path_from_argument(options.output);
        const video_repair::RepairResult result = video_repair::repair(input, output, repair_options);
        if (!print_report(report(result, options))) return EXIT_ERROR;
        explain_the_reach(result, options, video_repair::leading_search_reach(repair_options));
        return result.repaired ? EXIT_REPAIRED : EXIT_NOT_REPAIRED;
    } catch (const video_repair::RepairCancelled& e) {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_CANCELLED;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_ERROR;
    }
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
    for (int i = 0; i < argc; ++i) args.push_back(to_utf8(argv[i]));
    return run(std::move(args));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
