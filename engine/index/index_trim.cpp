#include "engine/index/index_trim.h"

#include <algorithm>
#include <string>

namespace video_repair::detail {

namespace {

constexpr std::size_t FULL_BOX_FIELDS = 4;
constexpr std::uint64_t MAX_U32 = UINT32_MAX;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
// count x value for a sample count and a 32-bit value, saturating.
std::uint64_t saturating_product(std::uint64_t count, std::uint64_t value) {
    return value != 0 && count > UINT64_MAX / value ? UINT64_MAX : count * value;
}

// floor(value * to / from) for timescales `to` and `from` (32-bit, from > 0),
// saturating; the remainder's product stays below 2^64.
std::uint64_t rescale(std::uint64_t value, std::uint64_t to, std::uint64_t from) {
    const std::uint64_t whole = value / from;
    const std::uint64_t high = to != 0 && whole > UINT64_MAX / to ? UINT64_MAX : whole * to;
    return saturating_add(high, value % from * to / from);
}

// Where a track's kept samples end.
struct Cut {
    std::uint64_t samples = 0;  // kept, from the first
    std::uint64_t chunks = 0;   // the chunks that hold them: the last kept is chunk `chunks` (1-based)
    // That chunk is cut through: it keeps `in_last_chunk` of its samples.
    bool last_chunk_cut = false;
    std::uint64_t in_last_chunk = 0;
};

// The samples, from the first in decoding order, whose bytes lie wholly
// before `end`.
Cut cut_of(IndexBytes index, const TrackTables& track, std::uint64_t end, std::uint64_t shift) {
    Cut cut;
    const auto constant = constant_sample_size(index, track);
    for_each_chunk(index, track, [&](const Chunk& c) {
        std::uint64_t at = saturating_add(c.offset, shift);
        std::uint64_t fit = 0;
        if (constant) {
            fit = at > end ? 0 : std::min(c.samples, (end - at) / *constant);
        } else {
            for (; fit < c.samples; ++fit) {
                const std::uint64_t size = sample_size(index, track, c.first_sample + fit);
                if (at > end || size > end - at) break;
                at += size;
            }
        }
        if (fit > 0) {
            cut.chunks = c.index + 1;
            cut.last_chunk_cut = fit < c.samples;
            cut.in_last_chunk = fit;
        }
        cut.samples = c.first_sample + fit;
        return fit == c.samples;
    });
    return cut;
}

// Whether the cut's last chunk needs a sample-to-chunk entry of its own:
// it is cut through, and the entry it falls under begins at an earlier chunk.
bool needs_own_entry(IndexBytes index, const TrackTables& track, const Cut& cut) {
    if (!cut.last_chunk_cut) return false;
    const TableEntries map = *counted_entries(index, track.stsc, 12);
    std::uint64_t first_chunk = 0;
    for (std::uint64_t i = 0; i < map.count; ++i) {
        const std::uint64_t f = load_be32(index.data() + map.first + 12 * i);
        if (f > cut.chunks) break;
        first_chunk = f;
    }
    return first_chunk != cut.chunks;
}

// The same cut without the samples of the chunk it cuts through.
Cut whole_chunks_of(const Cut& cut) {
    if (!cut.last_chunk_cut) return cut;
    return Cut{cut.samples - cut.in_last_chunk, cut.chunks - 1, false, 0};
}

// The index's new bytes, box by box.
class IndexWriter {
public:
    explicit IndexWriter(IndexBytes index) : index_(index) {}

    std::size_t open(const FourCC& type) {
        const std::size_t at = out.size();
        be32(0);
        out.insert(out.end(), type.begin(), type.end());
        return at;
    }
    void close(std::size_t at) { store_be32(out.data() + at, static_cast<std::uint32_t>(out.size() - at)); }

    // A full box of the same type, version and flags as `box`.
    std::size_t open_like(const IndexBox& box) {
        const std::size_t at = open(box.type);
        bytes(box.payload(), FULL_BOX_FIELDS);
        return at;
    }

    void copy(const IndexBox& box) { bytes(box.offset, box.size); }
    // `box` as it stands, with its duration field set to `duration`.
    void copy_with_duration(const IndexBox& box, const TimedBox& timing, std::uint64_t duration) {
        const std::size_t at = out.size() + (timing.duration_at - box.offset);
        copy(box);
        if (timing.version == 0)
            store_be32(out.data() + at, static_cast<std::uint32_t>(std::min(duration, MAX_U32)));
        else
            store_be64(out.data() + at, duration);
    }

