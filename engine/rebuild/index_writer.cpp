#include "engine/rebuild/index_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace video_repair::detail {

namespace {

// Where the duration lies in mvhd/mdhd and tkhd, for version 0 and 1.
constexpr std::size_t MOVIE_DURATION_V0 = 24, MOVIE_DURATION_V1 = 32;
constexpr std::size_t TRACK_DURATION_V0 = 28, TRACK_DURATION_V1 = 36;
// Tables are written through a buffer this large: big enough that the file
// sees few writes, small beside the records the tables are made from.
constexpr std::size_t TABLE_BUFFER = 64 * 1024;

void put_duration(std::vector<std::uint8_t>& box, std::size_t at_v0, std::size_t at_v1, std::uint64_t duration) {
    if (box.size() < SHORT_HEADER_LEN + 4) return;
    if (box[SHORT_HEADER_LEN] == 1) {
        if (box.size() >= at_v1 + 8) store_be64(box.data() + at_v1, duration);
    } else if (box.size() >= at_v0 + 4) {
        store_be32(box.data() + at_v0, static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, UINT32_MAX)));
    }
}

// ---------------------------------------------------------------------------
// Pieces: an index planned as bytes and tables of known size.

using Pieces = std::vector<IndexPiece>;

std::uint64_t size_of(const Pieces& pieces) {
    std::uint64_t n = 0;
    for (const IndexPiece& p : pieces) n += p.size();
    return n;
}

void add(Pieces& out, std::vector<std::uint8_t> bytes) {
    if (!bytes.empty()) out.push_back({std::move(bytes), 0, {}});
}

void add(Pieces& out, Pieces more) {
    for (IndexPiece& p : more) out.push_back(std::move(p));
}

// A box around `inner`, its header as append_box writes it.
Pieces boxed(const FourCC& type, Pieces inner) {
    std::vector<std::uint8_t> header;
    append_box_header(header, type, size_of(inner));
    Pieces out;
    add(out, std::move(header));
    add(out, std::move(inner));
    return out;
}

Pieces boxed(const FourCC& type, std::vector<std::uint8_t> payload) {
    Pieces inner;
    add(inner, std::move(payload));
    return boxed(type, std::move(inner));
}

// Big-endian values into a sink through a fixed buffer.
class TableWriter {
public:
    explicit TableWriter(ByteSink& sink) : sink_(sink) {}
    ~TableWriter() = default;
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    void be32(std::uint32_t v) {
        room(4);
        store_be32(buffer_.data() + used_, v);
        used_ += 4;
    }
    void be64(std::uint64_t v) {
        room(8);
        store_be64(buffer_.data() + used_, v);
        used_ += 8;
    }
    void flush() {
        if (used_ > 0) sink_.write(ByteSpan(buffer_.data(), used_));
        used_ = 0;
    }

private:
    void room(std::size_t n) {
        if (buffer_.size() - used_ < n) flush();
    }

    ByteSink& sink_;
    std::array<std::uint8_t, TABLE_BUFFER> buffer_{};
    std::size_t used_ = 0;
};

// A full box: `head` (version, flags, counts) and then a table of
// `table_bytes` that `write` makes.
Pieces table_box(const FourCC& type, std::vector<std::uint8_t> head, std::uint64_t table_bytes,
                 std::function<void(TableWriter&)> write) {
    Pieces inner;
    add(inner, std::move(head));
    if (table_bytes > 0)
        inner.push_back({{}, table_bytes, [write = std::move(write)](ByteSink& sink) {
                             TableWriter out(sink);
                             write(out);
                             out.flush();
                         }});
    return boxed(type, std::move(inner));
}

std::vector<std::uint8_t> full_box_payload(std::uint8_t version = 0) { return {version, 0, 0, 0}; }

std::vector<std::uint8_t> table_head(std::uint64_t entries, std::uint8_t version = 0) {
    std::vector<std::uint8_t> p = full_box_payload(version);
    append_be32(p, static_cast<std::uint32_t>(entries));
    return p;
}

// Equal neighbours as runs of at most UINT32_MAX: `for_each(emit)` calls
// emit(value) for every value in order; `run(value, length)` sees each run.
template <class ForEach, class Run>
void runs_of(const ForEach& for_each, Run&& run) {
    bool open = false;
    std::int64_t value = 0;
    std::uint64_t length = 0;
    for_each([&](std::int64_t v) {
        if (open && v == value && length < UINT32_MAX) {
            ++length;
            return;
        }
        if (open) run(value, length);
        open = true;
        value = v;
        length = 1;
    });
    if (open) run(value, length);
}

// ---------------------------------------------------------------------------
// The samples of one track, as chunks and sizes, read from the records.

struct TrackSamples {
    const VideoSamples* video = nullptr;
    const AudioSamples* aac = nullptr;
    const PcmRuns* pcm = nullptr;
    std::uint32_t constant_size = 0;  // PCM: every frame this large, no size table
    std::uint64_t count = 0;

    // f(offset, samples) for each chunk: a run of adjacent samples.
    template <class F>
    void chunks(F&& f) const {
        if (video) adjacent_runs(*video, f);
        if (aac) adjacent_runs(*aac, f);
        if (pcm)
            for (const PcmRun& r : *pcm)
                for (std::uint64_t done = 0; done < r.frames;) {
                    const std::uint64_t n = std::min<std::uint64_t>(r.frames - done, UINT32_MAX);
                    f(r.offset + done * constant_size, static_cast<std::uint32_t>(n));
                    done += n;
                }
    }

    template <class F>
    void sizes(F&& f) const {
        if (video)
            for (const VideoSample& s : *video) f(s.size);
        if (aac)
            for (const AudioSample& s : *aac) f(s.size);
    }

private:
    template <class List, class F>
    static void adjacent_runs(const List& samples, F& f) {
        std::uint64_t next = UINT64_MAX, start = 0;
        std::uint32_t n = 0;
        for (const auto& s : samples) {
            if (n > 0 && (s.offset != next || n == UINT32_MAX)) {
                f(start, n);
                n = 0;
            }
            if (n == 0) start = s.offset;
            ++n;
            next = s.offset + s.size;
        }
        if (n > 0) f(start, n);
    }
};

