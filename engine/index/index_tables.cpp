/*
 * Turns the bytes of an index held in memory into the positions of its boxes and sample tables,
 * copying no table. read_index_tables steps over the children of the outer box and hands each
 * `trak` to read_track, which descends to the sample tables and tests their counts against the
 * boxes that hold them. A track that fails a test stays in the list as an empty entry. The
 * accessors at the end, chunk_offset and sample_size among them, read straight from the bytes
 * without testing again, so they need a track that read_track accepted and an entry number below
 * its count.
 */
#include "engine/index/index_tables.h"

#include <algorithm>

#include "engine/format/box_walk.h"

namespace video_repair::detail {

namespace {

// A full box's version and flags come before its fields.
constexpr std::size_t FULL_BOX_FIELDS = 4;
// A visual sample entry's fields before its child boxes.
constexpr std::size_t VISUAL_SAMPLE_ENTRY_FIELDS = 78;

// Cannot wrap below zero for a box found by a walk: a size below the header length is answered as
// TooSmall, and such a box is never listed.
std::size_t payload_size(const IndexBox& box) { return box.size - box.header_len; }

// A payload too short for a version answers 0xFF, which fails the callers' tests for version 0 or
// 1, so they need no separate case for it.
std::uint8_t version_of(IndexBytes index, const IndexBox& box) {
    return payload_size(box) >= FULL_BOX_FIELDS ? index[box.payload()] : 0xFF;
}

}  // namespace

// Version 0 holds its times in 4 bytes and version 1 in 8, so the fields up to the duration need 4
// + 8 + 4 + 4 = 20 bytes of payload, or 4 + 16 + 4 + 8 = 32. The timescale then lies 12 or 20
// bytes into the payload, with the duration right behind it.
std::optional<TimedBox> read_mdhd(IndexBytes index, const IndexBox& mdhd) {
    const std::uint8_t version = version_of(index, mdhd);
    const std::size_t time_width = version == 0 ? 4 : 8;
    if (version > 1 || payload_size(mdhd) < FULL_BOX_FIELDS + 2 * time_width + 4 + time_width) return std::nullopt;
    const std::size_t timescale_at = mdhd.payload() + FULL_BOX_FIELDS + 2 * time_width;
    return TimedBox{version, timescale_at + 4, load_be32(index.data() + timescale_at)};
}

namespace {

// The NAL units' length prefix of an H.264 or HEVC sample entry, from the
// field at `field_at` of its configuration box; none when the entry has no
// such box or it says 3 bytes.
std::optional<unsigned> length_size_of(IndexBytes index, const IndexBox& entry, const FourCC& config,
                                       std::size_t field_at) {
    if (payload_size(entry) < VISUAL_SAMPLE_ENTRY_FIELDS) return std::nullopt;
    const auto box = children_in(index, entry.payload() + VISUAL_SAMPLE_ENTRY_FIELDS, entry.end()).first(config);
    if (!box || payload_size(*box) <= field_at) return std::nullopt;
    // The low two bits hold the length less one: a byte of 0xFF gives 3 + 1 = 4.
    const unsigned length_size = (index[box->payload() + field_at] & 3U) + 1;
    if (length_size == 3) return std::nullopt;
    return length_size;
}

// What the first sample description says of the samples' syntax.
void read_sample_syntax(IndexBytes index, const IndexBox& stsd, TrackTables& track) {
    // Sample descriptions are boxes of varying length, so an entry size of 0 skips the test of the
    // count against the room; only the position of the first one is needed.
    const auto entries = counted_entries(index, stsd, 0);
    if (!entries || entries->count == 0) return;
    const Children descriptions = children_in(index, entries->first, stsd.end());
    if (descriptions.boxes.empty()) return;
    const IndexBox& entry = descriptions.boxes.front();
    std::optional<unsigned> length_size;
    if (entry.type == AVC1 || entry.type == AVC3) {
        length_size = length_size_of(index, entry, AVCC, 4);
        // The syntax is set only together with a usable length size. Without one, both fields keep
        // the values the track came with.
        if (length_size) track.syntax = SampleSyntax::LengthPrefixedH264;
    } else if (entry.type == HVC1 || entry.type == HEV1) {
        length_size = length_size_of(index, entry, HVCC, 21);
        if (length_size) track.syntax = SampleSyntax::LengthPrefixedHevc;
    } else if (entry.type == MP4A) {
        track.syntax = SampleSyntax::RawAac;
    }
    if (length_size) track.length_size = *length_size;
}

// How many samples the chunks can hold, as the stsc entries map them onto
// the chunks; saturates far above any sample count.
bool chunks_hold(IndexBytes index, const TableEntries& stsc, std::uint64_t chunk_count, std::uint64_t samples) {
    // With 10 chunks, an entry of 3 samples from chunk 1 and one of 2 samples from chunk 5 give 4
    // * 3 + 6 * 2 = 24 samples.
    std::uint64_t held = 0;
    std::uint64_t previous_first = 0;
    for (std::uint64_t e = 0; e < stsc.count; ++e) {
        const std::uint8_t* entry = index.data() + stsc.first + 12 * e;
        const std::uint64_t first_chunk = load_be32(entry);
        // The first entry names chunk 1, and each later one a later chunk.
        if (e == 0 ? first_chunk != 1 : first_chunk <= previous_first) return false;
        previous_first = first_chunk;
        // An entry holds until the chunk before the next entry's first, and the last entry until
        // the final chunk. Chunks count from 1, so the end, one past the last, is chunk_count + 1.
        const std::uint64_t next_first = e + 1 < stsc.count ? load_be32(entry + 12) : chunk_count + 1;
        const std::uint64_t last = std::min(next_first, chunk_count + 1);
        // Goes on rather than returning once enough samples are held, so that the order of the
        // remaining entries is still tested. An entry that starts behind the last chunk adds
        // nothing.
        if (last <= first_chunk || held >= samples) continue;
        const std::uint64_t chunks = last - first_chunk;  // below 2^32
        const std::uint64_t per_chunk = load_be32(entry + 4);
        held += std::min(chunks * per_chunk, samples);  // both below 2^32: no overflow
    }
    return held >= samples;
}

std::optional<std::uint64_t> sample_count_of(IndexBytes index, const IndexBox& sizes) {
    const std::size_t fields = FULL_BOX_FIELDS + 8;
    if (version_of(index, sizes) != 0 || payload_size(sizes) < fields) return std::nullopt;
    const std::uint8_t* p = index.data() + sizes.payload() + FULL_BOX_FIELDS;
    const std::uint64_t count = load_be32(p + 4);
    const std::uint64_t room = payload_size(sizes) - fields;
    if (sizes.type == STSZ) {
        // This count is not bounded by the box's length: a box of a few bytes can state up to 2^32
        // - 1 samples.
        if (load_be32(p) != 0) return count;  // one size for every sample, no table
        return count <= room / 4 ? std::optional(count) : std::nullopt;
    }
    const unsigned field_size = p[3];  // stz2: 24 reserved bits, then the field size
    if (field_size != 4 && field_size != 8 && field_size != 16) return std::nullopt;
    // Rounded up to whole bytes: 5 samples of 4 bits need (20 + 7) / 8 = 3 bytes.
    return (count * field_size + 7) / 8 <= room ? std::optional(count) : std::nullopt;
}

// Gives none when a required box is missing or a table's count does not fit its box, so a caller
// never sees a half-filled track.
std::optional<TrackTables> read_track(IndexBytes index, const IndexBox& trak) {
    TrackTables t;
    t.trak = trak;
    const Children in_trak = children_of(index, trak);
    t.tkhd = in_trak.first(TKHD);
    t.edts = in_trak.first(EDTS);
    const auto mdia = in_trak.first(MDIA);
    if (!mdia) return std::nullopt;
    t.mdia = *mdia;
    const Children in_mdia = children_of(index, t.mdia);
    const auto mdhd = in_mdia.first(MDHD);
    const auto minf = in_mdia.first(MINF);
    if (!mdhd || !minf) return std::nullopt;
    t.mdhd = *mdhd;
    t.minf = *minf;
    const Children in_minf = children_of(index, t.minf);
    const auto stbl = in_minf.first(STBL);
    if (!stbl) return std::nullopt;
    t.stbl = *stbl;
    const Children in_stbl = children_of(index, t.stbl);
    const auto stts = in_stbl.first(STTS);
    const auto stsc = in_stbl.first(STSC);
    const auto sizes = in_stbl.first(STSZ, STZ2);
    const auto offsets = in_stbl.first(STCO, CO64);
    if (!stts || !stsc || !sizes || !offsets) return std::nullopt;
    t.stts = *stts;
    t.stsc = *stsc;
    t.sizes = *sizes;
    t.offsets = *offsets;
    t.ctts = in_stbl.first(CTTS);
    t.stss = in_stbl.first(STSS);
    t.sdtp = in_stbl.first(SDTP);
    bool edts_tiles = true;
    if (t.edts) {
        const Children in_edts = children_of(index, *t.edts);
        t.elst = in_edts.first(ELST);
        edts_tiles = in_edts.tiles;
    }
    // Children that do not fill their container exactly do not reject the track; the fact is only
    // recorded. A missing `edts` counts as tiling.
    t.containers_tile = in_trak.tiles && in_mdia.tiles && in_minf.tiles && in_stbl.tiles && edts_tiles;

    const auto timing = read_mdhd(index, t.mdhd);
    if (!timing || timing->timescale == 0) return std::nullopt;
    t.media_timescale = timing->timescale;
    t.media_duration = read_duration(index, *timing);

    const auto samples = sample_count_of(index, t.sizes);
    const auto chunks = counted_entries(index, t.offsets, t.offsets.type == STCO ? 4 : 8);
    const auto stsc_entries = counted_entries(index, t.stsc, 12);
    // The counts of stts, ctts and stss are tested but not kept. What matters is that a track
    // returned from here has room for all the entries these tables state.
    if (!samples || !chunks || !stsc_entries || !counted_entries(index, t.stts, 8)) return std::nullopt;
    if (t.ctts && !counted_entries(index, *t.ctts, 8)) return std::nullopt;
    if (t.stss && !counted_entries(index, *t.stss, 4)) return std::nullopt;
    // This table has no count of its own, so only its version and flags are required; its length
    // is not compared with the sample count.
    if (t.sdtp && payload_size(*t.sdtp) < FULL_BOX_FIELDS) return std::nullopt;
    t.sample_count = *samples;
    t.chunk_count = chunks->count;
    if (!chunks_hold(index, *stsc_entries, t.chunk_count, t.sample_count)) return std::nullopt;

    // Optional: a missing or unreadable description leaves the syntax unset but keeps the track.
    if (const auto stsd = in_stbl.first(STSD)) read_sample_syntax(index, *stsd, t);
    return t;
}

}  // namespace

// Takes the first in stored order; later boxes of the same type are ignored.
std::optional<IndexBox> Children::first(const FourCC& type) const {
    for (const IndexBox& b : boxes)
        if (b.type == type) return b;
    return std::nullopt;
}

// Stored order decides, not the order of the arguments: whichever of the two types comes first is
// taken.
std::optional<IndexBox> Children::first(const FourCC& a, const FourCC& b) const {
    for (const IndexBox& box : boxes)
        if (box.type == a || box.type == b) return box;
    return std::nullopt;
}

Children children_in(IndexBytes index, std::size_t begin, std::size_t end) {
    Children c;
    MemoryHeaders headers(index);
    BoxWalk walk(headers, begin, end);
    for (;;) {
        const BoxStep step = walk.next();
        if (step.found == BoxFound::RangeEnd) {
            c.tiles = true;
            return c;
        }
        // Every answer but a Box must end the loop, since the walk stays in place after it. A size
        // of 0 ends it too: that box is left out and the range does not count as tiled, although
        // the box reaches the range's end. The boxes found before are kept.
        if (step.found != BoxFound::Box || step.box.size == 0) return c;
        c.boxes.push_back({static_cast<std::size_t>(step.box.offset), static_cast<std::size_t>(step.box.size),
                           step.box.header_len, step.box.box_type});
    }
}

Children children_of(IndexBytes index, const IndexBox& parent) {
    return children_in(index, parent.payload(), parent.end());
}

// True also when there are no tracks at all.
bool IndexTables::every_track_readable() const {
    return std::all_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.has_value(); });
}

