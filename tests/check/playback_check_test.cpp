// The playback check on real recordings: the intact samples play, and
// copies with frames cut off, zeroed or never there get the warning that
// fits. Every fixture is a sample changed in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "check/playback_check.h"
#include "tests/support/box_builder.h"
#include "tests/support/process.h"

namespace video_repair::check {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

// Each test runs check_playback() on a temporary copy, or hands describe() and its helpers made-up
// values, and compares the verdict and the sentence with literal text. The samples themselves are
// only read: damage is done to bytes in memory, which are then written to a temporary folder. To
// hit a given frame, FFmpeg's own index of the intact sample says where it lies, and those bytes
// are zeroed. Later tests measure how much of a long file the check reads and open a file whose
// name looks like a protocol.
const fs::path SAMPLES = VR_SAMPLES_DIR;

Bytes sample(const std::string& name) { return fixtures::read_file(SAMPLES / name); }

// The byte range of one frame, with pos counted from the start of the file.
struct Sample {
    std::int64_t pos = 0;
    int size = 0;
};

// Where the index of `file` puts the samples of its first stream of `type`:
// every keyframe of a video stream, every frame of an audio one.
std::vector<Sample> key_samples(const fs::path& file, AVMediaType type) {
    // A null context makes avformat_open_input allocate one. If opening fails it frees what it
    // made, so the early return has nothing to close.
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return {};
    // Stays empty when no stream of the type has index entries. The cases below take front() and
    // back() of the result, so they rely on their sample having at least one entry.
    std::vector<Sample> samples;
    // The empty() test ends the search at the first matching stream that gave entries, so
    // positions from two streams are never mixed.
    for (unsigned i = 0; i < format->nb_streams && samples.empty(); ++i) {
        AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type != type) continue;
        for (int e = 0; e < avformat_index_get_entries_count(stream); ++e) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, e);
            if (entry->flags & AVINDEX_KEYFRAME) samples.push_back({entry->pos, entry->size});
        }
    }
    avformat_close_input(&format);
    return samples;
}

// Overwrites the frame in place. Length and index stay as they were, so the file still opens and
// only decoding that frame can fail. The range must lie inside bytes, as fill_n does not check it.
void zero(Bytes& bytes, const Sample& s) {
    std::fill_n(bytes.begin() + s.pos, s.size, std::uint8_t{0});
}

// ---------------------------------------------------------------------------

