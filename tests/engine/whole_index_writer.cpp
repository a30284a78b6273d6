/*
 * Builds a complete moov box in memory from a reference's header boxes and the samples a scan
 * found. Control starts in `whole_index`, which works out pauses and, for video of variable rate,
 * picture times, then has `write_track` turn each kept track into a trak. Boxes grow from the
 * inside out, since a payload must be finished before it is wrapped. Durations travel the same
 * way: the sample tables give the media duration, the edit list turns it into movie time for tkhd,
 * and the longest track sets mvhd. Tables split, clamp or widen values that do not fit 32 bits.
 */
#include "tests/engine/whole_index_writer.h"

#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/index_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace video_repair::detail::whole {

namespace {

// Where the duration lies in mvhd/mdhd and tkhd, for version 0 and 1.
constexpr std::size_t MOVIE_DURATION_V0 = 24, MOVIE_DURATION_V1 = 32;
// Counted from the start of the box, its 8-byte header included. For tkhd version 0 that is 8 + 4
// (version and flags) + 4 + 4 (two times) + 4 (track ID) + 4 (reserved) = 28; version 1 widens
// both times to 8 bytes, hence 36.
constexpr std::size_t TRACK_DURATION_V0 = 28, TRACK_DURATION_V1 = 36;

// Overwrites the duration in place, so the box keeps its length and its header stays right. The
// version byte right behind the header picks the offset and width; a box too short for the field
// is left as it was.
void put_duration(std::vector<std::uint8_t>& box, std::size_t at_v0, std::size_t at_v1, std::uint64_t duration) {
    if (box.size() < SHORT_HEADER_LEN + 4) return;
    if (box[SHORT_HEADER_LEN] == 1) {
        if (box.size() >= at_v1 + 8) store_be64(box.data() + at_v1, duration);
    } else if (box.size() >= at_v0 + 4) {
        // A duration beyond 32 bits is held at the maximum instead of wrapping to a small one.
        store_be32(box.data() + at_v0, static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, UINT32_MAX)));
    }
}

// Samples of one track as the tables need them.
struct TrackSamples {
    // Runs parallel to `chunk_counts`: entry c of both describes chunk c.
    std::vector<std::uint64_t> chunk_offsets;
    std::vector<std::uint32_t> chunk_counts;
    std::vector<std::uint32_t> sizes;  // empty when all have `constant_size`
    std::uint32_t constant_size = 0;
    // Kept apart from `sizes`, which stays empty for a track of constant sample size.
    std::uint64_t count = 0;
};

// Joins samples that lie back to back into one chunk; any gap opens a new one. Samples at 100 (50
// bytes), 150 (30 bytes) and 200 give two chunks: two samples at 100, one at 200, because the
// second sample ends at 180.
template <class List>
TrackSamples chunked(const List& samples) {
    TrackSamples t;
    // No sample starts here, so the first one opens a chunk before `chunk_counts.back()` could be
    // asked of an empty list.
    std::uint64_t next = UINT64_MAX;
    for (const auto& s : samples) {
        if (s.offset != next || t.chunk_counts.back() == UINT32_MAX) {
            t.chunk_offsets.push_back(s.offset);
            t.chunk_counts.push_back(0);
        }
        ++t.chunk_counts.back();
        t.sizes.push_back(s.size);
        next = s.offset + s.size;
    }
    t.count = samples.size();
    return t;
}

// One PCM frame counts as one sample, and each run is a chunk of its own. A run of more than
// UINT32_MAX frames is split, as a chunk's sample count has only 32 bits; a run without frames
// adds no chunk.
TrackSamples pcm_chunks(const PcmRuns& runs, std::uint32_t frame_bytes) {
    TrackSamples t;
    t.constant_size = frame_bytes;
    for (const PcmRun& r : runs) {
        for (std::uint64_t done = 0; done < r.frames;) {
            const std::uint64_t n = std::min<std::uint64_t>(r.frames - done, UINT32_MAX);
            // `done` counts frames, the offset bytes: with 4-byte frames, the second piece of a
            // split run starts 4294967295 * 4 bytes into it.
            t.chunk_offsets.push_back(r.offset + done * frame_bytes);
            t.chunk_counts.push_back(static_cast<std::uint32_t>(n));
            done += n;
        }
        t.count += r.frames;
    }
    return t;
}

