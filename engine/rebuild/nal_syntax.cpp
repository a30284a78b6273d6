/*
 * Turns raw NAL unit bytes into the facts a stream without an index needs: where pictures begin,
 * which are keyframes, and in what order they are shown. Parameter sets go in through
 * ParameterSets::add, which keeps just the fields that decide how many bits a slice header spends
 * on each item. The slice readers then look up the PPS named by the slice, and the SPS named by
 * that PPS, so both must have been added first. The SliceInfo they return carries the order
 * settings along, so PocCounter needs no access to the sets. PocCounter keeps state from picture
 * to picture and must be fed in decoding order.
 */
#include "engine/rebuild/nal_syntax.h"

#include <algorithm>

#include "engine/rebuild/bit_reader.h"

namespace video_repair::detail {

namespace {

// A slice header's fields up to the picture order count lie within the
// first few dozen bytes; parameter sets within a few hundred.
constexpr std::size_t SLICE_HEADER_BYTES = 64;

namespace avc {
constexpr unsigned SLICE = 1, IDR = 5, SEI = 6, SPS = 7, PPS = 8, AUD = 9, END_OF_SEQ = 10, END_OF_STREAM = 11,
                   FILLER = 12, SPS_EXT = 13, PREFIX = 14, SUBSET_SPS = 15, AUX_SLICE = 19, SLICE_EXT = 20;
}  // namespace avc

namespace hevc {
// RASL_R closes the leading pictures, and 16 to 21 is the span of intra random access pictures
// that hevc_role and hevc_slice test as a range.
constexpr unsigned RASL_R = 9, BLA_FIRST = 16, IDR_W_RADL = 19, IDR_N_LP = 20, CRA = 21, IRAP_LAST = 21,
                   VPS = 32, SPS = 33, PPS = 34, AUD = 35, EOS = 36, EOB = 37, FILLER = 38, PREFIX_SEI = 39,
                   SUFFIX_SEI = 40;
// Types 0 to 9 pass as slices; 10 to 15 match nothing in hevc_role and end up Invalid.
constexpr unsigned TRAIL_R_LAST_VCL = 9;
}  // namespace hevc

// Besides the type, the reference bits must fit it, which weeds out bytes that merely resemble a
// header. For example, 0x65 has ref_idc 3 and type 5 and is a slice, while 0x05, the same type
// with ref_idc 0, is Invalid. Data partitions (types 2 to 4) are not accepted either.
NalRole avc_role(std::uint8_t header) {
    if (header & 0x80) return NalRole::Invalid;  // forbidden_zero_bit
    const unsigned ref_idc = (header >> 5) & 3U;
    switch (header & 0x1fU) {
        case avc::SLICE: return NalRole::Slice;
        case avc::IDR: return ref_idc != 0 ? NalRole::Slice : NalRole::Invalid;
        case avc::SEI:
        case avc::AUD: return ref_idc == 0 ? NalRole::StartsAu : NalRole::Invalid;
        case avc::SPS:
        case avc::PPS:
        case avc::SPS_EXT:
        case avc::PREFIX:
        case avc::SUBSET_SPS: return NalRole::StartsAu;
        case avc::END_OF_SEQ:
        case avc::END_OF_STREAM:
        case avc::FILLER: return ref_idc == 0 ? NalRole::Trailing : NalRole::Invalid;
        case avc::AUX_SLICE:
        case avc::SLICE_EXT: return NalRole::Trailing;
        default: return NalRole::Invalid;
    }
}

// Reads both header bytes. For example, 0x26 0x01 gives type 19, layer 0 and tid_plus1 1, which is
// a slice.
NalRole hevc_role(const std::uint8_t* header) {
    if (header[0] & 0x80) return NalRole::Invalid;
    const unsigned type = (header[0] >> 1) & 0x3fU;
    // The six-bit layer id straddles the bytes: its top bit is the last bit of the first byte, the
    // other five open the second.
    const unsigned layer = ((header[0] & 1U) << 5) | (header[1] >> 3);
    const unsigned tid_plus1 = header[1] & 7U;
    // Only the base layer is accepted, and a tid_plus1 of 0 is forbidden by the standard.
    if (layer != 0 || tid_plus1 == 0) return NalRole::Invalid;
    if (type <= hevc::TRAIL_R_LAST_VCL) return NalRole::Slice;
    // Random access pictures must sit in the lowest temporal layer, so any other tid_plus1 marks a
    // false header.
    if (type >= hevc::BLA_FIRST && type <= hevc::IRAP_LAST) return tid_plus1 == 1 ? NalRole::Slice : NalRole::Invalid;
    switch (type) {
        case hevc::VPS:
        case hevc::SPS: return tid_plus1 == 1 ? NalRole::StartsAu : NalRole::Invalid;
        case hevc::PPS:
        case hevc::AUD:
        case hevc::PREFIX_SEI: return NalRole::StartsAu;
        case hevc::EOS:
        case hevc::EOB:
        case hevc::FILLER:
        case hevc::SUFFIX_SEI: return NalRole::Trailing;
        default: return NalRole::Invalid;
    }
}

// These profiles carry the chroma format, bit depths and scaling lists in their SPS. A wrong
// answer here would shift every field read after them.
bool avc_high_profile(unsigned profile_idc) {
    constexpr std::array<unsigned, 13> HIGH = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(HIGH.begin(), HIGH.end(), profile_idc) != HIGH.end();
}

// The values are not kept, but the list must be walked because its length in bits depends on them.
// Once next becomes 0, no more deltas are coded: a first delta of -8 gives (8 - 8 + 256) % 256 =
// 0, and the remaining entries take no bits.
void skip_avc_scaling_list(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// profile_tier_level(1, max_sub_layers_minus1) of an HEVC VPS or SPS.
void skip_hevc_profile_tier_level(BitReader& r, unsigned max_sub_layers_minus1) {
    // The 88 bits are the profile space, tier, profile number, compatibility flags and constraint
    // flags; the level byte follows them.
    constexpr std::size_t GENERAL_PROFILE_BITS = 88, LEVEL_BITS = 8;
    r.skip(GENERAL_PROFILE_BITS + LEVEL_BITS);
    std::array<bool, 8> profile_present{}, level_present{};
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.flag();
        level_present[i] = r.flag();
    }
    // When there are any sub-layers, the flag pairs are padded to eight entries. With
    // max_sub_layers_minus1 of 2, two pairs are read and six are skipped, 16 bits in all.
    if (max_sub_layers_minus1 > 0)
        for (unsigned i = max_sub_layers_minus1; i < 8; ++i) r.skip(2);
    // The sub-layer data comes after all the flags, not interleaved with them, hence the second
    // loop over the remembered flags.
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) r.skip(GENERAL_PROFILE_BITS);
        if (level_present[i]) r.skip(LEVEL_BITS);
    }
}

}  // namespace