struct GoodCase {
    std::string sample;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup and shows the file name as the parameter
// instead of a dump of the struct.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.sample; }

class IntactRecording : public ::testing::TestWithParam<GoodCase> {};

TEST_P(IntactRecording, PlaysAndIsLeftAsItWas) {
    fixtures::TempFolder tmp;
    const fs::path copy = tmp / GetParam().sample;
    fs::copy_file(SAMPLES / GetParam().sample, copy);
    // Taken after the copy is made and before the check, so the comparison at the end also notices
    // a rewrite with the same bytes.
    const auto written = fs::last_write_time(copy);

    const PlaybackCheck check = check_playback(copy);
    EXPECT_EQ(check.verdict, Verdict::Plays) << check.problem;
    EXPECT_EQ(describe(check), GetParam().line);
    EXPECT_EQ(fixtures::read_file(copy), sample(GetParam().sample));
    EXPECT_EQ(fs::last_write_time(copy), written);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, IntactRecording,
    ::testing::Values(
        GoodCase{"moov_at_end.mp4",
                 "The repaired copy plays: 1 video stream (H.264, 320x240, 6 s) and 1 audio stream (AAC, 22.05 kHz)"},
        GoodCase{"moov_at_front.mp4",
                 "The repaired copy plays: 1 video stream (H.264, 160x120, 4 s) and 1 audio stream (AAC, 22.05 kHz)"},
        // Its sample entry leaves the picture size to the bitstream.
        GoodCase{"quicktime.mov", "The repaired copy plays: 1 video stream (MPEG-4 Part 2, 160x120, 4 s) and 1 audio "
                                  "stream (AAC, 22.05 kHz)"},
        GoodCase{"itunes.m4v",
                 "The repaired copy plays: 1 video stream (H.264, 160x120, 4 s) and 1 audio stream (AAC, 22.05 kHz)"},
        GoodCase{"phone.3gp",
                 "The repaired copy plays: 1 video stream (H.263, 176x144, 4 s) and 1 audio stream (AAC, 16 kHz)"},
        GoodCase{"fragmented.mp4",
                 "The repaired copy plays: 1 video stream (H.264, 160x120, 4 s) and 1 audio stream (AAC, 22.05 kHz)"}),
    [](const ::testing::TestParamInfo<GoodCase>& param) {
        // Test names may hold only letters, digits and underscores, so moov_at_end.mp4 becomes
        // moov_at_end_mp4.
        std::string name = param.param.sample;
        for (char& c : name)
            if (c == '.') c = '_';
        return name;
    });

// ---------------------------------------------------------------------------

struct BrokenCase {
    // Used unchanged as the test's name, so it has to be made of letters, digits and underscores.
    std::string name;
    // Writes the broken copy at the path it is given.
    std::function<void(const fs::path&)> make;
    Verdict verdict;
    // The full expected sentence. Empty means that only its fixed beginning is compared.
    std::string line;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

// moov_at_front.mp4 with `damage` applied to its bytes.
std::function<void(const fs::path&)> front_sample(std::function<void(Bytes&, const fs::path&)> damage) {
    // damage is captured by value because the returned function runs later, in the test body, when
    // the argument is gone. It also gets the path of the intact sample, so that key_samples can
    // look up positions there while the bytes change in memory.
    return [damage](const fs::path& out) {
        Bytes bytes = sample("moov_at_front.mp4");
        damage(bytes, SAMPLES / "moov_at_front.mp4");
        fixtures::write_file(out, bytes);
    };
}

// Building the table touches no file; the lambdas run when a test calls make. In the first case
// the index sits at the front and survives the cut to 30,000 bytes, so it still promises 4 s while
// the media stops at 2 s. The zeroed cases keep the full length, which is why they expect
// DoesNotDecode and not EndsEarly.
const std::vector<BrokenCase>& broken_cases() {
    static const std::vector<BrokenCase> cases{
        {"cut_short_with_its_index_whole",
         front_sample([](Bytes& b, const fs::path&) { b.resize(30'000); }), Verdict::EndsEarly,
         "Warning: the repaired copy ends early: its video stops at 2 s of 4 s, where the file ends."},
        {"first_keyframe_zeroed",
         front_sample([](Bytes& b, const fs::path& f) { zero(b, key_samples(f, AVMEDIA_TYPE_VIDEO).front()); }),
         Verdict::DoesNotDecode, "Warning: the repaired copy may not play: its H.264 video keyframe at 0 s does not decode."},
        {"last_keyframe_zeroed",
         front_sample([](Bytes& b, const fs::path& f) { zero(b, key_samples(f, AVMEDIA_TYPE_VIDEO).back()); }),
         Verdict::DoesNotDecode, "Warning: the repaired copy may not play: its H.264 video keyframe at 3 s does not decode."},
        {"first_audio_frame_zeroed",
         front_sample([](Bytes& b, const fs::path& f) { zero(b, key_samples(f, AVMEDIA_TYPE_AUDIO).front()); }),
         Verdict::DoesNotDecode, "Warning: the repaired copy may not play: its AAC audio frame at 0 s does not decode."},
        {"boxes_without_a_stream",
         [](const fs::path& out) { fixtures::write_file(out, fixtures::clean_file()); }, Verdict::DoesNotOpen,
         "Warning: the repaired copy does not open as a video: it holds no video or audio stream."},
        {"not_a_video", [](const fs::path& out) { fixtures::write_file(out, fixtures::garbage(4096)); },
         Verdict::DoesNotOpen,
         "Warning: the repaired copy does not open as a video: FFmpeg says \"Invalid data found when processing "
         "input\"."},
        {"empty", [](const fs::path& out) { fixtures::write_file(out, {}); }, Verdict::DoesNotOpen, ""},
        {"missing", [](const fs::path&) {}, Verdict::DoesNotOpen, ""},
    };
    return cases;
}

class BrokenCopy : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenCopy, GetsTheWarningThatFits) {
    fixtures::TempFolder tmp;
    const fs::path copy = tmp / "copy.mp4";
    GetParam().make(copy);
    // The "missing" case writes nothing, so the file may only be read if it exists.
    const Bytes before = fs::exists(copy) ? fixtures::read_file(copy) : Bytes{};

    const PlaybackCheck check = check_playback(copy);
    EXPECT_EQ(check.verdict, GetParam().verdict) << describe(check);
    const std::string line = describe(check);
    if (GetParam().line.empty()) {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the line begins with this text.
        EXPECT_EQ(line.rfind("Warning: the repaired copy does not open as a video: ", 0), 0U) << line;
    } else {
        EXPECT_EQ(line, GetParam().line);
    }
    if (fs::exists(copy)) {
        EXPECT_EQ(fixtures::read_file(copy), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, BrokenCopy, ::testing::ValuesIn(broken_cases()),
                         [](const ::testing::TestParamInfo<BrokenCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------

// Bytes this process has read through system calls so far.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    // The file holds pairs such as "rchar: 1234". Reading by whitespace leaves the colon on the
    // key, hence the comparison with "rchar:". The count includes reads served from the page
    // cache, so a file already in memory does not hide them.
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

TEST(PlaybackCheckCost, ReadsTheIndexAndTheCheckedFramesNotTheMedia) {
    // Ten minutes of real media: moov_at_end.mp4 a hundred times over, by
    // ffmpeg's stream copy, about 19 MB with some 9,000 video frames.
    constexpr std::uint64_t MOST_BYTES_READ = 2ULL << 20;
    const auto ffmpeg = test_support::find_on_path("ffmpeg");
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not on PATH";
    fixtures::TempFolder tmp;
    const fs::path copy = tmp / "long.mp4";
    // -stream_loop 99 repeats the input 99 times after its first pass, so 100 passes of 6 s give
    // 600 s. -nostdin keeps ffmpeg away from the test's own standard input.
    const test_support::ProcessResult loop =
        test_support::run_program({ffmpeg->string(), "-nostdin", "-v", "error", "-stream_loop", "99", "-i",
                                   (SAMPLES / "moov_at_end.mp4").string(), "-map", "0", "-c", "copy", copy.string()},
                                  tmp.path());
    ASSERT_EQ(loop.exit_code, 0) << loop.err;

    // Taken once ffmpeg has ended, so that its own reading and the making of the file stay out of
    // the difference.
    const std::uint64_t before = bytes_read_so_far();
    const PlaybackCheck check = check_playback(copy);
    const std::uint64_t read = bytes_read_so_far() - before;
    EXPECT_EQ(check.verdict, Verdict::Plays) << check.problem;
    // The limit is 2,097,152 bytes, about a ninth of the file, so a check that went through all
    // the media would exceed it clearly.
    EXPECT_LT(read, MOST_BYTES_READ) << "the check read " << read << " bytes of a " << fs::file_size(copy)
                                     << "-byte file";
}

TEST(PlaybackCheckNames, ANameWithAColonIsAFileNotAProtocol) {
    fixtures::TempFolder tmp;
    fs::copy_file(SAMPLES / "moov_at_front.mp4", tmp / "rtmp:clip.mp4");
    // The name has to be passed bare: with a folder in front it would no longer begin with
    // "rtmp:". That needs a change of working directory, which holds for the whole process, so it
    // is put back before the temporary folder goes.
    const fs::path back = fs::current_path();
    fs::current_path(tmp.path());
    const PlaybackCheck check = check_playback("rtmp:clip.mp4");
    fs::current_path(back);
    EXPECT_EQ(check.verdict, Verdict::Plays) << check.problem;
}

TEST(PlaybackCheckWords, DurationsAndSampleRates) {
    // Rounding to whole seconds comes before the split into units: 59.6 becomes 60 and reads "1
    // min", 3599.6 becomes 3600 and reads "1 h". From an hour up the seconds are dropped, not
    // rounded: 3959 is 1 h 5 min 59 s and reads "1 h 5 min". Negative values read as zero.
    const std::vector<std::pair<double, std::string>> durations{
        {0, "0 s"},           {0.4, "0 s"},           {45, "45 s"},          {59.4, "59 s"},
        {59.6, "1 min"},      {750, "12 min 30 s"},   {3599.6, "1 h"},       {3900, "1 h 5 min"},
        {3959, "1 h 5 min"},  {-3, "0 s"},
    };
    for (const auto& [seconds, text] : durations) EXPECT_EQ(describe_duration(seconds), text) << seconds;
    // Hertz are divided by 1000 without losing digits or keeping trailing zeros: 22050 gives 22.05
    // and 11025 gives 11.025.
    const std::vector<std::pair<int, std::string>> rates{
        {48000, "48 kHz"}, {44100, "44.1 kHz"}, {22050, "22.05 kHz"}, {8000, "8 kHz"}, {11025, "11.025 kHz"},
    };
    for (const auto& [hertz, text] : rates) EXPECT_EQ(describe_sample_rate(hertz), text) << hertz;
}

TEST(PlaybackCheckWords, StreamsOfOneKindAndSeveral) {
    PlaybackCheck check;
    check.verdict = Verdict::Plays;
    // The numbers are width, height, sample rate and seconds. The 60 s do not show up in the
    // sentence, as a length is given for video only.
    check.streams = {{StreamKind::Audio, "AAC", 0, 0, 48000, 60}};
    EXPECT_EQ(describe(check), "The repaired copy plays: 1 audio stream (AAC, 48 kHz)");
    // A zero stands for an unknown value and is left out: the HEVC stream shows no length and the
    // AC-3 stream only its name. Commas separate the details of one stream, semicolons the streams
    // of one kind.
    check.streams = {{StreamKind::Video, "H.264", 1920, 1080, 0, 750},
                     {StreamKind::Video, "HEVC", 3840, 2160, 0, 0},
                     {StreamKind::Audio, "AAC", 0, 0, 48000, 750},
                     {StreamKind::Audio, "AC-3", 0, 0, 0, 750}};
    EXPECT_EQ(describe(check), "The repaired copy plays: 2 video streams (H.264, 1920x1080, 12 min 30 s; HEVC, "
                               "3840x2160) and 2 audio streams (AAC, 48 kHz; AC-3)");
}

}  // namespace
}  // namespace video_repair::check