std::vector<std::uint8_t> full_box_payload(std::uint8_t version = 0) { return {version, 0, 0, 0}; }

// Writes runs of equal duration, with each pause added to the duration of the sample it names. Ten
// samples of 100 ticks with a pause of 50 at sample 4 become (4, 100), (1, 150), (5, 100).
std::vector<std::uint8_t> stts_box(std::uint64_t count, std::uint32_t delta, const std::vector<Pause>& pauses = {}) {
    std::vector<std::uint8_t> p = full_box_payload();
    // Gathered apart from the payload because the entry count, known only at the end, is stored in
    // front of the entries.
    std::vector<std::uint8_t> entries;
    std::uint32_t n = 0;
    // Zero samples write no entry, so a pause at the first sample, or pauses on neighbouring
    // samples, leave no empty runs.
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
        // A pause behind the point already written would make the unsigned `pause.sample - at`
        // wrap round; one past the last sample has nothing to lengthen.
        if (pause.sample < at || pause.sample >= count) continue;
        run_of(pause.sample - at, delta);
        run_of(1, delta + pause.ticks);
        at = pause.sample + 1;
    }
    run_of(count - at, delta);
    append_be32(p, n);
    p.insert(p.end(), entries.begin(), entries.end());
    std::vector<std::uint8_t> out;
    append_box(out, STTS, p);
    return out;
}

// Collapses equal neighbouring offsets into runs. Version 0 stores offsets unsigned and version 1
// signed, so a single negative offset moves the whole table to version 1.
std::vector<std::uint8_t> ctts_box(const std::vector<std::int64_t>& offsets) {
    const bool negative = std::any_of(offsets.begin(), offsets.end(), [](std::int64_t o) { return o < 0; });
    std::vector<std::uint8_t> p = full_box_payload(negative ? 1 : 0);
    std::vector<std::uint8_t> entries;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < offsets.size();) {
        std::size_t j = i;
        while (j < offsets.size() && offsets[j] == offsets[i] && j - i < UINT32_MAX) ++j;
        append_be32(entries, static_cast<std::uint32_t>(j - i));
        // The upper limit follows the version chosen above. A negative offset survives the cast to
        // unsigned as its two's complement bits: -1 is stored as 0xFFFFFFFF, which version 1 reads
        // as -1 again.
        const std::int64_t o = std::clamp<std::int64_t>(offsets[i], INT32_MIN, negative ? INT32_MAX : UINT32_MAX);
        append_be32(entries, static_cast<std::uint32_t>(o));
        ++n;
        i = j;
    }
    append_be32(p, n);
    p.insert(p.end(), entries.begin(), entries.end());
    std::vector<std::uint8_t> out;
    append_box(out, CTTS, p);
    return out;
}

std::vector<std::uint8_t> stss_box(const VideoSamples& video) {
    std::vector<std::uint8_t> p = full_box_payload();
    std::vector<std::uint8_t> entries;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < video.size(); ++i)
        if (video[i].keyframe) {
            // Sample numbers in the table start at 1, so a keyframe at index 0 is stored as 1.
            append_be32(entries, static_cast<std::uint32_t>(i + 1));
            ++n;
        }
    append_be32(p, n);
    p.insert(p.end(), entries.begin(), entries.end());
    std::vector<std::uint8_t> out;
    append_box(out, STSS, p);
    return out;
}

