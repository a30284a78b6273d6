// Rebuilding a lost index from a reference recording, on real recordings
// made by Debian's ffmpeg: the real video_repair_cli on victims cut the ways
// cameras and crashes cut them, judged by decoding the rebuilt copy with
// ffmpeg and comparing each frame with the original's at the same time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/rebuild/rebuild.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"
#include "tests/recordings/media.h"

namespace recording_tests {
namespace {

namespace fs = std::filesystem;
namespace vr = video_repair;
using video_repair::fixtures::read_file;
using video_repair::fixtures::write_file;

// How a profile's recordings are made: ffmpeg's arguments after the inputs.
struct Profile {
    std::string name;
    std::string extension;
    std::vector<std::string> encode;
    // When false, no tone is added as a second input, and the tests expect no recovered audio
    // frames.
    bool audio = true;
    std::string audio_rate = "48000";
};

// The static vector lives until the program ends, so the test cases can keep pointers into it.
// Tests pick entries by position, 0 for the H.264 profile with B-frames and 2 for HEVC, so a new
// profile belongs at the end.
const std::vector<Profile>& profiles() {
    static const std::vector<Profile> all = {
        {"h264_high_bframes_aac_stereo", "mp4",
         {"-c:v", "libx264", "-profile:v", "high", "-bf", "3", "-g", "50", "-c:a", "aac", "-ac", "2"}},
        {"h264_baseline_aac_mono", "mp4", {"-c:v", "libx264", "-profile:v", "baseline", "-c:a", "aac", "-ac", "1"},
         true, "32000"},
        {"hevc_aac", "mp4", {"-c:v", "libx265", "-x265-params", "log-level=error", "-c:a", "aac", "-ac", "2"}, true,
         "44100"},
        {"mov_pcm", "mov", {"-c:v", "libx264", "-c:a", "pcm_s16le", "-ac", "2"}},
        {"video_only", "mp4", {"-c:v", "libx264", "-bf", "2"}, false},
    };
    return all;
}

// Writes `v` over the four bytes from `at`, highest byte first: 0x01020304 is shifted by 24, 16, 8
// and 0 and stored as 01 02 03 04. The buffer must already reach that far.
void set_be32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The first box of that type. The result refers into `boxes`, so the list has to outlive it; a
// caller that passes a temporary must copy the box.
const TopLevelBox& find_box(const std::vector<TopLevelBox>& boxes, const std::string& type) {
    for (const TopLevelBox& b : boxes)
        if (b.type == type) return b;
    throw std::runtime_error("no " + type + " box");
}

// Makes synthetic recordings with ffmpeg's own test sources. The folder also serves as scratch for
// the captured output, and must exist before the first recording is made.
class Recordings {
public:
    Recordings(fs::path ffmpeg, fs::path folder) : ffmpeg_(std::move(ffmpeg)), folder_(std::move(folder)) {}

    // A recording of `seconds` with a tone of `hz`: the reference and the
    // original of a victim differ in length and content, as two takes do.
    fs::path make(const Profile& p, const std::string& role, int seconds, int hz) {
        // Profile and role make up the name, so a second call with the same pair overwrites the
        // first recording (-y).
        const fs::path out = folder_ / (p.name + "_" + role + "." + p.extension);
        std::vector<std::string> args = {utf8(ffmpeg_), "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=320x240:rate=25"};
        if (p.audio)
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(hz) + ":sample_rate=" + p.audio_rate});
        // Both sources run without end, so the length has to be limited here; coming after the
        // inputs, -t applies to the output.
        args.insert(args.end(), {"-t", std::to_string(seconds)});
        args.insert(args.end(), p.encode.begin(), p.encode.end());
        args.push_back(utf8(out));
        const ProcessResult r = run_program(args, folder_);
        if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
        return out;
    }

private:
    fs::path ffmpeg_;
    fs::path folder_;
};

class RebuildTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here at once and the test body is not run, so the members set below
    // are filled only when both programs were found.
    void SetUp() override {
        ffprobe_ = find_on_path("ffprobe");
        ffmpeg_ = find_on_path("ffmpeg");
        if (!ffprobe_ || !ffmpeg_)
            GTEST_SKIP() << "ffmpeg and ffprobe are not on PATH -- install Debian's ffmpeg package to check rebuilt "
                            "recordings with a real decoder";
        std::random_device seed;
        work_ = fs::temp_directory_path() / ("vr_rebuild_" + std::to_string(seed() % 1000000u));
        fs::create_directories(work_ / "scratch");
        tools_.emplace(*ffprobe_, *ffmpeg_, work_ / "scratch");
        recordings_.emplace(*ffmpeg_, work_);
    }
    // Runs after a skipped SetUp as well, when `work_` is still empty and nothing may be removed.
    // The error code keeps a file that cannot be deleted from failing the test.
    void TearDown() override {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    ProcessResult cli(const std::vector<std::string>& args) {
        std::vector<std::string> all = {VR_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(all, work_ / "scratch");
    }

    // ffmpeg's complaints while decoding all of `file`.
    std::string decode_errors(const fs::path& file) {
        // -map 0 takes in every stream and the null output drops what is decoded, so with -v error
        // the text left is what ffmpeg found wrong. An empty text means no complaint.
        return run_program({utf8(*ffmpeg_), "-nostdin", "-v", "error", "-i", utf8(file), "-map", "0", "-f", "null", "-"},
                           work_ / "scratch")
            .err;
    }

    struct Judgement {
        std::size_t comparable = 0;  // frames of the original wholly before the cut
        std::size_t identical = 0;   // of those, decoded identical at the same time
    };
    // Plans from the original's packets which frames depend only on bytes before `intact_end`,
    // decodes both files from the start and compares the MD5s under the same stream and time
    // stamp. A frame that the rebuilt file lacks, or has at another time, counts as comparable but
    // not identical.
    Judgement judge(const fs::path& original, const fs::path& rebuilt, std::uint64_t intact_end) {
        const ProbeResult probe = tools_->probe(original);
        const ComparablePlan plan = plan_comparable_frames(probe, 0, intact_end);
        const FrameHashes want = tools_->frame_hashes(original, std::nullopt);
        const FrameHashes got = tools_->frame_hashes(rebuilt, std::nullopt);
        Judgement j;
        for (const FrameKey& key : plan.frames) {
            // A planned frame for which the original itself yields no picture or samples is left
            // out of both counts.
            if (!want.count(key)) continue;
            ++j.comparable;
            const auto found = got.find(key);
            if (found != got.end() && found->second == want.at(key)) ++j.identical;
        }
        return j;
    }

    std::optional<fs::path> ffprobe_, ffmpeg_;
    std::optional<MediaTools> tools_;
    std::optional<Recordings> recordings_;
    fs::path work_;
};

// The scanner run over a healthy recording's own media data must find
// exactly the samples its index lists: every video frame and every AAC
// frame at its offset with its size, the keyframes as keyframes.
TEST_F(RebuildTest, FindsExactlyTheSamplesAHealthyIndexLists) {
    for (const Profile& p : profiles()) {
        if (p.extension == "mov") continue;  // ffprobe groups PCM frames into packets of its own
        SCOPED_TRACE(p.name);
        const fs::path file = recordings_->make(p, "whole", 4, 440);
        vr::platform::InputFile input(file);
        const std::uint64_t size = vr::platform::file_size(file);
        const auto reading = vr::detail::read_reference(input, size);
        ASSERT_TRUE(reading.reference) << reading.problem->detail;
        const auto mdat = vr::detail::find_media_data(input, size);
        ASSERT_TRUE(mdat);
        const std::vector<bool> wanted(reading.reference->tracks.size(), true);
        vr::detail::Progress progress;
        const auto scan = vr::detail::scan_samples(input, mdat->scan_from, mdat->scan_to, *reading.reference, wanted, progress);

        const ProbeResult probe = tools_->probe(file);
        // Splits the packets by stream but keeps their order, so that entry i here can be held
        // against sample i of the scan.
        std::map<int, std::vector<PacketInfo>> packets;
        for (const PacketInfo& pk : probe.packets) packets[pk.stream].push_back(pk);
        // ffmpeg writes the picture as stream 0 and the tone as stream 1. The counts are asserted
        // first because the loop indexes both lists up to the same length.
        ASSERT_EQ(scan.video.size(), packets[0].size());
        for (std::size_t i = 0; i < scan.video.size(); ++i) {
            EXPECT_EQ(scan.video[i].offset, packets[0][i].pos) << "video frame " << i;
            EXPECT_EQ(scan.video[i].size, packets[0][i].size) << "video frame " << i;
            EXPECT_EQ(scan.video[i].keyframe, packets[0][i].keyframe) << "video frame " << i;
        }
        if (!p.audio) continue;
        const auto& aac = scan.audio[1].aac;
        ASSERT_EQ(aac.size(), packets[1].size());
        for (std::size_t i = 0; i < aac.size(); ++i) {
            EXPECT_EQ(aac[i].offset, packets[1][i].pos) << "audio frame " << i;
            EXPECT_EQ(aac[i].size, packets[1][i].size) << "audio frame " << i;
        }
        EXPECT_EQ(scan.why, vr::detail::DataEnd::EndOfData);
        EXPECT_TRUE(scan.skipped.empty());
    }
}

enum class Cut { Short, ZeroTail, MdatSizeZero, IndexCutOff, DamagedStretch };

struct CutCase {
    std::string name;
    Cut cut;
    std::string note_contains;
};

// Damages a copy of `original` as `cut` says; returns the victim's bytes and
// where the original's intact bytes end for the judgement.
std::vector<std::uint8_t> damage(const std::vector<std::uint8_t>& original, Cut cut, std::uint64_t& intact_end) {
    const auto boxes = list_top_level_boxes(original);
    const TopLevelBox& mdat = find_box(boxes, "mdat");
    // Seven tenths into the box, header included: a box at 40 with size 1000 is cut at 40 + 700 =
    // 740. ffmpeg writes the index behind the media here, so a cut at this point takes away the
    // index too.
    const std::uint64_t at = mdat.offset + mdat.size * 7 / 10;
    std::vector<std::uint8_t> v;
    switch (cut) {
        case Cut::Short:
            v.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(at));
            intact_end = at;
            break;
        case Cut::ZeroTail:  // a camera that preallocates its file
            v.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(at));
            v.resize(original.size(), 0);
            intact_end = at;
            break;
        case Cut::MdatSizeZero:
            v.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(at));
            // A size of 0 says that the box runs to the end of the file. The file is cut at the
            // same place as for Short, so only the size field differs.
            set_be32(v, mdat.offset, 0);
            intact_end = at;
            break;
        case Cut::IndexCutOff: {
            const TopLevelBox& moov = find_box(boxes, "moov");
            // The media stays whole and the index loses its second half: a moov at 5000 with size
            // 600 leaves 5300 bytes. The judgement therefore covers everything in front of the
            // moov.
            v.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(moov.offset + moov.size / 2));
            intact_end = moov.offset;
            break;
        }
        case Cut::DamagedStretch: {
            v.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(mdat.offset + mdat.size));
            const std::uint64_t from = mdat.offset + mdat.size * 3 / 10;
            // A fixed seed gives the same noise on every run. The stretch has to fit into the box,
            // which takes at least 16384 bytes of media after the three-tenths mark.
            std::mt19937 noise(5);
            for (std::uint64_t i = from; i < from + 16384; ++i) v[i] = static_cast<std::uint8_t>(noise());
            intact_end = from;
            break;
        }
    }
    return v;
}

