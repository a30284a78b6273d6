// Box headers read through the analysis's view of the input, which knows
// where the analysed file ends: the top level of the file is the range its
// walks step through.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/format/box_walk.h"
#include "engine/search/input_view.h"

namespace video_repair::detail {

// The step of the top-level walk at `pos`.
inline BoxStep top_level_step(InputView& f, std::uint64_t pos) { return box_step_at(f, pos, f.analysed_size()); }

// The header at `pos`, or none when no complete header lies there before the
// analysed end. The size is reported as stored; neither it nor the type is
// checked.
inline std::optional<BoxInfo> read_box_header(InputView& f, std::uint64_t pos) {
    const BoxStep step = top_level_step(f, pos);
    if (!step.has_header()) return std::nullopt;
    return step.box;
}

}  // namespace video_repair::detail
