// The new index (moov) for the samples found: the reference's track and
// sample descriptions, with timing, sync samples, chunks, sizes and offsets
// made for the damaged file's own samples.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"

namespace video_repair::detail {

// Each video sample's composition offset (presentation minus decoding time)
// from its picture order count, for frames `delta` apart, with `delay` the
// reference's offset of its first frame so presentation times match.
// `resumed` (ascending) holds the indices of the first frames behind damaged
// stretches, whose lost time the decoding times already hold.
std::vector<std::int64_t> composition_offsets(const std::vector<VideoSample>& video, std::uint32_t delta,
                                               std::int64_t delay, const std::vector<std::uint64_t>& resumed = {});

// The samples of one track of the new index, by reference track.
std::uint64_t sample_count(const ReferenceTrack& track, const ScanResult& scan, std::size_t index);

// A complete moov box for the tracks `kept` (reference track indices, the
// video track among them), in the reference's order.
// `seconds`, when given, receives the length of the rebuilt recording: its
// longest track as the new index plays it.
std::vector<std::uint8_t> write_index(const Reference& ref, const ScanResult& scan,
                                       const std::vector<std::size_t>& kept, double* seconds = nullptr);

// Media time to movie time, rounded down, without overflow.
std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to);

}  // namespace video_repair::detail