// Does no validity check; nal_role does that.
unsigned nal_type(VideoCodec codec, const std::uint8_t* header) {
    return codec == VideoCodec::H264 ? header[0] & 0x1fU : (header[0] >> 1) & 0x3fU;
}

NalRole nal_role(VideoCodec codec, const std::uint8_t* header) {
    return codec == VideoCodec::H264 ? avc_role(header[0]) : hevc_role(header);
}

bool is_parameter_set(VideoCodec codec, unsigned type) {
    if (codec == VideoCodec::H264) return type == avc::SPS || type == avc::PPS;
    return type == hevc::VPS || type == hevc::SPS || type == hevc::PPS;
}

bool is_view_extension(VideoCodec codec, unsigned type) {
    return codec == VideoCodec::H264 && (type == avc::PREFIX || type == avc::SUBSET_SPS || type == avc::SLICE_EXT);
}

// PPS and SEI are left out although nal_role calls them StartsAu, so this is the narrower test of
// the two.
bool only_begins_access_unit(VideoCodec codec, unsigned type) {
    if (codec == VideoCodec::H264) return type == avc::AUD || type == avc::SPS;
    return type == hevc::AUD || type == hevc::VPS || type == hevc::SPS;
}

// An id beyond the table gives none, just as an unknown one does, so callers may pass an id
// straight from a stream.
std::optional<PictureFormat> ParameterSets::format(unsigned sps_id) const {
    if (sps_id >= sps_.size() || !sps_[sps_id].valid) return std::nullopt;
    return sps_[sps_id].format;
}