IndexTables read_index_tables(IndexBytes index) {
    IndexTables tables;
    MemoryHeaders headers(index);
    const BoxStep step = box_step_at(headers, 0, index.size());
    // The box's type is not tested here, so the caller must pass bytes that begin with the `moov`
    // header.
    if (step.found != BoxFound::Box || step.box.size == 0) return tables;
    tables.moov = {0, static_cast<std::size_t>(step.box.size), step.box.header_len, step.box.box_type};
    const Children in_moov = children_of(index, tables.moov);
    tables.children_tile = in_moov.tiles;
    tables.mvhd = in_moov.first(MVHD);
    for (const IndexBox& child : in_moov.boxes) {
        if (child.type == MVEX) tables.fragmented = true;
        // Pushed even when unreadable, so a position in the list is the track's place among the
        // `trak` boxes.
        if (child.type == TRAK) tables.tracks.push_back(read_track(index, child));
    }
    return tables;
}

std::optional<TimedBox> read_mvhd(IndexBytes index, const IndexBox& mvhd) {
    // The same layout as mdhd's, up to the duration.
    return read_mdhd(index, mvhd);
}

std::optional<TimedBox> read_tkhd(IndexBytes index, const IndexBox& tkhd) {
    // Two times, the track's ID and a reserved field before the duration.
    const std::uint8_t version = version_of(index, tkhd);
    const std::size_t time_width = version == 0 ? 4 : 8;
    // The duration starts 4 + 8 + 8 = 20 bytes into the payload in version 0, and 4 + 16 + 8 = 28
    // in version 1. The box holds no timescale, hence the 0 in the result.
    if (version > 1 || payload_size(tkhd) < FULL_BOX_FIELDS + 2 * time_width + 8 + time_width) return std::nullopt;
    return TimedBox{version, tkhd.payload() + FULL_BOX_FIELDS + 2 * time_width + 8, 0};
}

