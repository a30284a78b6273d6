// Stray bytes in front of a file: a bad transfer, or a tool that writes a
// prefix, pushes every byte back by their count, while the chunk offsets of
// the index still point where the samples used to lie. Once the stray bytes
// are covered by a placeholder, the copy plays only when every chunk offset
// moves by that count too.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/index/index_tables.h"
#include "engine/copy_pieces.h"
#include "engine/search/input_view.h"

namespace video_repair::detail {

// How many samples of each track, from its first, must read as samples.
inline constexpr std::uint64_t FIRST_SAMPLES_CHECKED = 3;

// Whether the first samples of every track whose codec the repair can read
// lie where the chunk offsets say once `shift` is added to them. False when
// no track's samples can be judged.
bool first_samples_read_at(InputView& f, IndexBytes index, const IndexTables& tables, std::uint64_t shift);

// An entry that moving by the shift would carry past the largest offset its
// table can hold.
struct OffsetOverflow {
    FourCC table{};
    std::uint64_t offset = 0;  // the entry as it stands
};

struct ShiftedOffsets {
    std::vector<Overlay> overlays;  // each track's chunk offset table, moved; in increasing order
    std::optional<OffsetOverflow> overflow;
};

// Every entry of every track's chunk offset table moved by `shift`, as
// overlays at their offsets in the file; the index begins at `index_offset`.
ShiftedOffsets shift_chunk_offsets(IndexBytes index, const IndexTables& tables, std::uint64_t index_offset,
                                   std::uint64_t shift);

// The largest offset a table of that type holds.
constexpr std::uint64_t largest_offset(const FourCC& table) { return table == STCO ? UINT32_MAX : UINT64_MAX; }

}  // namespace video_repair::detail