// An entry holds for all chunks up to the next entry's first chunk, so only changes of the count
// are written. Chunks of 5, 5 and 3 samples give (1, 5, 1) and (3, 3, 1), chunk numbers starting
// at 1.
std::vector<std::uint8_t> stsc_box(const TrackSamples& t) {
    std::vector<std::uint8_t> p = full_box_payload();
    std::vector<std::uint8_t> entries;
    std::uint32_t n = 0;
    for (std::size_t c = 0; c < t.chunk_counts.size(); ++c) {
        if (c > 0 && t.chunk_counts[c] == t.chunk_counts[c - 1]) continue;
        append_be32(entries, static_cast<std::uint32_t>(c + 1));
        append_be32(entries, t.chunk_counts[c]);
        append_be32(entries, 1);  // the reference's one sample description
        ++n;
    }
    append_be32(p, n);
    p.insert(p.end(), entries.begin(), entries.end());
    std::vector<std::uint8_t> out;
    append_box(out, STSC, p);
    return out;
}

// A nonzero constant size stands for every sample and no list follows; zero announces one size per
// sample.
std::vector<std::uint8_t> stsz_box(const TrackSamples& t) {
    std::vector<std::uint8_t> p = full_box_payload();
    append_be32(p, t.constant_size);
    append_be32(p, static_cast<std::uint32_t>(std::min<std::uint64_t>(t.count, UINT32_MAX)));
    if (t.constant_size == 0)
        for (std::uint32_t s : t.sizes) append_be32(p, s);
    std::vector<std::uint8_t> out;
    append_box(out, STSZ, p);
    return out;
}

// One table has one width, so a single offset above UINT32_MAX makes all of them 64-bit. The
// offsets go in as the scan gave them, and hold only while the media data stays where it was
// scanned.
std::vector<std::uint8_t> chunk_offset_box(const TrackSamples& t) {
    const bool wide = std::any_of(t.chunk_offsets.begin(), t.chunk_offsets.end(), [](std::uint64_t o) { return o > UINT32_MAX; });
    std::vector<std::uint8_t> p = full_box_payload();
    append_be32(p, static_cast<std::uint32_t>(t.chunk_offsets.size()));
    for (std::uint64_t o : t.chunk_offsets) {
        if (wide) append_be64(p, o);
        else append_be32(p, static_cast<std::uint32_t>(o));
    }
    std::vector<std::uint8_t> out;
    append_box(out, wide ? CO64 : STCO, p);
    return out;
}