    void bytes(std::size_t from, std::size_t length) {
        out.insert(out.end(), index_.begin() + static_cast<std::ptrdiff_t>(from),
                   index_.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
    void be32(std::uint64_t v) {
        std::uint8_t b[4];
        store_be32(b, static_cast<std::uint32_t>(v));
        out.insert(out.end(), b, b + 4);
    }
    void be64(std::uint64_t v) {
        std::uint8_t b[8];
        store_be64(b, v);
        out.insert(out.end(), b, b + 8);
    }

    std::vector<std::uint8_t> out;

private:
    IndexBytes index_;
};

const std::uint8_t* entry_at(IndexBytes index, const TableEntries& e, std::size_t entry_size, std::uint64_t i) {
    return index.data() + e.first + entry_size * i;
}

// stts and ctts: runs of (sample count, value) cut to `samples`; returns the
// sum of count x value over them (the media's duration, for stts).
std::uint64_t write_runs(IndexWriter& w, IndexBytes index, const IndexBox& table, std::uint64_t samples) {
    const TableEntries runs = *counted_entries(index, table, 8);
    const std::size_t box = w.open_like(table);
    const std::size_t count_at = w.out.size();
    w.be32(0);
    std::uint64_t written = 0;
    std::uint64_t total = 0;
    std::uint64_t left = samples;
    for (std::uint64_t i = 0; i < runs.count && left > 0; ++i) {
        const std::uint8_t* run = entry_at(index, runs, 8, i);
        const std::uint64_t take = std::min<std::uint64_t>(load_be32(run), left);
        const std::uint64_t value = load_be32(run + 4);
        w.be32(take);
        w.be32(value);
        total = saturating_add(total, take * value);
        left -= take;
        ++written;
    }
    store_be32(w.out.data() + count_at, static_cast<std::uint32_t>(written));
    w.close(box);
    return total;
}

void write_sync_samples(IndexWriter& w, IndexBytes index, const IndexBox& stss, std::uint64_t samples) {
    const TableEntries sync = *counted_entries(index, stss, 4);
    const std::size_t box = w.open_like(stss);
    const std::size_t count_at = w.out.size();
    w.be32(0);
    std::uint32_t written = 0;
    for (std::uint64_t i = 0; i < sync.count; ++i) {
        const std::uint64_t number = load_be32(entry_at(index, sync, 4, i));  // 1-based
        if (number > samples) continue;
        w.be32(number);
        ++written;
    }
    store_be32(w.out.data() + count_at, written);
    w.close(box);
}

void write_sample_to_chunk(IndexWriter& w, IndexBytes index, const IndexBox& stsc, const Cut& cut) {
    const TableEntries map = *counted_entries(index, stsc, 12);
    struct Entry {
        std::uint64_t first_chunk, per_chunk, description;
    };
    std::vector<Entry> kept;
    for (std::uint64_t i = 0; i < map.count; ++i) {
        const std::uint8_t* e = entry_at(index, map, 12, i);
        if (load_be32(e) > cut.chunks) break;
        kept.push_back({load_be32(e), load_be32(e + 4), load_be32(e + 8)});
    }
    if (cut.last_chunk_cut) {
        // The chunk the end of the file cuts through holds fewer samples
        // than the chunks before it.
        Entry& last = kept.back();
        if (last.first_chunk == cut.chunks)
            last.per_chunk = cut.in_last_chunk;
        else
            kept.push_back({cut.chunks, cut.in_last_chunk, last.description});
    }
    const std::size_t box = w.open_like(stsc);
    w.be32(kept.size());
    for (const Entry& e : kept) {
        w.be32(e.first_chunk);
        w.be32(e.per_chunk);
        w.be32(e.description);
    }
    w.close(box);
}

void write_sample_sizes(IndexWriter& w, IndexBytes index, const IndexBox& sizes, std::uint64_t samples) {
    const std::size_t fields = sizes.payload() + FULL_BOX_FIELDS;
    const std::size_t box = w.open_like(sizes);
    w.bytes(fields, 4);  // stsz: the one size of every sample, or 0; stz2: the field size
    w.be32(samples);
    std::uint64_t table_bytes = 0;
    if (sizes.type == STSZ) {
        if (load_be32(index.data() + fields) == 0) table_bytes = 4 * samples;
    } else {
        table_bytes = (samples * index[fields + 3] + 7) / 8;
    }
    w.bytes(fields + 8, static_cast<std::size_t>(table_bytes));
    w.close(box);
}

void write_chunk_offsets(IndexWriter& w, IndexBytes index, const TrackTables& track, const Cut& cut,
                         std::uint64_t shift) {
    const std::size_t box = w.open_like(track.offsets);
    w.be32(cut.chunks);
    for (std::uint64_t c = 0; c < cut.chunks; ++c) {
        const std::uint64_t offset = chunk_offset(index, track, c) + shift;  // checked not to overflow before
        if (track.offsets.type == STCO)
            w.be32(offset);
        else
            w.be64(offset);
    }
    w.close(box);
}

void write_dependencies(IndexWriter& w, const IndexBox& sdtp, std::uint64_t samples) {
    const std::size_t box = w.open_like(sdtp);
    const std::uint64_t entries = sdtp.size - sdtp.header_len - FULL_BOX_FIELDS;
    w.bytes(sdtp.payload() + FULL_BOX_FIELDS, static_cast<std::size_t>(std::min(samples, entries)));
    w.close(box);
}

// Where the first `samples` samples end in presentation, in the media's
// timescale: the latest decoding time plus composition offset plus
// duration among them, and never before the sum of their durations. A
// sample the runs of either table do not reach has no duration or no
// offset. The runs are taken whole: within a stretch where both tables
// hold one value, the stretch's last sample ends latest.
std::uint64_t presentation_end(IndexBytes index, const TrackTables& t, std::uint64_t samples,
                               std::uint64_t media_duration) {
    if (!t.ctts) return media_duration;
    const TableEntries durations = *counted_entries(index, t.stts, 8);
    const TableEntries offsets = *counted_entries(index, *t.ctts, 8);
    const bool signed_offsets = index[t.ctts->payload()] == 1;
    std::uint64_t end = media_duration;
    std::uint64_t decode_time = 0;
    std::uint64_t d = 0, d_left = 0, o = 0, o_left = 0;
    for (std::uint64_t left = samples; left > 0;) {
        while (d_left == 0 && d < durations.count) d_left = load_be32(entry_at(index, durations, 8, d++));
        while (o_left == 0 && o < offsets.count) o_left = load_be32(entry_at(index, offsets, 8, o++));
        if (d_left == 0 && o_left == 0) break;  // neither a duration nor an offset for the rest
        const std::uint64_t delta = d_left > 0 ? load_be32(entry_at(index, durations, 8, d - 1) + 4) : 0;
        const std::uint64_t offset = o_left > 0 ? load_be32(entry_at(index, offsets, 8, o - 1) + 4) : 0;
        std::uint64_t take = left;
        if (d_left > 0) take = std::min(take, d_left);
        if (o_left > 0) take = std::min(take, o_left);
        const bool negative = signed_offsets && offset >> 31 != 0;  // never later than its decoding end
        if (!negative) {
            const std::uint64_t last_start = saturating_add(decode_time, saturating_product(take - 1, delta));
            end = std::max(end, saturating_add(saturating_add(last_start, offset), delta));
        }
        decode_time = saturating_add(decode_time, saturating_product(take, delta));
        left -= take;
        if (d_left > 0) d_left -= take;
        if (o_left > 0) o_left -= take;
    }
    return end;
}

// The edit list cut to media that ends at `media_end` in presentation;
// returns the track's new duration in the movie's timescale: the sum of the
// edits kept.
std::uint64_t write_edits(IndexWriter& w, IndexBytes index, const IndexBox& elst, std::uint64_t media_end,
                          std::uint64_t movie_timescale, std::uint64_t media_timescale) {
    const bool wide = index[elst.payload()] == 1;  // version 1: 64-bit durations and times
    const std::size_t entry_size = wide ? 20 : 12;
    const TableEntries edits = *edit_entries(index, elst);
    const std::size_t box = w.open_like(elst);
    const std::size_t count_at = w.out.size();
    w.be32(0);
    std::uint32_t written = 0;
    std::uint64_t track_duration = 0;
    for (std::uint64_t i = 0; i < edits.count; ++i) {
        const std::size_t at = edits.first + static_cast<std::size_t>(entry_size * i);
        const std::uint8_t* e = index.data() + at;
        std::uint64_t segment = wide ? load_be64(e) : load_be32(e);
        const std::uint64_t media_time = wide ? load_be64(e + 8) : load_be32(e + 4);
        // A negative media time (-1) is an empty edit: a pause, kept as it is.
        const bool empty = (wide ? media_time >> 63 : media_time >> 31) != 0;
        if (!empty) {
            if (media_time >= media_end) continue;
            segment = std::min(segment, rescale(media_end - media_time, movie_timescale, media_timescale));
            if (segment == 0) continue;
        }
        if (wide) {
            w.be64(segment);
            w.bytes(at + 8, 12);  // media time, rate
        } else {
            w.be32(segment);
            w.bytes(at + 4, 8);
        }
        ++written;
        track_duration = saturating_add(track_duration, segment);
    }
    store_be32(w.out.data() + count_at, written);
    w.close(box);
    return track_duration;
}

// Everything a trimmed track needs beyond its tables.
struct TrackPlan {
    const TrackTables* track = nullptr;
    Cut cut;
    bool trimmed = false;
    TimedBox tkhd;
    std::uint64_t stored_duration = 0;  // the track header's, as it stands
    std::uint64_t duration = 0;         // the track's, in the movie's timescale, once written
};

void write_sample_table(IndexWriter& w, IndexBytes index, const TrackPlan& p, std::uint64_t shift) {
    const TrackTables& t = *p.track;
    const std::size_t box = w.open(STBL);
    for (const IndexBox& child : children_of(index, t.stbl).boxes) {
        const auto is = [&](const std::optional<IndexBox>& table) { return table && table->offset == child.offset; };
        if (child.offset == t.stts.offset || is(t.ctts)) {
            write_runs(w, index, child, p.cut.samples);
        } else if (is(t.stss)) {
            write_sync_samples(w, index, child, p.cut.samples);
        } else if (child.offset == t.stsc.offset) {
            write_sample_to_chunk(w, index, child, p.cut);
        } else if (child.offset == t.sizes.offset) {
            write_sample_sizes(w, index, child, p.cut.samples);
        } else if (child.offset == t.offsets.offset) {
            write_chunk_offsets(w, index, t, p.cut, shift);
        } else if (is(t.sdtp)) {
            write_dependencies(w, child, p.cut.samples);
        } else {
            w.copy(child);
        }
    }
    w.close(box);
}

// The track with its tables cut and its durations to match; sets p.duration.
void write_track(IndexWriter& w, IndexBytes index, TrackPlan& p, std::uint64_t movie_timescale, std::uint64_t shift) {
    const TrackTables& t = *p.track;
    // The media's duration comes from the cut time-to-sample table, which
    // lies inside mdia; the edits and the track header, written before it,
    // need it too: work it out first, into a writer of its own.
    std::uint64_t media_duration = 0;
    {
        IndexWriter scratch(index);
        media_duration = write_runs(scratch, index, t.stts, p.cut.samples);
    }
    // The edits may show the media up to where its kept samples end in presentation.
    const std::uint64_t shown_until = presentation_end(index, t, p.cut.samples, media_duration);
    p.duration = rescale(media_duration, movie_timescale, t.media_timescale);
    if (t.elst) {
        IndexWriter scratch(index);
        p.duration = write_edits(scratch, index, *t.elst, shown_until, movie_timescale, t.media_timescale);
    }
    // Some muxers leave an edit list's pauses out of the track's duration:
    // a track cut short never lasts longer than it did.
    p.duration = std::min(p.duration, p.stored_duration);

    const std::size_t trak = w.open(TRAK);
    for (const IndexBox& child : children_of(index, t.trak).boxes) {
        if (t.tkhd && child.offset == t.tkhd->offset) {
            w.copy_with_duration(child, p.tkhd, p.duration);
        } else if (t.edts && child.offset == t.edts->offset && t.elst) {
            const std::size_t edts = w.open(EDTS);
            for (const IndexBox& edit : children_of(index, child).boxes) {
                if (edit.offset == t.elst->offset)
                    write_edits(w, index, edit, shown_until, movie_timescale, t.media_timescale);
                else
                    w.copy(edit);
            }
            w.close(edts);
        } else if (child.offset == t.mdia.offset) {
            const std::size_t mdia = w.open(MDIA);
            for (const IndexBox& m : children_of(index, child).boxes) {
                if (m.offset == t.mdhd.offset) {
                    w.copy_with_duration(m, *read_mdhd(index, m), media_duration);
                } else if (m.offset == t.minf.offset) {
                    const std::size_t minf = w.open(MINF);
                    for (const IndexBox& n : children_of(index, m).boxes) {
                        if (n.offset == t.stbl.offset)
                            write_sample_table(w, index, p, shift);
                        else
                            w.copy(n);
                    }
                    w.close(minf);
                } else {
                    w.copy(m);
                }
            }
            w.close(mdia);
        } else {
            w.copy(child);
        }
    }
    w.close(trak);
}

// The payload of the trimmed index, or none when it would not fit the old one's.
std::optional<std::vector<std::uint8_t>> write_index(IndexBytes index, const IndexTables& tables,
                                                     std::vector<TrackPlan>& plans, const TimedBox& mvhd,
                                                     std::uint64_t shift, std::uint64_t& movie_duration) {
    movie_duration = 0;
    IndexWriter w(index);
    std::size_t next_track = 0;
    std::size_t mvhd_at = SIZE_MAX;
    for (const IndexBox& child : children_of(index, tables.moov).boxes) {
        if (child.offset == tables.mvhd->offset) {
            mvhd_at = w.out.size();
            w.copy(child);  // its duration is known once every track is written
        } else if (child.type == TRAK) {
            TrackPlan& p = plans[next_track++];
            if (p.trimmed) {
                write_track(w, index, p, mvhd.timescale, shift);
            } else {
                w.copy(child);
            }
            movie_duration = std::max(movie_duration, p.duration);
        } else {
            w.copy(child);
        }
    }
    const std::size_t old_payload = tables.moov.size - tables.moov.header_len;
    if (w.out.size() > old_payload) return std::nullopt;
    // Nor does the movie.
    movie_duration = std::min(movie_duration, read_duration(index, mvhd));
    const std::size_t duration_at = mvhd_at + (mvhd.duration_at - tables.mvhd->offset);
    if (mvhd.version == 0)
        store_be32(w.out.data() + duration_at, static_cast<std::uint32_t>(std::min(movie_duration, MAX_U32)));
    else
        store_be64(w.out.data() + duration_at, movie_duration);

    // The bytes the trimmed index no longer needs: a `free` box, or zero
    // bytes where fewer than a box header are left.
    const std::size_t left = old_payload - w.out.size();
    if (left >= SHORT_HEADER_LEN) {
        w.be32(left);
        w.out.insert(w.out.end(), FREE.begin(), FREE.end());
    }
    w.out.resize(old_payload, 0);
    return std::move(w.out);
}

// Whether the index is one the trim can rewrite: a movie header, every track
// readable with a track header, and nothing but boxes in the containers it
// rewrites.
std::optional<TimedBox> trimmable_movie(IndexBytes index, const IndexTables& tables) {
    if (!tables.children_tile || tables.fragmented || !tables.mvhd || !tables.every_track_readable())
        return std::nullopt;
    const auto mvhd = read_mvhd(index, *tables.mvhd);
    if (!mvhd || mvhd->timescale == 0) return std::nullopt;
    for (const auto& track : tables.tracks) {
        if (!track->containers_tile || !track->tkhd || !read_tkhd(index, *track->tkhd)) return std::nullopt;
        if (track->elst && !edit_entries(index, *track->elst)) return std::nullopt;
    }
    return mvhd;
}

}  // namespace

std::optional<TrimmedIndex> trim_index(IndexBytes index, const IndexTables& tables, std::uint64_t media_end,
                                       std::uint64_t shift) {
    const auto mvhd = trimmable_movie(index, tables);
    if (!mvhd) return std::nullopt;

    std::vector<TrackPlan> plans;
    bool any_cut = false;
    for (const auto& track : tables.tracks) {
        TrackPlan p;
        p.track = &*track;
        p.cut = cut_of(index, *track, media_end, shift);
        p.trimmed = p.cut.samples < track->sample_count;
        p.tkhd = *read_tkhd(index, *track->tkhd);
        p.stored_duration = read_duration(index, p.tkhd);
        p.duration = p.stored_duration;
        any_cut = any_cut || p.trimmed;
        plans.push_back(p);
    }
    if (!any_cut) return std::nullopt;

    std::uint64_t movie_duration = 0;
    auto payload = write_index(index, tables, plans, *mvhd, shift, movie_duration);
    if (!payload) {
        // Only an entry of its own for a chunk cut through makes a table
        // longer: those tracks keep whole chunks, and the rest is shorter.
        for (TrackPlan& p : plans)
            if (needs_own_entry(index, *p.track, p.cut)) p.cut = whole_chunks_of(p.cut);
        payload = write_index(index, tables, plans, *mvhd, shift, movie_duration);
        if (!payload) return std::nullopt;
    }
    TrimmedIndex trimmed;
    trimmed.payload = std::move(*payload);
    trimmed.total_seconds = read_duration(index, *mvhd) / mvhd->timescale;
    trimmed.kept_seconds = movie_duration / mvhd->timescale;
    return trimmed;
}

std::string minutes_and_seconds(std::uint64_t seconds) {
    const std::uint64_t s = seconds % 60;
    return std::to_string(seconds / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

}  // namespace video_repair::detail
