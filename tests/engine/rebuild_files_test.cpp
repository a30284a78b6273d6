// The rebuild through the public entry point, on a cut copy of a sample
// recording: what is written, what is reported, and what never happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "engine/box_header.h"
#include "engine/video_repair.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::TempFolder;

const fs::path REFERENCE = fs::path(VR_SAMPLES_DIR) / "moov_at_end.mp4";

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
        original = fixtures::read_file(REFERENCE);
        std::tie(mdat, moov) = media_and_index(original);
        ASSERT_GT(mdat.size, 0U);
        // Cut in the middle of the media data: the index never made it.
        victim.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(mdat.offset + mdat.size * 6 / 10));
        fixtures::write_file(in, victim);
    }

    RepairOptions with_reference() const {
        RepairOptions o;
        o.reference = REFERENCE;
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
    // A build without FFmpeg keeps the video and leaves the AAC track out.
    EXPECT_EQ(r.recovered->audio_frames > 0, rebuild_supports_aac());
    if (!rebuild_supports_aac()) {
        EXPECT_NE(r.notes[1].find("this build can't split AAC audio"), std::string::npos) << r.notes[1];
    }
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

    const RepairResult intact = repair(REFERENCE, tmp / "intact.mp4", with_reference());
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

}  // namespace
}  // namespace video_repair
