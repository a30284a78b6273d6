// Box headers as the engine reads them: their two lengths, the test of a
// type, and big-endian fields. A header is parsed, and its size judged, by
// the walker alone (box_walk.h); the types themselves are in box_types.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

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

}  // namespace video_repair::detail