// Goes by id, so the lowest valid id wins whatever the order in which the sets arrived.
std::optional<PictureFormat> ParameterSets::first_format() const {
    for (const Sps& sps : sps_)
        if (sps.valid) return sps.format;
    return std::nullopt;
}

// Judged by the picture parameter sets alone, since no slice can be read without one; an SPS on
// its own still counts as empty.
bool ParameterSets::empty() const {
    return std::none_of(pps_.begin(), pps_.end(), [](const Pps& p) { return p.valid; });
}

// Compares ids only, not what the sets contain.
bool ParameterSets::shares_picture_set_id(const ParameterSets& other) const {
    for (std::size_t id = 0; id < pps_.size(); ++id)
        if (pps_[id].valid && other.pps_[id].valid) return true;
    return false;
}

bool ParameterSets::add(const std::uint8_t* nal, std::size_t length) {
    const std::size_t h = nal_header_length(codec_);
    // A unit that is only a header is refused, so the payload length passed on below is at least
    // 1.
    if (length <= h || nal_role(codec_, nal) == NalRole::Invalid) return false;
    const unsigned type = nal_type(codec_, nal);
    if (codec_ == VideoCodec::H264) {
        if (type == avc::SPS) return add_avc_sps(nal + h, length - h);
        if (type == avc::PPS) return add_avc_pps(nal + h, length - h);
        return false;
    }
    if (type == hevc::VPS) return true;  // nothing in it matters to slice headers
    if (type == hevc::SPS) return add_hevc_sps(nal + h, length - h);
    if (type == hevc::PPS) return add_hevc_pps(nal + h, length - h);
    return false;
}

// Fields are read strictly in bitstream order, even those thrown away, since each one's position
// depends on those before it. The result is built in a local Sps and stored at the very end, so a
// failure leaves an earlier set of the same id in place and a success replaces it.
bool ParameterSets::add_avc_sps(const std::uint8_t* payload, std::size_t length) {
    BitReader r(payload, length);
    const unsigned profile_idc = r.u(8);
    r.skip(16);  // constraint flags, level_idc
    const unsigned id = r.ue();
    if (id >= sps_.size()) return false;
    Sps sps;
    sps.format.profile = profile_idc;
    // Profiles that do not code the chroma format are 4:2:0, which is value 1.
    unsigned chroma_format_idc = 1;
    if (avc_high_profile(profile_idc)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc > 3) return false;
        if (chroma_format_idc == 3) sps.separate_colour_plane = r.flag();
        r.ue();       // bit_depth_luma_minus8
        r.ue();       // bit_depth_chroma_minus8
        r.skip(1);    // qpprime_y_zero_transform_bypass_flag
        if (r.flag()) {  // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64; 4:4:4 has four
            // more of the latter for its chroma planes.
            const int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && r.ok(); ++i)
                if (r.flag()) skip_avc_scaling_list(r, i < 6 ? 16 : 64);
        }
    }
    // Coded as the value minus 4, and at most 16. This is the width in bits of frame_num in each
    // slice header.
    sps.log2_max_frame_num = r.ue() + 4;
    sps.poc_type = r.ue();
    if (sps.log2_max_frame_num > 16 || sps.poc_type > 2) return false;
    if (sps.poc_type == 0) {
        sps.log2_max_poc_lsb = r.ue() + 4;
        if (sps.log2_max_poc_lsb > 16) return false;
    } else if (sps.poc_type == 1) {
        // Held by shared pointer so that each SliceInfo can carry the cycle without copying it,
        // and keep it alive after the SPS is replaced.
        auto cycle = std::make_shared<PocCycle>();
        sps.delta_pic_order_always_zero = r.flag();
        cycle->offset_for_non_ref_pic = r.se();
        cycle->offset_for_top_to_bottom_field = r.se();
        const unsigned frames = r.ue();
        if (frames > 255) return false;
        for (unsigned i = 0; i < frames && r.ok(); ++i) cycle->offset_for_ref_frame.push_back(r.se());
        sps.cycle = std::move(cycle);
    }
    r.ue();       // max_num_ref_frames
    r.skip(1);    // gaps_in_frame_num_value_allowed_flag
    // Widened to 64 bits before adding 1, so that the largest 32-bit value does not wrap to 0.
    const std::uint64_t width_mbs = std::uint64_t{r.ue()} + 1;
    const std::uint64_t height_units = std::uint64_t{r.ue()} + 1;
    sps.frame_mbs_only = r.flag();
    // Without frame_mbs_only the height is coded in units of two macroblock rows. A 1920x1080
    // picture gives 120 * 68 = 8160, or 120 * 34 * 2 when interlaced coding is allowed. avc_slice
    // uses the count to reject an impossible first macroblock.
    sps.mb_count = width_mbs * height_units * (sps.frame_mbs_only ? 1 : 2);
    if (!sps.frame_mbs_only) r.skip(1);  // mb_adaptive_frame_field_flag
    r.skip(1);                           // direct_8x8_inference_flag
    std::uint64_t crop_x = 0, crop_y = 0;
    if (r.flag()) {  // frame_cropping_flag
        const std::uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        // Crop units: chroma samples where there are chroma planes.
        const std::uint64_t unit_x = chroma_format_idc == 1 || chroma_format_idc == 2 ? 2U : 1U;
        // Vertical units double again where fields are allowed. For 1080 lines out of 1088 in
        // 4:2:0, a bottom crop of 4 times 2 removes 8 lines; with fields, 2 times 4 does the same.
        const std::uint64_t unit_y = (chroma_format_idc == 1 ? 2U : 1U) * (sps.frame_mbs_only ? 1U : 2U);
        crop_x = (left + right) * unit_x;
        crop_y = (top + bottom) * unit_y;
    }
    if (!r.ok()) return false;
    const std::uint64_t width = width_mbs * 16, height = height_units * 16 * (sps.frame_mbs_only ? 1 : 2);
    // A crop that leaves nothing would make the unsigned subtractions below wrap round.
    if (crop_x >= width || crop_y >= height) return false;
    sps.format.width = static_cast<std::uint32_t>(width - crop_x);
    sps.format.height = static_cast<std::uint32_t>(height - crop_y);
    sps.valid = true;
    sps_[id] = sps;
    return true;
}