TrackSamples video_samples(const VideoSamples& video) {
    TrackSamples t;
    t.video = &video;
    t.count = video.size();
    return t;
}

TrackSamples aac_samples(const AudioSamples& aac) {
    TrackSamples t;
    t.aac = &aac;
    t.count = aac.size();
    return t;
}

TrackSamples pcm_samples(const PcmRuns& runs, std::uint32_t frame_bytes) {
    TrackSamples t;
    t.pcm = &runs;
    t.constant_size = frame_bytes;
    for (const PcmRun& r : runs) t.count += r.frames;
    return t;
}

// One sample-to-chunk entry per change in the samples a chunk holds.
Pieces stsc_box(const TrackSamples& t) {
    std::uint64_t entries = 0;
    std::uint64_t previous = UINT64_MAX;
    t.chunks([&](std::uint64_t, std::uint32_t n) {
        if (n != previous) ++entries;
        previous = n;
    });
    return table_box(STSC, table_head(entries), entries * 12, [t](TableWriter& out) {
        std::uint64_t chunk = 0, last = UINT64_MAX;
        t.chunks([&](std::uint64_t, std::uint32_t n) {
            ++chunk;
            if (n == last) return;
            last = n;
            out.be32(static_cast<std::uint32_t>(chunk));
            out.be32(n);
            out.be32(1);  // the reference's one sample description
        });
    });
}

Pieces stsz_box(const TrackSamples& t) {
    std::vector<std::uint8_t> head = full_box_payload();
    append_be32(head, t.constant_size);
    append_be32(head, static_cast<std::uint32_t>(std::min<std::uint64_t>(t.count, UINT32_MAX)));
    const std::uint64_t listed = t.pcm ? 0 : t.count;
    return table_box(STSZ, std::move(head), listed * 4, [t](TableWriter& out) { t.sizes([&](std::uint32_t s) { out.be32(s); }); });
}

Pieces chunk_offset_box(const TrackSamples& t) {
    std::uint64_t chunks = 0;
    bool wide = false;
    t.chunks([&](std::uint64_t offset, std::uint32_t) {
        ++chunks;
        wide = wide || offset > UINT32_MAX;
    });
    return table_box(wide ? CO64 : STCO, table_head(chunks), chunks * (wide ? 8 : 4), [t, wide](TableWriter& out) {
        t.chunks([&](std::uint64_t offset, std::uint32_t) {
            if (wide) out.be64(offset);
            else out.be32(static_cast<std::uint32_t>(offset));
        });
    });
}

// A few entries for constant durations, one more pair per pause: small.
Pieces stts_box(std::uint64_t count, std::uint32_t delta, const std::vector<Pause>& pauses = {}) {
    std::vector<std::uint8_t> entries;
    std::uint32_t n = 0;
    auto run_of = [&](std::uint64_t samples, std::uint64_t duration) {
        for (std::uint64_t left = samples; left > 0;) {
            const std::uint64_t run = std::min<std::uint64_t>(left, UINT32_MAX);
            append_be32(entries, static_cast<std::uint32_t>(run));
            append_be32(entries, static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, UINT32_MAX)));
            left -= run;
            ++n;
        }
    };
    std::uint64_t at = 0;
    for (const Pause& pause : pauses) {
        if (pause.sample < at || pause.sample >= count) continue;
        run_of(pause.sample - at, delta);
        run_of(1, delta + pause.ticks);
        at = pause.sample + 1;
    }
    run_of(count - at, delta);
    std::vector<std::uint8_t> p = table_head(n);
    p.insert(p.end(), entries.begin(), entries.end());
    return boxed(STTS, std::move(p));
}

// Durations from a variable-rate recording's decoding times.
Pieces stts_from_times(std::shared_ptr<const std::vector<std::uint64_t>> times, std::uint32_t last_delta) {
    auto deltas = [times, last_delta](auto&& emit) {
        const std::vector<std::uint64_t>& t = *times;
        for (std::size_t i = 0; i < t.size(); ++i)
            emit(static_cast<std::int64_t>(i + 1 < t.size() ? t[i + 1] - t[i] : last_delta));
    };
    std::uint64_t entries = 0;
    runs_of(deltas, [&](std::int64_t, std::uint64_t) { ++entries; });
    return table_box(STTS, table_head(entries), entries * 8, [deltas](TableWriter& out) {
        runs_of(deltas, [&](std::int64_t d, std::uint64_t n) {
            out.be32(static_cast<std::uint32_t>(n));
            out.be32(static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(d), UINT32_MAX)));
        });
    });
}

// Calls emit(offset) for each video sample's composition offset, in
// decoding order.
using OffsetReplay = std::function<void(const std::function<void(std::int64_t)>&)>;

// What the composition offsets add up to, read before the table is written.
struct OffsetSummary {
    bool negative = false;
    bool any = false;  // any offset other than 0
    std::uint64_t entries = 0;
};

void count_run(OffsetSummary& s, std::int64_t value) {
    s.negative = s.negative || value < 0;
    s.any = s.any || value != 0;
    ++s.entries;
}

Pieces ctts_box(const OffsetReplay& replay, const OffsetSummary& summary) {
    const bool negative = summary.negative;
    return table_box(CTTS, table_head(summary.entries, negative ? 1 : 0), summary.entries * 8, [replay, negative](TableWriter& out) {
        runs_of(replay, [&](std::int64_t v, std::uint64_t n) {
            out.be32(static_cast<std::uint32_t>(n));
            const std::int64_t o = std::clamp<std::int64_t>(v, INT32_MIN, negative ? INT32_MAX : UINT32_MAX);
            out.be32(static_cast<std::uint32_t>(o));
        });
    });
}

