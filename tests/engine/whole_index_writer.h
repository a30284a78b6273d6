// A second writer of the new index that builds every box whole in memory,
// one byte vector appended to another: the plain reading of the index's
// layout that the streamed writer must match byte for byte. Both take the
// samples' timing (pauses, variable-rate decoding times) from the engine's
// one plan of it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"

namespace video_repair::detail::whole {

std::vector<std::int64_t> composition_offsets(const VideoSamples& video, std::uint32_t delta, std::int64_t delay,
                                              const std::vector<std::uint64_t>& resumed = {});

std::vector<std::uint8_t> whole_index(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept,
                                      double* seconds = nullptr);

}  // namespace video_repair::detail::whole