// The SPS it names need not be known yet; avc_slice checks that when a slice uses the pair. Only
// the id's range is checked here, which keeps the later table lookup within bounds.
bool ParameterSets::add_avc_pps(const std::uint8_t* payload, std::size_t length) {
    BitReader r(payload, length);
    const unsigned id = r.ue();
    const unsigned sps_id = r.ue();
    r.skip(1);  // entropy_coding_mode_flag
    const bool bottom_field_order_present = r.flag();
    if (!r.ok() || id >= pps_.size() || sps_id >= sps_.size()) return false;
    Pps pps;
    pps.sps_id = sps_id;
    pps.bottom_field_pic_order_in_frame_present = bottom_field_order_present;
    pps.valid = true;
    pps_[id] = pps;
    return true;
}

bool ParameterSets::add_hevc_sps(const std::uint8_t* payload, std::size_t length) {
    BitReader r(payload, length);
    r.skip(4);  // sps_video_parameter_set_id
    const unsigned max_sub_layers_minus1 = r.u(3);
    // The field can hold 7, but the standard stops at 6.
    if (max_sub_layers_minus1 > 6) return false;
    r.skip(1);  // sps_temporal_id_nesting_flag
    // The profile number is read on a copy, so that r still stands at the start of the block that
    // skip_hevc_profile_tier_level passes over as a whole.
    BitReader profile = r;
    profile.skip(3);  // general_profile_space, general_tier_flag
    const unsigned profile_idc = profile.u(5);
    skip_hevc_profile_tier_level(r, max_sub_layers_minus1);
    const unsigned id = r.ue();
    // HEVC allows 16 sequence sets, fewer than the table has room for.
    if (id >= 16) return false;
    Sps sps;
    sps.format.profile = profile_idc;
    const unsigned chroma_format_idc = r.ue();
    if (chroma_format_idc > 3) return false;
    if (chroma_format_idc == 3) sps.separate_colour_plane = r.flag();
    const std::uint64_t width = r.ue();   // pic_width_in_luma_samples
    const std::uint64_t height = r.ue();  // pic_height_in_luma_samples
    std::uint64_t crop_x = 0, crop_y = 0;
    if (r.flag()) {  // conformance_window_flag
        const std::uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        crop_x = (left + right) * (chroma_format_idc == 1 || chroma_format_idc == 2 ? 2U : 1U);
        crop_y = (top + bottom) * (chroma_format_idc == 1 ? 2U : 1U);
    }
    // Also rejects a width or height of 0, because a crop of 0 is then not below it.
    if (crop_x >= width || crop_y >= height) return false;
    sps.format.width = static_cast<std::uint32_t>(width - crop_x);
    sps.format.height = static_cast<std::uint32_t>(height - crop_y);
    r.ue();  // bit_depth_luma_minus8
    r.ue();  // bit_depth_chroma_minus8
    // poc_type keeps its default of 0, so HEVC pictures take the low-bits path in
    // PocCounter::next.
    sps.log2_max_poc_lsb = r.ue() + 4;
    if (!r.ok() || sps.log2_max_poc_lsb > 16) return false;
    sps.valid = true;
    sps_[id] = sps;
    return true;
}

