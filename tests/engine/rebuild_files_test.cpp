// The rebuild through the public entry point, on a cut copy of a sample
// recording: what is written, what is reported, and what never happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/box_header.h"
#include "engine/video_repair.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::TempFolder;

// The recording whose lost index the file handling is tried on, its own
// reference: one with AAC sound between its pictures where this build can
// split AAC, one of video alone where it cannot (such a build refuses the
// former, below).
const fs::path AAC_SAMPLE = fs::path(VR_SAMPLES_DIR) / "moov_at_end.mp4";
const fs::path VIDEO_ONLY_SAMPLE = fs::path(VR_SAMPLES_DIR) / "reference_pairs" / "video_only_victim.mp4";
const fs::path& reference_sample() { return rebuild_supports_aac() ? AAC_SAMPLE : VIDEO_ONLY_SAMPLE; }

struct Box {
    std::uint64_t offset, size;
};

// The sample's mdat and moov, found by walking its top-level sizes.
std::pair<Box, Box> media_and_index(const Bytes& b) {
    Box mdat{}, moov{};
    for (std::uint64_t p = 0; p + 8 <= b.size();) {
        const std::uint64_t size = detail::load_be32(b.data() + p);
        if (std::equal(b.begin() + static_cast<std::ptrdiff_t>(p + 4), b.begin() + static_cast<std::ptrdiff_t>(p + 8), "mdat")) mdat = {p, size};
        if (std::equal(b.begin() + static_cast<std::ptrdiff_t>(p + 4), b.begin() + static_cast<std::ptrdiff_t>(p + 8), "moov")) moov = {p, size};
        if (size < 8) break;
        p += size;
    }
    return {mdat, moov};
}

class RebuildFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        original = fixtures::read_file(reference_sample());
        std::tie(mdat, moov) = media_and_index(original);
        ASSERT_GT(mdat.size, 0U);
        // Cut in the middle of the media data: the index never made it.
        victim.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(mdat.offset + mdat.size * 6 / 10));
        fixtures::write_file(in, victim);
    }

    RepairOptions with_reference() const {
        RepairOptions o;
        o.reference = reference_sample();
        return o;
    }

    TempFolder tmp;
    fs::path in = tmp / "victim.mp4";
    fs::path out = tmp / "rebuilt.mp4";
    Bytes original, victim;
    Box mdat{}, moov{};
};

TEST_F(RebuildFilesTest, TheCopyKeepsEverySampleAtItsOffsetAndEndsInTheNewIndex) {
    const RepairResult r = repair(in, out, with_reference());
    ASSERT_TRUE(r.repaired) << (r.notes.empty() ? "" : r.notes.front());
    EXPECT_TRUE(r.index_lost);
    EXPECT_TRUE(r.index_rebuilt);
    ASSERT_TRUE(r.recovered);
    EXPECT_GT(r.recovered->video_frames, 0U);
    EXPECT_EQ(r.recovered->audio_frames > 0, rebuild_supports_aac());
    EXPECT_GT(r.recovered->seconds, 0.0);

    const Bytes copy = fixtures::read_file(out);
    const auto [new_mdat, new_moov] = media_and_index(copy);
    ASSERT_EQ(new_mdat.offset, mdat.offset);
    ASSERT_EQ(new_moov.offset, new_mdat.offset + new_mdat.size) << "the index follows the samples";
    EXPECT_EQ(new_moov.offset + new_moov.size, copy.size());
    EXPECT_LE(new_moov.offset, victim.size());
    // Byte for byte the input's, except the media data's size field.
    for (std::uint64_t i = 0; i < new_moov.offset; ++i) {
        if (i >= mdat.offset && i < mdat.offset + 4) continue;
        ASSERT_EQ(copy[i], victim[i]) << "byte " << i;
    }
    EXPECT_EQ(fixtures::read_file(in), victim) << "the input was changed";
}

// A build without FFmpeg cannot split AAC sound, and steps over it up to
// the next bytes that read as a picture; inside this sample's sound some
// do, and the pictures behind them would be lost inside a false one. The
// rebuild is refused, saying why, and nothing is written.
TEST_F(RebuildFilesTest, WithoutTheAacDecoderSoundThatReadsAsPicturesIsRefused) {
    if (rebuild_supports_aac()) GTEST_SKIP() << "this build splits AAC sound";
    victim = fixtures::read_file(AAC_SAMPLE);
    const auto [aac_mdat, aac_moov] = media_and_index(victim);
    victim.resize(static_cast<std::size_t>(aac_mdat.offset + aac_mdat.size * 6 / 10));
    fixtures::write_file(in, victim);
    RepairOptions o;
    o.reference = AAC_SAMPLE;
    const RepairResult r = repair(in, out, o);
    EXPECT_FALSE(r.repaired);
    EXPECT_FALSE(r.index_rebuilt);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_NE(r.notes.back().find("can't be told apart from pictures"), std::string::npos) << r.notes.back();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(fixtures::read_file(in), victim) << "the input was changed";
}

