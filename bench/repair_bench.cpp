// The engine's benchmark: every figure is a median over several runs and a
// ratio against a baseline measured in the same run, on inputs it generates
// itself in a temporary folder.
//
//   repair_bench --cli PATH [--work-dir DIR] [--runs N] [--only clean|search|hostile|rebuild] [--shape NAME]
//                [--rebuild-mib N] [--compare-cli PATH]
//
// 1. A clean 1 GiB file through video_repair_cli against `cp` and an
//    in-kernel copy loop, each with and without an fsync of the copy; with
//    --compare-cli, another build's video_repair_cli (another branch, say)
//    too, interleaved with the rest.
// 2. The chain search over 64 MiB of random bytes (no candidates) against
//    plain 1 MiB reads of the same file.
// 3. Hostile leading regions (64 MiB in ransomware mode, 8 MiB in normal
//    mode) against the same-sized file whose region is random bytes.
// 4. The peak resident memory of every video_repair_cli run.
// 5. Rebuilding the lost index of a 4 GiB recording (--rebuild-mib sets
//    another size) with --reference against a plain read of the file (the
//    target) and a plain copy of it (the floor where blocks cannot be
//    shared), with the rebuild's peak memory against its allowance per
//    sample: recordings like a camera's, made by ffmpeg (H.264 + AAC, and
//    video only), and the test suite's tiny ones (many small samples). The
//    camera's H.264 + AAC recording is also rebuilt with --reference FOLDER,
//    a folder of 200 recordings holding its reference: the choice's cost is
//    the difference of the medians.
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "bench/bench_runs.h"
#include "bench/rebuild_inputs.h"
#include "engine/internal.h"
#include "engine/platform/file_io.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

// A 64-bit type, because the products below outgrow a 32-bit int: 4096 * MiB is 4,294,967,296.
constexpr std::uint64_t MiB = 1024 * 1024;
// The labels and target names in clean_copy spell out "1 GiB", so they must be edited along with
// this value.
constexpr std::uint64_t CLEAN_LENGTH = 1024 * MiB;
constexpr std::uint64_t SEARCH_LENGTH = 64 * MiB;
constexpr std::uint64_t RANSOMWARE_REGION = 64 * MiB;
// The normal mode's search reaches 8 MiB: the chain's first 8 bytes end there.
constexpr std::uint64_t NORMAL_REGION = 8 * MiB - 8;
// An exclusive limit: memory_summary compares with `<`. Its row and target texts spell out "64
// MiB" and must follow a change here.
constexpr std::uint64_t MEMORY_TARGET = 64 * MiB;
constexpr std::uint64_t DEFAULT_REBUILD_LENGTH = 4096 * MiB;
// A rebuild may keep a few fixed buffers plus a small record per sample it
// indexes; nothing may grow with the file's bytes.
constexpr std::uint64_t REBUILD_MEMORY_BASE = 64 * MiB;
// For 10,000,000 samples the allowance is 64 MiB + 320,000,000 bytes, about 369 MiB. rebuild_case
// multiplies this by the sample counts the cli reports.
constexpr std::uint64_t REBUILD_MEMORY_PER_SAMPLE = 32;

#ifndef VR_PAIRS_DIR
#error "VR_PAIRS_DIR must name the folder of reference/victim pairs"
#endif

// A recording whose media is repeated into the long input, its reference,
// and the ratio of rebuild to plain read it must keep to (none: 0).
struct RebuildProfile {
    // Goes into the heading and, through rebuild_figure, into the names in the target table. The
    // ffmpeg fallback in rebuild() repeats the two camera labels, so they must stay equal.
    std::string label;
    fs::path recording;
    fs::path reference;
    // Zero also switches the verdict off: rebuild_case then prints "no target" and leaves the goal
    // empty, which print_targets shows as "(none)".
    double max_ratio = 0;
    // A folder of recordings holding a copy of `reference` among others:
    // the rebuild is also timed choosing its reference there (an empty
    // folder path: not timed).
    ReferenceFolder choice{};
};

// How much longer a rebuild may take choosing its reference in a folder of
// 200 recordings than given the fitting one.
constexpr double CHOICE_SECONDS_TARGET = 2.0;

// The test suite's tiny recordings (192x128, 160 kbit/s): some 2.5 million
// samples of about 430 bytes per GiB, the worst case for the memory allowed
// per sample and for the cost of each sample.
std::vector<RebuildProfile> small_sample_profiles() {
    const fs::path pairs = VR_PAIRS_DIR;
    // Sets label, recording and reference; max_ratio and choice keep their defaults, so these
    // profiles get no speed target and no timing with a folder.
    const auto pair = [&](const std::string& label, const std::string& name) {
        return RebuildProfile{label, pairs / (name + "_victim.mp4"), pairs / (name + "_reference.mp4")};
    };
    return {pair("small samples, H.264 + AAC", "h264_high_aac_stereo"),
            pair("small samples, video only", "video_only")};
}

// Recordings like a camera's (720p, 16 Mbit/s): the inputs the speed
// targets are about.
std::vector<RebuildProfile> camera_profiles(const CameraRecordings& made, const ReferenceFolder& folder) {
    // The folder goes to the first profile alone, so the choice is timed once. The second keeps
    // the default `choice`, whose empty path makes rebuild_case leave that series out.
    return {{"H.264 + AAC", made.with_audio, made.with_audio_reference, 2.0, folder},
            {"video only", made.video_only, made.video_only_reference, 1.5}};
}