struct RebuildCase {
    const Profile* profile;
    CutCase cut;
};

class RebuildCutTest : public RebuildTest, public ::testing::WithParamInterface<RebuildCase> {};

// Each profile is cut short once, and the first one also goes through the other four kinds of
// damage: 5 + 4 = 9 cases.
std::vector<RebuildCase> rebuild_cases() {
    std::vector<RebuildCase> cases;
    // Has to loop by reference, since the stored address of a loop copy would dangle.
    for (const Profile& p : profiles()) cases.push_back({&p, {"cut_short", Cut::Short, "the file ends"}});
    const Profile* high = &profiles()[0];
    cases.push_back({high, {"zero_tail", Cut::ZeroTail, "is filled with zero bytes"}});
    cases.push_back({high, {"mdat_size_zero", Cut::MdatSizeZero, "the file ends"}});
    cases.push_back({high, {"index_cut_off", Cut::IndexCutOff, "is cut off by the end of the file"}});
    cases.push_back({high, {"damaged_stretch", Cut::DamagedStretch, "Skipped bytes"}});
    return cases;
}

TEST_P(RebuildCutTest, PlaysUpToTheCutLikeTheOriginal) {
    const Profile& p = *GetParam().profile;
    const CutCase& c = GetParam().cut;
    const fs::path reference = recordings_->make(p, "reference", 3, 440);
    const fs::path original = recordings_->make(p, "original", 8, 660);
    std::uint64_t intact_end = 0;
    const fs::path victim = work_ / ("victim." + p.extension);
    write_file(victim, damage(read_file(original), c.cut, intact_end));
    const std::vector<std::uint8_t> victim_before = read_file(victim);
    const fs::path out = work_ / ("rebuilt." + p.extension);

    const ProcessResult r = cli({"--json", "--no-check", "--reference", utf8(reference), utf8(victim), utf8(out)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // ordered_json keeps the keys in the order printed, so the comparison below fixes their order
    // as well as the set.
    const auto doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"repaired", "output_path", "notes", "leading_bytes_patched", "index_rebuilt",
                                              "recovered"}));
    EXPECT_TRUE(doc["index_rebuilt"].get<bool>());
    const std::string notes = doc["notes"].dump();
    EXPECT_NE(notes.find(c.note_contains), std::string::npos) << notes;
    EXPECT_EQ(read_file(victim), victim_before) << "the input was changed";

    const Judgement j = judge(original, out, intact_end);
    // Without this, an empty plan would pass the percentage check as 0 >= 0.
    ASSERT_GT(j.comparable, 0U);
    // At least 97 percent in whole numbers: of 200 comparable frames 194 must be identical, as
    // 19400 >= 19400, while 193 would fail.
    EXPECT_GE(j.identical * 100, j.comparable * 97)
        << j.identical << " of " << j.comparable << " frames before the cut decode identical";
    EXPECT_EQ(decode_errors(out), "");
    const auto video_frames = doc["recovered"]["video_frames"].get<std::uint64_t>();
    EXPECT_GT(video_frames, 0U);
    if (!p.audio) EXPECT_EQ(doc["recovered"]["audio_frames"].get<std::uint64_t>(), 0U);
    else EXPECT_GT(doc["recovered"]["audio_frames"].get<std::uint64_t>(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RebuildCutTest, ::testing::ValuesIn(rebuild_cases()),
                         [](const ::testing::TestParamInfo<RebuildCase>& param_info) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores, so profile and cut are joined into names such as
                             // video_only_cut_short.
                             return param_info.param.profile->name + "_" + param_info.param.cut.name;
                         });

