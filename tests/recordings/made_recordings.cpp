/*
 * Builds test media out of the bytes of an existing recording: an H.264 file given a second view,
 * a recording with picture bytes planted in its sound, and a still image taken from an HEVC
 * recording or drawn by ffmpeg. The functions that edit bytes first parse the box tree into a
 * Recording, whose tracks hold sample sizes, chunk offsets and sync flags. They then copy or
 * overwrite ranges of the input at those positions. The positions hold only for the layout that
 * was parsed, so data that changes size is gathered in a separate buffer. Problems found on the
 * way are thrown as exceptions.
 */
#include "made_recordings.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "media.h"
#include "tests/support/box_builder.h"

namespace recording_tests {
namespace {

using video_repair::fixtures::append;
using video_repair::fixtures::append_be32;
using video_repair::fixtures::boxed;
using Bytes = std::vector<std::uint8_t>;

// Reads `width` bytes at `at` as a big-endian number, so 01 F4 with a width of 2 gives 500. A
// width above 8 would shift the first bytes out of the result. The check is against the whole
// file, not the enclosing box.
std::uint64_t be(const Bytes& b, std::size_t at, int width) {
    if (at + static_cast<std::size_t>(width) > b.size()) throw std::runtime_error("a field lies past the end of the file");
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | b[at + static_cast<std::size_t>(i)];
    return value;
}

// Overwrites a field in place with the low `width` bytes of `value`, highest byte first. It
// neither grows the buffer nor checks the range, so the field must already exist; the callers pass
// positions of table entries that read_track has read.
void put_be(Bytes& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

void append_be16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A box's place in the file it was read from. `offset` counts from the start of the file and
// `size` includes the header, which takes 8 bytes, or 16 when the size is stored in 64 bits.
struct Box {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t header = 8;
    std::string type;
    std::size_t end() const { return offset + size; }
    std::size_t body() const { return offset + header; }
};

// The boxes tiling [from, to) of `b`; throws when they do not.
std::vector<Box> boxes_in(const Bytes& b, std::size_t from, std::size_t to) {
    std::vector<Box> boxes;
    for (std::size_t at = from; at < to;) {
        if (to - at < 8) throw std::runtime_error("a box header is cut off");
        Box box{at, static_cast<std::size_t>(be(b, at, 4)), 8,
                std::string(reinterpret_cast<const char*>(&b[at + 4]), 4)};
        // A size field of 1 means that the real size follows the type as a 64-bit number, which
        // makes the header 16 bytes long. A size field of 0 means that the box runs to the end of
        // its parent.
        if (box.size == 1) {
            box.size = static_cast<std::size_t>(be(b, at + 8, 8));
            box.header = 16;
        } else if (box.size == 0) {
            box.size = to - at;
        }
        // A size no smaller than the header means that `at` moves on by at least 8 bytes a turn,
        // so the loop ends. Comparing with `to - at` avoids the overflow that adding a huge 64-bit
        // size to `at` could cause.
        if (box.size < box.header || box.size > to - at) throw std::runtime_error("a box runs past its parent");
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

// The first box of `type` among `boxes`; throws when there is none.
const Box& find(const std::vector<Box>& boxes, std::string_view type) {
    // The result refers to an element of the caller's vector. A caller that passes a temporary
    // vector has to copy the box within the same expression, as read_track does for mdia.
    const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const Box& box) { return box.type == type; });
    if (found == boxes.end()) throw std::runtime_error("no '" + std::string(type) + "' box");
    return *found;
}

std::vector<Box> children(const Bytes& b, const Box& parent, std::size_t skip = 0) {
    return boxes_in(b, parent.body() + skip, parent.end());
}

// A full box's fields begin behind its version and flags.
constexpr std::size_t FULL = 4;
// A visual sample entry's own fields, between its header and its boxes;
// its width and height lie 24 bytes into them.
constexpr std::size_t VISUAL_ENTRY_FIELDS = 78;
constexpr std::size_t VISUAL_ENTRY_WIDTH = 24;

// One track's sample table, and where its boxes lie in the file.
struct Track {
    // The four-character handler type from hdlr; "vide" and "soun" are the ones looked for here.
    std::string handler;
    Box entry;                          // the first sample entry
    std::vector<std::uint64_t> sizes;   // per sample
    std::vector<std::uint64_t> chunks;  // chunk offsets
    // Runs parallel to `chunks`: entry c belongs to chunk offset c, both counted from 0.
    std::vector<std::size_t> per_chunk; // samples in each chunk
    std::vector<bool> sync;             // per sample
    Box stsz;
    Box chunk_offsets;                  // stco or co64
};

// Flattens the track's tables into one entry per sample or per chunk, so that the callers need no
// knowledge of the run-length and constant-size forms. The boxes of the size and offset tables are
// kept as well, because with_second_view writes new values back into them.
Track read_track(const Bytes& b, const Box& trak) {
    Track t;
    const Box mdia = find(children(b, trak), "mdia");
    const std::vector<Box> in_mdia = children(b, mdia);
    const Box& hdlr = find(in_mdia, "hdlr");
    // The handler type lies behind the version and flags and one more 4-byte field.
    t.handler.assign(reinterpret_cast<const char*>(&b[hdlr.body() + FULL + 4]), 4);
    const Box minf = find(in_mdia, "minf");
    const std::vector<Box> table = children(b, find(children(b, minf), "stbl"));

    const Box& stsd = find(table, "stsd");
    // The entries follow a 4-byte count. at(0) throws when the table has none, and later entries
    // are not looked at.
    t.entry = boxes_in(b, stsd.body() + FULL + 4, stsd.end()).at(0);

    t.stsz = find(table, "stsz");
    // A nonzero value here is the size of every sample, and then no table of sizes follows. When
    // it is zero, one 4-byte size per sample begins behind the count.
    const std::uint64_t constant = be(b, t.stsz.body() + FULL, 4);
    const std::size_t count = static_cast<std::size_t>(be(b, t.stsz.body() + FULL + 4, 4));
    for (std::size_t i = 0; i < count; ++i)
        t.sizes.push_back(constant != 0 ? constant : be(b, t.stsz.body() + FULL + 8 + 4 * i, 4));

    const auto co = std::find_if(table.begin(), table.end(), [](const Box& x) { return x.type == "stco" || x.type == "co64"; });
    if (co == table.end()) throw std::runtime_error("a track has no chunk offsets");
    t.chunk_offsets = *co;
    const int width = co->type == "co64" ? 8 : 4;
    const std::size_t chunks = static_cast<std::size_t>(be(b, co->body() + FULL, 4));
    for (std::size_t i = 0; i < chunks; ++i)
        t.chunks.push_back(be(b, co->body() + FULL + 4 + static_cast<std::size_t>(width) * i, width));

    // stsc: runs of chunks with the same number of samples, from each run's
    // first chunk (counted from 1) to the next run's.
    const Box& stsc = find(table, "stsc");
    const std::size_t runs = static_cast<std::size_t>(be(b, stsc.body() + FULL, 4));
    for (std::size_t r = 0; r < runs; ++r) {
        const std::size_t at = stsc.body() + FULL + 4 + 12 * r;
        const std::size_t first = static_cast<std::size_t>(be(b, at, 4));
        // Each run is 12 bytes long, so the next run's first chunk lies 12 bytes further on. The
        // last run has no successor and ends at chunks + 1, which is exclusive. With 4 chunks, the
        // runs (first 1, 3 samples) and (first 3, 2 samples) give 3, 3, 2, 2.
        const std::size_t next = r + 1 < runs ? static_cast<std::size_t>(be(b, at + 12, 4)) : chunks + 1;
        for (std::size_t c = first; c < next && c <= chunks; ++c) t.per_chunk.push_back(static_cast<std::size_t>(be(b, at + 4, 4)));
    }
    if (t.per_chunk.size() != chunks) throw std::runtime_error("the sample-to-chunk table does not cover every chunk");

    const auto stss = std::find_if(table.begin(), table.end(), [](const Box& x) { return x.type == "stss"; });
    // A track without an stss box has only sync samples, so the flags start out true in that case
    // and false otherwise. The numbers in stss count from 1, and those outside the track are
    // ignored.
    t.sync.assign(count, stss == table.end());
    if (stss != table.end()) {
        const std::size_t n = static_cast<std::size_t>(be(b, stss->body() + FULL, 4));
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t number = static_cast<std::size_t>(be(b, stss->body() + FULL + 4 + 4 * i, 4));
            if (number >= 1 && number <= count) t.sync[number - 1] = true;
        }
    }
    return t;
}

struct Recording {
    std::vector<Box> top;
    Box moov;
    Box mdat;
    std::vector<Track> tracks;
};

Recording read_recording(const Bytes& b) {
    Recording r;
    r.top = boxes_in(b, 0, b.size());
    r.moov = find(r.top, "moov");
    r.mdat = find(r.top, "mdat");
    for (const Box& box : children(b, r.moov))
        if (box.type == "trak") r.tracks.push_back(read_track(b, box));
    return r;
}

// Returns a reference into `r.tracks`, the first video track. with_second_view recognises the
// video by comparing addresses, which a copy of the track would break.
const Track& video_track(const Recording& r) {
    const auto found = std::find_if(r.tracks.begin(), r.tracks.end(), [](const Track& t) { return t.handler == "vide"; });
    if (found == r.tracks.end()) throw std::runtime_error("the recording has no video track");
    return *found;
}

// The box of `type` among a sample entry's own boxes.
Box entry_box(const Bytes& b, const Box& entry, std::string_view type) {
    return find(boxes_in(b, entry.body() + VISUAL_ENTRY_FIELDS, entry.end()), type);
}

// ---------------------------------------------------------------------------
// The second view.

constexpr std::uint8_t NAL_SLICE = 1;
constexpr std::uint8_t NAL_IDR_SLICE = 5;
constexpr std::uint8_t NAL_PREFIX = 14;
constexpr std::uint8_t NAL_SUBSET_SPS = 15;
constexpr std::uint8_t NAL_SLICE_EXTENSION = 20;
// Stereo High, the profile of two-view recordings.
constexpr std::uint8_t STEREO_HIGH = 128;

// The three bytes behind the header of a prefix NAL unit or a slice
// extension: the multi-view header (no scalable extension), for `view`.
void append_view_header(Bytes& out, bool idr, unsigned view, bool inter_view) {
    out.push_back(static_cast<std::uint8_t>(idr ? 0x00 : 0x40));  // svc_extension_flag 0, non_idr_flag, priority_id 0
    // view_id (10 bits), temporal_id 0 (3), anchor_pic_flag (1), inter_view_flag (1), reserved_one_bit 1
    const unsigned bits = view << 6 | (idr ? 1u : 0u) << 2 | (inter_view ? 1u : 0u) << 1 | 1u;
    append_be16(out, bits);
}

// Writes the size as a big-endian prefix of `length_size` bytes, then the unit. The size has to
// fit in that prefix, as higher bits are dropped.
void append_nal(Bytes& out, const Bytes& nal, int length_size) {
    for (int i = length_size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(nal.size() >> (8 * i)));
    append(out, nal);
}

// The sample `in` with the second view's NAL units added.
Bytes with_view_units(const Bytes& in, int length_size, bool keyframe, const Bytes& subset_sps) {
    std::vector<Bytes> base;  // the NAL units as stored
    for (std::size_t at = 0; at < in.size();) {
        const std::size_t length = static_cast<std::size_t>(be(in, at, length_size));
        at += static_cast<std::size_t>(length_size);
        // Refusing empty units is what makes reading nal[0] and copying from nal.begin() + 1 below
        // valid.
        if (length == 0 || length > in.size() - at) throw std::runtime_error("a picture's NAL units do not fill it");
        base.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    Bytes out;
    // Held back until all the units of the base view are written, so that the second view follows
    // the whole first view in the sample.
    std::vector<Bytes> extensions;
    bool sps_written = false;
    for (const Bytes& nal : base) {
        const std::uint8_t type = nal[0] & 0x1F;
        if (type != NAL_SLICE && type != NAL_IDR_SLICE) {
            append_nal(out, nal, length_size);
            continue;
        }
        const bool idr = type == NAL_IDR_SLICE;
        // The importance bits go unchanged into both new headers: a slice that starts with 0x65
        // gets a prefix of 0x6E and an extension of 0x74.
        const std::uint8_t importance = nal[0] & 0x60;  // nal_ref_idc
        if (keyframe && !sps_written) {
            append_nal(out, subset_sps, length_size);
            sps_written = true;
        }
        Bytes prefix{static_cast<std::uint8_t>(importance | NAL_PREFIX)};
        append_view_header(prefix, idr, 0, true);
        append_nal(out, prefix, length_size);
        append_nal(out, nal, length_size);
        Bytes extension{static_cast<std::uint8_t>(importance | NAL_SLICE_EXTENSION)};
        append_view_header(extension, idr, 1, false);
        extension.insert(extension.end(), nal.begin() + 1, nal.end());
        extensions.push_back(std::move(extension));
    }
    if (extensions.empty()) throw std::runtime_error("a picture without a slice");
    for (const Bytes& extension : extensions) append_nal(out, extension, length_size);
    return out;
}

}  // namespace

// Parses the input, then rebuilds the media data chunk by chunk while writing new offsets and
// picture sizes into a copy of the index. Only the mdat changes length, so the boxes in front of
// it keep their places. Samples of other tracks are copied as they are.
std::vector<std::uint8_t> with_second_view(const std::vector<std::uint8_t>& mp4) {
    const Recording r = read_recording(mp4);
    const Track& video = video_track(r);
    if (video.entry.type != "avc1" && video.entry.type != "avc3") throw std::runtime_error("the video is not H.264");
    const Box avcc = entry_box(mp4, video.entry, "avcC");
    const std::size_t config = avcc.body();
    // The low two bits hold the length size minus one, so 3 means 4-byte lengths. The new units
    // use the same size, which leaves the decoder configuration as it was.
    const int length_size = static_cast<int>(mp4.at(config + 4) & 0x03) + 1;
    if ((mp4.at(config + 5) & 0x1F) == 0) throw std::runtime_error("the decoder configuration holds no SPS");
    const std::size_t sps_length = static_cast<std::size_t>(be(mp4, config + 6, 2));
    const Bytes sps(mp4.begin() + static_cast<std::ptrdiff_t>(config + 8),
                    mp4.begin() + static_cast<std::ptrdiff_t>(config + 8 + sps_length));
    if (sps.size() < 4) throw std::runtime_error("the SPS is too short");
    // The base view's sequence parameters, declared for Stereo High.
    Bytes subset_sps = sps;
    subset_sps[0] = static_cast<std::uint8_t>((sps[0] & 0x60) | NAL_SUBSET_SPS);
    subset_sps[1] = STEREO_HIGH;

    // One chunk of any track. `first_sample` is the chunk's first sample within its track; it is
    // worked out before sorting, while the chunks still stand in track order.
    struct Chunk {
        std::uint64_t offset;
        std::size_t track;
        std::size_t chunk;
        std::size_t first_sample;
    };
    std::vector<Chunk> chunks;
    for (std::size_t t = 0; t < r.tracks.size(); ++t) {
        std::size_t sample = 0;
        for (std::size_t c = 0; c < r.tracks[t].chunks.size(); ++c) {
            chunks.push_back({r.tracks[t].chunks[c], t, c, sample});
            sample += r.tracks[t].per_chunk[c];
        }
    }
    // Chunks of different tracks can alternate in the file. Going through them by offset lets
    // `read_at` move only forward.
    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });

    Bytes out = mp4;  // the index's tables rewritten here, in place: their sizes stay
    Bytes payload;
    const std::size_t payload_at = r.mdat.body();
    std::size_t read_at = payload_at;
    // Copies the bytes between chunks unchanged and moves `read_at` up to `to`. A chunk that
    // starts before the previous one ended is refused here, as is a position behind the media
    // data.
    const auto copy_until = [&](std::size_t to) {
        if (to < read_at || to > r.mdat.end()) throw std::runtime_error("chunks overlap or lie outside the media data");
        payload.insert(payload.end(), mp4.begin() + static_cast<std::ptrdiff_t>(read_at), mp4.begin() + static_cast<std::ptrdiff_t>(to));
        read_at = to;
    };
    for (const Chunk& c : chunks) {
        const Track& track = r.tracks[c.track];
        copy_until(static_cast<std::size_t>(c.offset));
        // The chunk's place in the new file, which holds because the mdat keeps its start and
        // header length. With a payload at 1000 and a first picture that grows from 104 to 219
        // bytes, a chunk that was at 1104 moves to 1219.
        const std::uint64_t moved_to = payload_at + payload.size();
        if (track.chunk_offsets.type == "stco" && moved_to > 0xFFFFFFFFull) throw std::runtime_error("the media data grew past 4 GiB");
        const int width = track.chunk_offsets.type == "co64" ? 8 : 4;
        put_be(out, track.chunk_offsets.body() + FULL + 4 + static_cast<std::size_t>(width) * c.chunk, moved_to, width);
        for (std::size_t s = c.first_sample; s < c.first_sample + track.per_chunk[c.chunk]; ++s) {
            const std::size_t size = static_cast<std::size_t>(track.sizes.at(s));
            const Bytes sample(mp4.begin() + static_cast<std::ptrdiff_t>(read_at),
                               mp4.begin() + static_cast<std::ptrdiff_t>(read_at + size));
            read_at += size;
            if (&track != &video) {
                append(payload, sample);
                continue;
            }
            const Bytes two_views = with_view_units(sample, length_size, track.sync[s], subset_sps);
            // With one constant size, the stsz box has no entry per sample that could take the new
            // size.
            if (be(mp4, track.stsz.body() + FULL, 4) != 0) throw std::runtime_error("the pictures have one size");
            put_be(out, track.stsz.body() + FULL + 8 + 4 * s, two_views.size(), 4);
            append(payload, two_views);
        }
    }
    // Keeps the bytes behind the last chunk, and throws if that chunk ran past the end of the
    // mdat.
    copy_until(r.mdat.end());