// A build with FFmpeg finds its AAC decoder's module from the test program
// as an installed program finds it, so that the AAC cases are run here, not
// passed over.
TEST(AacDecoderModule, IsFoundWhereTheBuildHasFFmpeg) { EXPECT_EQ(rebuild_supports_aac(), VR_BUILT_WITH_FFMPEG != 0); }

TEST_F(RebuildFilesTest, ProgressRisesToTheEndAndCancelLeavesNothingBehind) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    RepairOptions o = with_reference();
    o.control.progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
    ASSERT_TRUE(repair(in, out, o).repaired);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, reports.back().second);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    const std::atomic<bool> cancel{true};
    RepairOptions c = with_reference();
    c.control.cancel = &cancel;
    const fs::path other = tmp / "cancelled.mp4";
    EXPECT_THROW(repair(in, other, c), RepairCancelled);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"rebuilt.mp4", "victim.mp4"})) << "a staged file was left behind";
}

TEST_F(RebuildFilesTest, ALostIndexIsReportedSoFrontEndsCanOfferTheRebuild) {
    const RepairResult gone = repair(in, out);
    EXPECT_FALSE(gone.repaired);
    EXPECT_TRUE(gone.index_lost);
    EXPECT_FALSE(gone.index_rebuilt);

    // An index cut off by the end of the file counts as lost too, and the
    // reference rebuilds it.
    const Bytes cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(moov.offset + moov.size / 2));
    fixtures::write_file(in, cut);
    EXPECT_TRUE(repair(in, tmp / "plain.mp4").index_lost);
    const RepairResult rebuilt = repair(in, out, with_reference());
    EXPECT_TRUE(rebuilt.index_rebuilt);
    EXPECT_NE(rebuilt.notes.back().find("is cut off by the end of the file"), std::string::npos) << rebuilt.notes.back();

    const RepairResult intact = repair(reference_sample(), tmp / "intact.mp4", with_reference());
    EXPECT_FALSE(intact.index_lost);
    EXPECT_FALSE(intact.index_rebuilt);
}

TEST_F(RebuildFilesTest, TheOutputMayNameNeitherTheInputNorTheReference) {
    EXPECT_THROW(repair(in, in, with_reference()), RepairRefused);
    const fs::path reference_copy = tmp / "good.mp4";
    fixtures::write_file(reference_copy, original);
    RepairOptions o;
    o.reference = reference_copy;
    EXPECT_THROW(repair(in, reference_copy, o), RepairRefused);
    EXPECT_EQ(fixtures::read_file(reference_copy), original);
}

// A link at the output is checked where it leads: to the damaged file or to
// the reference, it is refused, and both stay as they were.
TEST_F(RebuildFilesTest, ALinkThatLeadsToEitherRecordingIsRefused) {
    const fs::path reference_copy = tmp / "good.mp4";
    fixtures::write_file(reference_copy, original);
    RepairOptions o;
    o.reference = reference_copy;
    for (const fs::path& target : {in, reference_copy}) {
        SCOPED_TRACE(target.filename().string());
        const fs::path link = tmp / "link.mp4";
        std::error_code no_links;  // Windows without the right to make links (and Wine) has none
        fs::create_symlink(target, link, no_links);
        if (no_links) GTEST_SKIP() << "no symbolic links here";
        EXPECT_THROW(repair(in, link, o), RepairRefused);
        EXPECT_TRUE(fs::is_symlink(link));
        fs::remove(link);
    }
    EXPECT_EQ(fixtures::read_file(reference_copy), original);
    EXPECT_EQ(fixtures::read_file(in), victim);
}

// With keep_existing_output a rebuild never replaces a file: not one there
// before it began (refused before a folder is made), nor one that took the
// name while it ran; a free name in missing folders is written as usual.
TEST_F(RebuildFilesTest, KeepingExistingOutputsNeverReplacesOne) {
    const Bytes theirs(5000, 1);
    RepairOptions o = with_reference();
    o.control.keep_existing_output = true;
    fixtures::write_file(tmp / "taken.mp4", theirs);
    EXPECT_THROW(repair(in, tmp / "taken.mp4", o), OutputExists);
    EXPECT_EQ(fixtures::read_file(tmp / "taken.mp4"), theirs);

    // Taken while the scan runs, in the folder the rebuild made for its copy.
    const fs::path raced = tmp / "new" / "raced.mp4";
    bool taken = false;
    o.control.progress = [&](std::uint64_t, std::uint64_t) {
        if (!std::exchange(taken, true)) fixtures::write_file(raced, theirs);
    };
    EXPECT_THROW(repair(in, raced, o), OutputExists);
    EXPECT_TRUE(taken);
    EXPECT_EQ(fixtures::read_file(raced), theirs);
    EXPECT_EQ(fs::directory_iterator(tmp / "new")->path().filename(), "raced.mp4");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "new"), fs::directory_iterator()), 1) << "a staged file was left";

    o.control.progress = {};
    const RepairResult free = repair(in, tmp / "a" / "b" / "free.mp4", o);
    EXPECT_TRUE(free.index_rebuilt);
    EXPECT_TRUE(fs::is_regular_file(tmp / "a" / "b" / "free.mp4"));
}