// Needs a box that read_mdhd or read_tkhd returned, as they tested the room for the duration. A
// version 0 value of 0xFFFFFFFF comes back as that number, not widened to 64 bits of ones.
std::uint64_t read_duration(IndexBytes index, const TimedBox& box) {
    const std::uint8_t* p = index.data() + box.duration_at;
    return box.version == 0 ? load_be32(p) : load_be64(p);
}

std::optional<TableEntries> counted_entries(IndexBytes index, const IndexBox& table, std::size_t entry_size) {
    const std::size_t fields = FULL_BOX_FIELDS + 4;
    if (payload_size(table) < fields) return std::nullopt;
    const std::uint64_t count = load_be32(index.data() + table.payload() + FULL_BOX_FIELDS);
    // With 28 bytes of payload and entries of 8, (28 - 8) / 8 = 2 fit, so a count of 3 is refused.
    // Spare bytes behind the entries are accepted.
    if (entry_size > 0 && count > (payload_size(table) - fields) / entry_size) return std::nullopt;
    return TableEntries{table.payload() + fields, count};
}

std::optional<TableEntries> edit_entries(IndexBytes index, const IndexBox& elst) {
    const std::uint8_t version = version_of(index, elst);
    if (version > 1) return std::nullopt;
    // Version 1 widens the duration and the media time from 4 to 8 bytes each, and the rate keeps
    // its 4: 20 bytes instead of 12.
    return counted_entries(index, elst, version == 1 ? 20 : 12);
}

