#include "engine/placeholder.h"

#include <stdexcept>

#include "engine/box_header.h"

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
    put_type(p + 8, fourcc("isom"));  // major brand
    store_be32(p + 12, 0);            // minor version
}

void put_box_header(std::uint8_t* p, std::uint32_t size, const FourCC& type) {
    store_be32(p, size);
    put_type(p + 4, type);
}

}  // namespace

std::vector<std::uint8_t> _make_placeholder_region(std::uint64_t length) {
    if (length > UINT32_MAX) throw std::length_error("placeholder region does not fit a 32-bit box size");
    std::vector<std::uint8_t> region(static_cast<std::size_t>(length), 0);
    const auto size = static_cast<std::uint32_t>(length);
    if (length < 8) return region;  // no box fits: zero fill

    if (length >= FTYP_ONLY_LEN && (length - FTYP_ONLY_LEN) % 4 == 0) {
        put_ftyp(region.data(), size);
        for (std::uint64_t at = FTYP_ONLY_LEN; at < length; at += 4)
            put_type(region.data() + at, fourcc("mp42"));  // compatible brands
    } else if (length >= MIN_WRAPPING_LEN) {
        put_ftyp(region.data(), static_cast<std::uint32_t>(FTYP_ONLY_LEN));
        put_box_header(region.data() + FTYP_ONLY_LEN, static_cast<std::uint32_t>(length - FTYP_ONLY_LEN), FREE);
    } else {
        put_box_header(region.data(), size, FREE);
    }
    return region;
}

std::vector<std::uint8_t> _placeholder_overlay(std::uint64_t length) {
    if (length < MIN_WRAPPING_LEN) return _make_placeholder_region(length);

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