// A long recording that lost its index: the sample's media data again and
// again behind one mdat header of size 0, longer than one piece of the copy
// so that the scan and the copy beside it both take a while, then the zeros
// of a camera that preallocated its file.
class LongRecordingTest : public RebuildFilesTest {
protected:
    // One piece of the media copy and a little more.
    static constexpr std::uint64_t LENGTH = 40ULL << 20;

    void SetUp() override {
        RebuildFilesTest::SetUp();
        Bytes head(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(mdat.offset + 8));
        detail::store_be32(head.data() + mdat.offset, 0);
        const auto payload_from = original.begin() + static_cast<std::ptrdiff_t>(mdat.offset + 8);
        const Bytes payload(payload_from, payload_from + static_cast<std::ptrdiff_t>(mdat.size - 8));
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        for (std::uint64_t n = head.size(); n < LENGTH; n += payload.size())
            f.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
        const Bytes zeros(ZERO_TAIL, 0);
        f.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size()));
    }

    // Far longer than the new index: a copy not shortened to its samples
    // would keep some of it behind the index.
    static constexpr std::size_t ZERO_TAIL = 3U << 20;
};

TEST_F(LongRecordingTest, ACancelWhileTheScanAndTheCopyRunLeavesNothingBehind) {
    const std::atomic<bool> unset{false};
    std::atomic<bool> cancel{false};
    std::uint64_t last_done = 0, total = 0;
    RepairOptions o = with_reference();
    o.control.cancel = &cancel;
    o.control.progress = [&](std::uint64_t done, std::uint64_t of) {
        last_done = done;
        total = of;
        cancel = true;  // at the first report: the scan has begun, the copy beside it too
    };
    const fs::path deep = tmp / "new" / "folder" / "rebuilt.mp4";
    EXPECT_THROW(repair(in, deep, o), RepairCancelled);
    EXPECT_LT(last_done, total / 2) << "the cancel came too late to stop the work midway";
    EXPECT_FALSE(fs::exists(tmp / "new")) << "the folders made for the copy were left";
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"victim.mp4"}) << "a staged file was left behind";

    // Uncancelled, the same input is rebuilt, its progress one rising bar
    // over the scan and the copy.
    std::vector<std::uint64_t> reports;
    RepairOptions plain = with_reference();
    plain.control.cancel = &unset;
    plain.control.progress = [&](std::uint64_t done, std::uint64_t of) {
        reports.push_back(done);
        total = of;
    };
    const RepairResult r = repair(in, deep, plain);
    ASSERT_TRUE(r.repaired);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), total);
    // The copy ran beside the scan towards the end of the file; it must end
    // in the index right behind the samples, nothing of the longer copy left.
    std::ifstream copy(deep, std::ios::binary);
    std::uint8_t header[8];
    copy.seekg(static_cast<std::streamoff>(mdat.offset)).read(reinterpret_cast<char*>(header), 8);
    const std::uint64_t index_at = mdat.offset + detail::load_be32(header);
    copy.seekg(static_cast<std::streamoff>(index_at)).read(reinterpret_cast<char*>(header), 8);
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::string(header + 4, header + 8), "moov");
    EXPECT_EQ(index_at + detail::load_be32(header), fs::file_size(deep));
    EXPECT_LE(index_at, fs::file_size(in));
}

// The input is changed by someone else while the scan reads it and the copy
// copies it: the rebuild ends with the "changed during the repair" error
// naming the input and the change, and writes nothing.
struct Change {
    const char* name;
    const char* how;  // the error's words for it
    void (*apply)(const fs::path& input);
};

TEST_F(LongRecordingTest, AnInputChangedDuringTheScanIsReportedAndNothingIsWritten) {
    const std::vector<Change> changes = {
        {"shortened", "it became shorter", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
        {"appended to", "it became longer",
         [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "more bytes"; }},
        {"written to", "it was written to",
         [](const fs::path& f) {
             std::fstream(f, std::ios::binary | std::ios::in | std::ios::out).seekp(1 << 20).put('\x55');
             // Clocks of coarse file systems may not tick between the open and the write.
             fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(2));
         }},
    };
    const Bytes before = fixtures::read_file(in);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        fixtures::write_file(in, before);
        bool changed = false;
        RepairOptions o = with_reference();
        o.control.progress = [&](std::uint64_t, std::uint64_t) {
            if (changed) return;
            changed = true;
            change.apply(in);
        };
        std::string error;
        try {
            repair(in, out, o);
        } catch (const FileError& e) {
            error = e.what();
        }
        EXPECT_TRUE(changed);
        EXPECT_NE(error.find("'" + in.string() + "' changed during the repair (" + change.how + ")"), std::string::npos)
            << error;
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{"victim.mp4"}) << "a copy or a staged file was left";
    }
}

}  // namespace
}  // namespace video_repair