// As with H.264, the SPS may arrive later. The ids are held to HEVC's own limits of 64 and 16, and
// the three header settings kept here tell hevc_slice which bits to step over.
bool ParameterSets::add_hevc_pps(const std::uint8_t* payload, std::size_t length) {
    BitReader r(payload, length);
    const unsigned id = r.ue();
    const unsigned sps_id = r.ue();
    if (id >= 64 || sps_id >= 16) return false;
    Pps pps;
    pps.sps_id = sps_id;
    pps.dependent_slice_segments = r.flag();
    pps.output_flag_present = r.flag();
    pps.extra_slice_header_bits = r.u(3);
    if (!r.ok()) return false;
    pps.valid = true;
    pps_[id] = pps;
    return true;
}

std::optional<SliceInfo> ParameterSets::slice(const std::uint8_t* nal, std::size_t length) const {
    if (length <= nal_header_length(codec_) || nal_role(codec_, nal) != NalRole::Slice) return std::nullopt;
    return codec_ == VideoCodec::H264 ? avc_slice(nal, length) : hevc_slice(nal, length);
}

// Follows the slice to its PPS and on to its SPS, and gives none if either is unknown. The range
// checks on slice type and first macroblock also turn away data that only looks like a slice.
std::optional<SliceInfo> ParameterSets::avc_slice(const std::uint8_t* nal, std::size_t length) const {
    constexpr unsigned MAX_SLICE_TYPE = 9;
    BitReader r(nal + 1, std::min(length - 1, SLICE_HEADER_BYTES));
    SliceInfo s;
    const unsigned first_mb = r.ue();
    const unsigned slice_type = r.ue();
    const unsigned pps_id = r.ue();
    if (!r.ok() || slice_type > MAX_SLICE_TYPE || pps_id >= pps_.size() || !pps_[pps_id].valid) return std::nullopt;
    const Sps& sps = sps_[pps_[pps_id].sps_id];
    if (!sps.valid || first_mb >= sps.mb_count) return std::nullopt;
    if (sps.separate_colour_plane) r.skip(2);
    s.frame_num = r.u(sps.log2_max_frame_num);
    bool field = false;
    // The field flag exists only where the SPS allows fields, and the bottom field flag only when
    // the first is set, so a frame in such a stream spends one bit and a field two.
    if (!sps.frame_mbs_only && (field = r.flag())) r.skip(1);  // field_pic_flag, bottom_field_flag
    const bool idr = nal_type(VideoCodec::H264, nal) == avc::IDR;
    if (idr) r.ue();  // idr_pic_id
    if (sps.poc_type == 0) s.poc_lsb = r.u(sps.log2_max_poc_lsb);
    if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
        s.delta_pic_order_cnt[0] = r.se();
        // The second delta is for the bottom field of a whole frame, so a single field does not
        // carry it.
        if (pps_[pps_id].bottom_field_pic_order_in_frame_present && !field) s.delta_pic_order_cnt[1] = r.se();
    }
    s.cycle = sps.cycle;
    if (!r.ok()) return std::nullopt;
    s.first_in_picture = first_mb == 0;
    s.keyframe = idr;
    s.resets_order = idr;
    s.order_anchor = ((nal[0] >> 5) & 3U) != 0;
    s.reference = s.order_anchor;
    s.sps_id = pps_[pps_id].sps_id;
    s.poc_type = sps.poc_type;
    s.log2_max_poc_lsb = sps.log2_max_poc_lsb;
    s.log2_max_frame_num = sps.log2_max_frame_num;
    return s;
}