// Repairs the same file with and without a reference: exit code, notes and output bytes must
// agree, save for one note added at the end.
TEST_F(RebuildTest, AnIntactIndexIsRepairedAsWithoutAReference) {
    const Profile& p = profiles()[0];
    const fs::path reference = recordings_->make(p, "reference", 2, 440);
    const fs::path original = recordings_->make(p, "original", 3, 660);
    const ProcessResult plain = cli({"--json", utf8(original), utf8(work_ / "plain.mp4")});
    const ProcessResult with = cli({"--json", "--reference", utf8(reference), utf8(original), utf8(work_ / "with.mp4")});
    ASSERT_EQ(with.exit_code, plain.exit_code) << with.err;
    const auto a = nlohmann::json::parse(plain.out), b = nlohmann::json::parse(with.out);
    EXPECT_FALSE(b["index_rebuilt"].get<bool>());
    EXPECT_FALSE(b.contains("recovered"));
    auto notes = a["notes"].get<std::vector<std::string>>();
    notes.push_back("This file's own index (moov) is intact -- the reference recording was not needed.");
    EXPECT_EQ(b["notes"].get<std::vector<std::string>>(), notes);
    EXPECT_EQ(read_file(work_ / "plain.mp4"), read_file(work_ / "with.mp4"));
}

