/*
 * Sizes the three verdict stores from the limits and empties them together.
 */
#include "engine/search/chain_verdicts.h"

namespace video_repair::detail {

ChainVerdicts::ChainVerdicts(Limits limits)
    : limits_(limits),
      near_(limits.near_span_bits),
      far_(limits.far_span_bits),
      sample_(limits.sample_slot_bits) {}

void ChainVerdicts::clear() {
    near_.clear();
    far_.clear();
    sample_.clear();
    // set() drops offsets below the floor.
    floor_ = 0;
}

}  // namespace video_repair::detail
