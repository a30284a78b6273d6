/*
 * Builds complete MP4 recordings in memory from a layout: a ftyp box, media data made of synthetic
 * samples, and a moov index that describes them. make_recording lays out the tracks' chunks in
 * turn and notes where each chunk and sample begins, then has make_index write the index. The
 * index holds absolute offsets, yet its own size can shift the media data, so it is built twice:
 * once for its size, once with the final offsets. Index tables and media bytes come from the same
 * TrackLayout, so counts and sizes have to be derived alike on both sides. Sample contents are
 * pseudo-random with fixed seeds, so the same layout gives the same bytes each time.
 */
#include "tests/support/recording_builder.h"

#include <algorithm>
#include <random>

namespace video_repair::fixtures {

namespace {

Bytes full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, const Bytes& fields) {
    Bytes payload;
    // The version takes the top byte and the flags the lower 24 bits, so flags above 0xFFFFFF
    // would spill into the version.
    append_be32(payload, (std::uint32_t{version} << 24) | flags);
    if (!fields.empty()) append(payload, fields);
    return boxed(type, payload);
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// In the track's own timescale; widened first, so that the product is not cut to 32 bits.
std::uint64_t media_duration(const TrackLayout& t) { return std::uint64_t{t.sample_delta} * t.sample_sizes.size(); }

// The composition offsets: every other sample shown two samples later.
std::uint64_t composition_offset(const TrackLayout& t, std::size_t sample) {
    // With a delta of 100, samples 0 to 3 decode at 0, 100, 200, 300 and are shown at 200, 100,
    // 400, 300: each pair swaps its order.
    return t.composition_offsets && sample % 2 == 0 ? 2 * std::uint64_t{t.sample_delta} : 0;
}

// Where the last sample ends in presentation.
std::uint64_t shown_until(const TrackLayout& t) {
    // The last sample in decoding order need not be the last one shown. Four samples of 100 with
    // offsets last 400 in the media, but sample 2 ends at 300 + 200 = 500.
    std::uint64_t end = media_duration(t);
    for (std::size_t i = 0; i < t.sample_sizes.size(); ++i)
        end = std::max(end, (i + 1) * std::uint64_t{t.sample_delta} + composition_offset(t, i));
    return end;
}

// With an edit list, the track plays from its second sample on.
std::uint64_t track_duration(const TrackLayout& t, std::uint32_t movie_timescale) {
    // Converted to the movie's timescale, rounded down: 30 samples of 1001 at 30000 are 30030 *
    // 1000 / 30000 = 1001 in a movie timescale of 1000.
    if (!t.edit_list) return media_duration(t) * movie_timescale / t.timescale;
    const std::uint64_t shown = shown_until(t);
    // The skipped first delta is the same one track() writes as the edit's start. The comparison
    // keeps the unsigned difference from wrapping, so a track with nothing left to show gets 0.
    return (shown > t.sample_delta ? shown - t.sample_delta : 0) * movie_timescale / t.timescale;
}

std::size_t chunk_count(const TrackLayout& t) {
    // Rounded up: 7 samples at 3 per chunk give (7 + 2) / 3 = 3 chunks. samples_per_chunk must not
    // be 0.
    return (t.sample_sizes.size() + t.samples_per_chunk - 1) / t.samples_per_chunk;
}

// A table of `entries` entries.
Bytes counted(std::size_t entries, const Bytes& body) {
    Bytes b;
    append_be32(b, static_cast<std::uint32_t>(entries));
    if (!body.empty()) append(b, body);
    return b;
}

Bytes sample_description(const TrackLayout& t) {
    Bytes entry;
    const bool video = t.codec == "avc1" || t.codec == "hvc1";
    append(entry, zeros(6));
    append(entry, Bytes{0, 1});  // data reference index
    if (video) {
        append(entry, zeros(16));
        // The same picture size as in tkhd, where track() writes it in 16.16 fixed point.
        append_be32(entry, (160U << 16) | 120U);  // width, height
        append_be32(entry, 0x0048'0000);
        append_be32(entry, 0x0048'0000);
        append_be32(entry, 0);
        entry.push_back(0);
        entry.push_back(1);  // frame count
        append(entry, zeros(32));
        append_be32(entry, 0x0018'FFFF);  // depth, pre-defined
        if (t.codec == "avc1") {
            append(entry, boxed("avcC", Bytes{1, 0x64, 0, 0x1E, 0xFF, 0xE0, 0}));
        } else {
            Bytes hvcc(23, 0);
            hvcc[0] = 1;
            // sample_bytes writes such a prefix in front of its NAL unit, so the two have to
            // change together.
            hvcc[21] = 0x03;  // 4-byte length prefixes
            append(entry, boxed("hvcC", hvcc));
        }
    } else {
        append(entry, zeros(8));
        append_be32(entry, (1U << 16) | 16U);  // channels, sample size
        append_be32(entry, 0);
        // The sample rate in 16.16 fixed point, taken from the timescale: 48000 becomes
        // 0xBB80'0000. The upper half has room for rates up to 65535.
        append_be32(entry, t.timescale << 16);
        if (t.codec == "mp4a") append(entry, full_box("esds", 0, 0, Bytes{3, 0x19, 0, 1, 0}));
    }
    Bytes stsd;
    append_be32(stsd, 1);
    append(stsd, boxed(t.codec, entry));
    return full_box("stsd", 0, 0, stsd);
}

Bytes sample_table(const TrackLayout& t, const std::vector<std::uint64_t>& chunk_offsets) {
    const std::size_t n = t.sample_sizes.size();
    Bytes stts;
    // All samples last equally long, so one run covers them; an empty track gets a table with no
    // entries.
    if (n > 0) {
        append_be32(stts, static_cast<std::uint32_t>(n));
        append_be32(stts, t.sample_delta);
    }
    Bytes table = cat(sample_description(t), full_box("stts", 0, 0, counted(n > 0 ? 1 : 0, stts)));
    if (t.composition_offsets) {
        Bytes ctts;
        append_be32(ctts, static_cast<std::uint32_t>(n));
        // The offset changes from sample to sample, so each one gets a run of its own.
        for (std::size_t i = 0; i < n; ++i) {
            append_be32(ctts, 1);
            append_be32(ctts, static_cast<std::uint32_t>(composition_offset(t, i)));
        }
        append(table, full_box("ctts", 0, 0, ctts));
    }
    if (t.sync_samples) {
        Bytes stss;
        // Every third sample from the first is a sync sample, numbered from 1: 7 samples give (7 +
        // 2) / 3 = 3 entries, for samples 1, 4 and 7.
        append_be32(stss, static_cast<std::uint32_t>((n + 2) / 3));
        for (std::size_t i = 0; i < n; i += 3) append_be32(stss, static_cast<std::uint32_t>(i + 1));
        append(table, full_box("stss", 0, 0, stss));
    }
    // One entry for the chunks of samples_per_chunk samples, and one for a
    // last chunk that holds fewer.
    Bytes stsc;
    std::size_t entries = 0;
    const std::size_t chunks = chunk_count(t);
    // What the last chunk holds: 7 samples at 3 per chunk leave 7 - 2 * 3 = 1, and 6 samples leave
    // a full 3. For an empty track it is 0.
    const std::size_t last = n - (chunks > 0 ? chunks - 1 : 0) * t.samples_per_chunk;
    // An entry holds a first chunk, its samples per chunk and a description number, and applies
    // until the next entry. 7 samples at 3 per chunk give (1, 3, 1) and (3, 1, 1); 6 give only (1,
    // 3, 1); 2 skip this entry and give only (1, 2, 1).
    if (chunks > 1 || last == t.samples_per_chunk) {
        append_be32(stsc, 1);
        append_be32(stsc, t.samples_per_chunk);
        append_be32(stsc, 1);
        ++entries;
    }
    if (n > 0 && last != t.samples_per_chunk) {
        append_be32(stsc, static_cast<std::uint32_t>(chunks));
        append_be32(stsc, static_cast<std::uint32_t>(last));
        append_be32(stsc, 1);
        ++entries;
    }
    append(table, full_box("stsc", 0, 0, counted(entries, stsc)));
    Bytes stsz;
    // A size other than 0 here applies to all samples and no list follows. one_size therefore
    // needs at least one sample, and equal sizes throughout, or the index would not match the
    // media data.
    append_be32(stsz, t.one_size ? t.sample_sizes.front() : 0);
    append_be32(stsz, static_cast<std::uint32_t>(n));
    if (!t.one_size)
        for (const std::uint32_t size : t.sample_sizes) append_be32(stsz, size);
    append(table, full_box("stsz", 0, 0, stsz));
    Bytes offsets;
    append_be32(offsets, static_cast<std::uint32_t>(chunk_offsets.size()));
    for (const std::uint64_t at : chunk_offsets) {
        // The width depends only on the layout, not on the offsets, which keeps the index the same
        // size in both passes of make_recording.
        if (t.wide_offsets)
            append_be64(offsets, at);
        else
            append_be32(offsets, static_cast<std::uint32_t>(at));
    }
    append(table, full_box(t.wide_offsets ? "co64" : "stco", 0, 0, offsets));
    if (t.dependencies) {
        Bytes sdtp;
        // The samples listed in stss are marked as independent of others, the rest as dependent.
        for (std::size_t i = 0; i < n; ++i) sdtp.push_back(i % 3 == 0 ? 0x20 : 0x10);
        append(table, full_box("sdtp", 0, 0, sdtp));
    }
    return boxed("stbl", table);
}

Bytes track(const TrackLayout& t, std::uint32_t id, std::uint32_t movie_timescale,
            const std::vector<std::uint64_t>& chunk_offsets) {
    const bool video = t.codec == "avc1" || t.codec == "hvc1";
    Bytes tkhd;
    append_be32(tkhd, 0);
    append_be32(tkhd, 0);
    append_be32(tkhd, id);
    append_be32(tkhd, 0);
    // The track's length here counts in the movie's timescale, while the one in mdhd below counts
    // in the track's own.
    append_be32(tkhd, static_cast<std::uint32_t>(track_duration(t, movie_timescale)));
    append(tkhd, zeros(8 + 8 + 36));
    append_be32(tkhd, video ? 160U << 16 : 0);
    append_be32(tkhd, video ? 120U << 16 : 0);
    Bytes mdhd;
    append_be32(mdhd, 0);
    append_be32(mdhd, 0);
    append_be32(mdhd, t.timescale);
    append_be32(mdhd, static_cast<std::uint32_t>(media_duration(t)));
    append_be32(mdhd, 0x55C4'0000);  // language "und"
    Bytes hdlr;
    append_be32(hdlr, 0);
    append(hdlr, video ? "vide" : "soun");
    append(hdlr, zeros(12));
    append(hdlr, video ? "VideoHandler" : "SoundHandler");
    hdlr.push_back(0);
    // Flag 1 says that the media data lies in this same file, so no location follows.
    Bytes url_box = full_box("url ", 0, 1, {});
    Bytes dref;
    append_be32(dref, 1);
    append(dref, url_box);
    const Bytes media_header = video ? full_box("vmhd", 0, 1, zeros(8)) : full_box("smhd", 0, 0, zeros(4));
    const Bytes minf = boxed("minf", cat(media_header, boxed("dinf", full_box("dref", 0, 0, dref)),
                                         sample_table(t, chunk_offsets)));
    // Flags 3 mark the track as enabled and used in the movie.
    Bytes trak = full_box("tkhd", 0, 3, tkhd);
    if (t.edit_list) {
        // One edit from the second sample on, while there is anything to play.
        const std::uint64_t played = track_duration(t, movie_timescale);
        Bytes edit;
        // The two fields use different units: the length played is in the movie's timescale, the
        // start within the media in the track's. Starting at one delta skips the first sample's
        // time.
        append_be32(edit, static_cast<std::uint32_t>(played));
        append_be32(edit, t.sample_delta);
        append_be32(edit, 0x0001'0000);
        append(trak, boxed("edts", full_box("elst", 0, 0, counted(played > 0 ? 1 : 0, played > 0 ? edit : Bytes{}))));
    }
    append(trak, boxed("mdia", cat(full_box("mdhd", 0, 0, mdhd), full_box("hdlr", 0, 0, hdlr), minf)));
    return boxed("trak", trak);
}

}  // namespace

// Needs one list of chunk offsets for each track, in the layout's order. The size of the result
// depends on how many offsets there are, not on their values.
Bytes make_index(const RecordingLayout& layout, const std::vector<std::vector<std::uint64_t>>& chunk_offsets) {
    std::uint64_t longest = 0;
    for (const TrackLayout& t : layout.tracks) longest = std::max(longest, track_duration(t, layout.movie_timescale));
    Bytes mvhd;
    append_be32(mvhd, 0);
    append_be32(mvhd, 0);
    append_be32(mvhd, layout.movie_timescale);
    append_be32(mvhd, static_cast<std::uint32_t>(longest));
    append_be32(mvhd, 0x0001'0000);
    append_be32(mvhd, 0x0100'0000);
    append(mvhd, zeros(8 + 36 + 24));
    // The next free track id: the tracks below are numbered from 1 to their count.
    append_be32(mvhd, static_cast<std::uint32_t>(layout.tracks.size() + 1));
    Bytes moov = full_box("mvhd", 0, 0, mvhd);
    for (std::size_t i = 0; i < layout.tracks.size(); ++i)
        append(moov, track(layout.tracks[i], static_cast<std::uint32_t>(i + 1), layout.movie_timescale, chunk_offsets[i]));
    return boxed("moov", moov);
}

Bytes sample_bytes(const std::string& codec, std::uint32_t size, std::uint32_t seed) {
    // The C++ standard fixes this generator's output, so a seed gives the same bytes on every
    // platform.
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
    if (codec == "avc1" || codec == "hvc1") {
        // The sample is one NAL unit behind its length, so `size` has to cover those 4 bytes and
        // the unit's header: at least 5 for H.264 and 6 for H.265.
        put_be32(b, 0, size - 4);
        b[4] = codec == "avc1" ? (seed % 3 == 0 ? 0x65 : 0x41) : 0x26;
        if (codec == "hvc1") b[5] = 0x01;
    } else if (codec == "mp4a") {
        // A single channel element, tag 0, global gain 136, a long window
        // of 32 bands, no predictor data; the end element's bits at the end.
        b[0] = 0x01;
        b[1] = 0x10;
        b[2] = 0x10;
        // The top two bits are the last bit of the band count and the predictor flag, both 0; the
        // other six stay random.
        b[3] = static_cast<std::uint8_t>(b[3] & 0x3F);
        b.back() = static_cast<std::uint8_t>(b.back() | 0x80);
    }
    return b;
}

Bytes aac_frame_named_by_its_encoder(std::uint32_t size, std::uint32_t seed) {
    Bytes b = sample_bytes("mp4a", size, seed);
    // The elements written below take 15 + 120 + 26 = 161 bits and so reach into byte 20; from 24
    // bytes on, the last byte with its end bits stays untouched.
    if (size < 24) return b;  // no room for the name
    std::string bits = "110" "1111" "00000001";  // a fill element of 15 + 1 - 1 bytes
    // The length is given because the string would otherwise stop at the first zero: 13 characters
    // and two zeros make the 15 bytes announced above.
    for (const char c : std::string("Lavc59.37.100\0\0", 15))
        for (int k = 7; k >= 0; --k) bits += (static_cast<unsigned char>(c) >> k & 1) ? '1' : '0';
    bits += "000" "0000" "10001000" "0" "00" "0" "100000" "0";  // the single channel element, as sample_bytes writes it
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // Bits fill each byte from the highest down: bit 9 goes to byte 1 under mask 0x40.
        const auto mask = static_cast<std::uint8_t>(0x80 >> (i % 8));
        b[i / 8] = static_cast<std::uint8_t>(bits[i] == '1' ? b[i / 8] | mask : b[i / 8] & ~mask);
    }
    return b;
}

Recording make_recording(const RecordingLayout& layout) {
    const Bytes ftyp_box = cat(box_declaring(24, "ftyp", 8), Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0},
                               Bytes{'i', 's', 'o', 'm', 'a', 'v', 'c', '1'});
    // The media data: the tracks' chunks in turn, as muxers interleave them.
    std::vector<std::vector<std::uint64_t>> chunk_at(layout.tracks.size());
    std::vector<std::vector<std::size_t>> sample_at(layout.tracks.size());
    Bytes media;
    std::size_t most_chunks = 0;
    for (const TrackLayout& t : layout.tracks) most_chunks = std::max(most_chunks, chunk_count(t));
    // Each round writes chunk c of every track that still has one, so tracks with fewer chunks
    // drop out early.
    for (std::size_t c = 0; c < most_chunks; ++c) {
        for (std::size_t i = 0; i < layout.tracks.size(); ++i) {
            const TrackLayout& t = layout.tracks[i];
            if (c >= chunk_count(t)) continue;
            // Counted from the start of the media data for now, since the place of the mdat is not
            // known yet.
            chunk_at[i].push_back(media.size());
            // The last chunk may be short: with 7 samples at 3 per chunk, chunk 2 would run from 6
            // to 9 and is cut to sample 6 alone.
            for (std::size_t s = c * t.samples_per_chunk;
                 s < std::min<std::size_t>((c + 1) * t.samples_per_chunk, t.sample_sizes.size()); ++s) {
                sample_at[i].push_back(media.size());
                // In the first track i is 0 and 31 leaves remainder 1 by 3, so the seed divides by
                // 3 for samples 0, 3, 6: sample_bytes gives H.264 the key picture's header on the
                // samples that stss lists.
                const auto seed = static_cast<std::uint32_t>(s * 31 + i);
                append(media, s == 0 && t.encoder_named ? aac_frame_named_by_its_encoder(t.sample_sizes[s], seed)
                                                        : sample_bytes(t.codec, t.sample_sizes[s], seed));
            }
        }
    }
    const Bytes free_box = layout.free_behind_index > 0 ? box(layout.free_behind_index, "free", 0) : Bytes{};
    // The offsets in this first index are not final; only its size is used.
    const std::size_t index_size = make_index(layout, chunk_at).size();
    Recording r;
    // An index in front pushes the media data back by its own size and that of the free box;
    // otherwise the mdat follows the ftyp directly.
    r.mdat_at = ftyp_box.size() + (layout.index_first ? index_size + free_box.size() : 0);
    r.moov_at = layout.index_first ? ftyp_box.size() : r.mdat_at + 8 + media.size();
    // From here on the offsets count from the start of the file, past the 8-byte mdat header. This
    // has to come before the index is built again below.
    for (auto& chunks : chunk_at)
        for (auto& at : chunks) at += r.mdat_at + 8;
    for (auto& samples : sample_at)
        for (auto& at : samples) at += r.mdat_at + 8;
    r.sample_at = sample_at;
    r.chunk_at = chunk_at;
    const Bytes moov = make_index(layout, chunk_at);
    const Bytes mdat = boxed("mdat", media);
    // The free box stands right behind the index in both orders, and adds nothing when it is
    // empty.
    r.bytes = layout.index_first ? cat(ftyp_box, moov, free_box, mdat) : cat(ftyp_box, mdat, moov, free_box);
    return r;
}

}  // namespace video_repair::fixtures
