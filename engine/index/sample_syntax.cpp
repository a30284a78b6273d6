#include "engine/index/sample_syntax.h"

namespace video_repair::detail {

namespace {

// A sample of more NAL units than this is not taken for one: real pictures
// hold a few, or a few dozen slices.
constexpr unsigned MAX_NAL_UNITS = 1024;

// The `n` bits of `word` from bit `at` on, counted from its top bit.
constexpr std::uint32_t bits(std::uint32_t word, unsigned at, unsigned n) {
    return (word >> (32 - at - n)) & ((1U << n) - 1);
}

bool nal_units_tile(InputView& f, std::uint64_t offset, std::uint64_t size, const TrackTables& track) {
    const bool hevc = track.syntax == SampleSyntax::LengthPrefixedHevc;
    const unsigned header_len = hevc ? 2 : 1;
    const unsigned prefix = track.length_size;
    std::uint64_t at = 0;
    for (unsigned units = 0; at < size; ++units) {
        if (units == MAX_NAL_UNITS || size - at < prefix + header_len) return false;
        std::uint8_t head[6] = {};
        const std::size_t wanted = prefix + header_len;
        if (f.read_at(offset + at, head, wanted) != wanted) return false;
        std::uint64_t length = 0;
        for (unsigned i = 0; i < prefix; ++i) length = length << 8 | head[i];
        if (length < header_len || length > size - at - prefix) return false;
        const std::uint8_t first = head[prefix];
        if ((first & 0x80) != 0) return false;  // forbidden_zero_bit
        // H.264: nal_unit_type 0 is unspecified; HEVC: nuh_temporal_id_plus1 is never 0.
        if (hevc ? (head[prefix + 1] & 0x07) == 0 : (first & 0x1F) == 0) return false;
        at += prefix + length;
    }
    return true;
}

// The first element of a raw AAC data block: a single channel element,
// a channel pair or an LFE channel, followed by an ics_info whose reserved
// bit is 0, whose max_sfb fits a long window's bands (at most 51 at any
// sampling rate), and without the predictor data AAC Main alone uses.
bool opens_like_aac(std::uint32_t word) {
    constexpr std::uint32_t SCE = 0, CPE = 1, LFE = 3;
    constexpr std::uint32_t EIGHT_SHORT_SEQUENCE = 2;
    constexpr std::uint32_t MAX_LONG_WINDOW_BANDS = 51;
    const std::uint32_t id = bits(word, 0, 3);
    unsigned at = 3 + 4;  // element id, element instance tag
    if (id == CPE) {
        const bool common_window = bits(word, at, 1) != 0;
        at += 1;
        if (!common_window) at += 8;  // global_gain of the first channel
    } else if (id == SCE || id == LFE) {
        at += 8;  // global_gain
    } else {
        return false;
    }
    if (bits(word, at, 1) != 0) return false;  // ics_reserved_bit
    const std::uint32_t window_sequence = bits(word, at + 1, 2);
    at += 4;  // reserved bit, window_sequence, window_shape
    if (window_sequence == EIGHT_SHORT_SEQUENCE) return true;
    return bits(word, at, 6) <= MAX_LONG_WINDOW_BANDS && bits(word, at + 6, 1) == 0;
}

bool raw_aac_frame(InputView& f, std::uint64_t offset, std::uint64_t size) {
    std::uint8_t head[4] = {};
    std::uint8_t last = 0;
    if (size < sizeof head || f.read_at(offset, head, sizeof head) != sizeof head) return false;
    if (f.read_at(offset + size - 1, &last, 1) != 1 || last == 0) return false;
    return opens_like_aac(load_be32(head));
}

}  // namespace

bool reads_as_sample(InputView& f, std::uint64_t offset, std::uint64_t size, const TrackTables& track) {
    const std::uint64_t file_size = f.analysed_size();
    if (offset > file_size || size > file_size - offset) return false;
    switch (track.syntax) {
        case SampleSyntax::LengthPrefixedH264:
        case SampleSyntax::LengthPrefixedHevc: return nal_units_tile(f, offset, size, track);
        case SampleSyntax::RawAac: return raw_aac_frame(f, offset, size);
        case SampleSyntax::None: return false;
    }
    return false;
}

}  // namespace video_repair::detail
