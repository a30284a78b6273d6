/*
 * Lists or finds boxes through the header's for_each_inner_box, and builds new ones at the end of
 * a growing byte vector, header first.
 */
#include "engine/rebuild/box_bytes.h"

#include <algorithm>

namespace video_repair::detail {

// The boxes are views into `bytes`, which must outlive them.
std::vector<InnerBox> inner_boxes(ByteSpan bytes) {
    std::vector<InnerBox> boxes;
    for_each_inner_box(bytes, [&](const InnerBox& box) {
        boxes.push_back(box);
        return true;
    });
    return boxes;
}

std::optional<InnerBox> inner_box(ByteSpan bytes, const FourCC& type) {
    std::optional<InnerBox> found;
    for_each_inner_box(bytes, [&](const InnerBox& box) {
        if (box.type == type) found = box;
        // False ends the walk, so a later box of the same type never replaces the first.
        return !found;
    });
    return found;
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
        // The 64-bit size counts its own 8 bytes too: a payload of 4294967288 gives 4294967296,
        // stored as 4294967304.
        append_be64(out, size + 8);
    } else {
        append_be32(out, static_cast<std::uint32_t>(size));
        out.insert(out.end(), type.begin(), type.end());
    }
}

// `payload` must not view `out` itself, since appending the header may reallocate it.
void append_box(std::vector<std::uint8_t>& out, const FourCC& type, ByteSpan payload) {
    append_box_header(out, type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace video_repair::detail
