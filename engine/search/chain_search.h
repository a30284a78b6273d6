// Locating genuine top-level structure: the chain test and the search.
//
// A well-formed header proves little, since the children of a container are
// runs of well-formed headers too. The genuine top-level run is the one whose
// boxes, laid end to end, finish exactly at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/search/chain_verdicts.h"
#include "engine/search/window_scan.h"

namespace video_repair::detail {

class InputView;

// The search reads the file in windows of 1 MiB that overlap by 8 bytes, so
// that a type whose bytes straddle one window's end lies wholly in the next.
inline constexpr std::size_t SEARCH_WINDOW = 1'048'576;
inline constexpr std::size_t SEARCH_OVERLAP = 8;

// The chain test and the search over one view of the input, with the chain
// verdicts they remember for as long as it lives (one repair call).
class ChainSearch {
public:
    explicit ChainSearch(InputView& f, VerdictLimits limits = {}) : f_(f), verdicts_(limits) {}

    // Whether the chain of boxes that begins at `pos` lands exactly on the
    // analysed end of the view, or ends in a box that declares it extends to
    // the end of the file. The walk goes on however many boxes that takes;
    // every offset it passes gets its verdict remembered.
    bool confirms_box_chain(std::uint64_t pos);

    // The smallest offset at or after `start`, whose first 8 bytes end at or
    // before `search_limit`, where a box of one of the search types begins
    // whose chain is confirmed; or none. The searches of one call move
    // forward: offsets below a search's start are not asked for again.
    std::optional<std::uint64_t> find_next_box_offset(std::uint64_t start, std::uint64_t search_limit);

    // Forgets what it remembers, for a walk that searches again from below
    // where the searches so far began.
    void start_over() { verdicts_.clear(); }

private:
    InputView& f_;
    ChainVerdicts verdicts_;
};

}  // namespace video_repair::detail