    Bytes file(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.mdat.offset));
    const std::uint64_t mdat_size = r.mdat.header + payload.size();
    // The header keeps its length, since the offsets written above count on it. An mdat whose size
    // field was 0 gets its explicit size here.
    if (r.mdat.header == 16) {
        append_be32(file, 1);
        append(file, std::string_view("mdat"));
        append_be32(file, static_cast<std::uint32_t>(mdat_size >> 32));
        append_be32(file, static_cast<std::uint32_t>(mdat_size));
    } else {
        if (mdat_size > 0xFFFFFFFFull) throw std::runtime_error("the media data grew past 4 GiB");
        append_be32(file, static_cast<std::uint32_t>(mdat_size));
        append(file, std::string_view("mdat"));
    }
    append(file, payload);
    file.insert(file.end(), out.begin() + static_cast<std::ptrdiff_t>(r.mdat.end()), out.end());
    return file;
}

// Copies the first 200 bytes of one picture over parts of the sound. Nothing is inserted, so the
// file's length and its index stay the same, and only sound data is overwritten.
std::vector<std::uint8_t> with_picture_bytes_in_its_sound(const std::vector<std::uint8_t>& mov) {
    constexpr std::size_t PLANTED = 200;
    const Recording r = read_recording(mov);
    const Track& video = video_track(r);
    // A picture that is not a keyframe: the most common kind, whose slice
    // header a scan sees most often.
    std::size_t sample = 0;
    std::optional<std::size_t> picture;
    for (std::size_t c = 0; c < video.chunks.size() && !picture; ++c) {
        // Samples lie back to back within a chunk, so adding up the sizes gives each picture's
        // position. `sample` runs on across chunks, as the sizes and sync flags are numbered over
        // the whole track.
        std::uint64_t at = video.chunks[c];
        for (std::size_t i = 0; i < video.per_chunk[c]; ++i, ++sample) {
            if (!video.sync.at(sample) && video.sizes.at(sample) >= PLANTED) {
                picture = static_cast<std::size_t>(at);
                break;
            }
            at += video.sizes.at(sample);
        }
    }
    if (!picture) throw std::runtime_error("no picture of 200 bytes that is not a keyframe");
    const Bytes planted(mov.begin() + static_cast<std::ptrdiff_t>(*picture),
                        mov.begin() + static_cast<std::ptrdiff_t>(*picture + PLANTED));

    Bytes out = mov;
    std::size_t chunks_overwritten = 0;
    for (const Track& track : r.tracks) {
        if (track.handler != "soun") continue;
        std::size_t first = 0;
        for (std::size_t c = 0; c < track.chunks.size(); ++c) {
            std::uint64_t bytes = 0;
            for (std::size_t i = first; i < first + track.per_chunk[c]; ++i) bytes += track.sizes.at(i);
            first += track.per_chunk[c];
            // Tries the start and the middle of each chunk, and skips a copy that would run past
            // the chunk's end. A 400-byte chunk takes both copies, at 0 and 200; a 300-byte chunk
            // takes only the first, since 150 + 200 exceeds 300.
            for (const std::uint64_t into : {std::uint64_t{0}, bytes / 2}) {
                if (into + PLANTED > bytes) continue;
                std::copy(planted.begin(), planted.end(), out.begin() + static_cast<std::ptrdiff_t>(track.chunks[c] + into));
                // Counts copies, so one chunk can add two; only zero matters below.
                ++chunks_overwritten;
            }
        }
    }
    if (chunks_overwritten == 0) throw std::runtime_error("no chunk of sound long enough");
    return out;
}

