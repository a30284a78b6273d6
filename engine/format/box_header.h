// Box headers as the engine reads them: their two lengths, the test of a
// type, big-endian fields, and the parsing of one header from its bytes.
// Depends on nothing but the bytes; the types themselves are in box_types.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "engine/format/box_types.h"
#include "engine/video_repair.h"

namespace video_repair::detail {

// A header is 8 bytes, or 16 when the 32-bit size is 1 and a 64-bit
// `largesize` follows the type.
inline constexpr std::uint8_t SHORT_HEADER_LEN = 8;
inline constexpr std::uint8_t LARGE_HEADER_LEN = 16;

// True when `box_type` is four printable ASCII bytes (space included),
// tested all four bytes at once: no byte below 0x20 and none above 0x7E
// (exact for the whole word, whichever byte fails).
inline bool is_valid_type(const FourCC& box_type) {
    std::uint32_t x = 0;
    std::memcpy(&x, box_type.data(), 4);
    constexpr std::uint32_t ONES = 0x01010101U;
    constexpr std::uint32_t HIGH_BITS = 0x80808080U;
    const std::uint32_t below_space = (x - ONES * 0x20) & ~x & HIGH_BITS;
    const std::uint32_t above_tilde = ((x + ONES) | x) & HIGH_BITS;
    return (below_space | above_tilde) == 0;
}

// Big-endian integers.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    store_be32(p, static_cast<std::uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Parses the header of the box at `pos` from `bytes`, the file's bytes from
// `pos` on (16 of them, fewer only where the file ends); false when they do
// not hold a complete header. The size is reported as stored (0 included);
// neither the type nor the size is checked.
inline bool parse_box_header(std::span<const std::uint8_t> bytes, std::uint64_t pos, BoxInfo& box) {
    if (bytes.size() < SHORT_HEADER_LEN) return false;
    box.offset = pos;
    box.size = load_be32(bytes.data());
    std::copy(bytes.begin() + 4, bytes.begin() + 8, box.box_type.begin());
    box.header_len = SHORT_HEADER_LEN;
    if (box.size == 1) {
        if (bytes.size() < LARGE_HEADER_LEN) return false;
        box.size = load_be64(bytes.data() + 8);  // largesize
        box.header_len = LARGE_HEADER_LEN;
    }
    return true;
}

}  // namespace video_repair::detail