// The unsigned number after "KEY": in the cli's JSON, 0 when it is absent.
std::uint64_t json_count(const std::string& json, const std::string& key) {
    // The quotes and the colon belong to the search text, so a key that is merely the tail or the
    // start of a longer one does not match. The first occurrence counts.
    const std::string quoted = "\"" + key + "\":";
    const auto at = json.find(quoted);
    if (at == std::string::npos) return 0;
    // strtoull stops at the first character that is no digit: from `"video_frames":600,` it reads
    // 600. A value that does not start as a number gives 0, the same as an absent key.
    return std::strtoull(json.c_str() + at + quoted.size(), nullptr, 10);
}

// Starts this program as the in-kernel copy loop: --kernel-copy FROM TO sync|-
constexpr const char* KERNEL_COPY_ARGUMENT = "--kernel-copy";

// The link in /proc names the running executable whatever argv[0] or the current directory is, so
// the copy loop is started from this same binary.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

struct Options {
    fs::path cli;
    fs::path work_dir = ".";
    // An odd count has one run in the middle; the search part triples it, and 21 is odd as well.
    int runs = 7;
    // Empty runs every part; otherwise the text is compared with the part names in Bench::run.
    std::string only;
    std::string shape;  // one hostile shape only
    fs::path compare_cli;  // another build's cli, timed beside this one on the clean copy
    std::uint64_t rebuild_length = DEFAULT_REBUILD_LENGTH;
};

// One series of measurements: `before` runs untimed ahead of each `run`.
struct Series {
    // Lets a series be written as label, preparation and timed step in braces. A nullptr for `b`
    // becomes an empty function, which measure skips.
    Series(std::string l, std::function<void()> b, std::function<double()> r)
        : label(std::move(l)), before(std::move(b)), run(std::move(r)) {}
    std::string label;
    std::function<void()> before;
    // Returns the seconds it measured itself, so what `before` costs stays out of the figure.
    std::function<double()> run;
    // Filled by measure, one entry a run; median_seconds is meaningful after that.
    std::vector<double> seconds;
    double median_seconds() const { return median(seconds); }
};

// Runs every series `runs` times, interleaved, so that drifts of the
// machine touch all of them alike.
void measure(std::vector<Series*> series, int runs) {
    // With two series A and B and two runs the order is A, B, A, B. The pointers lead to the
    // caller's own objects, where the times are gathered. An exception from a step leaves at once,
    // with the times so far kept.
    for (int r = 0; r < runs; ++r) {
        for (Series* s : series) {
            // Directly ahead of its own run, since the series of one part share an output path and
            // each must find it cleared of the one before.
            if (s->before) s->before();
            s->seconds.push_back(s->run());
        }
    }
}

std::string ms(double seconds) {
    char text[32];
    // A fixed width keeps the columns aligned: 1.5 s becomes "   1500.0 ms".
    std::snprintf(text, sizeof text, "%9.1f ms", seconds * 1000);
    return text;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    // Rounded to one decimal, so NORMAL_REGION, 8 bytes short of 8 MiB, prints as 8.0 MiB.
    // rebuild_figure strips the padding where it would show inside a sentence.
    std::snprintf(text, sizeof text, "%6.1f MiB", static_cast<double>(bytes) / MiB);
    return text;
}

std::string ratio(double a, double b) {
    char text[32];
    // A baseline of zero gives 0.00x rather than a division by zero.
    std::snprintf(text, sizeof text, "%6.2fx", b > 0 ? a / b : 0.0);
    return text;
}