// Wraps the first keyframe as the single item of a HEIF file, laid out as ftyp, meta, mdat. The
// sample's bytes and the hvcC box are taken over unchanged, so nothing is encoded again.
// `major_brand` has to be four characters long, as it fills a fixed field.
std::vector<std::uint8_t> heif_still(const std::vector<std::uint8_t>& hevc_mp4, const std::string& major_brand) {
    const Recording r = read_recording(hevc_mp4);
    const Track& video = video_track(r);
    if (video.entry.type != "hvc1" && video.entry.type != "hev1") throw std::runtime_error("the video is not HEVC");
    const Box hvcc = entry_box(hevc_mp4, video.entry, "hvcC");
    const std::uint64_t width = be(hevc_mp4, video.entry.body() + VISUAL_ENTRY_WIDTH, 2);
    const std::uint64_t height = be(hevc_mp4, video.entry.body() + VISUAL_ENTRY_WIDTH + 2, 2);
    // The first keyframe: the first sample of the first chunk, a sync sample.
    if (video.chunks.empty() || !video.sync.at(0)) throw std::runtime_error("the recording does not begin with a keyframe");
    const std::size_t at = static_cast<std::size_t>(video.chunks[0]);
    const Bytes picture(hevc_mp4.begin() + static_cast<std::ptrdiff_t>(at),
                        hevc_mp4.begin() + static_cast<std::ptrdiff_t>(at + video.sizes.at(0)));

    const auto full = [](std::uint8_t version) { return Bytes{version, 0, 0, 0}; };
    Bytes ftyp;
    append(ftyp, major_brand);
    append_be32(ftyp, 0);
    append(ftyp, std::string_view("mif1heic"));
    const Bytes ftyp_box = boxed("ftyp", ftyp);

    Bytes hdlr = full(0);
    append_be32(hdlr, 0);
    append(hdlr, std::string_view("pict"));
    hdlr.resize(hdlr.size() + 12 + 1, 0);  // reserved, an empty name
    Bytes pitm = full(0);
    append_be16(pitm, 1);
    // Version 2 of this box is a form that carries a four-character item type, written below as
    // hvc1.
    Bytes infe = full(2);
    append_be16(infe, 1);  // item 1
    append_be16(infe, 0);  // not protected
    append(infe, std::string_view("hvc1"));
    infe.push_back(0);     // an empty name
    Bytes iinf = full(0);
    append_be16(iinf, 1);
    append(iinf, boxed("infe", infe));
    Bytes ispe = full(0);
    append_be32(ispe, static_cast<std::uint32_t>(width));
    append_be32(ispe, static_cast<std::uint32_t>(height));
    // The order matters: ipma refers to properties by their position in ipco, counted from 1, so
    // the hvcC must stay first and the size second.
    Bytes ipco(hevc_mp4.begin() + static_cast<std::ptrdiff_t>(hvcc.offset), hevc_mp4.begin() + static_cast<std::ptrdiff_t>(hvcc.end()));
    append(ipco, boxed("ispe", ispe));
    Bytes ipma = full(0);
    append_be32(ipma, 1);  // one item
    append_be16(ipma, 1);  // item 1
    ipma.push_back(2);     // two properties:
    // The top bit marks the property as essential and the low bits hold its index, so 0x81 is
    // property 1 and the 0x02 below is property 2, not essential.
    ipma.push_back(0x81);  // the hvcC, essential
    ipma.push_back(0x02);  // the picture size
    Bytes iprp = boxed("ipco", ipco);
    append(iprp, boxed("ipma", ipma));

    // The item's place: the mdat's payload, which follows the meta box, so
    // the meta box is built once with a placeholder and then with the offset.
    const auto meta_with = [&](std::uint32_t offset) {
        Bytes iloc = full(0);
        iloc.push_back(0x44);  // offset_size 4, length_size 4
        iloc.push_back(0x00);  // base_offset_size 0, reserved
        append_be16(iloc, 1);  // one item
        append_be16(iloc, 1);  // item 1
        append_be16(iloc, 0);  // in this file
        append_be16(iloc, 1);  // one extent
        append_be32(iloc, offset);
        append_be32(iloc, static_cast<std::uint32_t>(picture.size()));
        Bytes meta = full(0);
        append(meta, boxed("hdlr", hdlr));
        append(meta, boxed("pitm", pitm));
        append(meta, boxed("iloc", iloc));
        append(meta, boxed("iinf", iinf));
        append(meta, boxed("iprp", iprp));
        return boxed("meta", meta);
    };
    // The offset takes 4 bytes whatever its value, so the size measured with 0 is also the final
    // one. The 8 added below is the mdat's header: an ftyp of 24 bytes and a meta of 400 put the
    // picture at 432.
    const std::size_t meta_size = meta_with(0).size();
    Bytes file = ftyp_box;
    append(file, meta_with(static_cast<std::uint32_t>(ftyp_box.size() + meta_size + 8)));
    append(file, boxed("mdat", picture));
    return file;
}

