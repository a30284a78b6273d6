// The rebuild's small parts on hand-made bytes: bit reads, picture order,
// presentation order, where the media data lies and how its size is rewritten.
#include <gtest/gtest.h>

#include <vector>

#include "engine/rebuild/bit_reader.h"
#include "engine/rebuild/index_writer.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/nal_syntax.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;
using fixtures::box;
using fixtures::cat;

TEST(BitReaderTest, ReadsExpGolombCodesAcrossEmulationPrevention) {
    // 00 00 03 01: the 03 is not payload. Bits: 1 (ue 0), 010 (ue 1),
    // 011 (ue 2 -> se -1), 00100 (ue 3 -> se 2), then 24 zero bits and the 01.
    const std::uint8_t bytes[] = {0b10100110, 0b01000000, 0x00, 0x00, 0x03, 0x01};
    BitReader r(bytes, sizeof bytes);
    EXPECT_EQ(r.ue(), 0U);
    EXPECT_EQ(r.ue(), 1U);
    EXPECT_EQ(r.se(), -1);
    EXPECT_EQ(r.se(), 2);
    r.skip(4);  // the rest of the second byte
    EXPECT_EQ(r.u(16), 0U);
    EXPECT_EQ(r.u(8), 0x01U);
    EXPECT_TRUE(r.ok());
    r.u(1);
    EXPECT_FALSE(r.ok());
}

TEST(BitReaderTest, AnOverlongCodeIsDamageNotAValue) {
    const std::uint8_t zeros[8] = {};
    BitReader r(zeros, sizeof zeros);
    EXPECT_EQ(r.ue(), 0U);
    EXPECT_FALSE(r.ok());
}

SliceInfo h264_slice(std::uint32_t lsb, bool idr, bool reference = true) {
    SliceInfo s;
    s.first_in_picture = true;
    s.keyframe = idr;
    s.resets_order = idr;
    s.order_anchor = reference;
    s.poc_lsb = lsb;
    s.poc_type = 0;
    s.log2_max_poc_lsb = 4;  // the lsb wraps at 16
    return s;
}

TEST(PocCounterTest, CountsOnWhenTheLeastSignificantBitsWrap) {
    PocCounter c;
    struct Step {
        std::uint32_t lsb;
        bool idr;
        bool reference;
        std::int64_t poc;
    };
    const std::vector<Step> steps = {
        {0, true, true, 0},    {8, false, true, 8},  {4, false, false, 4}, {14, false, true, 14},
        {2, false, true, 18},  {0, false, false, 16}, {10, false, true, 26},
        {0, true, true, 0},  // an IDR starts again
        {6, false, true, 6},
    };
    for (const Step& s : steps) EXPECT_EQ(c.next(h264_slice(s.lsb, s.idr, s.reference)), s.poc) << s.lsb;
}

VideoSamples pictures(const std::vector<std::pair<std::uint32_t, std::int64_t>>& period_and_poc) {
    VideoSamples v;
    for (const auto& [period, poc] : period_and_poc) {
        VideoSample s;
        s.period = period;
        s.poc = saturated_poc(poc);
        s.keyframe = poc == 0;
        v.push_back(s);
    }
    return v;
}

struct OffsetCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::int64_t>> pictures;  // decoding order
    std::int64_t delay;
    std::vector<std::int64_t> offsets;                              // in frames of 10
    std::vector<std::uint64_t> resumed = {};                        // first frames behind a stretch
};

TEST(CompositionOffsetsTest, PresentationTimesFollowThePictureOrder) {
    const std::vector<OffsetCase> cases = {
        {"no reordering", {{0, 0}, {0, 2}, {0, 4}}, 0, {0, 0, 0}},
        // I P B B shown as I B B P; the reference's first offset is one frame.
        {"B-frames", {{0, 0}, {0, 6}, {0, 2}, {0, 4}}, 10, {10, 30, 0, 0}},
        // The second group is cut after its P frame: the B frames before it
        // are missing, yet the P keeps its own place, three frames on.
        {"group cut short", {{0, 0}, {0, 6}, {0, 2}, {0, 4}, {1, 0}, {1, 6}}, 10, {10, 30, 0, 0, 10, 30}},
        // A period whose counts do not fit the step falls back to its rank.
        {"odd counts", {{0, 0}, {0, 2}, {0, 4}, {1, 0}, {1, 3}}, 0, {0, 0, 0, 0, 0}},
        // A stretch destroyed the B frame shown at 4; its time is in the
        // pause before the next keyframe, which is shown right after the
        // three pictures decoded before it, not after the lost one too.
        {"resumed behind a stretch", {{0, 0}, {0, 6}, {0, 2}, {1, 0}, {1, 2}}, 0, {0, 20, -10, 0, 0}, {3}},
        // The same pictures without a stretch: the gap is a picture the
        // recording never had in its index, and the next period counts on.
        {"gap without a stretch", {{0, 0}, {0, 6}, {0, 2}, {1, 0}, {1, 2}}, 0, {0, 20, -10, 10, 10}},
    };
    for (const OffsetCase& c : cases) {
        const auto got = composition_offsets(pictures(c.pictures), 10, c.delay, c.resumed);
        EXPECT_EQ(got, c.offsets) << c.name;
    }
}

