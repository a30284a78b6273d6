#include "engine/index/sample_syntax.h"

#include <algorithm>
#include <optional>
#include <span>

namespace video_repair::detail {

namespace {

// A sample of more NAL units than this is not taken for one: real pictures
// hold a few, or a few dozen slices.
constexpr unsigned MAX_NAL_UNITS = 1024;

// Fill and data stream elements looked past before an AAC frame's first
// channel element, and the bytes read for them: an encoder's name, or a
// few bytes of padding.
constexpr unsigned MAX_LEADING_ELEMENTS = 4;
constexpr std::size_t AAC_BYTES_READ = 1024;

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

// The bits of a raw AAC data block, from its first.
class Bits {
public:
    explicit Bits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // The next `n` bits (at most 32); none past the bytes.
    std::optional<std::uint32_t> take(unsigned n) {
        if (n > bytes_.size() * 8 - at_) return std::nullopt;
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++at_) v = v << 1 | ((static_cast<std::uint32_t>(bytes_[at_ / 8]) >> (7 - at_ % 8)) & 1U);
        return v;
    }
    bool skip(std::uint64_t n) {
        if (n > bytes_.size() * 8 - at_) return false;
        at_ += static_cast<std::size_t>(n);
        return true;
    }
    bool align() { return skip((8 - at_ % 8) % 8); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The first channel element of a raw AAC data block, behind the fill and
// data stream elements an encoder may put first (FFmpeg's names itself in
// one): a single channel element, a channel pair or an LFE channel, whose
// ics_info has its reserved bit 0, a max_sfb that fits a long window's bands
// (at most 51 at any sampling rate), and no predictor data (which AAC Main
// alone uses).
bool opens_like_aac(Bits bits) {
    constexpr std::uint32_t SCE = 0, CPE = 1, DSE = 4, LFE = 3, FIL = 6;
    constexpr std::uint32_t EIGHT_SHORT_SEQUENCE = 2;
    constexpr std::uint32_t MAX_LONG_WINDOW_BANDS = 51;
    for (unsigned element = 0; element <= MAX_LEADING_ELEMENTS; ++element) {
        const auto id = bits.take(3);
        if (!id) return false;
        if (*id == FIL) {
            auto count = bits.take(4);
            if (count && *count == 15) {
                const auto escape = bits.take(8);
                count = escape ? std::optional(*count + *escape - 1) : std::nullopt;
            }
            if (!count || !bits.skip(8ULL * *count)) return false;
            continue;
        }
        if (*id == DSE) {
            const auto tag = bits.take(4);
            const auto align = bits.take(1);
            auto count = bits.take(8);
            if (count && *count == 255) {
                const auto escape = bits.take(8);
                count = escape ? std::optional(*count + *escape) : std::nullopt;
            }
            if (!tag || !align || !count || (*align != 0 && !bits.align()) || !bits.skip(8ULL * *count)) return false;
            continue;
        }
        if (*id != SCE && *id != CPE && *id != LFE) return false;
        if (!bits.take(4)) return false;  // element_instance_tag
        if (*id == CPE) {
            const auto common_window = bits.take(1);
            if (!common_window || (*common_window == 0 && !bits.take(8))) return false;  // the first channel's global_gain
        } else if (!bits.take(8)) {
            return false;  // global_gain
        }
        const auto reserved = bits.take(1);
        const auto window_sequence = bits.take(2);
        const auto window_shape = bits.take(1);
        if (!reserved || *reserved != 0 || !window_sequence || !window_shape) return false;
        if (*window_sequence == EIGHT_SHORT_SEQUENCE) return true;
        const auto max_sfb = bits.take(6);
        const auto predictor_data = bits.take(1);
        return max_sfb && *max_sfb <= MAX_LONG_WINDOW_BANDS && predictor_data && *predictor_data == 0;
    }
    return false;
}

bool raw_aac_frame(InputView& f, std::uint64_t offset, std::uint64_t size) {
    std::uint8_t head[AAC_BYTES_READ] = {};
    std::uint8_t last = 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
    if (size < 4 || f.read_at(offset, head, wanted) != wanted) return false;
    if (f.read_at(offset + size - 1, &last, 1) != 1 || last == 0) return false;
    return opens_like_aac(Bits({head, wanted}));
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