Pieces stss_box(const VideoSamples& video) {
    std::uint64_t keyframes = 0;
    for (const VideoSample& s : video) keyframes += s.keyframe ? 1 : 0;
    return table_box(STSS, table_head(keyframes), keyframes * 4, [&video](TableWriter& out) {
        std::uint64_t i = 0;
        for (const VideoSample& s : video) {
            ++i;
            if (s.keyframe) out.be32(static_cast<std::uint32_t>(i));
        }
    });
}

// ---------------------------------------------------------------------------
// Composition offsets, one period of picture order counting at a time: the
// order counts start afresh at each period, so a period's pictures are all
// that need sorting, and the offsets of the whole recording are never held.

// f(begin, end) for each period's samples, in decoding order.
template <class F>
void for_each_period(const VideoSamples& video, F&& f) {
    for (std::size_t begin = 0; begin < video.size();) {
        std::size_t end = begin + 1;
        while (end < video.size() && video[end].period == video[begin].period) ++end;
        f(begin, end);
        begin = end;
    }
}

// The period's pictures in presentation order, by their index from `begin`
// (a period never holds 2^32 pictures: their records would not fit in memory).
void presentation_order(const VideoSamples& video, std::size_t begin, std::size_t end, std::vector<std::uint32_t>& order) {
    order.resize(end - begin);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return video[begin + a].poc < video[begin + b].poc; });
}

// The picture order step: the most common gap between neighbouring
// pictures in presentation order (2 for most H.264 encoders, 1 for HEVC).
std::int64_t picture_order_step(const VideoSamples& video) {
    std::map<std::int64_t, std::uint64_t> gaps;
    std::vector<std::uint32_t> order;
    for_each_period(video, [&](std::size_t begin, std::size_t end) {
        presentation_order(video, begin, end, order);
        for (std::size_t k = 1; k < order.size(); ++k) {
            const std::int64_t a = video[begin + order[k - 1]].poc, b = video[begin + order[k]].poc;
            if (b > a) ++gaps[b - a];
        }
    });
    std::int64_t step = 1;
    std::uint64_t best = 0;
    for (const auto& [gap, n] : gaps)
        if (n > best) {
            step = gap;
            best = n;
        }
    return step;
}

// `step` is picture_order_step(video), found once for every pass.
template <class Emit>
void for_each_composition_offset(const VideoSamples& video, std::int64_t step, std::uint32_t delta, std::int64_t delay,
                                 const std::vector<std::uint64_t>& resumed, Emit&& emit) {
    std::vector<std::uint32_t> order;
    std::vector<std::int64_t> shown;
    std::int64_t base = 0;
    for_each_period(video, [&](std::size_t begin, std::size_t end) {
        presentation_order(video, begin, end, order);
        auto poc = [&](std::size_t j) { return std::int64_t{video[begin + order[j]].poc}; };
        // Presentation index: the period's pictures placed by their order
        // count from its first; a period with gaps that do not fit the step
        // falls back to its rank.
        const std::int64_t first = poc(0);
        bool fits = true;
        for (std::size_t j = 0; j < order.size() && fits; ++j) fits = (poc(j) - first) % step == 0 && (j == 0 || poc(j) != poc(j - 1));
        const auto index_of = [&](std::size_t j) { return fits ? (poc(j) - first) / step : static_cast<std::int64_t>(j); };
        // A period that resumes behind a damaged stretch starts after as
        // many pictures as were decoded before it (less its own shown
        // before its first decoded one): the pictures the stretch destroyed
        // are in the pause before it, and counting on from the previous
        // period's order counts would count them twice.
        if (begin > 0 && std::binary_search(resumed.begin(), resumed.end(), static_cast<std::uint64_t>(begin))) {
            const auto first_decoded = static_cast<std::size_t>(std::find(order.begin(), order.end(), 0U) - order.begin());
            base = static_cast<std::int64_t>(begin) - index_of(first_decoded);
        }
        shown.resize(order.size());
        for (std::size_t j = 0; j < order.size(); ++j) shown[order[j]] = base + index_of(j);
        base += index_of(order.size() - 1) + 1;
        for (std::size_t r = 0; r < shown.size(); ++r)
            emit((shown[r] - static_cast<std::int64_t>(begin + r)) * std::int64_t{delta} + delay);
    });
}

// ---------------------------------------------------------------------------
// Timing and the tracks.

// The reference's edit list with its last playing edit stretched or shrunk
// to the new media duration; the first frames keep their place on the
// timeline. Returns the track's duration in movie time.
std::uint64_t edit_list(const ReferenceTrack& track, std::uint64_t media_duration, std::uint32_t movie_timescale,
                        std::vector<std::uint8_t>& edts_out) {
    const std::uint64_t plain = rescale(media_duration, track.timescale, movie_timescale);
    if (track.edts.empty()) return plain;
    const auto elst = inner_box(ByteSpan(track.edts).subspan(SHORT_HEADER_LEN), ELST);
    if (!elst || elst->payload.size() < 8) return plain;
    std::vector<std::uint8_t> payload(elst->payload.begin(), elst->payload.end());
    const bool v1 = payload[0] == 1;
    const std::size_t entry = v1 ? 20 : 12;
    const std::uint64_t count = std::min<std::uint64_t>(be32_at(payload, 4), (payload.size() - 8) / entry);
    std::optional<std::size_t> playing;
    for (std::uint64_t e = 0; e < count; ++e) {
        const std::size_t at = static_cast<std::size_t>(8 + e * entry);
        const std::int64_t media_time = v1 ? static_cast<std::int64_t>(be64_at(payload, at + 8))
                                           : std::int64_t{static_cast<std::int32_t>(be32_at(payload, at + 4))};
        if (media_time >= 0) playing = at;
    }
    if (!playing) return plain;
    const std::size_t at = *playing;
    const auto media_time = static_cast<std::uint64_t>(
        v1 ? static_cast<std::int64_t>(be64_at(payload, at + 8)) : std::int64_t{static_cast<std::int32_t>(be32_at(payload, at + 4))});
    const std::uint64_t playing_duration =
        rescale(media_duration > media_time ? media_duration - media_time : 0, track.timescale, movie_timescale);
    if (v1) store_be64(payload.data() + at, playing_duration);
    else store_be32(payload.data() + at, static_cast<std::uint32_t>(std::min<std::uint64_t>(playing_duration, UINT32_MAX)));
    std::uint64_t total = 0;
    for (std::uint64_t e = 0; e < count; ++e) {
        const std::size_t a = static_cast<std::size_t>(8 + e * entry);
        total += v1 ? be64_at(payload, a) : be32_at(payload, a);
    }
    std::vector<std::uint8_t> elst_box;
    append_box(elst_box, ELST, payload);
    edts_out.clear();
    append_box(edts_out, EDTS, elst_box);
    return total;
}