// For a slice that is not the picture's first, poc_lsb is left at 0 and the slice type goes
// unchecked, so such a result must not be handed to PocCounter.
std::optional<SliceInfo> ParameterSets::hevc_slice(const std::uint8_t* nal, std::size_t length) const {
    constexpr unsigned MAX_SLICE_TYPE = 2;
    const unsigned type = nal_type(VideoCodec::HEVC, nal);
    BitReader r(nal + 2, std::min(length - 2, SLICE_HEADER_BYTES));
    SliceInfo s;
    s.first_in_picture = r.flag();
    const bool irap = type >= hevc::BLA_FIRST && type <= hevc::IRAP_LAST;
    if (irap) r.skip(1);  // no_output_of_prior_pics_flag
    const unsigned pps_id = r.ue();
    if (!r.ok() || pps_id >= 64 || !pps_[pps_id].valid) return std::nullopt;
    const Pps& pps = pps_[pps_id];
    const Sps& sps = sps_[pps.sps_id];
    if (!sps.valid) return std::nullopt;
    s.keyframe = irap;
    // A CRA is a keyframe but does not restart the count by itself; IDR and BLA pictures do.
    s.resets_order = irap && type != hevc::CRA;
    s.sps_id = pps.sps_id;
    // Below 16, even types are pictures that others of the same temporal layer do not refer to: 0
    // is such a picture, 1 is its reference counterpart.
    const bool sub_layer_non_ref = type < 16 && type % 2 == 0;
    const bool leading = type >= 6 && type <= hevc::RASL_R;
    s.skipped_leading = type == 8 || type == hevc::RASL_R;
    // The counter of a decoder moves on only from pictures that remain when higher temporal layers
    // or leading pictures are dropped, so all three conditions must hold.
    s.order_anchor = (nal[1] & 7U) == 1 && !sub_layer_non_ref && !leading;
    s.log2_max_poc_lsb = sps.log2_max_poc_lsb;
    if (!s.first_in_picture) return s;  // the order comes from the picture's first slice
    r.skip(pps.extra_slice_header_bits);
    const unsigned slice_type = r.ue();
    if (pps.output_flag_present) r.skip(1);
    if (sps.separate_colour_plane) r.skip(2);
    // An IDR codes no low bits and keeps the default of 0. A BLA does code them, though it resets
    // the order too.
    if (type != hevc::IDR_W_RADL && type != hevc::IDR_N_LP) s.poc_lsb = r.u(sps.log2_max_poc_lsb);
    if (!r.ok() || slice_type > MAX_SLICE_TYPE) return std::nullopt;
    return s;
}

// Parameter sets are learned only until a slice has been read, so later ones cannot affect it. If
// a slice fails to parse, the next one is tried. The walk goes on after a find because one
// malformed unit anywhere makes the whole result none; sets already added stay in params even
// then.
std::optional<SliceInfo> first_slice(const std::uint8_t* au, std::size_t size, unsigned length_size, ParameterSets& params) {
    std::optional<SliceInfo> found;
    const VideoCodec codec = params.codec();
    const bool whole = for_each_nal(au, size, length_size, codec, [&](const std::uint8_t* nal, std::size_t len) {
        const unsigned type = nal_type(codec, nal);
        if (is_parameter_set(codec, type) && !found) params.add(nal, len);
        else if (!found && nal_role(codec, nal) == NalRole::Slice) found = params.slice(nal, len);
    });
    return whole ? found : std::nullopt;
}

