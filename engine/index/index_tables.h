// The sample tables of an index (`moov`) held in memory: where each track's
// tables lie, and which samples they place where. The repair reads them to
// move an index behind stray bytes in front of the file, and to cut an index
// back to what a file cut short still holds.
//
// Every box is read through the bounded walker: a child never reaches past
// its parent, and a table's entries are taken only when they fit its box.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/format/box_header.h"

namespace video_repair::detail {

using IndexBytes = std::span<const std::uint8_t>;

// The largest index read into memory for an edit. A day of video at 60
// frames a second with its sound needs some 60 MiB of tables; anything
// larger is not an index a camera or a phone wrote.
inline constexpr std::uint64_t MAX_EDITED_INDEX = 128ULL << 20;

// A box of the index, by where it lies in the index's bytes (the `moov`
// box, header included).
struct IndexBox {
    std::size_t offset = 0;
    std::size_t size = 0;  // header included
    std::uint8_t header_len = SHORT_HEADER_LEN;
    FourCC type{};

    std::size_t payload() const { return offset + header_len; }
    std::size_t end() const { return offset + size; }
};

// The children of `parent`, one after another from the end of its header.
// The list ends at anything but a whole box of a size other than 0;
// `tiles` says whether it ended exactly at the parent's end.
struct Children {
    std::vector<IndexBox> boxes;
    bool tiles = false;

    std::optional<IndexBox> first(const FourCC& type) const;
    std::optional<IndexBox> first(const FourCC& a, const FourCC& b) const;
};
Children children_of(IndexBytes index, const IndexBox& parent);
// The same for the boxes laid end to end in [begin, end).
Children children_in(IndexBytes index, std::size_t begin, std::size_t end);

// The codecs whose first samples the repair can tell apart from other bytes.
enum class SampleSyntax { None, LengthPrefixedH264, LengthPrefixedHevc, RawAac };

// One track whose tables can be read: every table a player needs to place
// its samples is there and holds the entries it declares, and its chunks
// hold every sample its size table counts.
struct TrackTables {
    IndexBox trak, mdia, minf, stbl;
    IndexBox mdhd, stts, stsc, sizes, offsets;  // sizes: stsz or stz2; offsets: stco or co64
    std::optional<IndexBox> tkhd, edts, elst, ctts, stss, sdtp;
    // Whether trak, mdia, minf, stbl (and edts, when there is one) hold
    // nothing but their children, laid end to end.
    bool containers_tile = false;

    std::uint32_t media_timescale = 0;
    std::uint64_t media_duration = 0;  // as mdhd states it
    std::uint64_t sample_count = 0;    // as the size table counts
    std::uint64_t chunk_count = 0;

    SampleSyntax syntax = SampleSyntax::None;
    unsigned length_size = 4;  // H.264 and HEVC: bytes of each NAL unit's length prefix
};

struct IndexTables {
    IndexBox moov;
    bool children_tile = false;
    bool fragmented = false;  // holds `mvex`
    std::optional<IndexBox> mvhd;
    // One entry per `trak`, in order: none for a track whose tables cannot
    // be read.
    std::vector<std::optional<TrackTables>> tracks;

    bool every_track_readable() const;
};

// Reads the tables of the `moov` box that `index` holds whole.
IndexTables read_index_tables(IndexBytes index);

// Fields of the full boxes the edits read and write.
struct TimedBox {
    std::uint8_t version = 0;
    std::size_t duration_at = 0;  // in the index's bytes
    std::uint32_t timescale = 0;  // mvhd and mdhd
};
// mvhd and mdhd: the timescale and the duration behind the two times
// (32-bit in version 0, 64-bit in version 1).
std::optional<TimedBox> read_mvhd(IndexBytes index, const IndexBox& mvhd);
std::optional<TimedBox> read_mdhd(IndexBytes index, const IndexBox& mdhd);
std::optional<TimedBox> read_tkhd(IndexBytes index, const IndexBox& tkhd);
std::uint64_t read_duration(IndexBytes index, const TimedBox& box);

// A table's entries: where the first lies and how many there are.
struct TableEntries {
    std::size_t first = 0;
    std::uint64_t count = 0;
};
// stts, ctts, stss, stsc, stco, co64, stsd: a full box with a 32-bit count
// of entries of `entry_size` bytes, all inside the box.
std::optional<TableEntries> counted_entries(IndexBytes index, const IndexBox& table, std::size_t entry_size);
// elst: version 0 (12-byte entries) or 1 (20-byte entries).
std::optional<TableEntries> edit_entries(IndexBytes index, const IndexBox& elst);

std::uint64_t chunk_offset(IndexBytes index, const TrackTables& track, std::uint64_t chunk);
std::uint64_t sample_size(IndexBytes index, const TrackTables& track, std::uint64_t sample);
// The size every sample has, when the size table gives one for all.
std::optional<std::uint64_t> constant_sample_size(IndexBytes index, const TrackTables& track);

// One chunk of a track and the samples it holds, in decoding order.
struct Chunk {
    std::uint64_t index = 0;         // 0-based
    std::uint64_t first_sample = 0;  // 0-based
    std::uint64_t samples = 0;       // fewer than its stsc entry says where the track's samples end
    std::uint64_t offset = 0;        // as the chunk offset table holds it
};

// Hands `visit` each chunk in order until the track's last sample, while it
// returns true.
template <class Visit>
void for_each_chunk(IndexBytes index, const TrackTables& track, Visit&& visit) {
    const auto stsc = counted_entries(index, track.stsc, 12);
    std::uint64_t first_sample = 0;
    for (std::uint64_t e = 0; e < stsc->count && first_sample < track.sample_count; ++e) {
        const std::uint8_t* entry = index.data() + stsc->first + 12 * e;
        const std::uint64_t first_chunk = load_be32(entry);
        const std::uint64_t per_chunk = load_be32(entry + 4);
        const std::uint64_t next_first =
            e + 1 < stsc->count ? load_be32(entry + 12) : track.chunk_count + 1;
        for (std::uint64_t c = first_chunk; c < next_first && c <= track.chunk_count; ++c) {
            if (first_sample >= track.sample_count) return;
            const std::uint64_t samples = std::min(per_chunk, track.sample_count - first_sample);
            if (!visit(Chunk{c - 1, first_sample, samples, chunk_offset(index, track, c - 1)})) return;
            first_sample += samples;
        }
    }
}

}  // namespace video_repair::detail