// Where the reference's edit list starts playing the track, in its media
// time (0 without an edit list).
std::uint64_t playing_media_time(const ReferenceTrack& track) {
    if (track.edts.empty()) return 0;
    const auto elst = inner_box(ByteSpan(track.edts).subspan(SHORT_HEADER_LEN), ELST);
    if (!elst || elst->payload.size() < 8) return 0;
    const ByteSpan p = elst->payload;
    const bool v1 = p[0] == 1;
    const std::size_t entry = v1 ? 20 : 12;
    const std::uint64_t count = std::min<std::uint64_t>(be32_at(p, 4), (p.size() - 8) / entry);
    std::int64_t playing = 0;
    for (std::uint64_t e = 0; e < count; ++e) {
        const std::size_t at = static_cast<std::size_t>(8 + e * entry);
        const std::int64_t t = v1 ? static_cast<std::int64_t>(be64_at(p, at + 8)) : std::int64_t{static_cast<std::int32_t>(be32_at(p, at + 4))};
        if (t >= 0) playing = t;
    }
    return static_cast<std::uint64_t>(playing);
}

// A data reference "in this file", for a reference whose own is missing.
std::vector<std::uint8_t> self_contained_dinf() {
    std::vector<std::uint8_t> url;
    append_box(url, URL_, std::vector<std::uint8_t>{0, 0, 0, 1});
    std::vector<std::uint8_t> dref_payload = full_box_payload();
    append_be32(dref_payload, 1);
    dref_payload.insert(dref_payload.end(), url.begin(), url.end());
    std::vector<std::uint8_t> dref;
    append_box(dref, DREF, dref_payload);
    std::vector<std::uint8_t> dinf;
    append_box(dinf, DINF, dref);
    return dinf;
}

struct WrittenTrack {
    Pieces trak;
    std::uint64_t movie_duration = 0;
};

// The first video frame behind each damaged stretch, by index, ascending.
std::vector<std::uint64_t> resumed_at(const ScanResult& scan) {
    std::vector<std::uint64_t> at;
    for (const SkippedStretch& s : scan.skipped) at.push_back(s.video_before);
    std::sort(at.begin(), at.end());
    return at;
}

// The video's composition offsets: from the picture order counts, or for a
// variable-rate recording from its decoding times.
struct VideoTiming {
    Pieces stts;
    OffsetReplay offsets;
    std::uint64_t timed_duration = 0;  // 0: the samples' durations give it
};

VideoTiming constant_rate_timing(const ReferenceTrack& track, const ScanResult& scan, const std::vector<Pause>& pauses) {
    VideoTiming t;
    t.stts = stts_box(scan.video.size(), track.sample_delta, pauses);
    const std::int64_t delay = track.has_ctts ? track.composition_delay : 0;
    auto resumed = std::make_shared<const std::vector<std::uint64_t>>(resumed_at(scan));
    const VideoSamples* video = &scan.video;
    const std::uint32_t delta = track.sample_delta;
    const std::int64_t step = picture_order_step(scan.video);
    t.offsets = [video, step, delta, delay, resumed](const std::function<void(std::int64_t)>& emit) {
        for_each_composition_offset(*video, step, delta, delay, *resumed, emit);
    };
    return t;
}

VideoTiming variable_rate_timing(const ReferenceTrack& track, const ScanResult& scan,
                                 std::shared_ptr<const std::vector<std::uint64_t>> video_times) {
    // An encoder stamps decoding times as the presentation times delayed by
    // a few pictures: the picture of rank r in presentation order is shown
    // at the decoding time of picture r + delay in decoding order.
    const std::vector<std::uint64_t>& times = *video_times;
    VideoTiming t;
    t.stts = stts_from_times(video_times, track.sample_delta);
    const std::int64_t delay = track.has_ctts ? track.composition_delay : 0;
    const std::vector<std::uint64_t> resumed = resumed_at(scan);
    const auto by_index = composition_offsets(scan.video, 1, 0, resumed);
    const std::int64_t delay_pictures = delay / std::max<std::int64_t>(track.sample_delta, 1);
    const auto n = static_cast<std::int64_t>(times.size());
    // The decoding time of picture `j` of the run of pictures that picture
    // `i` belongs to; the run ends at the data's end or before a damaged
    // stretch. Past its end lie pictures lost with the stretch or the end of
    // the data, taken one usual duration apart: the pictures before them
    // keep the times they were shown at instead of the times of the
    // pictures behind the stretch.
    auto time_of = [&](std::int64_t j, std::size_t i) {
        const auto next = std::upper_bound(resumed.begin(), resumed.end(), static_cast<std::uint64_t>(i));
        const std::int64_t end = next == resumed.end() ? n : static_cast<std::int64_t>(*next);
        if (j < end) return static_cast<std::int64_t>(times[static_cast<std::size_t>(std::max<std::int64_t>(j, 0))]);
        return static_cast<std::int64_t>(times[static_cast<std::size_t>(end - 1)]) + (j - end + 1) * track.sample_delta;
    };
    auto offsets = std::make_shared<std::vector<std::int64_t>>(times.size());
    for (std::size_t i = 0; i < offsets->size(); ++i) {
        const auto rank = static_cast<std::int64_t>(i) + by_index[i];
        (*offsets)[i] = time_of(rank + delay_pictures, i) - static_cast<std::int64_t>(times[i]);
    }
    t.offsets = [offsets](const std::function<void(std::int64_t)>& emit) {
        for (std::int64_t o : *offsets) emit(o);
    };
    t.timed_duration = times.back() + track.sample_delta;
    return t;
}