// The reference's edit list with its last playing edit stretched or shrunk
// to the new media duration; the first frames keep their place on the
// timeline. Returns the track's duration in movie time.
std::uint64_t edit_list(const ReferenceTrack& track, std::uint64_t media_duration, std::uint32_t movie_timescale,
                        std::vector<std::uint8_t>& edts_out) {
    // The answer whenever there is no edit to adapt: no edts, no usable elst, or no edit that
    // plays media. `edts_out` is then left untouched, and the caller's empty one adds no box to
    // the track.
    const std::uint64_t plain = rescale(media_duration, track.timescale, movie_timescale);
    if (track.edts.empty()) return plain;
    const auto elst = inner_box(ByteSpan(track.edts).subspan(SHORT_HEADER_LEN), ELST);
    if (!elst || elst->payload.size() < 8) return plain;
    std::vector<std::uint8_t> payload(elst->payload.begin(), elst->payload.end());
    const bool v1 = payload[0] == 1;
    // Duration, media time and rate: 8 + 8 + 4 bytes in version 1, 4 + 4 + 4 in version 0.
    const std::size_t entry = v1 ? 20 : 12;
    // The stored count is capped by the entries that fit. A version 0 payload of 32 bytes holds
    // (32 - 8) / 12 = 2, even if it claims 5.
    const std::uint64_t count = std::min<std::uint64_t>(be32_at(payload, 4), (payload.size() - 8) / entry);
    std::optional<std::size_t> playing;
    for (std::uint64_t e = 0; e < count; ++e) {
        const std::size_t at = static_cast<std::size_t>(8 + e * entry);
        const std::int64_t media_time = v1 ? static_cast<std::int64_t>(be64_at(payload, at + 8))
                                           : std::int64_t{static_cast<std::int32_t>(be32_at(payload, at + 4))};
        // A negative media time marks an empty edit, which only delays the track. Each later
        // playing edit replaces the earlier, so the last one remains.
        if (media_time >= 0) playing = at;
    }
    if (!playing) return plain;
    const std::size_t at = *playing;
    const auto media_time = static_cast<std::uint64_t>(
        v1 ? static_cast<std::int64_t>(be64_at(payload, at + 8)) : std::int64_t{static_cast<std::int32_t>(be32_at(payload, at + 4))});
    // What plays is the media behind the edit's start: 90000 ticks with a start at 3000 leave
    // 87000, at 30000 ticks a second 2900 in a movie timescale of 1000. A start beyond the media's
    // end gives 0 instead of wrapping.
    const std::uint64_t playing_duration =
        rescale(media_duration > media_time ? media_duration - media_time : 0, track.timescale, movie_timescale);
    if (v1) store_be64(payload.data() + at, playing_duration);
    else store_be32(payload.data() + at, static_cast<std::uint32_t>(std::min<std::uint64_t>(playing_duration, UINT32_MAX)));
    // All edits count, the empty ones too, since the track lasts through its initial delay as
    // well.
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

// A data reference "in this file", for a reference whose own is missing.
std::vector<std::uint8_t> self_contained_dinf() {
    std::vector<std::uint8_t> url;
    // Flag 1 says that the media lies in the same file, so no location string follows.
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

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

struct WrittenTrack {
    std::vector<std::uint8_t> trak;
    // In the movie's timescale, unlike the media duration in mdhd.
    std::uint64_t movie_duration = 0;
};

// Takes each duration as the distance to the next time, and `last_delta` for the last sample.
// Times 0, 100, 200, 350 with a last delta of 100 give (2, 100), (1, 150), (1, 100). The times
// must not descend, or the unsigned difference wraps.
std::vector<std::uint8_t> stts_from_times(const std::vector<std::uint64_t>& times, std::uint32_t last_delta) {
    std::vector<std::uint8_t> p = full_box_payload();
    std::vector<std::uint8_t> entries;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < times.size();) {
        const std::uint64_t d = i + 1 < times.size() ? times[i + 1] - times[i] : last_delta;
        std::size_t j = i + 1;
        while (j < times.size() && (j + 1 < times.size() ? times[j + 1] - times[j] : last_delta) == d) ++j;
        append_be32(entries, static_cast<std::uint32_t>(j - i));
        append_be32(entries, static_cast<std::uint32_t>(std::min<std::uint64_t>(d, UINT32_MAX)));
        ++n;
        i = j;
    }
    append_be32(p, n);
    p.insert(p.end(), entries.begin(), entries.end());
    std::vector<std::uint8_t> out;
    append_box(out, STTS, p);
    return out;
}

// The first video frame behind each damaged stretch, by index, ascending.
std::vector<std::uint64_t> resumed_at(const ScanResult& scan) {
    // The order matters to the binary searches in `write_track` and `composition_offsets`. Two
    // stretches with no picture between them give the same index twice, which both searches bear.
    std::vector<std::uint64_t> at;
    for (const SkippedStretch& s : scan.skipped) at.push_back(s.video_before);
    std::sort(at.begin(), at.end());
    return at;
}

// Fills the sample table first, then wraps it in minf, mdia and trak. `pauses` are those of this
// track, by sample index. `video_times` is empty unless the pictures have times of their own; then
// it holds one per scanned picture, in decoding order.
WrittenTrack write_track(const Reference& ref, const ScanResult& scan, std::size_t index, const std::vector<Pause>& pauses,
                         const std::vector<std::uint64_t>& video_times) {
    const ReferenceTrack& track = ref.tracks[index];
    std::vector<std::uint8_t> stbl;
    append(stbl, track.stsd);
    TrackSamples samples;
    // Where the last picture shown ends: with pictures missing behind a cut,
    // later than the decoding times' end, and the edit must not cut it off.
    std::uint64_t shown_end = 0;
    // Zero means that no picture times were given, and the duration comes from the sample count.
    std::uint64_t timed_duration = 0;
    if (index == ref.video_track) {
        samples = chunked(scan.video);
        const std::int64_t delay = track.has_ctts ? track.composition_delay : 0;
        std::vector<std::int64_t> offsets;
        if (!video_times.empty()) {
            // An encoder stamps decoding times as the presentation times
            // delayed by a few pictures: the picture of rank r in
            // presentation order is shown at the decoding time of picture
            // r + delay in decoding order.
            append(stbl, stts_from_times(video_times, track.sample_delta));
            const std::vector<std::uint64_t> resumed = resumed_at(scan);
            // With a delta of 1 and no delay, the results are whole pictures: how far each is
            // shown from its place in decoding order.
            const auto by_index = whole::composition_offsets(scan.video, 1, 0, resumed);
            // From ticks to pictures: a delay of 2002 at 1001 ticks a picture is 2. The lower
            // bound of 1 prevents a division by zero.
            const std::int64_t delay_pictures = delay / std::max<std::int64_t>(track.sample_delta, 1);
            const auto n = static_cast<std::int64_t>(video_times.size());
            // The decoding time of picture `j` of the run of pictures that
            // picture `i` belongs to; the run ends at the data's end or
            // before a damaged stretch. Past its end lie pictures lost with
            // the stretch or the end of the data, taken one usual duration
            // apart: the pictures before them keep the times they were
            // shown at instead of the times of the pictures behind the
            // stretch.
            auto time_of = [&](std::int64_t j, std::size_t i) {
                // Searching for an index strictly above `i` puts the picture right behind a
                // stretch into the run it begins, and keeps `end` at 1 or more, so `end - 1` is a
                // valid index.
                const auto next = std::upper_bound(resumed.begin(), resumed.end(), static_cast<std::uint64_t>(i));
                const std::int64_t end = next == resumed.end() ? n : static_cast<std::int64_t>(*next);
                if (j < end) return static_cast<std::int64_t>(video_times[static_cast<std::size_t>(std::max<std::int64_t>(j, 0))]);
                // With a run ending at index 4, its last time 350 and 100 ticks a picture,
                // position 5 gives 350 + (5 - 4 + 1) * 100 = 550.
                return static_cast<std::int64_t>(video_times[static_cast<std::size_t>(end - 1)]) + (j - end + 1) * track.sample_delta;
            };
            offsets.resize(video_times.size());
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                const auto rank = static_cast<std::int64_t>(i) + by_index[i];
                // Picture 1, shown two places later and delayed by one, takes the time of position
                // 1 + 2 + 1 = 4. With times 100 apart its offset is 400 - 100 = 300.
                offsets[i] = time_of(rank + delay_pictures, i) - static_cast<std::int64_t>(video_times[i]);
            }
            timed_duration = video_times.back() + track.sample_delta;
        } else {
            append(stbl, stts_box(samples.count, track.sample_delta, pauses));
            offsets = whole::composition_offsets(scan.video, track.sample_delta, delay, resumed_at(scan));
        }
        // Replays the decoding times that the table above describes, to find the latest end of any
        // picture shown. That need not be the last one decoded.
        std::uint64_t dts = 0;
        std::size_t next_pause = 0;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (!video_times.empty()) dts = video_times[i];
            const std::int64_t shown = static_cast<std::int64_t>(dts) + offsets[i] + track.sample_delta;
            shown_end = std::max<std::uint64_t>(shown_end, static_cast<std::uint64_t>(std::max<std::int64_t>(shown, 0)));
            dts += track.sample_delta;
            // Added after the picture's own end is taken: a pause moves only the pictures behind
            // it. Given picture times replace `dts` in every round, so this has no effect on them.
            if (next_pause < pauses.size() && pauses[next_pause].sample == i) dts += pauses[next_pause++].ticks;
        }
        // Kept for a reference that has the table even if all offsets are zero, and added where
        // reordering needs it though the reference has none.
        if (track.has_ctts || std::any_of(offsets.begin(), offsets.end(), [](std::int64_t o) { return o != 0; }))
            append(stbl, ctts_box(offsets));
        // Without this table every sample counts as a keyframe, so it is left out only when that
        // is true.
        if (std::any_of(scan.video.begin(), scan.video.end(), [](const VideoSample& s) { return !s.keyframe; }))
            append(stbl, stss_box(scan.video));
    } else if (track.kind == TrackKind::Pcm) {
        samples = pcm_chunks(scan.audio[index].pcm, track.pcm_frame_bytes);
        append(stbl, stts_box(samples.count, track.sample_delta, pauses));
    } else {
        samples = chunked(scan.audio[index].samples);
        append(stbl, stts_box(samples.count, track.sample_delta, pauses));
    }
    append(stbl, stsc_box(samples));
    append(stbl, stsz_box(samples));
    append(stbl, chunk_offset_box(samples));

    std::vector<std::uint8_t> minf;
    append(minf, track.media_header);
    append(minf, track.dinf.empty() ? self_contained_dinf() : track.dinf);
    append_box(minf, STBL, stbl);

    std::uint64_t media_duration = samples.count * track.sample_delta;
    for (const Pause& pause : pauses)
        if (pause.sample < samples.count) media_duration += pause.ticks;
    // Picture times already span the whole track, so the sample count and the pauses no longer
    // decide.
    if (timed_duration != 0) media_duration = timed_duration;
    std::vector<std::uint8_t> mdhd = track.mdhd;
    put_duration(mdhd, MOVIE_DURATION_V0, MOVIE_DURATION_V1, media_duration);
    std::vector<std::uint8_t> mdia;
    append(mdia, mdhd);
    append(mdia, track.hdlr);
    append_box(mdia, MINF, minf);

    WrittenTrack out;
    std::vector<std::uint8_t> edts;
    // Must come before tkhd is filled in, which needs its result. If the media lasts 1000 ticks
    // but the last picture shown ends at 1200, the edit is measured against 1200, while mdhd keeps
    // 1000.
    out.movie_duration = edit_list(track, std::max(media_duration, shown_end), ref.movie_timescale, edts);
    std::vector<std::uint8_t> tkhd = track.tkhd;
    put_duration(tkhd, TRACK_DURATION_V0, TRACK_DURATION_V1, out.movie_duration);
    std::vector<std::uint8_t> trak;
    append(trak, tkhd);
    append(trak, edts);
    append_box(trak, MDIA, mdia);
    append_box(out.trak, TRAK, trak);
    return out;
}

}  // namespace

