#include "engine/index/index_edits.h"

#include <array>

#include "engine/index/index_tables.h"
#include "engine/index/index_trim.h"
#include "engine/index/offset_shift.h"
#include "engine/notes.h"

namespace video_repair::detail {

namespace {

// Boxes a player does without: stray bytes in front of one are covered
// together with it by one placeholder.
constexpr std::array<FourCC, 5> COVERABLE_FIRST_BOXES = {FTYP, FREE, SKIP, WIDE, JUNK};

std::vector<std::uint8_t> read_index(InputView& f, const BoxInfo& index) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(index.size));
    bytes.resize(f.read_at(index.offset, bytes.data(), bytes.size()));
    return bytes;
}

// The placeholder that covers the stray bytes: with the box behind them
// when players do not need it, or alone where it has room for a box.
std::uint64_t stray_bytes_placeholder(const IndexEditInput& walked) {
    const std::uint64_t stray = walked.leading_region;
    if (walked.first_size && is_one_of(COVERABLE_FIRST_BOXES, walked.first_type)) return stray + *walked.first_size;
    return stray >= SHORT_HEADER_LEN ? stray : 0;
}

}  // namespace

IndexEdits plan_index_edits(InputView& f, const IndexEditInput& walked) {
    IndexEdits edits;
    if (!walked.index || walked.index->size > MAX_EDITED_INDEX) return edits;
    const BoxInfo& moov = *walked.index;
    const std::vector<std::uint8_t> bytes = read_index(f, moov);
    if (bytes.size() != moov.size) return edits;
    const IndexTables tables = read_index_tables(bytes);

    // Stray bytes in front: the chunk offsets point that many bytes short
    // of where the samples lie, and not where they point.
    const std::uint64_t stray = walked.leading_region;
    if (stray > 0 && tables.every_track_readable()) {
        const std::uint64_t placeholder = stray_bytes_placeholder(walked);
        if (placeholder > 0 && first_samples_read_at(f, bytes, tables, stray) &&
            !first_samples_read_at(f, bytes, tables, 0)) {
            ShiftedOffsets shifted = shift_chunk_offsets(bytes, tables, moov.offset, stray);
            if (shifted.overflow) {
                edits.stop_note =
                    offsets_overflow_note(stray, moov.offset, shifted.overflow->table, shifted.overflow->offset,
                                          largest_offset(shifted.overflow->table));
                return edits;
            }
            edits.placeholder = placeholder;
            edits.shift = stray;
            edits.overlays = std::move(shifted.overlays);
            edits.stray_bytes_note = stray_bytes_note(stray, walked.first_type, placeholder, moov.offset);
        }
    }

    // A recording cut short: the index lists samples past the end of the file.
    if (const auto trimmed = trim_index(bytes, tables, f.analysed_size(), edits.shift)) {
        edits.overlays = {Overlay{moov.offset + moov.header_len, trimmed->payload}};
        edits.trim_note = trimmed_index_note(f.analysed_size(), moov.offset, minutes_and_seconds(trimmed->kept_seconds),
                                             minutes_and_seconds(trimmed->total_seconds));
    }
    return edits;
}

}  // namespace video_repair::detail