// The video track's timing boxes, and where its last picture shown ends:
// with pictures missing behind a cut, later than the decoding times' end,
// and the edit must not cut it off.
Pieces video_timing_boxes(const ReferenceTrack& track, const ScanResult& scan, const std::vector<Pause>& pauses,
                          const std::shared_ptr<const std::vector<std::uint64_t>>& video_times,
                          std::uint64_t& shown_end, std::uint64_t& timed_duration) {
    VideoTiming timing = video_times->empty() ? constant_rate_timing(track, scan, pauses)
                                              : variable_rate_timing(track, scan, video_times);
    timed_duration = timing.timed_duration;
    // One pass over the offsets before the table is written: what they add
    // up to, and when the last picture shown ends.
    OffsetSummary summary;
    std::uint64_t dts = 0, i = 0;
    std::size_t next_pause = 0;
    const OffsetReplay& offsets = timing.offsets;
    runs_of([&](const auto& emit) {
        offsets([&](std::int64_t offset) {
            if (!video_times->empty()) dts = (*video_times)[i];
            const std::int64_t shown = static_cast<std::int64_t>(dts) + offset + track.sample_delta;
            shown_end = std::max<std::uint64_t>(shown_end, static_cast<std::uint64_t>(std::max<std::int64_t>(shown, 0)));
            dts += track.sample_delta;
            if (next_pause < pauses.size() && pauses[next_pause].sample == i) dts += pauses[next_pause++].ticks;
            ++i;
            emit(offset);
        });
    }, [&](std::int64_t v, std::uint64_t) { count_run(summary, v); });
    Pieces out = std::move(timing.stts);
    if (track.has_ctts || summary.any) add(out, ctts_box(timing.offsets, summary));
    if (std::any_of(scan.video.begin(), scan.video.end(), [](const VideoSample& s) { return !s.keyframe; }))
        add(out, stss_box(scan.video));
    return out;
}

// `movie_duration` (in the movie's timescale) is how long the picture and
// sound play: a metadata track lasts as long, as cameras write them.
WrittenTrack write_track(const Reference& ref, const ScanResult& scan, std::size_t index, const std::vector<Pause>& pauses,
                         const std::shared_ptr<const std::vector<std::uint64_t>>& video_times, std::uint64_t movie_duration) {
    const ReferenceTrack& track = ref.tracks[index];
    Pieces stbl;
    add(stbl, track.stsd);
    TrackSamples samples;
    std::uint64_t shown_end = 0;
    std::uint64_t timed_duration = 0;
    if (index == ref.video_track) {
        samples = video_samples(scan.video);
        add(stbl, video_timing_boxes(track, scan, pauses, video_times, shown_end, timed_duration));
    } else if (track.kind == TrackKind::Pcm) {
        samples = pcm_samples(scan.audio[index].pcm, track.pcm_frame_bytes);
        add(stbl, stts_box(samples.count, track.sample_delta, pauses));
    } else {
        samples = aac_samples(scan.audio[index].samples);
        add(stbl, stts_box(samples.count, track.sample_delta, pauses));
    }
    add(stbl, stsc_box(samples));
    add(stbl, stsz_box(samples));
    add(stbl, chunk_offset_box(samples));

    Pieces minf;
    add(minf, track.media_header);
    add(minf, track.dinf.empty() ? self_contained_dinf() : track.dinf);
    add(minf, boxed(STBL, std::move(stbl)));

    std::uint64_t media_duration = samples.count * track.sample_delta;
    for (const Pause& pause : pauses)
        if (pause.sample < samples.count) media_duration += pause.ticks;
    if (timed_duration != 0) media_duration = timed_duration;
    if (track.kind == TrackKind::Metadata)
        media_duration = std::max(media_duration, rescale(movie_duration, ref.movie_timescale, track.timescale));
    std::vector<std::uint8_t> mdhd = track.mdhd;
    put_duration(mdhd, MOVIE_DURATION_V0, MOVIE_DURATION_V1, media_duration);
    Pieces mdia;
    add(mdia, std::move(mdhd));
    add(mdia, track.hdlr);
    add(mdia, boxed(MINF, std::move(minf)));

    WrittenTrack out;
    std::vector<std::uint8_t> edts;
    out.movie_duration = edit_list(track, std::max(media_duration, shown_end), ref.movie_timescale, edts);
    std::vector<std::uint8_t> tkhd = track.tkhd;
    put_duration(tkhd, TRACK_DURATION_V0, TRACK_DURATION_V1, out.movie_duration);
    Pieces trak;
    add(trak, std::move(tkhd));
    add(trak, std::move(edts));
    add(trak, boxed(MDIA, std::move(mdia)));
    out.trak = boxed(TRAK, std::move(trak));
    return out;
}

// How much later than `resume` seconds the video resumes, so that its pause
// is a whole number of frame durations: the pictures behind the stretch
// stay on the recording's grid of frame times, where a player or converter
// that counts in frames finds one picture per step (off it, two pictures
// may fall on one step and one of them is dropped). Every track moves
// alike, so the sound stays in step; later, never earlier, so that no
// track's pause shrinks below nothing.
double snap_to_frames(const ReferenceTrack& video, const std::map<std::size_t, std::pair<std::uint64_t, double>>& reached,
                      std::size_t video_track, double resume) {
    const auto found = reached.find(video_track);
    if (found == reached.end() || found->second.first == 0 || video.timescale == 0) return 0;
    const std::uint32_t grid = video.time_grid != 0 ? video.time_grid : video.sample_delta;
    if (grid == 0) return 0;
    const double step = static_cast<double>(grid) / video.timescale;
    // Float noise must not turn a pause of whole frames into one more.
    constexpr double SLACK = 1e-6;
    const double pause = resume - found->second.second;
    return std::max(0.0, std::ceil(pause / step - SLACK) * step - pause);
}

