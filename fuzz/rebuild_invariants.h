// What every index rebuild must keep to, whatever bytes it is given: the
// reference reader and the sample scanner never read outside the input,
// every sample found lies inside the media data, no two overlap, and the
// new index is one well-formed moov box.
#pragma once

#include <cstdint>
#include <span>

namespace video_repair::fuzzing {

// Reads `input` as a reference and rebuilds its own media data from it;
// then scans `input` as a damaged file with the sample recording
// tests/data/moov_at_end.mp4 as its reference. Aborts on a broken promise.
void check_rebuild_invariants(std::span<const std::uint8_t> input);

}  // namespace video_repair::fuzzing
