/*
 * Tests whether samples lie where an index puts them once a shift is added to its chunk offsets,
 * and builds the chunk offset tables moved by that shift. The test reads sample bytes through the
 * input view; the move works from the index alone and hands back overlays. They share no state, so
 * testing before moving is up to the caller.
 */
#include "engine/index/offset_shift.h"

#include <algorithm>

#include "engine/index/sample_syntax.h"

namespace video_repair::detail {

namespace {

// A sum past 64 bits stays at UINT64_MAX instead of wrapping round to a small offset that might
// read as a sample.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Whether the track's first samples read as samples at their offsets plus `shift`.
bool first_samples_read(InputView& f, IndexBytes index, const TrackTables& track, std::uint64_t shift) {
    const std::uint64_t wanted = std::min(track.sample_count, FIRST_SAMPLES_CHECKED);
    std::uint64_t checked = 0;
    bool all_read = true;
    for_each_chunk(index, track, [&](const Chunk& c) {
        std::uint64_t at = saturating_add(c.offset, shift);
        for (std::uint64_t i = 0; i < c.samples && checked < wanted; ++i, ++checked) {
            const std::uint64_t size = sample_size(index, track, c.first_sample + i);
            if (!reads_as_sample(f, at, size, track)) {
                all_read = false;
                return false;
            }
            at = saturating_add(at, size);
        }
        return checked < wanted;
    });
    // A track of two samples needs both to read; one whose chunks run out before `wanted` samples
    // were checked fails too.
    return all_read && checked == wanted;
}

}  // namespace

bool first_samples_read_at(InputView& f, IndexBytes index, const IndexTables& tables, std::uint64_t shift) {
    bool judged = false;
    for (const auto& track : tables.tracks) {
        if (!track || track->syntax == SampleSyntax::None || track->sample_count == 0) continue;
        judged = true;
        if (!first_samples_read(f, index, *track, shift)) return false;
    }
    return judged;
}

ShiftedOffsets shift_chunk_offsets(IndexBytes index, const IndexTables& tables, std::uint64_t index_offset,
                                   std::uint64_t shift) {
    ShiftedOffsets shifted;
    for (const auto& track : tables.tracks) {
        if (!track || track->chunk_count == 0) continue;
        const IndexBox& table = track->offsets;
        const std::size_t width = table.type == STCO ? 4 : 8;
        const TableEntries entries = *counted_entries(index, table, width);
        Overlay o{index_offset + entries.first, std::vector<std::uint8_t>(static_cast<std::size_t>(entries.count) * width)};
        for (std::uint64_t c = 0; c < entries.count; ++c) {
            const std::uint64_t offset = chunk_offset(index, *track, c);
            // With a shift of 16, the largest `stco` entry that still fits is 4294967279.
            if (offset > largest_offset(table.type) - shift) {
                // Overlays of earlier tracks stay in the result, so the caller has to look at
                // `overflow` before using them.
                shifted.overflow = OffsetOverflow{table.type, offset};
                return shifted;
            }
            std::uint8_t* p = o.bytes.data() + width * c;
            if (width == 4)
                store_be32(p, static_cast<std::uint32_t>(offset + shift));
            else
                store_be64(p, offset + shift);
        }
        shifted.overlays.push_back(std::move(o));
    }
    return shifted;
}

}  // namespace video_repair::detail
