// Box headers read through the analysis's view of the input, which knows
// where the analysed file ends.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/format/box_header.h"
#include "engine/input_view.h"

namespace video_repair::detail {

// Reads the header at `pos` into `box`; false when no complete header lies
// there before the analysed end.
inline bool read_box_header_into(InputView& f, std::uint64_t pos, BoxInfo& box) {
    const std::uint64_t file_size = f.analysed_size();
    if (pos > file_size || file_size - pos < SHORT_HEADER_LEN) return false;
    return parse_box_header(f.bytes_at(pos, LARGE_HEADER_LEN), pos, box);  // one read, whatever the length
}

// The header at `pos`, or none when no complete header lies there. The
// chain walk calls read_box_header_into instead: once a hop, a record filled
// in place is much cheaper than an optional one copied through memory.
inline std::optional<BoxInfo> read_box_header(InputView& f, std::uint64_t pos) {
    BoxInfo box;
    if (!read_box_header_into(f, pos, box)) return std::nullopt;
    return box;
}

}  // namespace video_repair::detail
