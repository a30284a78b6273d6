// The rebuild's small parts on hand-made bytes: bit reads, parameter sets
// and slice headers, picture order, presentation order, where the media data
// lies and how its size is rewritten, the headers of the boxes it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <vector>

#include "engine/rebuild/bit_reader.h"
#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/index_writer.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/nal_syntax.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/video_repair.h"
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

// Writes the fields of a parameter set or a slice header, then makes a NAL
// unit of them: the stop bit, and an emulation prevention byte wherever two
// zero bytes would be followed by one of 0 to 3.
class BitWriter {
public:
    BitWriter& u(unsigned bits, std::uint32_t value) {
        for (unsigned i = bits; i-- > 0;) bits_.push_back(((value >> i) & 1U) != 0);
        return *this;
    }
    BitWriter& flag(bool value) { return u(1, value ? 1 : 0); }
    BitWriter& ue(std::uint32_t value) {
        const std::uint64_t coded = std::uint64_t{value} + 1;
        unsigned length = 0;
        while ((coded >> length) > 1) ++length;
        u(length, 0);
        for (unsigned i = length + 1; i-- > 0;) bits_.push_back(((coded >> i) & 1U) != 0);
        return *this;
    }
    BitWriter& se(std::int32_t value) { return ue(value > 0 ? 2 * static_cast<std::uint32_t>(value) - 1 : 2 * static_cast<std::uint32_t>(-value)); }