// Sorts the pictures into presentation order, gives each an index there and subtracts its decoding
// index. Order counts 0, 4, 2 in decoding order have step 2 and indices 0, 2, 1; with a delta and
// a delay of 100 the offsets are 100, 200, 0. `resumed` must be ascending.
std::vector<std::int64_t> composition_offsets(const VideoSamples& video, std::uint32_t delta,
                                               std::int64_t delay, const std::vector<std::uint64_t>& resumed) {
    // The picture order step: the most common gap between neighbouring
    // pictures in presentation order (2 for most H.264 encoders, 1 for HEVC).
    std::map<std::int64_t, std::uint64_t> gaps;
    std::vector<std::size_t> order(video.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Order counts compare only within a period, so the period decides first. Pictures with equal
    // counts stay in decoding order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return video[a].period != video[b].period ? video[a].period < video[b].period : video[a].poc < video[b].poc;
    });
    for (std::size_t k = 1; k < order.size(); ++k) {
        const VideoSample &a = video[order[k - 1]], &b = video[order[k]];
        if (a.period == b.period && b.poc > a.poc) ++gaps[std::int64_t{b.poc} - a.poc];
    }
    // Stays 1 when no gap was counted, which keeps the modulo and division below valid. Among
    // equally common gaps the smallest wins, as the map ascends and only a higher count replaces
    // it.
    std::int64_t step = 1;
    std::uint64_t best = 0;
    for (const auto& [gap, n] : gaps)
        if (n > best) {
            step = gap;
            best = n;
        }

    // Presentation index: each period's pictures placed by their order
    // count from the period's first; a period with gaps that do not fit the
    // step falls back to its rank.
    std::vector<std::int64_t> shown(video.size(), 0);
    std::int64_t base = 0;
    for (std::size_t k = 0; k < order.size();) {
        std::size_t end = k;
        while (end < order.size() && video[order[end]].period == video[order[k]].period) ++end;
        const std::int64_t first = video[order[k]].poc;
        // With step 2, counts 0, 2, 6 fit and give 0, 1, 3, leaving a place for the missing
        // picture; 0, 2, 5 do not and take ranks 0, 1, 2. A repeated count fails too, or two
        // pictures would share one place.
        bool fits = true;
        for (std::size_t j = k; j < end && fits; ++j)
            fits = (video[order[j]].poc - first) % step == 0 && (j == k || video[order[j]].poc != video[order[j - 1]].poc);
        const auto index_of = [&](std::size_t j) {
            return fits ? (video[order[j]].poc - first) / step : static_cast<std::int64_t>(j - k);
        };
        // A period that resumes behind a damaged stretch starts after as
        // many pictures as were decoded before it (less its own shown
        // before its first decoded one): the pictures the stretch destroyed
        // are in the pause before it, and counting on from the previous
        // period's order counts would count them twice.
        std::size_t first_decoded = k;
        for (std::size_t j = k; j < end; ++j)
            if (order[j] < order[first_decoded]) first_decoded = j;
        // If the first decoded picture is number 40 and has two shown before it, the base becomes
        // 38: it lands on 40, the two on 38 and 39. The very first period keeps base 0.
        if (k > 0 && std::binary_search(resumed.begin(), resumed.end(), static_cast<std::uint64_t>(order[first_decoded])))
            base = static_cast<std::int64_t>(order[first_decoded]) - index_of(first_decoded);
        std::int64_t last = 0;
        for (std::size_t j = k; j < end; ++j) {
            shown[order[j]] = base + index_of(j);
            last = index_of(j);
        }
        // Counts places, not pictures, so holes within a period take room: after indices 0, 1, 3
        // the next period starts 4 further on.
        base += last + 1;
        k = end;
    }
    std::vector<std::int64_t> offsets(video.size());
    for (std::size_t i = 0; i < video.size(); ++i)
        offsets[i] = (shown[i] - static_cast<std::int64_t>(i)) * std::int64_t{delta} + delay;
    return offsets;
}

