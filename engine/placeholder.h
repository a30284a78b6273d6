// The placeholder that stands in for a damaged leading region.
//
// It always has exactly the region's length: the index finds the media
// through absolute offsets, so a region of any other length would move every
// later byte away from where the index says it is.
#pragma once

#include <cstdint>
#include <vector>

namespace video_repair::detail {

// From this length on the placeholder keeps the region's own bytes: an `ftyp`
// and an `mdat` header fit in front of them.
inline constexpr std::uint64_t MIN_WRAPPING_LEN = 24;

// The bytes the repaired copy writes over the start of a damaged leading
// region of `length` bytes. From 24 bytes on only a header is written: a
// 16-byte `ftyp` and an `mdat` header that wraps the region's own bytes, so
// that intact frames inside the region still play. Below 24 bytes it is the
// whole region, made of well-formed boxes from 8 bytes on: zero fill below 8;
// one `ftyp` when (length - 16) is a multiple of 4; otherwise one `free`.
std::vector<std::uint8_t> placeholder_overlay(std::uint64_t length);

}  // namespace video_repair::detail
