#include "engine/placeholder.h"

#include "engine/format/box_header.h"

namespace video_repair::detail {

namespace {

constexpr std::uint64_t FTYP_ONLY_LEN = 16;     // size, "ftyp", "isom", minor version 0

void put_type(std::uint8_t* p, const FourCC& type) {
    for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(type[i]);
}

// A 16-byte `ftyp` box with no compatible brands, or with room for them when
// `size` is larger.
void put_ftyp(std::uint8_t* p, std::uint32_t size) {
    store_be32(p, size);
    put_type(p + 4, FTYP);
    put_type(p + 8, ISOM);  // major brand
    store_be32(p + 12, 0);            // minor version
}

void put_box_header(std::uint8_t* p, std::uint32_t size, const FourCC& type) {
    store_be32(p, size);
    put_type(p + 4, type);
}

// The whole region, for one too small to wrap in an `mdat` (below 24 bytes):
// zero fill below 8; one `ftyp` when (length - 16) is a multiple of 4;
// otherwise one `free`.
std::vector<std::uint8_t> make_placeholder_region(std::uint64_t length) {
    std::uint8_t region[MIN_WRAPPING_LEN] = {};
    const auto size = static_cast<std::uint32_t>(length);
    if (length >= FTYP_ONLY_LEN && (length - FTYP_ONLY_LEN) % 4 == 0) {
        put_ftyp(region, size);
        // Below 24 bytes that leaves room for at most one compatible brand.
        if (length > FTYP_ONLY_LEN) put_type(region + FTYP_ONLY_LEN, MP42);
    } else if (length >= 8) {
        put_box_header(region, size, FREE);
    }  // else no box fits: zero fill
    return {region, region + length};
}

}  // namespace

std::vector<std::uint8_t> placeholder_overlay(std::uint64_t length) {
    if (length < MIN_WRAPPING_LEN) return make_placeholder_region(length);

    const std::uint64_t mdat_size = length - FTYP_ONLY_LEN;
    const bool large = mdat_size > UINT32_MAX;
    std::vector<std::uint8_t> header(large ? 32 : 24, 0);
    put_ftyp(header.data(), static_cast<std::uint32_t>(FTYP_ONLY_LEN));
    if (large) {
        put_box_header(header.data() + 16, 1, MDAT);
        store_be64(header.data() + 24, mdat_size);  // largesize
    } else {
        put_box_header(header.data() + 16, static_cast<std::uint32_t>(mdat_size), MDAT);
    }
    return header;
}

}  // namespace video_repair::detail
