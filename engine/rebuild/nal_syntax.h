// H.264 and HEVC syntax the rebuild needs: what a NAL unit is, the
// parameter sets as far as slice headers depend on them, slice headers up to
// the picture order count, and the picture order count itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace video_repair::detail {

enum class VideoCodec { H264, HEVC };

// How a NAL unit takes part in splitting a stream into access units.
enum class NalRole {
    Invalid,    // not a NAL unit this stream could hold
    Slice,      // coded picture data
    StartsAu,   // may only begin an access unit: AUD, VPS, SPS, PPS, prefix SEI
    Trailing,   // belongs to the access unit before it: suffix SEI, filler, end of sequence
};

// The NAL unit type from the first header byte(s); `header` holds at least
// nal_header_length(codec) bytes.
unsigned nal_type(VideoCodec codec, const std::uint8_t* header);
inline constexpr std::size_t nal_header_length(VideoCodec codec) { return codec == VideoCodec::H264 ? 1 : 2; }
NalRole nal_role(VideoCodec codec, const std::uint8_t* header);
bool is_parameter_set(VideoCodec codec, unsigned type);
// Whether a NAL unit of this type carries another view of a multiview (3D)
// H.264 stream: a prefix, a subset SPS or a slice extension. A decoder of
// the base view passes over them.
bool is_view_extension(VideoCodec codec, unsigned type);
// Whether a NAL unit of this type is found only at the start of an access
// unit: a delimiter or a sequence parameter set.
bool only_begins_access_unit(VideoCodec codec, unsigned type);

// What an H.264 SPS of picture order count type 1 says of the order: the
// counts expected of the reference frames of each cycle and the offsets of
// the others.
struct PocCycle {
    std::int32_t offset_for_non_ref_pic = 0;
    std::int32_t offset_for_top_to_bottom_field = 0;
    std::vector<std::int32_t> offset_for_ref_frame;  // one per frame of the cycle
};

// What the rebuild learns from the first slice of a picture.
struct SliceInfo {
    bool first_in_picture = false;
    bool keyframe = false;          // IDR (H.264) or IRAP (HEVC)
    bool resets_order = false;      // picture order counting starts afresh here
    bool skipped_leading = false;   // HEVC RASL: undecodable when decoding starts at its keyframe
    // Later pictures count their order from this one (H.264: a reference
    // picture; HEVC: a temporal-base picture other than RASL/RADL/sub-layer
    // non-reference).
    bool order_anchor = true;
    std::uint32_t poc_lsb = 0;
    std::uint32_t frame_num = 0;
    // The order settings of the picture's SPS.
    unsigned poc_type = 0;  // H.264 pic_order_cnt_type; 0 for HEVC
    unsigned log2_max_poc_lsb = 4;
    unsigned log2_max_frame_num = 4;
    bool reference = true;  // H.264: nal_ref_idc is not 0
    // H.264 order type 1: the slice's delta_pic_order_cnt and its SPS's cycle.
    std::array<std::int32_t, 2> delta_pic_order_cnt{};
    std::shared_ptr<const PocCycle> cycle;
    // The picture's format, as its SPS gives it.
    unsigned sps_id = 0;
};

// What an SPS says of the pictures: enough to tell a user how two streams
// differ.
struct PictureFormat {
    unsigned profile = 0;  // profile_idc (H.264) or general_profile_idc (HEVC)
    std::uint32_t width = 0, height = 0;  // in pixels, after cropping
    bool operator==(const PictureFormat&) const = default;
};

// The parameter sets seen so far: from the reference's avcC/hvcC, then from
// the stream itself. Only the fields slice headers depend on are kept.
class ParameterSets {
public:
    explicit ParameterSets(VideoCodec codec) : codec_(codec) {}

    VideoCodec codec() const { return codec_; }
    // Reads a VPS, SPS or PPS NAL unit (header included). Returns false for
    // one that does not parse; the sets already known stay as they were.
    bool add(const std::uint8_t* nal, std::size_t length);
    // The slice header of a slice NAL unit (header included), or none when
    // it does not parse against the known parameter sets.
    std::optional<SliceInfo> slice(const std::uint8_t* nal, std::size_t length) const;

    bool empty() const;
    // Whether a picture parameter set id is known to both: a slice naming
    // it parses against either, so the two streams' pictures can't be told
    // apart by their slice headers.
    bool shares_picture_set_id(const ParameterSets& other) const;
    // The format of the SPS `sps_id`, when one is known.
    std::optional<PictureFormat> format(unsigned sps_id) const;
    // The format of the first SPS known (the stream's usual one).
    std::optional<PictureFormat> first_format() const;

private:
    struct Sps {
        bool valid = false;
        PictureFormat format;
        unsigned log2_max_frame_num = 4;
        unsigned poc_type = 0;
        unsigned log2_max_poc_lsb = 4;
        bool frame_mbs_only = true;
        bool separate_colour_plane = false;
        bool delta_pic_order_always_zero = false;
        std::shared_ptr<const PocCycle> cycle;  // order type 1
        std::uint64_t mb_count = 0;
    };
    struct Pps {
        bool valid = false;
        unsigned sps_id = 0;
        bool dependent_slice_segments = false;
        bool bottom_field_pic_order_in_frame_present = false;  // H.264
        bool output_flag_present = false;
        unsigned extra_slice_header_bits = 0;
    };

    bool add_avc_sps(const std::uint8_t* payload, std::size_t length);
    bool add_avc_pps(const std::uint8_t* payload, std::size_t length);
    bool add_hevc_sps(const std::uint8_t* payload, std::size_t length);
    bool add_hevc_pps(const std::uint8_t* payload, std::size_t length);
    std::optional<SliceInfo> avc_slice(const std::uint8_t* nal, std::size_t length) const;
    std::optional<SliceInfo> hevc_slice(const std::uint8_t* nal, std::size_t length) const;

    VideoCodec codec_;
    std::array<Sps, 32> sps_{};
    std::array<Pps, 256> pps_{};
};

// Hands `visit` each NAL unit of a sample (length-prefixed, `length_size`
// bytes each): its bytes, header included. False when the sample does not
// split into whole NAL units of valid headers.
template <class Visit>
bool for_each_nal(const std::uint8_t* sample, std::size_t size, unsigned length_size, VideoCodec codec, Visit&& visit) {
    std::size_t p = 0;
    while (p < size) {
        if (size - p < length_size) return false;
        std::uint64_t len = 0;
        for (unsigned i = 0; i < length_size; ++i) len = (len << 8) | sample[p + i];
        p += length_size;
        if (len < nal_header_length(codec) || len > size - p) return false;
        if (nal_role(codec, sample + p) == NalRole::Invalid) return false;
        visit(sample + p, static_cast<std::size_t>(len));
        p += static_cast<std::size_t>(len);
    }
    return true;
}

// The first slice of a picture (an access unit's bytes), read with `params`,
// which first learn the parameter sets the picture carries; none when the
// picture holds no slice that parses.
std::optional<SliceInfo> first_slice(const std::uint8_t* au, std::size_t size, unsigned length_size, ParameterSets& params);

// Turns each picture's slice information into its picture order count, in
// decoding order, as a decoder does.
class PocCounter {
public:
    std::int64_t next(const SliceInfo& slice);

private:
    std::int64_t prev_msb_ = 0;
    std::uint32_t prev_lsb_ = 0;
    std::int64_t frame_num_offset_ = 0;
    std::uint32_t prev_frame_num_ = 0;
    std::int64_t cycle_order(const SliceInfo& s);
    std::int64_t decode_count_ = 0;
};

}  // namespace video_repair::detail