Bytes mdat_header(std::uint32_t size) {
    Bytes b(8);
    store_be32(b.data(), size);
    std::copy(MDAT.begin(), MDAT.end(), b.begin() + 4);
    return b;
}

struct MediaDataCase {
    const char* name;
    Bytes file;
    std::uint64_t scan_from, scan_to;
};

TEST(FindMediaDataTest, TheSamplesReachAsFarAsTheSizeCanBeTrusted) {
    const Bytes ftyp = box(24, "ftyp");
    const Bytes payload(1000, 0x55);
    auto with_size = [&](std::uint32_t size) { return cat(ftyp, box(8, "free"), mdat_header(size), payload); };
    const std::vector<MediaDataCase> cases = {
        {"size 0", with_size(0), 40, 1040},
        {"size too small", with_size(8 + 10), 40, 1040},
        {"size past the end", with_size(8 + 5000), 40, 1040},
        {"size right, an index behind", cat(ftyp, box(8, "free"), mdat_header(8 + 600), Bytes(600, 0x55), box(400, "moov")),
         40, 640},
    };
    for (const MediaDataCase& c : cases) {
        MemoryReader r(c.file);
        const auto m = find_media_data(r, c.file.size());
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->offset, 32U) << c.name;
        EXPECT_EQ(m->scan_from, c.scan_from) << c.name;
        EXPECT_EQ(m->scan_to, c.scan_to) << c.name;
    }
    const Bytes no_mdat = cat(ftyp, fixtures::garbage(100));
    MemoryReader r(no_mdat);
    EXPECT_FALSE(find_media_data(r, no_mdat.size()));
}

TEST(IndexCutOffTest, OnlyAnIndexTheEndOfTheFileCutsCounts) {
    const Bytes ftyp = box(24, "ftyp");
    const Bytes cut = cat(ftyp, box(100, "mdat"), Bytes(mdat_header(500)));  // reads as a 500-byte box
    Bytes moov_cut = cut;
    std::copy(MOOV.begin(), MOOV.end(), moov_cut.end() - 4);
    MemoryReader a(moov_cut), b(cut);
    EXPECT_TRUE(index_cut_off(a, moov_cut.size()));
    EXPECT_FALSE(index_cut_off(b, cut.size()));  // an mdat cut short is not an index
}

struct SizeCase {
    const char* name;
    Bytes head;                 // the file's bytes up to the end of the mdat header
    std::uint8_t header_len;
    std::uint64_t data_end;
    std::uint64_t overlay_at;   // where the new size goes
    Bytes overlay;              // none expected when empty
};

TEST(RebuildPlanTest, TheMediaDataSizeCoversTheSamples) {
    const Bytes ftyp = box(24, "ftyp");
    const std::uint64_t big = 5'000'000'000;
    Bytes large_header = cat(ftyp, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'}, Bytes(8, 0));
    Bytes be64(8);
    store_be64(be64.data(), big - 24);
    Bytes merged = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    Bytes merged_size(8);
    store_be64(merged_size.data(), big - 24);
    merged.insert(merged.end(), merged_size.begin(), merged_size.end());
    const std::vector<SizeCase> cases = {
        {"32-bit size", cat(ftyp, mdat_header(0)), 8, 1000, 24, Bytes{0, 0, 0x03, 0xd0}},
        {"64-bit header", large_header, 16, big, 32, be64},
        // A free box right before leaves the room for a 64-bit size.
        {"over 4 GiB behind a free box", cat(ftyp, box(8, "free"), mdat_header(0)), 8, big, 24, merged},
        {"over 4 GiB with no room", cat(box(32, "ftyp"), mdat_header(0)), 8, big, 0, {}},
    };
    for (const SizeCase& c : cases) {
        MemoryReader r(c.head);
        MediaData m;
        m.offset = c.head.size() - c.header_len;
        m.header_len = c.header_len;
        const auto plan = rebuild_plan(r, m, c.data_end);
        if (c.overlay.empty()) {
            EXPECT_FALSE(plan) << c.name;
            continue;
        }
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->copy_length, c.data_end) << c.name;
        ASSERT_EQ(plan->overlays.size(), 1U) << c.name;
        EXPECT_EQ(plan->overlays[0].offset, c.overlay_at) << c.name;
        EXPECT_EQ(plan->overlays[0].bytes, c.overlay) << c.name;
    }
}

}  // namespace
}  // namespace video_repair::detail