// A reference's pictures come in long runs when a run of them lasts this
// long (a phone's or camera's chunk of about a second): then the sound
// written before a picture is far ahead of it.
constexpr double LONG_RUN_SECONDS = 0.25;

bool pictures_in_long_runs(const ReferenceTrack& video) {
    return video.timescale != 0 &&
           static_cast<double>(video.typical_chunk_samples * video.sample_delta) / video.timescale >= LONG_RUN_SECONDS;
}

// Where the recording's keyframes stand: every `interval` pictures from
// its first one, as the reference shows and as the damaged file bears out
// before its first damaged stretch. Pictures are counted in the
// recording's own numbering (the lost ones too).
struct KeyframeGrid {
    std::uint64_t first = 0;     // the first keyframe's number
    std::uint64_t interval = 0;
    std::uint64_t start_ticks = 0;  // what the first picture adds to every later time (a longer first picture)

    // The keyframe at or after `at_least` nearest the picture number `estimate`.
    std::uint64_t nearest(std::uint64_t at_least, double estimate) const {
        std::uint64_t k = at_least <= first ? first : first + (at_least - first + interval - 1) / interval * interval;
        while (static_cast<double>(k + interval) - estimate < estimate - static_cast<double>(k)) k += interval;
        return k;
    }
};

std::optional<KeyframeGrid> keyframe_grid(const ReferenceTrack& video, const ScanResult& scan) {
    if (video.keyframe_interval == 0 || video.variable_rate || scan.video.empty()) return std::nullopt;
    const std::uint64_t until = scan.skipped.empty() ? scan.video.size() : scan.skipped.front().video_before;
    std::optional<std::uint64_t> first;
    for (std::uint64_t i = 0; i < until; ++i) {
        if (!scan.video[i].keyframe) continue;
        if (!first) first = i;
        else if ((i - *first) % video.keyframe_interval != 0) return std::nullopt;  // keyframes elsewhere
    }
    if (!first) return std::nullopt;
    KeyframeGrid grid{*first, video.keyframe_interval, 0};
    if (video.start_delta > video.sample_delta && scan.video.size() > 1) grid.start_ticks = video.start_delta - video.sample_delta;
    return grid;
}

// When every chunk between two pictures is PCM, the sound's sample count is
// the recording's clock across a damaged stretch: the PCM chunks on both
// sides of it are kept whole, and a pause in a PCM track would make players
// read it sample by sample (FFmpeg then indexes every sample, and also plays
// an empty edit in mid-track wrongly), so the sound goes on without one and
// the time the stretch played is left out. Returns when the sound resumes
// behind `stretch`, on the clock of the gap's first track; none for other
// recordings.
std::optional<double> sound_clock(const Reference& ref, const SkippedStretch& stretch) {
    if (ref.gap_pattern.empty()) return std::nullopt;
    for (std::size_t t : ref.gap_pattern)
        if (ref.tracks[t].kind != TrackKind::Pcm) return std::nullopt;
    const std::size_t first = ref.gap_pattern.front();
    if (first >= stretch.audio_before.size()) return std::nullopt;
    const ReferenceTrack& track = ref.tracks[first];
    return static_cast<double>(stretch.audio_before[first] * track.sample_delta) / track.timescale;
}

// When the first picture behind `stretch` plays, on the sound's clock: the
// reference's lead after the sound of the gap before it, less the pictures
// written before that sound.
double picture_after_sound(const Reference& ref, const SkippedStretch& stretch, double sound) {
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    return sound + ref.gap_lead_seconds -
           static_cast<double>(stretch.pictures_before_sound * video.sample_delta) / video.timescale;
}

// Collects a streamed index in memory.
class MemorySink final : public ByteSink {
public:
    void write(ByteSpan bytes) override { out.insert(out.end(), bytes.begin(), bytes.end()); }
    std::vector<std::uint8_t> out;
};

}  // namespace

