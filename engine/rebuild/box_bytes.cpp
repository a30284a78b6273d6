#include "engine/rebuild/box_bytes.h"

#include <algorithm>

#include "engine/format/box_walk.h"

namespace video_repair::detail {

std::vector<InnerBox> inner_boxes(ByteSpan bytes) {
    // A largesize of 0 is read as players read it: no box is smaller than
    // its own header.
    MemoryHeaders headers(bytes);
    BoxWalk walk(headers, 0, bytes.size(), {.largesize_zero = WalkRules::LargesizeZero::TooSmall});
    std::vector<InnerBox> boxes;
    for (BoxStep step = walk.next(); step.found == BoxFound::Box; step = walk.next()) {
        InnerBox box;
        box.type = step.box.box_type;
        const auto at = static_cast<std::size_t>(step.box.offset);
        box.whole = bytes.subspan(at, static_cast<std::size_t>(step.end) - at);
        box.payload = box.whole.subspan(step.box.header_len);
        boxes.push_back(box);
    }
    return boxes;
}

std::optional<InnerBox> inner_box(ByteSpan bytes, const FourCC& type) {
    for (const InnerBox& box : inner_boxes(bytes))
        if (box.type == type) return box;
    return std::nullopt;
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    store_be32(b, v);
    out.insert(out.end(), b, b + 4);
}

void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t b[8];
    store_be64(b, v);
    out.insert(out.end(), b, b + 8);
}

void append_box_header(std::vector<std::uint8_t>& out, const FourCC& type, std::uint64_t payload_size) {
    const std::uint64_t size = payload_size + SHORT_HEADER_LEN;
    if (size > UINT32_MAX) {
        append_be32(out, 1);
        out.insert(out.end(), type.begin(), type.end());
        append_be64(out, size + 8);
    } else {
        append_be32(out, static_cast<std::uint32_t>(size));
        out.insert(out.end(), type.begin(), type.end());
    }
}

void append_box(std::vector<std::uint8_t>& out, const FourCC& type, ByteSpan payload) {
    append_box_header(out, type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace video_repair::detail