// Picture order count type 1: counts expected from the frame number along
// the SPS's cycle of reference frames, corrected by the slice's deltas
// (the smaller of the two fields' counts, for a frame).
std::int64_t PocCounter::cycle_order(const SliceInfo& s) {
    const std::int64_t max_frame_num = std::int64_t{1} << s.log2_max_frame_num;
    // frame_num wraps at its maximum: with 4 bits, 15 followed by 0 adds 16 to the offset, so the
    // sum keeps rising.
    if (!s.resets_order && prev_frame_num_ > s.frame_num) frame_num_offset_ += max_frame_num;
    prev_frame_num_ = s.frame_num;
    // Type 1 slices read by avc_slice carry a cycle; without one, decoding order stands in.
    if (!s.cycle) return 2 * decode_count_;
    const PocCycle& c = *s.cycle;
    const auto frames_in_cycle = static_cast<std::int64_t>(c.offset_for_ref_frame.size());
    // An empty cycle leaves this at 0, which also keeps the divisions below from dividing by zero.
    std::int64_t abs_frame_num = frames_in_cycle != 0 ? frame_num_offset_ + s.frame_num : 0;
    if (!s.reference && abs_frame_num > 0) --abs_frame_num;
    std::int64_t expected = 0;
    if (abs_frame_num > 0) {
        std::int64_t per_cycle = 0;
        for (std::int32_t o : c.offset_for_ref_frame) per_cycle += o;
        // With offsets {2, 4} and abs_frame_num 3, one full cycle gives 6 and the first entry of
        // the next adds 2, so 8 is expected.
        const std::int64_t cycles = (abs_frame_num - 1) / frames_in_cycle;
        const std::int64_t in_cycle = (abs_frame_num - 1) % frames_in_cycle;
        expected = cycles * per_cycle;
        for (std::int64_t i = 0; i <= in_cycle; ++i) expected += c.offset_for_ref_frame[static_cast<std::size_t>(i)];
    }
    if (!s.reference) expected += c.offset_for_non_ref_pic;
    const std::int64_t top = expected + s.delta_pic_order_cnt[0];
    const std::int64_t bottom = top + c.offset_for_top_to_bottom_field + s.delta_pic_order_cnt[1];
    return std::min(top, bottom);
}

// Call once per picture, not per slice, since each call advances the stored state.
std::int64_t PocCounter::next(const SliceInfo& s) {
    if (s.resets_order) {
        prev_msb_ = 0;
        prev_lsb_ = 0;
        frame_num_offset_ = 0;
        prev_frame_num_ = 0;
        decode_count_ = 0;
    }
    ++decode_count_;
    if (s.poc_type == 2) {
        const std::int64_t max_frame_num = std::int64_t{1} << s.log2_max_frame_num;
        if (!s.resets_order && prev_frame_num_ > s.frame_num) frame_num_offset_ += max_frame_num;
        prev_frame_num_ = s.frame_num;
        const std::int64_t abs = s.resets_order ? 0 : frame_num_offset_ + s.frame_num;
        // Reference pictures get even counts and the others the odd one just below: frame number 3
        // gives 6 or 5. Zero is exempt, so that the count does not become -1.
        return s.order_anchor || abs == 0 ? 2 * abs : 2 * abs - 1;
    }
    if (s.poc_type == 1) return cycle_order(s);
    const std::int64_t max_lsb = std::int64_t{1} << s.log2_max_poc_lsb;
    const std::int64_t lsb = s.poc_lsb, prev_lsb = prev_lsb_;
    std::int64_t msb = prev_msb_;
    // Without this case, a BLA with low bits 12 out of 16 would look like a step back from 0 and
    // come out as -4 instead of 12.
    if (s.resets_order && s.keyframe) {
        msb = 0;
    } else if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
        msb = prev_msb_ + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
        msb = prev_msb_ - max_lsb;
    }
    // Other pictures get a count but leave the base alone, so the next picture is measured from
    // the last anchor.
    if (s.order_anchor) {
        prev_msb_ = msb;
        prev_lsb_ = s.poc_lsb;
    }
    return msb + lsb;
}

}  // namespace video_repair::detail