// A variable-rate recording's frame times, from the audio beside them: a
// muxer writes samples in time order, so a video frame's decoding time lies
// between the audio written before it and the audio written after it. The
// audio is counted on its own clock without the pauses behind damaged
// stretches, and the pictures behind a pause wait as long as it lasts in
// whole frame steps: counted on the paused clock, each picture behind a
// stretch would fall on the grid of frame times by its own rounding, some a
// frame apart from the others. Returns the decoding times in the video's
// timescale, the first at 0, or none without recovered audio.
std::vector<std::uint64_t> times_from_audio(const Reference& ref, const ScanResult& scan,
                                            const std::vector<std::size_t>& kept,
                                            const TrackPauses& pauses) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> audio;  // offset, start in the audio's ticks
    const auto audio_track = std::find_if(kept.begin(), kept.end(), [&](std::size_t t) {
        return ref.tracks[t].kind == TrackKind::Aac || ref.tracks[t].kind == TrackKind::Pcm;
    });
    if (audio_track == kept.end()) return {};
    const std::size_t track = *audio_track;
    const ReferenceTrack& a = ref.tracks[track];
    std::uint64_t ticks = 0;
    if (a.kind == TrackKind::Pcm) {
        for (const PcmRun& r : scan.audio[track].pcm) {
            audio.emplace_back(r.offset, ticks);
            ticks += r.frames * a.sample_delta;
        }
    } else {
        for (const AudioSample& s : scan.audio[track].samples) {
            audio.emplace_back(s.offset, ticks);
            ticks += a.sample_delta;
        }
    }
    if (audio.empty()) return {};
    const auto found = pauses.find(track);
    const std::vector<Pause> none;
    const std::vector<Pause>& audio_pauses = found == pauses.end() ? none : found->second;
    // Both tracks' samples meet on the timeline their edit lists play: the
    // audio's media time less its start, the video's decoding time less its.
    const ReferenceTrack& v = ref.tracks[ref.video_track];
    const double audio_start = static_cast<double>(playing_media_time(a)) / a.timescale;
    const double video_start = static_cast<double>(playing_media_time(v)) / v.timescale;
    const std::uint64_t grid = std::max<std::uint32_t>(v.time_grid, 1);
    std::vector<std::uint64_t> times;
    std::size_t next = 0, next_pause = 0;
    std::uint64_t paused = 0, previous = 0;
    for (std::size_t i = 0; i < scan.video.size(); ++i) {
        const VideoSample& s = scan.video[i];
        while (next < audio.size() && audio[next].first < s.offset) ++next;
        // The pauses of the audio written before this picture.
        while (next_pause < audio_pauses.size() && audio_pauses[next_pause].sample < next) paused += audio_pauses[next_pause++].ticks;
        const double steps = static_cast<double>(paused) / a.timescale * v.timescale / static_cast<double>(grid);
        const std::uint64_t waited = static_cast<std::uint64_t>(steps + 0.5) * grid;
        // Between the start of the audio before and the start of the audio after.
        const std::uint64_t after = next < audio.size() ? audio[next].second : ticks;
        const std::uint64_t before = next > 0 ? audio[next - 1].second : after;
        const double on_timeline = (static_cast<double>(before) + static_cast<double>(after - before) / 2) / a.timescale - audio_start;
        const double decoding = std::max(0.0, (on_timeline + video_start) * v.timescale);
        // On the reference's grid of frame times, one step at least apart:
        // two frames closer than the encoder's time base would collide in a
        // player that counts in it.
        std::uint64_t t = static_cast<std::uint64_t>(decoding / static_cast<double>(grid) + 0.5) * grid;
        t = i == 0 ? 0 : std::max(t, previous + grid);
        previous = t;
        times.push_back(t + waited);
    }
    return times;
}

// The pauses of every kept track. Behind a damaged stretch all tracks
// resume at one moment: the latest moment any of them had reached, plus the
// stretch's length at the rate the recording had filled the file so far (the
// stream does not say how long the lost part played).
TrackPauses pauses_of(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept) {
    TrackPauses pauses;
    std::map<std::size_t, std::uint64_t> added;
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    // A first picture that the reference shows longer than the others: the
    // camera's start, as the same camera makes it every time.
    if (video.start_delta > video.sample_delta && scan.video.size() > 1 &&
        std::find(kept.begin(), kept.end(), ref.video_track) != kept.end()) {
        const std::uint64_t ticks = video.start_delta - video.sample_delta;
        pauses[ref.video_track].push_back({0, ticks});
        added[ref.video_track] += ticks;
    }
    const std::uint64_t media_start = scan.video.empty() ? 0 : scan.video.front().offset;
    const std::optional<KeyframeGrid> grid = keyframe_grid(video, scan);
    const bool long_runs = pictures_in_long_runs(video);
    std::uint64_t pictures_lost = 0;  // before the stretch at hand, in the recording's own count
    for (const SkippedStretch& stretch : scan.skipped) {
        std::map<std::size_t, std::pair<std::uint64_t, double>> reached;  // samples before, seconds
        double latest = 0;
        for (std::size_t t : kept) {
            const ReferenceTrack& track = ref.tracks[t];
            // Metadata samples carry times of their own: no pause.
            if (track.kind == TrackKind::Metadata) continue;
            const std::uint64_t before = t == ref.video_track ? stretch.video_before
                                         : t < stretch.audio_before.size() ? stretch.audio_before[t]
                                                                          : 0;
            const double seconds = static_cast<double>(before * track.sample_delta + added[t]) / track.timescale;
            reached[t] = {before, seconds};
            latest = std::max(latest, seconds);
        }
        // Where the reference writes its pictures in long runs, a stretch
        // among pictures destroyed pictures only: the sound goes on
        // without a pause, and the pictures' own clock says how far they
        // had come (the sound written before them runs far ahead of them).
        const bool pictures_only = long_runs && stretch.between_pictures;
        const auto video_reached = reached.find(ref.video_track);
        const double from = pictures_only && video_reached != reached.end() ? video_reached->second.second : latest;
        const double filled = static_cast<double>(stretch.from > media_start ? stretch.from - media_start : 0);
        const double lost = filled > 0 ? from * static_cast<double>(stretch.to - stretch.from) / filled : 0;
        // Pictures held back until the next keyframe still took their
        // decoding time before it; leading pictures behind it do not.
        const std::uint64_t waited = stretch.video_held_back - stretch.video_leading_held_back;
        const double held = static_cast<double>(waited * video.sample_delta) / video.timescale;
        const std::optional<double> sound = sound_clock(ref, stretch);
        // Where the sound is the clock the pictures resume at their own time
        // behind it, on their grid too; where keyframes come at fixed
        // places, the keyframe behind the stretch is the one of them nearest
        // the estimate, and plays exactly when the recording played it.
        double video_resumes = sound ? picture_after_sound(ref, stretch, *sound) : from + lost;
        double snap = 0;
        std::optional<std::uint64_t> keyframe_ticks;
        if (grid && !sound && video_reached != reached.end()) {
            const std::uint64_t next = stretch.video_before + pictures_lost;  // the next picture's own number
            const std::uint64_t keyframe = grid->nearest(next + waited, (video_resumes + held) * video.timescale / video.sample_delta);
            pictures_lost += keyframe - next;
            keyframe_ticks = keyframe * video.sample_delta + grid->start_ticks;
            video_resumes = static_cast<double>(*keyframe_ticks) / video.timescale - held;
        } else {
            snap = snap_to_frames(video, reached, ref.video_track, video_resumes + held);
        }
        for (const auto& [t, r] : reached) {
            if (r.first == 0) continue;
            std::uint64_t ticks = 0;
            if (t == ref.video_track && keyframe_ticks) {
                const std::uint64_t at = r.first * video.sample_delta + added[t];
                ticks = *keyframe_ticks > at ? *keyframe_ticks - at : 0;
            } else {
                if (pictures_only && t != ref.video_track) continue;
                double resumes = video_resumes + snap;
                if (sound) {
                    if (ref.tracks[t].kind == TrackKind::Pcm) continue;
                    resumes = t == ref.video_track ? video_resumes + snap : *sound;
                }
                const double wait = std::max(0.0, resumes + (t == ref.video_track ? held : 0.0) - r.second);
                ticks = static_cast<std::uint64_t>(wait * ref.tracks[t].timescale + 0.5);
            }
            pauses[t].push_back({r.first - 1, ticks});
            added[t] += ticks;
        }
    }
    return pauses;
}

