// Boxes inside a buffer in memory (an index read whole from a file): every
// read stays within its parent, and a box that would run past its parent
// ends the list instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/format/box_header.h"
#include "engine/format/box_walk.h"

namespace video_repair::detail {

using ByteSpan = std::span<const std::uint8_t>;

struct InnerBox {
    FourCC type{};
    ByteSpan whole;    // header included
    ByteSpan payload;  // what follows the header
};

// Hands `visit` the boxes laid end to end in `bytes`, in order, up to the
// first one that does not fit, while it returns true. Holds none of them: an
// index may hold millions of tiny boxes.
template <class Visit>
void for_each_inner_box(ByteSpan bytes, Visit&& visit);

// The boxes laid end to end in `bytes`, up to the first one that does not
// fit: for the short lists (a sample description's entries).
std::vector<InnerBox> inner_boxes(ByteSpan bytes);

// The first box of `type` in `bytes`.
std::optional<InnerBox> inner_box(ByteSpan bytes, const FourCC& type);

// Big-endian reads that answer 0 past the end of `bytes`.
inline std::uint32_t be32_at(ByteSpan bytes, std::size_t at) {
    return at <= bytes.size() && bytes.size() - at >= 4 ? load_be32(bytes.data() + at) : 0;
}
inline std::uint64_t be64_at(ByteSpan bytes, std::size_t at) {
    return at <= bytes.size() && bytes.size() - at >= 8 ? load_be64(bytes.data() + at) : 0;
}
inline std::uint16_t be16_at(ByteSpan bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < 2) return 0;
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// How many entries of `width` bytes lie whole in `bytes` from `at` on: none
// when `at` lies at or beyond their end.
inline std::uint64_t entries_fitting(ByteSpan bytes, std::size_t at, std::size_t width) {
    return at < bytes.size() ? (bytes.size() - at) / width : 0;
}

// Appends a box of `type` holding `payload` to `out`.
void append_box(std::vector<std::uint8_t>& out, const FourCC& type, ByteSpan payload);
// Appends the header of a box of `type` around `payload_size` bytes: the
// short form, or the 64-bit one where the size needs it.
void append_box_header(std::vector<std::uint8_t>& out, const FourCC& type, std::uint64_t payload_size);
void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v);
void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v);

template <class Visit>
void for_each_inner_box(ByteSpan bytes, Visit&& visit) {
    // A largesize of 0 is read as players read it: no box is smaller than
    // its own header.
    MemoryHeaders headers(bytes);
    BoxWalk walk(headers, 0, bytes.size(), {.largesize_zero = WalkRules::LargesizeZero::TooSmall});
    for (BoxStep step = walk.next(); step.found == BoxFound::Box; step = walk.next()) {
        InnerBox box;
        box.type = step.box.box_type;
        const auto at = static_cast<std::size_t>(step.box.offset);
        box.whole = bytes.subspan(at, static_cast<std::size_t>(step.end) - at);
        box.payload = box.whole.subspan(step.box.header_len);
        if (!visit(box)) return;
    }
}

}  // namespace video_repair::detail