// Writes the tracks in the order of `kept`. `seconds` may be null; otherwise it receives the
// duration of the longest track.
std::vector<std::uint8_t> whole_index(const Reference& ref, const ScanResult& scan, const std::vector<std::size_t>& kept,
                                       double* seconds) {
    std::vector<std::uint8_t> traks;
    std::uint64_t duration = 0;
    // Comes first because both the picture times and the tracks' tables are built from it. Tracks
    // without pauses may have no entry here, hence the lookup with an empty fallback below.
    const auto pauses = pauses_of(ref, scan, kept);
    const std::vector<std::uint64_t> video_times =
        ref.tracks[ref.video_track].variable_rate ? times_from_audio(ref, scan, kept, pauses) : std::vector<std::uint64_t>{};
    for (std::size_t index : kept) {
        const auto found = pauses.find(index);
        WrittenTrack t = write_track(ref, scan, index, found == pauses.end() ? std::vector<Pause>{} : found->second,
                                     index == ref.video_track ? video_times : std::vector<std::uint64_t>{});
        duration = std::max(duration, t.movie_duration);
        append(traks, t.trak);
    }
    std::vector<std::uint8_t> mvhd = ref.mvhd;
    // Only the duration changes; everything else in mvhd, its timescale included, stays the
    // reference's, and the track durations are already in that timescale.
    put_duration(mvhd, MOVIE_DURATION_V0, MOVIE_DURATION_V1, duration);
    if (seconds) *seconds = static_cast<double>(duration) / ref.movie_timescale;
    std::vector<std::uint8_t> payload;
    append(payload, mvhd);
    append(payload, traks);
    std::vector<std::uint8_t> moov;
    append_box(moov, MOOV, payload);
    return moov;
}

}  // namespace video_repair::detail::whole
