// video_repair_cli: the repair engine for scripts, batches and support desks.
//
//   video_repair_cli [--ransomware] [--json] [--leading-search-cap BYTES] [--reference GOOD] INPUT OUTPUT
//
// Exit status: 0 repaired, 1 not repaired, 2 error, 64 usage error,
// 130 cancelled by Ctrl+C.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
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

void stop_on_interrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_break, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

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
    std::optional<std::string> reference;
    std::string input;
    std::string output;
};

void print_result(const video_repair::RepairResult& result, const Options& options) {
    if (options.json) {
        nlohmann::ordered_json doc;
        doc["repaired"] = result.repaired;
        doc["output_path"] = result.repaired ? nlohmann::ordered_json(options.output) : nlohmann::ordered_json(nullptr);
        doc["notes"] = result.notes;
        doc["leading_bytes_patched"] = result.leading_bytes_patched;
        doc["index_rebuilt"] = result.index_rebuilt;
        if (result.index_rebuilt && result.recovered) {
            doc["recovered"] = {{"video_frames", result.recovered->video_frames},
                                {"audio_frames", result.recovered->audio_frames},
                                {"seconds", result.recovered->seconds}};
        }
        // File names need not be valid UTF-8 on POSIX; never fail over one.
        std::cout << doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return;
    }
    for (const std::string& note : result.notes) std::cout << "- " << note << '\n';
    std::cout << '\n';
    if (result.repaired)
        std::cout << "Done. Repaired copy saved to: " << options.output << '\n';
    else
        std::cout << "Could not repair this file.\n";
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
                   "whole file in ransomware mode)")
        ->type_name("BYTES");
    app.add_option("--reference", options.reference,
                   "A healthy recording from the same camera or software: used to rebuild the index (moov) "
                   "when the damaged file's own is lost")
        ->type_name("GOOD");
    app.add_option("INPUT", options.input, "The damaged video file")->required();
    app.add_option("OUTPUT", options.output, "Where to write the repaired copy")->required();
    app.set_version_flag("--version", std::string("video_repair_cli ") + VIDEO_REPAIR_VERSION +
                                          "\nIndex rebuild (--reference): H.264/HEVC video, PCM audio" +
                                          (video_repair::rebuild_supports_aac()
                                               ? ", AAC audio"
                                               : "; AAC audio tracks are left out (built without FFmpeg)"));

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

    stop_on_interrupt();
    video_repair::RepairOptions repair_options;
    repair_options.mode = options.ransomware ? video_repair::RepairMode::Ransomware : video_repair::RepairMode::Normal;
    repair_options.leading_search_cap = options.leading_search_cap;
    repair_options.control.cancel = &g_cancel;
    try {
        const fs::path input = path_from_argument(options.input);
        const fs::path output = path_from_argument(options.output);
        if (options.reference) repair_options.reference = path_from_argument(*options.reference);
        const video_repair::RepairResult result = video_repair::repair(input, output, repair_options);
        print_result(result, options);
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