constexpr std::uint64_t VARIABLE_RATE_SPREAD = 4;

std::optional<std::string> timing_problem(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept) {
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    const TrackPauses pauses = pauses_of(ref, scan, kept);
    const std::vector<std::uint64_t> times = video.variable_rate ? times_from_audio(ref, scan, kept, pauses) : std::vector<std::uint64_t>{};
    const auto found = pauses.find(ref.video_track);
    const std::vector<Pause> none;
    const std::vector<Pause>& video_pauses = found == pauses.end() ? none : found->second;
    // The longest a picture may last: as the sound written around it
    // places it, a variable-rate picture may last a few of the reference's
    // longest, or a second where a camera drops frames in the dark; longer
    // is no timing a recording has.
    const std::uint64_t longest = std::max<std::uint64_t>(VARIABLE_RATE_SPREAD * std::max(video.longest_delta, video.sample_delta),
                                                          video.timescale);
    std::size_t next_pause = 0;
    for (std::size_t i = 0; i + 1 < scan.video.size(); ++i) {
        const bool paused = next_pause < video_pauses.size() && video_pauses[next_pause].sample == i;
        if (paused) ++next_pause;
        if (times.empty()) continue;  // a steady rate: the usual duration, and pauses, go forward
        if (times[i + 1] <= times[i]) return "its pictures' times would go backwards at picture " + std::to_string(i + 1);
        // A pause (a damaged stretch) may last as long as it lasted.
        const bool behind_stretch = std::any_of(scan.skipped.begin(), scan.skipped.end(),
                                                [&](const SkippedStretch& s) { return s.video_before == i + 1; });
        if (!paused && !behind_stretch && times[i + 1] - times[i] > longest)
            return "a picture would last longer than any of the reference's, at picture " + std::to_string(i + 1);
    }
    return std::nullopt;
}

std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to) {
    if (from == 0) return 0;
    return value / from * to + value % from * to / from;
}

std::vector<std::int64_t> composition_offsets(const VideoSamples& video, std::uint32_t delta, std::int64_t delay,
                                              const std::vector<std::uint64_t>& resumed) {
    std::vector<std::int64_t> offsets;
    offsets.reserve(video.size());
    for_each_composition_offset(video, picture_order_step(video), delta, delay, resumed,
                                [&](std::int64_t o) { offsets.push_back(o); });
    return offsets;
}

std::uint64_t sample_count(const ReferenceTrack& track, const ScanResult& scan, std::size_t index) {
    if (track.kind == TrackKind::Video) return scan.video.size();
    if (track.kind == TrackKind::Pcm) {
        std::uint64_t n = 0;
        for (const PcmRun& r : scan.audio[index].pcm) n += r.frames;
        return n;
    }
    return scan.audio[index].samples.size();
}

void PlannedIndex::write_to(ByteSink& sink) const {
    for (const IndexPiece& p : pieces) {
        if (p.table) p.table(sink);
        else sink.write(p.bytes);
    }
}

PlannedIndex plan_index(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept) {
    Pieces traks;
    std::uint64_t duration = 0;
    const auto pauses = pauses_of(ref, scan, kept);
    const auto video_times = std::make_shared<const std::vector<std::uint64_t>>(
        ref.tracks[ref.video_track].variable_rate ? times_from_audio(ref, scan, kept, pauses) : std::vector<std::uint64_t>{});
    // The picture and sound first: the metadata tracks last as long.
    std::map<std::size_t, WrittenTrack> written;
    for (const bool metadata : {false, true}) {
        for (std::size_t index : kept) {
            if ((ref.tracks[index].kind == TrackKind::Metadata) != metadata) continue;
            const auto found = pauses.find(index);
            written[index] = write_track(ref, scan, index, found == pauses.end() ? std::vector<Pause>{} : found->second,
                                         index == ref.video_track ? video_times : std::make_shared<const std::vector<std::uint64_t>>(),
                                         duration);
            if (!metadata) duration = std::max(duration, written[index].movie_duration);
        }
    }
    for (std::size_t index : kept) add(traks, std::move(written[index].trak));
    std::vector<std::uint8_t> mvhd = ref.mvhd;
    put_duration(mvhd, MOVIE_DURATION_V0, MOVIE_DURATION_V1, duration);
    Pieces payload;
    add(payload, std::move(mvhd));
    add(payload, std::move(traks));
    PlannedIndex index;
    index.pieces = boxed(MOOV, std::move(payload));
    index.size = size_of(index.pieces);
    index.seconds = static_cast<double>(duration) / ref.movie_timescale;
    return index;
}

std::vector<std::uint8_t> write_index(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept,
                                      double* seconds) {
    const PlannedIndex index = plan_index(ref, scan, kept);
    MemorySink sink;
    sink.out.reserve(static_cast<std::size_t>(index.size));
    index.write_to(sink);
    if (seconds) *seconds = index.seconds;
    return std::move(sink.out);
}

}  // namespace video_repair::detail
