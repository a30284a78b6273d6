// The new index (moov) for the samples found: the reference's track and
// sample descriptions, with timing, sync samples, chunks, sizes and offsets
// made for the damaged file's own samples.
//
// The index of a long recording of tiny samples runs to tens of MiB (a size
// per sample, an offset per chunk, composition offsets): it is planned
// first, every box size known, and then written as a stream, its big tables
// made from the sample records piece by piece through a small buffer, so
// that it is never whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"
#include "engine/copy_pieces.h"

namespace video_repair::detail {

// Each video sample's composition offset (presentation minus decoding time)
// from its picture order count, for frames `delta` apart, with `delay` the
// reference's offset of its first frame so presentation times match.
// `resumed` (ascending) holds the indices of the first frames behind damaged
// stretches, whose lost time the decoding times already hold.
std::vector<std::int64_t> composition_offsets(const VideoSamples& video, std::uint32_t delta, std::int64_t delay,
                                              const std::vector<std::uint64_t>& resumed = {});

// Ticks added to one sample's duration: the last sample before a damaged
// stretch lasts until the moment every track resumes behind it.
struct Pause {
    std::uint64_t sample = 0;
    std::uint64_t ticks = 0;
};
using TrackPauses = std::map<std::size_t, std::vector<Pause>>;

// The pauses of every kept track (by reference track index, in sample
// order): behind each damaged stretch, and a longer first picture where the
// reference starts with one.
TrackPauses pauses_of(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept);

// The decoding times of a variable-rate recording's pictures, from the
// audio written beside them; none without recovered audio.
std::vector<std::uint64_t> times_from_audio(const Reference& ref, const ScanResult& scan,
                                            const std::vector<std::size_t>& kept, const TrackPauses& pauses);

// Whether the video's timing as the new index gives it holds what a
// rebuilt recording must: decoding times only go forward, and every
// picture lasts no longer than the reference's longest, but for the pauses
// that stand for damaged stretches. Why not, when it does not.
std::optional<std::string> timing_problem(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept);

// The samples of one track of the new index, by reference track.
std::uint64_t sample_count(const ReferenceTrack& track, const ScanResult& scan, std::size_t index);

// One part of a planned index: bytes kept as they are (headers, the
// reference's descriptions), or a table of known size made as it is written.
struct IndexPiece {
    std::vector<std::uint8_t> bytes;
    std::uint64_t table_size = 0;
    std::function<void(ByteSink&)> table;

    std::uint64_t size() const { return table ? table_size : bytes.size(); }
};

// A complete moov box, planned: its pieces in file order. It reads the
// reference and the scan while it is written, so both must outlive it.
struct PlannedIndex {
    std::vector<IndexPiece> pieces;
    std::uint64_t size = 0;
    // The length of the rebuilt recording: its longest track as the new
    // index plays it.
    double seconds = 0;

    void write_to(ByteSink& sink) const;
};

// The index for the tracks `kept` (reference track indices, the video track
// among them), in the reference's order.
PlannedIndex plan_index(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept);

// The same index whole in memory, for small recordings: tests and fuzzing.
// `seconds`, when given, receives PlannedIndex::seconds.
std::vector<std::uint8_t> write_index(const Reference& ref, const ScanResult& scan,
                                      const std::vector<std::size_t>& kept, double* seconds = nullptr);

// Media time to movie time, rounded down, without overflow.
std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to);

}  // namespace video_repair::detail