TEST_F(RebuildTest, AReferenceThatCannotServeIsRefusedAndNothingIsWritten) {
    const Profile& h264 = profiles()[0];
    const Profile& hevc = profiles()[2];
    const fs::path original = recordings_->make(h264, "original", 3, 660);
    std::vector<std::uint8_t> v = read_file(original);
    // Copied, not referred to, because the list of boxes is a temporary that is gone after this
    // line.
    const TopLevelBox moov = find_box(list_top_level_boxes(v), "moov");
    v.resize(moov.offset);
    const fs::path victim = work_ / "victim.mp4";
    write_file(victim, v);

    // The three references fail for different reasons: another video codec than the victim's, no
    // video at all, and an index of its own that is cut short.
    const fs::path other_codec = recordings_->make(hevc, "reference", 2, 440);
    const fs::path audio_only = work_ / "audio_only.m4a";
    ASSERT_EQ(run_program({utf8(*ffmpeg_), "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1",
                           "-c:a", "aac", utf8(audio_only)},
                          work_)
                  .exit_code,
              0);
    std::vector<std::uint8_t> broken = read_file(recordings_->make(h264, "reference", 2, 440));
    broken.resize(broken.size() - 100);  // its own index cut short
    const fs::path damaged = work_ / "damaged_reference.mp4";
    write_file(damaged, broken);

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {other_codec, "doesn't match the reference recording"},
        {audio_only, "isn't a usable video"},
        {damaged, "is damaged"},
    };
    // The cases share one output path, which must not exist after any of them; a file left by one
    // would fail the next as well.
    for (const auto& [reference, note] : cases) {
        const fs::path out = work_ / "out.mp4";
        const ProcessResult r = cli({"--json", "--reference", utf8(reference), utf8(victim), utf8(out)});
        // A refusal exits with 1 yet still prints its JSON report, which gives the reason in the
        // notes.
        EXPECT_EQ(r.exit_code, 1) << utf8(reference) << r.err;
        const auto doc = nlohmann::json::parse(r.out);
        EXPECT_FALSE(doc["repaired"].get<bool>());
        EXPECT_FALSE(doc["index_rebuilt"].get<bool>());
        EXPECT_NE(doc["notes"].dump().find(note), std::string::npos) << doc["notes"].dump();
        EXPECT_FALSE(fs::exists(out));
    }
    // The reference itself is no place for the copy.
    const ProcessResult onto = cli({"--reference", utf8(other_codec), utf8(victim), utf8(other_codec)});
    // Exit code 2, unlike the 1 of a refused reference, because here the output path names the
    // reference itself. This run has no --json, so only the code is checked.
    EXPECT_EQ(onto.exit_code, 2);
}

}  // namespace
}  // namespace recording_tests