std::string still_name(Still kind) {
    switch (kind) {
        case Still::Avif: return "avif";
        case Still::Heic: return "heic";
        case Still::Heif: return "heif";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

std::string still_extension(Still kind) { return "." + still_name(kind); }

// HEIC and HEIF stills are made from `hevc_mp4` and differ only in their major brand; ffmpeg is
// not run for them. An AVIF still ignores `hevc_mp4` and has ffmpeg encode one frame of a
// generated 64x64 test pattern, which needs a build with the libaom-av1 encoder.
void write_still(Still kind, const std::filesystem::path& out, const std::filesystem::path& ffmpeg,
                 const std::filesystem::path& hevc_mp4, const std::filesystem::path& scratch) {
    namespace fx = video_repair::fixtures;
    if (kind != Still::Avif) {
        fx::write_file(out, heif_still(fx::read_file(hevc_mp4), kind == Still::Heic ? "heic" : "mif1"));
        return;
    }
    const ProcessResult run = run_program({utf8(ffmpeg), "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc2=size=64x64", "-frames:v", "1", "-c:v", "libaom-av1",
                                           "-still-picture", "1", "-cpu-used", "8", "-threads", "1", utf8(out)},
                                          scratch);
    if (run.exit_code != 0) throw std::runtime_error("ffmpeg could not write an AVIF still: " + run.err);
}

}  // namespace recording_tests