    // The NAL unit: `header` (one byte for H.264, two for HEVC), then the
    // fields with their stop bit.
    Bytes nal(std::initializer_list<std::uint8_t> header) const {
        std::vector<bool> bits = bits_;
        bits.push_back(true);
        while (bits.size() % 8 != 0) bits.push_back(false);
        Bytes out(header);
        std::size_t zeros = 0;
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t b = 0;
            for (std::size_t k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b << 1 | (bits[i + k] ? 1 : 0));
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

TEST(BitWriterTest, WritesWhatTheReaderReads) {
    const Bytes nal = BitWriter().ue(0).ue(7).se(-3).se(4).u(24, 0).u(8, 1).nal({0x65});
    BitReader r(nal.data() + 1, nal.size() - 1);
    EXPECT_EQ(r.ue(), 0U);
    EXPECT_EQ(r.ue(), 7U);
    EXPECT_EQ(r.se(), -3);
    EXPECT_EQ(r.se(), 4);
    EXPECT_EQ(r.u(24), 0U);
    EXPECT_EQ(r.u(8), 1U);
    EXPECT_TRUE(r.ok());
    const std::uint8_t escaped[] = {0, 0, 3};
    EXPECT_NE(std::search(nal.begin(), nal.end(), std::begin(escaped), std::end(escaped)), nal.end())
        << "three zero bytes in a row were written without an emulation prevention byte";
}

// An H.264 Baseline SPS of 176x144 (11 x 9 macroblocks) with a 4-bit
// frame_num and picture order count type 1: reference frames count along a
// cycle of two offsets, 3 and 5, non-reference pictures 5 below, the bottom
// field 1 above the top.
Bytes h264_sps_order_type_1(unsigned sps_id) {
    return BitWriter()
        .u(8, 66).u(8, 0).u(8, 30)
        .ue(sps_id)
        .ue(0)      // log2_max_frame_num_minus4
        .ue(1)      // pic_order_cnt_type
        .flag(false)  // delta_pic_order_always_zero_flag
        .se(-5)     // offset_for_non_ref_pic
        .se(1)      // offset_for_top_to_bottom_field
        .ue(2).se(3).se(5)  // the cycle's reference frames
        .ue(2)      // max_num_ref_frames
        .flag(false)  // gaps_in_frame_num_value_allowed_flag
        .ue(10).ue(8)  // 11 x 9 macroblocks
        .flag(true)    // frame_mbs_only_flag
        .flag(true)    // direct_8x8_inference_flag
        .flag(false)   // frame_cropping_flag
        .flag(false)   // vui_parameters_present_flag
        .nal({0x67});
}

// Its PPS, with the bottom field's delta in every slice header.
Bytes h264_pps(unsigned pps_id, unsigned sps_id) {
    return BitWriter().ue(pps_id).ue(sps_id).flag(false).flag(true).ue(0).nal({0x68});
}

struct AvcSlice {
    bool idr;
    bool reference;
    std::uint32_t frame_num;
    std::int32_t delta_top, delta_bottom;
    std::uint32_t first_mb = 0;
};

Bytes h264_slice_nal(const AvcSlice& s) {
    BitWriter w;
    w.ue(s.first_mb).ue(s.idr ? 7 : 5).ue(0).u(4, s.frame_num);
    if (s.idr) w.ue(0);  // idr_pic_id
    w.se(s.delta_top).se(s.delta_bottom);
    w.u(16, 0xA5A5);  // the slice data that follows
    const std::uint8_t ref_idc = s.reference ? 2 : 0;
    return w.nal({static_cast<std::uint8_t>(ref_idc << 5 | (s.idr ? 5 : 1))});
}

// Picture order count type 1 as the H.264 standard derives it (8.2.1.2):
// FrameNumOffset grows by MaxFrameNum where frame_num wraps; absFrameNum is
// FrameNumOffset + frame_num, one less for a non-reference picture; the
// expected count is the sum of the cycle's offsets up to absFrameNum's place
// in it, plus offset_for_non_ref_pic for a non-reference picture; a frame's
// count is the smaller of its fields', TopFieldOrderCnt = expected +
// delta_pic_order_cnt[0] and BottomFieldOrderCnt = TopFieldOrderCnt +
// offset_for_top_to_bottom_field + delta_pic_order_cnt[1]. The counts below
// are worked out by hand from that.
TEST(PocCounterTest, OrderCountType1FollowsTheCycleOfItsSps) {
    ParameterSets params(VideoCodec::H264);
    const Bytes sps = h264_sps_order_type_1(0), pps = h264_pps(0, 0);
    ASSERT_TRUE(params.add(sps.data(), sps.size()));
    ASSERT_TRUE(params.add(pps.data(), pps.size()));
    struct Step {
        AvcSlice slice;
        std::int64_t poc;
    };
    const std::vector<Step> steps = {
        {{true, true, 0, 0, 0}, 0},     // IDR: absFrameNum 0, expected 0; fields 0 and 1
        {{false, true, 1, 0, 0}, 3},    // abs 1: the cycle's first offset; fields 3 and 4
        {{false, false, 2, 0, 0}, -2},  // non-reference, abs 2 - 1 = 1: 3 - 5; fields -2 and -1
        {{false, true, 2, 2, -1}, 10},  // abs 2: 3 + 5 = 8; fields 8 + 2 = 10 and 10 + 1 - 1 = 10
        {{false, true, 3, 0, 0}, 11},   // abs 3: one whole cycle (8) and 3
        {{false, true, 15, 0, 0}, 59},  // abs 15: 7 cycles (56) and 3
        {{false, true, 0, 0, 0}, 64},   // frame_num wraps: FrameNumOffset 16, abs 16: 7 cycles, 3 and 5
        {{false, false, 1, 0, -3}, 57}, // non-reference, abs 17 - 1: 64 - 5 = 59; bottom 59 + 1 - 3 = 57
        {{true, true, 0, 0, 0}, 0},     // an IDR starts again
        {{false, true, 1, 1, 0}, 4},    // abs 1: 3; fields 3 + 1 = 4 and 5
    };
    PocCounter counter;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Bytes nal = h264_slice_nal(steps[i].slice);
        const auto slice = params.slice(nal.data(), nal.size());
        ASSERT_TRUE(slice) << "picture " << i;
        EXPECT_EQ(slice->poc_type, 1U);
        EXPECT_EQ(slice->keyframe, steps[i].slice.idr) << "picture " << i;
        EXPECT_EQ(counter.next(*slice), steps[i].poc) << "picture " << i;
    }
}

TEST(ParameterSetsTest, OnlyAPicturesFirstSliceStartsIt) {
    ParameterSets params(VideoCodec::H264);
    const Bytes sps = h264_sps_order_type_1(0), pps = h264_pps(0, 0);
    ASSERT_TRUE(params.add(sps.data(), sps.size()));
    ASSERT_TRUE(params.add(pps.data(), pps.size()));
    struct Case {
        std::uint32_t first_mb;
        std::optional<bool> first_in_picture;  // none: refused
    };
    // 99 macroblocks: a slice may begin at any of them.
    for (const Case& c : std::vector<Case>{{0, true}, {1, false}, {50, false}, {98, false}, {99, std::nullopt}}) {
        const Bytes nal = h264_slice_nal({false, true, 1, 0, 0, c.first_mb});
        const auto slice = params.slice(nal.data(), nal.size());
        ASSERT_EQ(slice.has_value(), c.first_in_picture.has_value()) << "first_mb_in_slice " << c.first_mb;
        if (slice) {
            EXPECT_EQ(slice->first_in_picture, *c.first_in_picture) << "first_mb_in_slice " << c.first_mb;
        }
    }
}

// An HEVC SPS of 192x128 (4:2:0, 8 bits) whose picture order counts have
// 8-bit lsbs, and the NAL unit headers of HEVC (type, layer 0, tid 1).
Bytes hevc_nal_header_of(unsigned type) { return {static_cast<std::uint8_t>(type << 1), 1}; }

Bytes hevc_sps(unsigned sps_id) {
    BitWriter w;
    w.u(4, 0).u(3, 0).flag(true);              // vps id, max_sub_layers_minus1, temporal_id_nesting
    w.u(2, 0).flag(false).u(5, 1).u(32, 0x60000000).u(4, 0x9).u(32, 0).u(12, 0);  // general profile: Main
    w.u(8, 93);                                // general_level_idc
    w.ue(sps_id).ue(1).ue(192).ue(128).flag(false).ue(0).ue(0).ue(4);
    const Bytes h = hevc_nal_header_of(33);
    return w.nal({h[0], h[1]});
}

Bytes hevc_pps(unsigned pps_id, unsigned sps_id) {
    const Bytes h = hevc_nal_header_of(34);
    return BitWriter().ue(pps_id).ue(sps_id).flag(false).flag(false).u(3, 0).nal({h[0], h[1]});
}

// The first slice segment of a picture of `type` with `pps_id`, its order
// count's lsb `lsb` (IDR pictures have none).
Bytes hevc_slice(unsigned type, unsigned pps_id, std::uint32_t lsb) {
    BitWriter w;
    w.flag(true);                             // first_slice_segment_in_pic_flag
    if (type >= 16 && type <= 21) w.flag(false);  // no_output_of_prior_pics_flag
    w.ue(pps_id).ue(2);                       // slice_type I
    if (type != 19 && type != 20) w.u(8, lsb);
    w.u(16, 0x5A5A);
    const Bytes h = hevc_nal_header_of(type);
    return w.nal({h[0], h[1]});
}

TEST(ParameterSetsTest, HevcSlicesOfAPpsWhoseSpsIsUnknownAreRefused) {
    ParameterSets params(VideoCodec::HEVC);
    for (const Bytes& ps : {hevc_sps(0), hevc_pps(0, 0), hevc_pps(1, 5)}) ASSERT_TRUE(params.add(ps.data(), ps.size()));
    const Bytes known = hevc_slice(1, 0, 7), unknown = hevc_slice(1, 1, 7);
    EXPECT_TRUE(params.slice(known.data(), known.size()));
    EXPECT_FALSE(params.slice(unknown.data(), unknown.size())) << "a slice of PPS 1, which names the undefined SPS 5";
    // Once the stream brings SPS 5, its slices parse.
    const Bytes sps5 = hevc_sps(5);
    ASSERT_TRUE(params.add(sps5.data(), sps5.size()));
    EXPECT_TRUE(params.slice(unknown.data(), unknown.size()));
}

// A BLA picture starts its order count afresh at its own lsb (its msb is 0),
// however high the lsb and whatever came before; a CRA in mid-stream counts
// on, as any picture does.
TEST(PocCounterTest, AnHevcBlaPictureCountsFromItsOwnLsb) {
    ParameterSets params(VideoCodec::HEVC);
    for (const Bytes& ps : {hevc_sps(0), hevc_pps(0, 0)}) ASSERT_TRUE(params.add(ps.data(), ps.size()));
    constexpr unsigned TRAIL_R = 1, BLA_W_LP = 16, BLA_N_LP = 18, IDR_W_RADL = 19, CRA = 21;
    struct Step {
        unsigned type;
        std::uint32_t lsb;
        std::int64_t poc;
    };
    const std::vector<Step> steps = {
        {IDR_W_RADL, 0, 0}, {TRAIL_R, 1, 1},   {TRAIL_R, 2, 2},
        {BLA_W_LP, 200, 200},   // not 200 - 256: the lsb wraps at 256, but a BLA has no msb to go back to
        {TRAIL_R, 201, 201},   {TRAIL_R, 10, 266},  // wraps forward: 256 + 10
        {BLA_N_LP, 250, 250},   {TRAIL_R, 3, 259},
        {CRA, 200, 200},       // 259's msb is 256: lsb 200 lies more than half a wrap below 3, so it counts back
    };
    PocCounter counter;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Bytes nal = hevc_slice(steps[i].type, 0, steps[i].lsb);
        const auto slice = params.slice(nal.data(), nal.size());
        ASSERT_TRUE(slice) << "picture " << i;
        EXPECT_EQ(counter.next(*slice), steps[i].poc) << "picture " << i;
    }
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

// The boxes the new index is written in: the short header up to 4 GiB
// less one byte in all, the 16-byte one from there on, its size counting
// its own 16 bytes.
TEST(BoxBytesTest, AHeaderHoldsThePayloadsSizeWhateverItIs) {
    struct Case {
        std::uint64_t payload;
        Bytes header;
    };
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 8, 'm', 'o', 'o', 'v'}},
        {UINT32_MAX - 8, {0xFF, 0xFF, 0xFF, 0xFF, 'm', 'o', 'o', 'v'}},
        {UINT32_MAX - 7, {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 1, 0, 0, 0, 0x08}},
        {5ULL << 30, {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 1, 0x40, 0, 0, 0x10}},
    };
    for (const Case& c : cases) {
        Bytes header;
        append_box_header(header, MOOV, c.payload);
        EXPECT_EQ(header, c.header) << "payload of " << c.payload << " bytes";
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

// A reference whose index holds a movie header and then two million 8-byte
// boxes: the reader walks them one at a time, looking at the cancel flag as
// it goes (the rebuild reads the reference before anything else).
TEST(ReferenceReaderTest, ACancelStopsTheWalkOverAnIndexOfMillionsOfTinyBoxes) {
    Bytes mvhd(100, 0);
    fixtures::put_be32(mvhd, 12, 1000);  // the timescale
    Bytes moov = fixtures::boxed("mvhd", mvhd);
    moov.reserve(moov.size() + 16'000'000);
    for (int i = 0; i < 2'000'000; ++i) fixtures::append(moov, box(8, "free"));
    const Bytes file = cat(fixtures::ftyp(), box(8, "mdat"), fixtures::boxed("moov", moov));
    MemoryReader reader(file);

    const std::atomic<bool> go_on{false};
    const ReferenceReading read = read_reference(reader, file.size(), &go_on);
    ASSERT_TRUE(read.problem);
    EXPECT_EQ(read.problem->detail, "it holds no H.264 or HEVC video track");

    const std::atomic<bool> cancel{true};
    EXPECT_THROW(read_reference(reader, file.size(), &cancel), RepairCancelled);
}

}  // namespace
}  // namespace video_repair::detail