// 1234567 as "1,234,567".
std::string thousands(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for 1234567 at i = 1 (six
        // left) and i = 4 (three left). The test for i > 0 keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string verdict(bool met) { return met ? "met" : "NOT MET"; }

void print_row(const std::string& label, const std::string& value, const std::string& extra = {}) {
    // The joined string is a temporary that lives until the end of the full expression, so its
    // c_str() is still valid while printf reads it.
    std::printf("  %-52s %s%s\n", label.c_str(), value.c_str(), extra.empty() ? "" : ("   " + extra).c_str());
}

// Runs the parts one after another in a folder that main creates and removes. The parts print
// their rows as they go and leave two things behind: peak memory by label in peak_rss_, and
// entries in targets_ for the closing table.
class Bench {
public:
    Bench(Options options, fs::path folder) : options_(std::move(options)), folder_(std::move(folder)) {}

    // The memory summary comes before the rebuild because its flat limit covers the clean and
    // hostile runs; a rebuild is judged against an allowance that grows with its samples. An
    // exception from a part skips the later ones and the target table, and main reports it.
    void run() {
        if (options_.only.empty() || options_.only == "clean") clean_copy();
        if (options_.only.empty() || options_.only == "search") search();
        if (options_.only.empty() || options_.only == "hostile") hostile();
        memory_summary();
        if (options_.only.empty() || options_.only == "rebuild") rebuild();
        print_targets();
    }

private:
    // One line of the closing table. An empty `goal` marks a figure shown for information, and
    // `met` is then ignored.
    struct Target {
        std::string figure;
        double value;
        std::string unit;
        std::string goal;
        bool met;
    };

    // Only records the figure; print_targets writes it at the end. The unit follows the number
    // directly, so units other than "x" are passed with a leading space, such as " MiB".
    void target(std::string figure, double value, std::string goal, bool met, std::string unit = "x") {
        targets_.push_back({std::move(figure), value, std::move(unit), std::move(goal), met});
    }

    void print_targets() const {
        std::printf("\nTargets (medians of this run)\n");
        // In the order recorded, which is the order the parts ran in.
        for (const Target& t : targets_)
            std::printf("  %-62s %7.2f%-4s %-9s %s\n", t.figure.c_str(), t.value, t.unit.c_str(),
                        t.goal.empty() ? "(none)" : t.goal.c_str(), t.goal.empty() ? "" : verdict(t.met).c_str());
    }

    fs::path file(const std::string& name) const { return folder_ / name; }

    // Used as the untimed step ahead of a run. fs::remove does not fail on a missing file, so the
    // first run needs no special case. The flush comes after the removal, so the removal is not
    // left pending for the timed run either.
    void remove_and_flush(const fs::path& output) const {
        fs::remove(output);
        flush_file_system(folder_);
    }

    // Runs the CLI once; checks its answer and remembers its peak memory.
    double run_cli(const std::vector<std::string>& args, const std::string& input_label, const std::string& expect) {
        // The build under test; run_cli_at takes the path so that the build given by --compare-cli
        // goes through the same checks.
        return run_cli_at(options_.cli, args, input_label, expect);
    }
    // A run counts only if it exits with 0 and its output contains `expect`; otherwise this
    // throws, so that a quick failure cannot pass for a quick repair. `input_label` picks the
    // memory entry, and runs sharing a label share their peak.
    double run_cli_at(const fs::path& cli, const std::vector<std::string>& args, const std::string& input_label,
                      const std::string& expect) {
        // The repair alone: check_bench measures the playback check.
        std::vector<std::string> argv = {cli.string(), "--no-check"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The output file is reused by each run, which works because the runs follow one another
        // and the answer is already in `r`.
        const ProcessRun r = run_process(argv, file("cli_stdout.txt"));
        if (r.exit_code != 0 || r.output.find(expect) == std::string::npos)
            throw std::runtime_error("unexpected answer of video_repair_cli for " + input_label + " (exit " +
                                     std::to_string(r.exit_code) + "): " + r.output);
        // The first run with a label creates its entry at zero. The largest value over the runs is
        // kept, not the median, so a single high run shows.
        std::uint64_t& peak = peak_rss_[input_label];
        peak = std::max(peak, r.max_rss_bytes);
        return r.seconds;
    }

    void clean_copy() {
        std::printf("\n1. Clean %s file: video_repair_cli against a plain copy into the same folder\n",
                    mib(CLEAN_LENGTH).c_str());
        const fs::path input = file("clean.mp4");
        const fs::path output = file("clean_copy.mp4");
        write_clean_file(input, CLEAN_LENGTH);
        read_in_windows(input);  // page-cached, as every baseline assumes
        // Every series here writes to the same output path, so one preparation serves them all.
        const auto before = [&] { remove_and_flush(output); };

        Series cp{"cp", before, [&] {
                      return run_process({"/bin/cp", input.string(), output.string()}, file("cp_stdout.txt")).seconds;
                  }};
        // time_seconds wraps both steps, so this figure holds the start of cp, the copy and the
        // fsync.
        Series cp_sync{"cp, then fsync of the copy", before, [&] {
                           return time_seconds([&] {
                               run_process({"/bin/cp", input.string(), output.string()}, file("cp_stdout.txt"));
                               sync_file(output);
                           });
                       }};
        // The loop runs in a process of its own, started like cp and the cli.
        const auto copy_loop = [&](bool sync) {
            // Starts this program again with four arguments; main recognises them by count and by
            // the first, and calls kernel_copy. The last one is "sync" or "-".
            return run_process({self_path(), KERNEL_COPY_ARGUMENT, input.string(), output.string(), sync ? "sync" : "-"},
                               file("loop_stdout.txt"))
                .seconds;
        };
        Series loop{"copy_file_range loop", before, [&] { return copy_loop(false); }};
        Series loop_sync{"copy_file_range loop, then fsync", before, [&] { return copy_loop(true); }};
        // An undamaged file must be reported with no patched leading bytes. No closing comma is
        // needed in the expected text: a JSON number that starts with 0 cannot go on with further
        // digits.
        Series cli{"video_repair_cli (copy, fsync, rename)", before, [&] {
                       return run_cli({"--json", input.string(), output.string()}, "clean 1 GiB",
                                      "\"leading_bytes_patched\":0");
                   }};
        // Built in any case but measured only when a path was given. Its own label keeps the other
        // build's peak apart from this one's.
        Series other{"video_repair_cli of --compare-cli", before, [&] {
                         return run_cli_at(options_.compare_cli, {"--json", input.string(), output.string()},
                                           "clean 1 GiB, --compare-cli", "\"leading_bytes_patched\":0");
                     }};
        // The order also decides what check_identical sees: the output left in place is that of
        // the last series in the last round.
        std::vector<Series*> all = {&cp, &cp_sync, &loop, &loop_sync, &cli};
        if (!options_.compare_cli.empty()) all.push_back(&other);
        measure(all, options_.runs);
        // Stays outside the timing, and needs the output to be still there, so it must come before
        // the removal below.
        check_identical(input, output);

        for (const Series* s : all) print_row(s->label, ms(s->median_seconds()));
        if (!options_.compare_cli.empty())
            print_row("ratio: cli / cli of --compare-cli", ratio(cli.median_seconds(), other.median_seconds()));
        // The faster of the two baselines is the one to beat: with cp at 1.2 s and the loop at 1.0
        // s, the cli must stay within 1.05 s.
        const double plain = std::min(cp.median_seconds(), loop.median_seconds());
        // The closer comparison of the two, as the cli's own time includes an fsync.
        const double synced = std::min(cp_sync.median_seconds(), loop_sync.median_seconds());
        const double cli_s = cli.median_seconds();
        print_row("ratio: cli / fastest plain copy (no sync)", ratio(cli_s, plain),
                  "target <= 1.05: " + verdict(cli_s <= 1.05 * plain));
        print_row("ratio: cli / fastest plain copy + fsync", ratio(cli_s, synced),
                  "target <= 1.05: " + verdict(cli_s <= 1.05 * synced));
        target("clean 1 GiB: cli / fastest plain copy", cli_s / plain, "<= 1.05", cli_s <= 1.05 * plain);
        target("clean 1 GiB: cli / fastest plain copy followed by fsync", cli_s / synced, "<= 1.05",
               cli_s <= 1.05 * synced);
        // An estimate taken from the copy loop: at 0.4 s without fsync, 1.0 s with it and 1.2 s
        // for the cli, the share is 0.50x. It has no target.
        print_row("fsync's share of the cli ((loop+fsync - loop) / cli)",
                  ratio(loop_sync.median_seconds() - loop.median_seconds(), cli_s));
        // Frees the 2 GiB of the two files before the next part writes its own. After an exception
        // they stay until main removes the folder.
        fs::remove(output);
        fs::remove(input);
    }

    void check_identical(const fs::path& a, const fs::path& b) {
        // cmp -s prints nothing and tells by its exit code: 0 for equal, 1 for different, higher
        // for trouble such as an unreadable file. Both kinds of failure throw here.
        const ProcessRun r = run_process({"/usr/bin/cmp", "-s", a.string(), b.string()}, file("cmp_stdout.txt"));
        if (r.exit_code != 0) throw std::runtime_error("the repaired copy of a clean file differs from it");
    }

    void search() {
        std::printf("\n2. Chain search over %s of random bytes without candidates, in process\n",
                    mib(SEARCH_LENGTH).c_str());
        const fs::path input = file("random.bin");
        write_random_file(input, SEARCH_LENGTH);
        // Brings the file into the page cache first, so neither series pays for the disk.
        read_in_windows(input);

        // No preparation: both series just read, so there is no output to clear away.
        Series reads{"plain 1 MiB reads", nullptr, [&] { return time_seconds([&] { read_in_windows(input); }); }};
        // Opening the file is part of the timed step, and so is building the view and the search
        // on top of it.
        Series scan{"find_next_box_offset over the whole file", nullptr, [&] {
                        return time_seconds([&] {
                            video_repair::platform::InputFile f(input);
                            video_repair::detail::InputView view(f, SEARCH_LENGTH);
                            // A hit would mean the search could end before the last byte, and its
                            // time would no longer compare with reading the whole file; hence the
                            // exception instead of a figure.
                            if (video_repair::detail::ChainSearch(view).find_next_box_offset(0, SEARCH_LENGTH))
                                throw std::runtime_error("the search found a candidate in random bytes");
                        });
                    }};
        // Three times the usual runs, 21 by default, as a pass over 64 MiB is short and its times
        // scatter more.
        measure({&reads, &scan}, options_.runs * 3);
        print_row(reads.label, ms(reads.median_seconds()));
        print_row(scan.label, ms(scan.median_seconds()));
        print_row("ratio: search / plain reads", ratio(scan.median_seconds(), reads.median_seconds()),
                  "target <= 1.5: " + verdict(scan.median_seconds() <= 1.5 * reads.median_seconds()));
        target("search 64 MiB: find_next_box_offset / plain 1 MiB reads", scan.median_seconds() / reads.median_seconds(),
               "<= 1.5", scan.median_seconds() <= 1.5 * reads.median_seconds());
        fs::remove(input);
    }

    void hostile() {
        std::printf("\n3. Hostile leading regions against random ones of the same size (repair through the cli;\n"
                    "   the analysis alone, plan_repair in process, for comparison)\n");
        for (const HostileShape& shape : hostile_shapes()) {
            // --shape must equal the name exactly; without it every shape is run in both modes.
            if (!options_.shape.empty() && shape.name != options_.shape) continue;
            std::printf("  %s: %s\n", shape.name.c_str(), shape.description.c_str());
            hostile_case(shape, RANSOMWARE_REGION, true);
            hostile_case(shape, NORMAL_REGION, false);
        }
    }

    // Writes two files from one layout, differing in what the leading region holds, and times the
    // cli and the analysis alone on both. The ratio of the two shows what the hostile content
    // costs beyond the size of the region.
    void hostile_case(const HostileShape& shape, std::uint64_t region, bool ransomware) {
        const DamagedLayout layout = damaged_layout(shape, region);
        const fs::path hostile_in = file(shape.name + ".mp4");
        const fs::path random_in = file(shape.name + "_random.mp4");
        const fs::path output = file("repaired.mp4");
        // The last argument selects the hostile content; false fills the region with random bytes.
        write_damaged_file(hostile_in, shape, layout, true);
        write_damaged_file(random_in, shape, layout, false);
        read_in_windows(hostile_in);
        read_in_windows(random_in);

        const std::string mode = ransomware ? "ransomware" : "normal";
        // The closing comma pins the number's end: without it, 8388600 would also match a longer
        // number that starts with those digits.
        const std::string expect = "\"leading_bytes_patched\":" + std::to_string(region) + ",";
        const auto cli_args = [&](const fs::path& in) {
            std::vector<std::string> args = {"--json", in.string(), output.string()};
            // Put ahead of the other options; run_cli_at then sets the program and --no-check
            // before it.
            if (ransomware) args.insert(args.begin(), "--ransomware");
            return args;
        };
        const auto before = [&] { remove_and_flush(output); };
        // Mode and kind of region are added for each run, so every combination gets its own row in
        // the memory summary.
        const std::string label = shape.name + ", " + mode;
        Series cli_random{"cli, random region", before,
                          [&] { return run_cli(cli_args(random_in), label + ", random region", expect); }};
        Series cli_hostile{"cli, hostile region", before,
                           [&] { return run_cli(cli_args(hostile_in), label + ", hostile region", expect); }};
        // The in-process call has no --ransomware option to read, so the search limit of the mode
        // is handed to it directly.
        const std::uint64_t cap = ransomware ? video_repair::RANSOMWARE_LEADING_SEARCH_CAP : video_repair::DEFAULT_LEADING_SEARCH_CAP;
        Series plan_random{"analysis, random region", nullptr, [&] { return time_plan(random_in, layout, cap); }};
        Series plan_hostile{"analysis, hostile region", nullptr, [&] { return time_plan(hostile_in, layout, cap); }};
        // All four interleaved, so the cli and the analysis are compared under the same load. The
        // two analyses have no `before`, as they write no output.
        measure({&cli_random, &cli_hostile, &plan_random, &plan_hostile}, options_.runs);

        std::printf("    %s mode, %s region, %s file:\n", mode.c_str(), mib(region).c_str(), mib(layout.file_length).c_str());
        const double r = cli_random.median_seconds();
        const double h = cli_hostile.median_seconds();
        std::printf("      cli      random %s  hostile %s  ratio %s  target <= 3: %s\n", ms(r).c_str(), ms(h).c_str(),
                    ratio(h, r).c_str(), verdict(h <= 3 * r).c_str());
        target(shape.name + ", " + mode + ": cli hostile / random", h / r, "<= 3", h <= 3 * r);
        // Shown to tell how much of the cli's ratio comes from the analysis; no target is recorded
        // for it.
        std::printf("      analysis random %s  hostile %s  ratio %s\n", ms(plan_random.median_seconds()).c_str(),
                    ms(plan_hostile.median_seconds()).c_str(),
                    ratio(plan_hostile.median_seconds(), plan_random.median_seconds()).c_str());
        fs::remove(output);
        fs::remove(hostile_in);
        fs::remove(random_in);
    }

    // Times opening the file and planning its repair, without writing a copy. The plan must be a
    // repair that patches exactly the region's length; another outcome throws, as its time would
    // belong to different work.
    static double time_plan(const fs::path& input, const DamagedLayout& layout, std::uint64_t cap) {
        return time_seconds([&] {
            video_repair::platform::InputFile f(input);
            video_repair::detail::Progress progress;
            const auto plan = video_repair::detail::plan_repair(f, layout.file_length, {}, cap, progress);
            if (plan.outcome != video_repair::detail::RepairPlan::Outcome::Repaired ||
                plan.leading_patch != layout.region_length)
                throw std::runtime_error("unexpected plan for " + input.string());
        });
    }

    void memory_summary() {
        if (peak_rss_.empty()) return;  // no part that runs the cli on its own inputs was asked for
        std::printf("\n4. Peak resident memory of video_repair_cli (ru_maxrss), target < %s\n", mib(MEMORY_TARGET).c_str());
        std::uint64_t worst = 0;
        // A map is walked in order of its labels, so the rows are sorted by name and not by when
        // they ran.
        for (const auto& [label, bytes] : peak_rss_) {
            print_row(label, mib(bytes));
            worst = std::max(worst, bytes);
        }
        print_row("largest", mib(worst), "target < 64 MiB: " + verdict(worst < MEMORY_TARGET));
        target("peak resident memory of any cli run", static_cast<double>(worst) / MiB, "< 64 MiB",
                   worst < MEMORY_TARGET, " MiB");
    }

    // Part 5a depends on ffmpeg and is reported as not measured without it; part 5b uses
    // recordings that exist already and runs either way.
    void rebuild() {
        std::printf("\n5. Rebuilding the lost index of a %s recording (no moov, a 64-bit mdat) with --reference,\n"
                    "   against a plain read of the same file (cat to /dev/null, warm cache) and a plain copy\n"
                    "   of it into the same folder (cp): the rebuild writes a copy of all the media data\n",
                    mib(options_.rebuild_length).c_str());
        std::printf("  5a. Recordings like a camera's: 1280x720 H.264 High, B-frames, 30 fps, 16 Mbit/s,\n"
                    "      a keyframe each second, with AAC LC stereo 48 kHz 128 kbit/s and without audio;\n"
                    "      a %d s recording made by ffmpeg, its media repeated\n",
                    CAMERA_RECORDING_SECONDS);
        if (const auto ffmpeg = video_repair::test_support::find_on_path("ffmpeg")) {
            const fs::path recordings = file("recordings");
            fs::create_directories(recordings);
            CameraRecordings made;
            // time_seconds hands back only the seconds, so the lambda stores its result in `made`.
            // The reference folder is built from it and must come second.
            const double encoding = time_seconds([&] { made = make_camera_recordings(*ffmpeg, recordings); });
            std::printf("      encoded in %.1f s\n", encoding);
            ReferenceFolder folder;
            // The folder's name contains a space, so it has to reach a command as one argument.
            const double making = time_seconds(
                [&] { folder = make_reference_folder(*ffmpeg, made, recordings / "my recordings"); });
            std::printf("      a folder of %zu files to choose the reference from (the one that fits, and %zu of\n"
                        "      the camera's codec and picture size but other settings), made in %.1f s\n",
                        folder.files, folder.same_codec_and_size, making);
            // A profile holds paths, not contents, so the recordings must stay on disk until this
            // loop is done.
            for (const RebuildProfile& profile : camera_profiles(made, folder)) rebuild_case(profile);
            fs::remove_all(recordings);
        } else {
            std::printf("      NOT MEASURED: ffmpeg is not on PATH (Debian package ffmpeg), so the recordings\n"
                        "      cannot be made\n");
            // Recorded as not met with "no ffmpeg" as the goal, so the gap also appears in the
            // closing table and not just here.
            for (const char* label : {"H.264 + AAC", "video only"})
                target(rebuild_figure(label) + ": cli / cat", 0, "no ffmpeg", false);
        }
        std::printf("\n  5b. Many small samples: the test suite's 192x128 recordings at 160 kbit/s, their media\n"
                    "      repeated (the worst case per sample; no target for the time)\n");
        for (const RebuildProfile& profile : small_sample_profiles()) rebuild_case(profile);
    }

    std::string rebuild_figure(const std::string& label) const {
        // mib pads short numbers, so " 512.0 MiB" is cut to "512.0 MiB" before it goes into the
        // name.
        const std::string size = mib(options_.rebuild_length);
        return "rebuild " + size.substr(size.find_first_not_of(' ')) + ", " + label;
    }

    // Builds the long input, times the rebuild against cat and cp, then judges time and memory. A
    // failed measurement is recorded as a missed target and the method returns, so the remaining
    // profiles still run; a failure to write the input is not caught here.
    void rebuild_case(const RebuildProfile& profile) {
        const fs::path input = file("long_recording.mp4");
        const fs::path output = file("rebuilt.mp4");
        const fs::path copy = file("copied.mp4");
        RepeatedRecording made;
        const double writing =
            time_seconds([&] { made = write_repeated_recording(profile.recording, input, options_.rebuild_length); });
        // Warms the page cache, so that cat, cp and the cli all start from the same state.
        read_in_windows(input);
        const RecordingContents& one = made.copy;
        // The counts the finished index should reach: 600 samples in a copy and 10 repetitions
        // make 6,000. They are printed beside the counts the cli reports.
        const std::uint64_t video = one.video_samples * made.repetitions;
        const std::uint64_t audio = one.audio_samples * made.repetitions;
        std::printf("\n  %s: %s, %s copies of the media of %s, written in %.1f s\n", profile.label.c_str(),
                    mib(made.file_length).c_str(), thousands(made.repetitions).c_str(),
                    profile.recording.filename().c_str(), writing);
        // The average is a whole number, rounded down. The divisor is at least 1, so a recording
        // without samples does not divide by zero.
        std::printf("    %s video + %s audio samples (%s + %s a copy), %s bytes a sample on average\n",
                    thousands(video).c_str(), thousands(audio).c_str(), thousands(one.video_samples).c_str(),
                    thousands(one.audio_samples).c_str(),
                    thousands(one.media_bytes / std::max<std::uint64_t>(1, one.video_samples + one.audio_samples))
                        .c_str());

        const std::string figure = rebuild_figure(profile.label);
        const bool timed = profile.max_ratio > 0;
        // to_string(2.0) gives "2.000000", and three characters leave "2.0". This fits limits
        // below 10 with one decimal.
        const std::string goal = timed ? "<= " + std::to_string(profile.max_ratio).substr(0, 3) : "";
        // Clears both outputs, so no more than one copy of the input's size lies beside it at a
        // time.
        const auto before = [&] {
            fs::remove(copy);
            remove_and_flush(output);
        };
        // The path is passed as $0 instead of being pasted into the command, so spaces or quotes
        // in it do no harm. `exec` replaces the shell with cat, and the redirection keeps the data
        // out of the file that run_process collects output in.
        Series cat{"cat to /dev/null", nullptr, [&] {
                       return run_process({"/bin/sh", "-c", "exec cat \"$0\" >/dev/null", input.string()},
                                          file("cat_stdout.txt"))
                           .seconds;
                   }};
        Series cp{"cp into the same folder", before, [&] {
                      return run_process({"/bin/cp", input.string(), copy.string()}, file("cp_stdout.txt")).seconds;
                  }};
        // Taken from the runs with a reference file; the runs with a folder do not add to it.
        std::uint64_t peak = 0;
        std::string answer;
        // Calls run_process directly instead of run_cli, which would enter the peak under the flat
        // 64 MiB limit.
        Series cli{"video_repair_cli --reference", before, [&] {
                       const ProcessRun r = run_process({options_.cli.string(), "--no-check", "--json", "--reference",
                                                         profile.reference.string(), input.string(), output.string()},
                                                        file("cli_stdout.txt"));
                       if (r.exit_code != 0 || r.output.find("\"index_rebuilt\":true") == std::string::npos)
                           throw std::runtime_error("video_repair_cli did not rebuild the index of " +
                                                    input.filename().string() + " (exit " +
                                                    std::to_string(r.exit_code) + "): " + r.output);
                       peak = std::max(peak, r.max_rss_bytes);
                       // The last run's answer is kept for the sample counts below.
                       answer = r.output;
                       return r.seconds;
                   }};
        // The same rebuild choosing its reference in the folder; a program
        // that cannot choose leaves the other figures measured.
        std::string choice_failed;
        Series chosen{"video_repair_cli --reference FOLDER", before, [&] {
                          // After one failure the remaining rounds are skipped. The zeros returned
                          // go unused, since the figures are printed only when choice_failed is
                          // empty.
                          if (!choice_failed.empty()) return 0.0;
                          const ProcessRun r = run_process({options_.cli.string(), "--no-check", "--json", "--reference",
                                                            profile.choice.folder.string(), input.string(),
                                                            output.string()},
                                                           file("cli_stdout.txt"));
                          // It must have rebuilt from the fitting one, and named it.
                          if (r.exit_code != 0 || r.output.find("\"index_rebuilt\":true") == std::string::npos ||
                              r.output.find(profile.choice.fitting.filename().string()) == std::string::npos)
                              choice_failed = "exit " + std::to_string(r.exit_code) + ": " + r.output;
                          return r.seconds;
                      }};
        std::vector<Series*> series = {&cat, &cp, &cli};
        if (!profile.choice.folder.empty()) series.push_back(&chosen);
        // An exception in one series ends the measuring of them all, so no medians are taken after
        // it.
        try {
            measure(series, options_.runs);
        } catch (const std::exception& e) {
            std::printf("    %s\n", e.what());
            target(figure + ": cli / cat", 0, goal, false);
            // Outputs and input are removed on this path too: they can be gigabytes each, and the
            // next profile uses the same names.
            before();
            fs::remove(input);
            return;
        }
        const double read_s = cat.median_seconds();
        const double cli_s = cli.median_seconds();
        // The folder series is left out here because it may have failed; it gets its row further
        // down.
        for (const Series* s : {&cat, &cp, &cli}) print_row(s->label, ms(s->median_seconds()));
        print_row("ratio: rebuild / plain read (cat)", ratio(cli_s, read_s),
                  timed ? "target " + goal + ": " + verdict(cli_s <= profile.max_ratio * read_s) : "no target");
        print_row("ratio: rebuild / plain copy (cp)", ratio(cli_s, cp.median_seconds()));
        // For a profile without a limit the comparison is against zero and comes out false, but
        // the empty goal keeps the verdict from being printed.
        target(figure + ": cli / cat", cli_s / read_s, goal, cli_s <= profile.max_ratio * read_s);
        target(figure + ": cli / cp", cli_s / cp.median_seconds(), "", false);
        if (!profile.choice.folder.empty()) {
            const std::string choosing = "choosing the reference among " + std::to_string(profile.choice.files);
            const std::string choice_goal = "<= " + std::to_string(CHOICE_SECONDS_TARGET).substr(0, 3) + " s";
            if (choice_failed.empty()) {
                // What the choice adds, as the rest of the work is the same: 9.4 s with the folder
                // and 8.1 s with the file make 1.3 s. Noise can push it below zero, which counts
                // as met.
                const double extra = chosen.median_seconds() - cli_s;
                print_row(chosen.label, ms(chosen.median_seconds()));
                print_row(choosing + ": folder - file", ms(extra),
                          "target " + choice_goal + ": " + verdict(extra <= CHOICE_SECONDS_TARGET));
                target(figure + ", " + choosing + ": folder - file", extra, choice_goal, extra <= CHOICE_SECONDS_TARGET,
                       " s");
            } else {
                // The text may hold the program's whole output, so it is cut to 300 characters.
                std::printf("    NOT MEASURED: the rebuild did not choose %s from the folder (%s)\n",
                            profile.choice.fitting.filename().c_str(), choice_failed.substr(0, 300).c_str());
                target(figure + ", " + choosing + ": folder - file", 0, choice_goal, false, " s");
            }
        }

        // Taken from the cli's answer, not from the input. A missing count is read as 0 and makes
        // the allowance smaller, not larger.
        const std::uint64_t found_video = json_count(answer, "video_frames");
        const std::uint64_t found_audio = json_count(answer, "audio_frames");
        const std::uint64_t allowance = REBUILD_MEMORY_BASE + REBUILD_MEMORY_PER_SAMPLE * (found_video + found_audio);
        print_row("samples indexed (video + audio)", thousands(found_video) + " + " + thousands(found_audio),
                  "of " + thousands(video) + " + " + thousands(audio) + " in the input");
        print_row("peak resident memory", mib(peak),
                  "target <= " + mib(allowance) + " (64 MiB + 32 B per sample): " + verdict(peak <= allowance));
        // The goal's text rounds down to whole MiB, while the verdict compares bytes; a peak just
        // above the printed number can therefore still be met.
        target(figure + ": peak memory", static_cast<double>(peak) / MiB,
               "<= " + std::to_string(allowance / MiB) + " MiB", peak <= allowance, " MiB");
        before();
        fs::remove(input);
    }

    Options options_;
    fs::path folder_;
    // Peak bytes by input label, written by run_cli_at and read by memory_summary. Rebuild runs do
    // not enter it.
    std::map<std::string, std::uint64_t> peak_rss_;
    std::vector<Target> targets_;
};

Options parse(int argc, char** argv) {
    Options o;
    // Numbers that cannot be read make stoi or stoull throw, which main answers with the usage
    // text. --runs 0 becomes 1, so there is a time to take the median of, and --rebuild-mib 0
    // becomes 1 MiB.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves `i` on to the value it returns, so the loop does not take that value for an
        // option. An option at the end of the line with no value throws.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--cli")
            o.cli = fs::absolute(value());
        else if (a == "--work-dir")
            o.work_dir = value();
        else if (a == "--runs")
            o.runs = std::max(1, std::stoi(value()));
        else if (a == "--only")
            o.only = value();
        else if (a == "--shape")
            o.shape = value();
        else if (a == "--rebuild-mib")
            o.rebuild_length = std::max<std::uint64_t>(1, std::stoull(value())) * MiB;
        else if (a == "--compare-cli")
            o.compare_cli = fs::absolute(value());
        else
            throw std::invalid_argument("unknown argument " + a);
    }
    // Checked after the loop because the options may come in any order.
    if (o.cli.empty()) throw std::invalid_argument("--cli PATH is required");
    return o;
}

// The processor, its cores and how busy the machine was: the figures are
// ratios, but a loaded machine makes them noisier.
std::string machine_description() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            // The line reads "model name", a tab, a colon, a space and the name, so the name
            // starts two characters past the colon. The first processor listed stands for them
            // all.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    // Zeros are printed should getloadavg fail. The first entry, the one used, is the average over
    // the last minute.
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    char text[256];
    // snprintf cuts the line at 255 characters if the processor's name is very long. The temporary
    // std::string supplies a terminated copy of the kernel's name.
    std::snprintf(text, sizeof text, "%s, %ld cores, load average %.1f; scan kernel: %s", model.c_str(),
                  ::sysconf(_SC_NPROCESSORS_ONLN), load[0],
                  std::string(video_repair::detail::available_scan_kernels().back().name).c_str());
    return text;
}

// Printed in the heading because the kind of file system affects the copy figures: some can share
// blocks between files instead of copying them.
std::string file_system_name(const fs::path& folder) {
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) != 0) return "unknown";
    // Compared as unsigned, since the btrfs number does not fit a signed 32-bit integer. ext2 and
    // ext3 use the same number as ext4 and are shown under that name.
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0xEF53: return "ext4";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0x01021994: return "tmpfs";
        default: return "other";
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: this program may have been started as a helper for a measured run, with
    // arguments that parse would reject. A negative result means it was not, and the benchmark
    // goes on.
    if (const int status = run_measured_child_if_asked(argc, argv); status >= 0) return status;
    // Five with the program's own name: the option, FROM, TO and "sync" or "-". Handled ahead of
    // parse, which does not know this option.
    if (argc == 5 && std::string(argv[1]) == KERNEL_COPY_ARGUMENT) {
        kernel_copy(argv[2], argv[3], std::string(argv[4]) == "sync");
        return 0;
    }
    // A line at a time, so that a run piped through tee or into a file shows
    // each figure as it is measured.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\nusage: repair_bench --cli PATH [--work-dir DIR] [--runs N] "
                             "[--only clean|search|hostile|rebuild] [--shape NAME] [--rebuild-mib N] "
                             "[--compare-cli PATH]\n", e.what());
        // The conventional exit code for wrong usage, distinct from the 2 of a benchmark that
        // failed while running.
        return 64;
    }
    // Declared outside the try block so that the cleanup below can reach it. It stays empty if the
    // folder could not be made.
    fs::path folder;
    int status = 0;
    try {
        folder = make_temporary_folder(options.work_dir, "vr-bench-");
        std::printf("Quorvel Video Repair benchmark: medians of %d runs; inputs in %s (%s)\n", options.runs,
                    folder.c_str(), file_system_name(folder).c_str());
        std::printf("%s\n", machine_description().c_str());
        Bench(options, folder).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        // Set by exceptions alone: a missed target shows in the table but leaves the exit code at
        // 0.
        status = 2;
    }
    // With an error code remove_all reports failure without throwing, so a cleanup that fails does
    // not replace the status.
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
    return status;
}
