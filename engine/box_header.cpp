#include "engine/box_header.h"

#include <algorithm>

#include "engine/input_view.h"

namespace video_repair::detail {

bool _is_valid_type(std::span<const char> box_type) {
    if (box_type.size() != 4) return false;
    return std::all_of(box_type.begin(), box_type.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 32 && byte <= 126;
    });
}

bool _is_known_type(const FourCC& box_type) {
    return std::find(KNOWN_BOX_TYPES.begin(), KNOWN_BOX_TYPES.end(), box_type) != KNOWN_BOX_TYPES.end();
}

std::optional<BoxInfo> _read_box_header(InputView& f, std::uint64_t pos, std::uint64_t file_size) {
    if (pos > file_size || file_size - pos < SHORT_HEADER_LEN) return std::nullopt;
    std::uint8_t raw[LARGE_HEADER_LEN];
    const std::size_t got = f.read_at(pos, raw, sizeof raw);
    if (got < SHORT_HEADER_LEN) return std::nullopt;

    BoxInfo box;
    box.offset = pos;
    box.size = load_be32(raw);
    std::copy(raw + 4, raw + 8, box.box_type.begin());
    box.header_len = SHORT_HEADER_LEN;
    if (box.size == 1) {
        if (got < LARGE_HEADER_LEN) return std::nullopt;
        box.size = load_be64(raw + 8);  // largesize
        box.header_len = LARGE_HEADER_LEN;
    }
    return box;
}

}  // namespace video_repair::detail