// `chunk` counts from 0, unlike the chunk numbers in stsc, and must be below the track's
// chunk_count.
std::uint64_t chunk_offset(IndexBytes index, const TrackTables& track, std::uint64_t chunk) {
    const std::size_t first = track.offsets.payload() + FULL_BOX_FIELDS + 4;
    if (track.offsets.type == STCO) return load_be32(index.data() + first + 4 * chunk);
    return load_be64(index.data() + first + 8 * chunk);
}

std::optional<std::uint64_t> constant_sample_size(IndexBytes index, const TrackTables& track) {
    if (track.sizes.type != STSZ) return std::nullopt;
    const std::uint32_t size = load_be32(index.data() + track.sizes.payload() + FULL_BOX_FIELDS);
    // A stored 0 means that the sizes differ and stand in a table, not that the samples are empty.
    if (size == 0) return std::nullopt;
    return size;
}

std::uint64_t sample_size(IndexBytes index, const TrackTables& track, std::uint64_t sample) {
    if (const auto constant = constant_sample_size(index, track)) return *constant;
    const std::uint8_t* table = index.data() + track.sizes.payload() + FULL_BOX_FIELDS + 8;
    if (track.sizes.type == STSZ) return load_be32(table + 4 * sample);
    const unsigned field_size = index[track.sizes.payload() + FULL_BOX_FIELDS + 3];
    if (field_size == 16) return (std::uint64_t{table[2 * sample]} << 8) | table[2 * sample + 1];
    if (field_size == 8) return table[sample];
    // Two samples share a byte, the even one in the high half: samples 2 and 3 both read table[1],
    // and a byte of 0x5A gives 5 and 10.
    const std::uint8_t pair = table[sample / 2];
    return sample % 2 == 0 ? pair >> 4 : pair & 0x0F;
}

}  // namespace video_repair::detail
