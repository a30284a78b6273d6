// The playback check's cost on a 1 GiB recording, against the repair's own
// time on the same file: the check may add at most 10 %.
//
//   check_bench --cli PATH [--work-dir DIR] [--runs N]
//
// 1. Builds the recording with ffmpeg (on PATH): 10 s of 1920x1080 H.264
//    at 25 fps with noise, so it needs a camera's bit rate, and 48 kHz AAC,
//    stream-copied end to end until it passes 1 GiB, the index at the end
//    as cameras write it.
// 2. Each run, interleaved: the repair through video_repair_cli --no-check
//    (the file system's dirty pages written out first); the check of that
//    fresh copy in this process, with the copy in the page cache as the
//    repair leaves it and again with its pages dropped (as from a slow card);
//    and video_repair_cli with its check, end to end. The program loads the
//    check's module and readies its decoders on a thread of its own while
//    the repair runs, so the check's share of the program's time is the
//    in-process figure; the end-to-end difference of two medians is shown
//    too, but on a busy machine it is mostly noise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_runs.h"
#include "check/playback_check.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t RECORDING_LENGTH = 1024 * MiB;
constexpr double COST_TARGET = 0.10;  // the check may add a tenth to the repair

struct Options {
    fs::path cli;
    fs::path work_dir = ".";
    int runs = 7;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
        const std::string value = argv[++i];
        if (a == "--cli") options.cli = value;
        else if (a == "--work-dir") options.work_dir = value;
        else if (a == "--runs") options.runs = std::stoi(value);
        else throw std::runtime_error("unknown option " + a);
    }
    if (options.cli.empty()) throw std::runtime_error("--cli is required");
    if (options.runs < 1) throw std::runtime_error("--runs must be at least 1");
    return options;
}

// The 1 GiB recording, built from a clip that ffmpeg encodes and then
// repeats without re-encoding.
void make_recording(const fs::path& folder, const fs::path& recording) {
    const fs::path clip = folder / "clip.mp4";
    run_ffmpeg("ffmpeg",
               {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=10,noise=alls=12:allf=t", "-f", "lavfi",
                "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                "-b:v", "24M", "-maxrate", "24M", "-bufsize", "48M", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac",
                "-b:a", "128k"},
               clip);
    const std::uint64_t clip_length = fs::file_size(clip);
    const std::uint64_t copies = (RECORDING_LENGTH + clip_length - 1) / clip_length;
    run_ffmpeg("ffmpeg", {"-stream_loop", std::to_string(copies - 1), "-i", clip.string(), "-map", "0", "-c", "copy"},
               recording);
    fs::remove(clip);
}

void drop_from_page_cache(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::string ms(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%9.1f ms", seconds * 1000);
    return text;
}

std::string percent(double part, double whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%6.2f %%", whole > 0 ? 100 * part / whole : 0.0);
    return text;
}

void print_row(const std::string& label, const std::string& value) {
    std::printf("  %-58s %s\n", label.c_str(), value.c_str());
}

void bench_check(const Options& options, const fs::path& folder) {
    const fs::path recording = folder / "recording.mp4";
    const fs::path copy = folder / "recording_repaired.mp4";
    const fs::path capture = folder / "cli_stdout.txt";
    std::printf("Building the recording with ffmpeg ...\n");
    make_recording(folder, recording);
    // As video_repair_cli does on its loading thread while the repair runs.
    video_repair::check::prepare_decoders();
    const video_repair::check::PlaybackCheck first = video_repair::check::check_playback(recording);
    std::printf("  %.1f MiB: %s\n", static_cast<double>(fs::file_size(recording)) / MiB,
                video_repair::check::describe(first).c_str());
    if (!first.plays()) throw std::runtime_error("the generated recording does not pass the check");

    std::vector<double> repair, warm, cold, with_check;
    const auto run_cli = [&](std::vector<std::string> args) {
        fs::remove(copy);
        flush_file_system(folder);
        args.insert(args.begin(), options.cli.string());
        const ProcessRun r = run_process(args, capture);
        if (r.exit_code != 0) throw std::runtime_error("video_repair_cli failed: " + r.output);
        return r;
    };
    for (int r = 0; r < options.runs; ++r) {
        repair.push_back(run_cli({"--no-check", recording.string(), copy.string()}).seconds);
        video_repair::check::PlaybackCheck result;
        warm.push_back(time_seconds([&] { result = video_repair::check::check_playback(copy); }));
        drop_from_page_cache(copy);
        cold.push_back(time_seconds([&] { result = video_repair::check::check_playback(copy); }));
        if (!result.plays()) throw std::runtime_error("the repaired copy does not pass the check");
        const ProcessRun checked = run_cli({recording.string(), copy.string()});
        if (checked.output.find("The repaired copy plays: ") == std::string::npos)
            throw std::runtime_error("video_repair_cli printed no check: " + checked.output);
        with_check.push_back(checked.seconds);
    }

    const double repair_s = median(repair);
    std::printf("\nThe playback check on a 1 GiB recording (medians of %d runs)\n", options.runs);
    print_row("repair, video_repair_cli --no-check", ms(repair_s));
    print_row("check of the fresh copy, in the page cache", ms(median(warm)));
    print_row("check of the copy, its pages dropped from the cache", ms(median(cold)));
    print_row("video_repair_cli with its check, end to end", ms(median(with_check)));
    print_row("check / repair, copy in the page cache", percent(median(warm), repair_s));
    print_row("check / repair, copy not in the page cache", percent(median(cold), repair_s));
    print_row("(cli with check - cli --no-check) / cli --no-check", percent(median(with_check) - repair_s, repair_s));
    const double worst = std::max(median(warm), median(cold));
    std::printf("\nTarget\n  %-58s %s  <= %.0f %%  %s\n", "check / repair (the slower of the two checks)",
                percent(worst, repair_s).c_str(), COST_TARGET * 100, worst <= COST_TARGET * repair_s ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = run_measured_child_if_asked(argc, argv); status >= 0) return status;
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\nusage: check_bench --cli PATH [--work-dir DIR] [--runs N]\n", e.what());
        return 64;
    }
    fs::path folder;
    int status = 0;
    try {
        folder = make_temporary_folder(options.work_dir, "vr-check-bench-");
        bench_check(options, folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        status = 2;
    }
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
    return status;
}
