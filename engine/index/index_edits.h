// What the repair changes inside the index (`moov`) it found: every chunk
// offset moved past stray bytes in front of the file, and the sample tables
// cut back to a recording cut short. Both keep the copy's length and every
// sample's bytes where they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/format/box_types.h"
#include "engine/copy_pieces.h"
#include "engine/search/input_view.h"

namespace video_repair::detail {

// What the top-level walk found that the edits build on.
struct IndexEditInput {
    // The damaged leading region's length: the bytes before the intact
    // chain the search found; 0 when the start of the file was accepted.
    std::uint64_t leading_region = 0;
    // The type of the box the intact chain begins with, and its size when
    // the walk took it as it stands (not 0).
    FourCC first_type{};
    std::optional<std::uint64_t> first_size;
    // The first `moov` the walk met, when it took its size (not 0) as it stands.
    std::optional<BoxInfo> index;
};

struct IndexEdits {
    // The stray bytes in front of the file were found: the placeholder's
    // length (the stray bytes, and the box behind them where players do not
    // need it), and how far every chunk offset moves. 0 for neither.
    std::uint64_t placeholder = 0;
    std::uint64_t shift = 0;
    // The index's changed bytes, in increasing offset order.
    std::vector<Overlay> overlays;
    // The note that replaces the leading-region note, when the stray bytes
    // were found; and the note of a trimmed index.
    std::optional<std::string> stray_bytes_note;
    std::optional<std::string> trim_note;
    // The chunk offsets cannot move: the repair stops, with this note.
    std::optional<std::string> stop_note;
};

IndexEdits plan_index_edits(InputView& f, const IndexEditInput& walked);

}  // namespace video_repair::detail
