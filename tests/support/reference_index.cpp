/*
 * Works out how to mend an MP4 index (moov) without changing its length, and words the notes that
 * explain the repair. The data goes from raw bytes to a tree of boxes, then to one record per
 * track with its sample and chunk tables checked, which the later steps read without checking
 * again. index_edit drives it: it first tests whether stray leading bytes have displaced the
 * samples, then passes the resulting shift to the trimming step, which cuts the tables where the
 * file ends. Byte offsets are absolute in the input, and the input is only read: changes come back
 * as byte strings with the position to write them at.
 */
#include "tests/support/reference_index.h"

#include <algorithm>
#include <array>
#include <functional>

#include "tests/support/reference_rules.h"

namespace video_repair::reference {

namespace {

// Products of two 64-bit values are formed in this type, so they can be compared with UINT64_MAX
// before being narrowed. `__extension__` keeps pedantic builds from warning about the non-standard
// type.
__extension__ typedef unsigned __int128 Wide;

// 128 MiB. index_edit returns an empty edit for a larger index.
constexpr std::uint64_t MAX_INDEX = 128ULL << 20;
// How many samples of each track samples_at looks at before it accepts a shift.
constexpr std::uint64_t FIRST_SAMPLES = 3;
constexpr std::uint64_t MAX_NALS = 1024;
// Both the mask for the low half of a 64-bit value and the largest offset or duration a 32-bit
// field can hold.
constexpr std::uint64_t U32 = 0xFFFFFFFFULL;

using Input = std::span<const std::uint8_t>;

// The readers below are big-endian and check no bounds, so the caller must have proved that the
// bytes are there, usually through kids, count or a payload_size test.
std::uint64_t u8(Input b, std::uint64_t at) { return b[static_cast<std::size_t>(at)]; }
std::uint64_t u32(Input b, std::uint64_t at) {
    return u8(b, at) << 24 | u8(b, at + 1) << 16 | u8(b, at + 2) << 8 | u8(b, at + 3);
}
std::uint64_t u64(Input b, std::uint64_t at) { return u32(b, at) << 32 | u32(b, at + 4); }
std::string type_at(Input b, std::uint64_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}
// Sticks at the maximum instead of wrapping, so that an absurd offset cannot turn into a small,
// plausible one.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
// Converts a time from `from` units per second to `to`, rounding down: 12,000 at 90,000 becomes
// 133 at 1,000. `from` must not be 0, which is why headers with a zero timescale are turned away
// before this is reached.
std::uint64_t scale(std::uint64_t v, std::uint64_t to, std::uint64_t from) {
    const Wide exact = Wide{v} * to / from;
    return exact > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(exact);
}

// Writes the low 32 bits and drops the rest, so callers clamp or check larger values first.
void put32(Bytes& out, std::uint64_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& out, std::uint64_t v) {
    put32(out, v >> 32);
    put32(out, v & U32);
}
void put_bytes(Bytes& out, Input b, std::uint64_t at, std::uint64_t n) {
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// `at` is where the header starts and `size` counts the header too. payload_size() relies on
// `size` being no smaller than `header`, which kids makes sure of for each box it lists.
struct Box {
    std::uint64_t at = 0, size = 0, header = 8;
    std::string type;
    std::uint64_t payload() const { return at + header; }
    std::uint64_t payload_size() const { return size - header; }
    std::uint64_t end() const { return at + size; }
};

// The boxes laid end to end in [from, to): a whole header, a size other than
// 0, no smaller than its header, ending by `to`.
struct Kids {
    std::vector<Box> list;
    bool tiles = false;
};
// Needs `from` <= `to`, as the room left is computed by unsigned subtraction. At the first box
// that breaks a rule the walk ends: the boxes before it stay in the list, but `tiles` stays false.
// From 100 to 124, boxes of 16 and 8 bytes end exactly at 124 and tile.
Kids kids(Input b, std::uint64_t from, std::uint64_t to) {
    Kids k;
    for (std::uint64_t at = from;;) {
        if (at == to) {
            k.tiles = true;
            return k;
        }
        if (to - at < 8) return k;
        Box box{at, u32(b, at), 8, type_at(b, at + 4)};
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the
        // header 16 bytes long.
        if (box.size == 1) {
            if (to - at < 16) return k;
            box.size = u64(b, at + 8);
            box.header = 16;
        }
        if (box.size == 0 || box.size < box.header || box.size > to - at) return k;
        k.list.push_back(box);
        at += box.size;
    }
}
Kids kids(Input b, const Box& parent) { return kids(b, parent.payload(), parent.end()); }

// Takes the earliest match in file order, whichever of the two types it has. Further boxes of the
// same type are not looked at.
std::optional<Box> first(const Kids& k, const std::string& a, const std::string& b = "") {
    for (const Box& box : k.list)
        if (box.type == a || (!b.empty() && box.type == b)) return box;
    return std::nullopt;
}

// Gives -1 for a payload too short to hold a version, which fails the callers' tests for 0 and 1
// without a case of its own.
int version(Input b, const Box& box) { return box.payload_size() >= 4 ? static_cast<int>(u8(b, box.payload())) : -1; }

// A full box's 32-bit entry count, when that many entries of `width` bytes fit.
std::optional<std::uint64_t> count(Input b, const Box& box, std::uint64_t width) {
    // The version and flags take 4 bytes and the count another 4. The product below cannot
    // overflow, as the count has 32 bits and the widest entry used here is 20 bytes. With a width
    // of 0 this only proves that the count itself is there.
    if (box.payload_size() < 8) return std::nullopt;
    const std::uint64_t n = u32(b, box.payload() + 4);
    if (n * width > box.payload_size() - 8) return std::nullopt;
    return n;
}

// mvhd and mdhd: version, timescale, and where the duration lies.
struct Timed {
    int version = 0;
    std::uint64_t timescale = 0;
    std::uint64_t duration_at = 0;
};
// Two times of `w` bytes stand between the flags and the timescale. In version 0 the timescale is
// therefore at payload + 12 and the duration at payload + 16; in version 1 they are at 20 and 24.
std::optional<Timed> movie_or_media_header(Input b, const Box& box) {
    const int v = version(b, box);
    if (v != 0 && v != 1) return std::nullopt;
    const std::uint64_t w = v == 0 ? 4 : 8;
    if (box.payload_size() < 4 + 2 * w + 4 + w) return std::nullopt;
    return Timed{v, u32(b, box.payload() + 4 + 2 * w), box.payload() + 4 + 2 * w + 4};
}
// A track header has a track ID and a reserved word where the other two have a timescale, so the
// duration lies at payload + 20 or + 28. The timescale is left at 0, as a track header's duration
// counts in the movie's units.
std::optional<Timed> track_header(Input b, const Box& box) {
    const int v = version(b, box);
    if (v != 0 && v != 1) return std::nullopt;
    const std::uint64_t w = v == 0 ? 4 : 8;
    if (box.payload_size() < 4 + 2 * w + 8 + w) return std::nullopt;
    return Timed{v, 0, box.payload() + 4 + 2 * w + 8};
}
std::uint64_t duration(Input b, const Timed& t) { return t.version == 0 ? u32(b, t.duration_at) : u64(b, t.duration_at); }

// What the rest of the code knows of one track. The plain boxes are required, the optional ones
// may be missing. The boxes are only positions, so their contents are read from the input again
// when tables are rebuilt.
struct Track {
    Box trak, mdia, minf, stbl, mdhd, stts, stsc, sizes, offsets;
    std::optional<Box> tkhd, edts, elst, ctts, stss, sdtp;
    bool tiles = false;
    std::uint64_t timescale = 0;
    std::uint64_t samples = 0;
    std::vector<std::uint64_t> chunk_at;     // each chunk's offset as the table holds it
    std::vector<std::uint64_t> chunk_holds;  // each chunk's samples, by the sample-to-chunk table
    // When this is not 0, `size_of` stays empty; sample_size chooses between the two.
    std::uint64_t constant_size = 0;         // 0: a table of sizes
    std::vector<std::uint64_t> size_of;
    std::string codec;  // "h264", "hevc", "aac", or none
    // Bytes in the length in front of each NAL unit: 1, 2 or 4.
    std::uint64_t prefix = 4;
};

std::uint64_t sample_size(const Track& t, std::uint64_t i) { return t.constant_size != 0 ? t.constant_size : t.size_of[i]; }

// The child boxes of a video sample entry start behind 78 bytes of fixed fields. The low two bits
// of the configuration byte hold the prefix length less one, so 0xFF gives 4. A length of 3 is
// refused, and then the track gets no codec and is not judged.
std::optional<std::uint64_t> nal_prefix(Input b, const Box& entry, const std::string& config, std::uint64_t field) {
    if (entry.payload_size() < 78) return std::nullopt;
    const auto c = first(kids(b, entry.payload() + 78, entry.end()), config);
    if (!c || c->payload_size() <= field) return std::nullopt;
    const std::uint64_t n = (u8(b, c->payload() + field) & 3) + 1;
    if (n == 3) return std::nullopt;
    return n;
}

// Returns nothing when a needed box is missing or a table does not fit its box. This is where
// table bounds are proved, so a check dropped here would let later functions read outside the
// input. Boxes that fail to tile do not make a track unreadable; they only clear `tiles`, which
// trim looks at.
std::optional<Track> read_track(Input b, const Box& trak) {
    Track t;
    t.trak = trak;
    const Kids in_trak = kids(b, trak);
    t.tkhd = first(in_trak, "tkhd");
    t.edts = first(in_trak, "edts");
    const auto mdia = first(in_trak, "mdia");
    if (!mdia) return std::nullopt;
    t.mdia = *mdia;
    const Kids in_mdia = kids(b, t.mdia);
    const auto mdhd = first(in_mdia, "mdhd");
    const auto minf = first(in_mdia, "minf");
    if (!mdhd || !minf) return std::nullopt;
    t.mdhd = *mdhd;
    t.minf = *minf;
    const Kids in_minf = kids(b, t.minf);
    const auto stbl = first(in_minf, "stbl");
    if (!stbl) return std::nullopt;
    t.stbl = *stbl;
    const Kids in_stbl = kids(b, t.stbl);
    const auto stts = first(in_stbl, "stts");
    const auto stsc = first(in_stbl, "stsc");
    const auto sizes = first(in_stbl, "stsz", "stz2");
    const auto offsets = first(in_stbl, "stco", "co64");
    if (!stts || !stsc || !sizes || !offsets) return std::nullopt;
    t.stts = *stts;
    t.stsc = *stsc;
    t.sizes = *sizes;
    t.offsets = *offsets;
    t.ctts = first(in_stbl, "ctts");
    t.stss = first(in_stbl, "stss");
    t.sdtp = first(in_stbl, "sdtp");
    // A track without an edit box must not fail the tiling test for that.
    bool edts_tiles = true;
    if (t.edts) {
        const Kids in_edts = kids(b, *t.edts);
        t.elst = first(in_edts, "elst");
        edts_tiles = in_edts.tiles;
    }
    // Rebuilding a container copies just the boxes in its list, so bytes behind the point where
    // the walk stopped would be lost. That is why trimming asks for this at each level that is
    // laid out again.
    t.tiles = in_trak.tiles && in_mdia.tiles && in_minf.tiles && in_stbl.tiles && edts_tiles;

    const auto media = movie_or_media_header(b, t.mdhd);
    if (!media || media->timescale == 0) return std::nullopt;
    t.timescale = media->timescale;

    // Sample sizes.
    if (version(b, t.sizes) != 0 || t.sizes.payload_size() < 12) return std::nullopt;
    // Behind the version and flags come a 4-byte size field, the sample count, and then the table,
    // which makes the 12 bytes asked for above.
    const std::uint64_t fields = t.sizes.payload() + 4;
    t.samples = u32(b, fields + 4);
    const std::uint64_t room = t.sizes.payload_size() - 12;
    if (t.sizes.type == "stsz") {
        t.constant_size = u32(b, fields);
        if (t.constant_size == 0) {
            // With one size for all samples there is no table, and so the count is not held
            // against the room in the box.
            if (t.samples * 4 > room) return std::nullopt;
            for (std::uint64_t i = 0; i < t.samples; ++i) t.size_of.push_back(u32(b, fields + 8 + 4 * i));
        }
    } else {
        // In stz2 the width of an entry in bits is the last byte of the size field.
        const std::uint64_t bits = u8(b, fields + 3);
        if (bits != 4 && bits != 8 && bits != 16) return std::nullopt;
        // Rounds up to whole bytes: 5 samples of 4 bits need (20 + 7) / 8 = 3.
        if ((t.samples * bits + 7) / 8 > room) return std::nullopt;
        for (std::uint64_t i = 0; i < t.samples; ++i) {
            const std::uint64_t at = fields + 8;
            if (bits == 16) t.size_of.push_back(u8(b, at + 2 * i) << 8 | u8(b, at + 2 * i + 1));
            if (bits == 8) t.size_of.push_back(u8(b, at + i));
            // Two sizes share a byte, the earlier sample's in the upper half.
            if (bits == 4) t.size_of.push_back(i % 2 == 0 ? u8(b, at + i / 2) >> 4 : u8(b, at + i / 2) & 15);
        }
    }

    // Chunks.
    const bool wide = t.offsets.type == "co64";
    const auto chunks = count(b, t.offsets, wide ? 8 : 4);
    const auto entries = count(b, t.stsc, 12);
    // The stts, ctts and stss entries are not read here, but runs, shown_until and sync_samples
    // later take the counts as they stand and depend on these tests.
    if (!chunks || !entries || !count(b, t.stts, 8)) return std::nullopt;
    if (t.ctts && !count(b, *t.ctts, 8)) return std::nullopt;
    if (t.stss && !count(b, *t.stss, 4)) return std::nullopt;
    // dependencies subtracts these 4 bytes from the payload size, which would wrap for a shorter
    // box.
    if (t.sdtp && t.sdtp->payload_size() < 4) return std::nullopt;
    for (std::uint64_t c = 0; c < *chunks; ++c) {
        const std::uint64_t at = t.offsets.payload() + 8 + (wide ? 8 : 4) * c;
        t.chunk_at.push_back(wide ? u64(b, at) : u32(b, at));
    }
    // Each chunk takes the samples-per-chunk of the last entry that names
    // it or an earlier chunk; the entries name chunk 1 first, then later ones.
    std::vector<std::uint64_t> firsts, per;
    for (std::uint64_t e = 0; e < *entries; ++e) {
        const std::uint64_t at = t.stsc.payload() + 8 + 12 * e;
        const std::uint64_t f = u32(b, at);
        // Refuses a first entry that does not name chunk 1 and later ones that do not rise. The
        // search below only moves forward and depends on that order.
        if (e == 0 ? f != 1 : f <= firsts.back()) return std::nullopt;
        firsts.push_back(f);
        per.push_back(u32(b, at + 4));
    }
    std::uint64_t held = 0;
    std::size_t e = 0;
    for (std::uint64_t c = 1; c <= *chunks; ++c) {
        while (e + 1 < firsts.size() && firsts[e + 1] <= c) ++e;
        const std::uint64_t n = firsts.empty() || firsts[e] > c ? 0 : per[e];
        // Limits a chunk to the samples still unassigned, so the sum never passes the sample
        // count. With 10 samples and 3 per chunk, four chunks hold 3, 3, 3 and 1, and a fifth
        // would hold none.
        const std::uint64_t holds = std::min(n, t.samples - std::min(held, t.samples));
        t.chunk_holds.push_back(holds);
        held += holds;
    }
    // Samples without a chunk have no place in the file, so the track counts as unreadable.
    if (held < t.samples) return std::nullopt;

    // The codec, from the first sample description.
    if (const auto stsd = first(in_stbl, "stsd"); stsd && count(b, *stsd, 0) && u32(b, stsd->payload() + 4) > 0) {
        // A missing or empty description does not fail the track. The codec then stays empty and
        // samples_at passes the track over.
        const Kids descriptions = kids(b, stsd->payload() + 8, stsd->end());
        if (!descriptions.list.empty()) {
            const Box& entry = descriptions.list.front();
            std::optional<std::uint64_t> prefix;
            if (entry.type == "avc1" || entry.type == "avc3") {
                prefix = nal_prefix(b, entry, "avcC", 4);
                if (prefix) t.codec = "h264";
            } else if (entry.type == "hvc1" || entry.type == "hev1") {
                prefix = nal_prefix(b, entry, "hvcC", 21);
                if (prefix) t.codec = "hevc";
            } else if (entry.type == "mp4a") {
                t.codec = "aac";
            }
            if (prefix) t.prefix = *prefix;
        }
    }
    return t;
}

struct Index {
    Box moov;
    bool tiles = false;
    bool fragmented = false;
    std::optional<Box> mvhd;
    // One element per trak box in file order, with an empty one for a track that cannot be read.
    // trimmed_payload pairs tracks with trak boxes by counting, so none may be left out.
    std::vector<std::optional<Track>> tracks;
    // Holds for an index without tracks as well.
    bool all_readable() const {
        return std::all_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.has_value(); });
    }
};

Index read_index(Input b, const Box& moov) {
    Index x;
    x.moov = moov;
    const Kids in_moov = kids(b, moov);
    x.tiles = in_moov.tiles;
    x.mvhd = first(in_moov, "mvhd");
    for (const Box& k : in_moov.list) {
        // An mvex box announces movie fragments, whose samples these tables do not list, so trim
        // leaves such an index alone.
        if (k.type == "mvex") x.fragmented = true;
        if (k.type == "trak") x.tracks.push_back(read_track(b, k));
    }
    return x;
}

// The track's samples as (offset, size), chunk by chunk, with `shift`
// added to every chunk offset; `visit` returns false to stop.
void each_sample(const Track& t, std::uint64_t shift, const std::function<bool(std::uint64_t, std::uint64_t)>& visit) {
    std::uint64_t i = 0;
    for (std::size_t c = 0; c < t.chunk_at.size() && i < t.samples; ++c) {
        // Samples in a chunk lie back to back, so only the chunk's start comes from a table and
        // each size moves the position on.
        std::uint64_t at = add(t.chunk_at[c], shift);
        for (std::uint64_t j = 0; j < t.chunk_holds[c]; ++j, ++i) {
            if (!visit(at, sample_size(t, i))) return;
            at = add(at, sample_size(t, i));
        }
    }
}

// ---- stray bytes in front ----------------------------------------------------

bool nal_units(Input b, std::uint64_t at, std::uint64_t size, const Track& t) {
    const std::uint64_t header = t.codec == "hevc" ? 2 : 1;
    std::uint64_t pos = 0;
    for (std::uint64_t units = 0; pos < size; ++units) {
        // Makes sure that the prefix and the unit header are there before they are read. It also
        // keeps the subtraction of the prefix two lines on from wrapping.
        if (units == MAX_NALS || size - pos < t.prefix + header) return false;
        std::uint64_t length = 0;
        for (std::uint64_t k = 0; k < t.prefix; ++k) length = length << 8 | u8(b, at + pos + k);
        if (length < header || length > size - pos - t.prefix) return false;
        const std::uint64_t first_byte = u8(b, at + pos + t.prefix);
        // The top bit of a NAL unit header is zero in both codecs. Random bytes fail here half the
        // time, which helps to tell real samples from a wrong offset.
        if (first_byte & 0x80) return false;
        // In HEVC the low three bits of the second header byte are the temporal ID plus one and
        // cannot be 0. In H.264 a unit type of 0 is refused.
        if (t.codec == "hevc" ? (u8(b, at + pos + t.prefix + 1) & 7) == 0 : (first_byte & 0x1F) == 0) return false;
        pos += t.prefix + length;
    }
    return true;
}

// A raw AAC frame: behind at most four fill or data stream elements, a
// channel element (single, pair or LFE) whose ics_info holds values an
// encoder writes; its last byte not zero. Only its first 1,024 bytes are read.
bool aac_frame(Input b, std::uint64_t at, std::uint64_t size) {
    if (size < 4 || u8(b, at + size - 1) == 0) return false;
    const std::uint64_t bits_there = std::min<std::uint64_t>(size, 1024) * 8;
    std::uint64_t bit = 0;
    bool ran_out = false;
    // Reads `n` bits, the highest first. When too few are left it sets `ran_out`, returns 0 and
    // moves to the end, so several reads can follow each other with one test of `ran_out` behind
    // them.
    const auto take = [&](std::uint64_t n) {
        if (n > bits_there - bit) {
            ran_out = true;
            bit = bits_there;
            return std::uint64_t{0};
        }
        std::uint64_t v = 0;
        for (std::uint64_t k = 0; k < n; ++k, ++bit) v = v << 1 | (u8(b, at + bit / 8) >> (7 - bit % 8) & 1);
        return v;
    };
    const auto skip = [&](std::uint64_t n) {
        if (n > bits_there - bit) ran_out = true;
        bit = std::min(bit + n, bits_there);
    };
    // Five rounds leave room for four elements to skip and then the channel element.
    for (int element = 0; element < 5; ++element) {
        const std::uint64_t id = take(3);
        if (ran_out) return false;
        if (id == 6) {  // fill
            std::uint64_t count = take(4);
            // A count of 15 says that another byte follows, and the sum is one less: 15 and then
            // 10 make 24 bytes.
            if (count == 15) count += take(8) - 1;
            skip(8 * count);
            if (ran_out) return false;
            continue;
        }
        if (id == 4) {  // data stream
            take(4);
            const std::uint64_t aligned = take(1);
            std::uint64_t count = take(8);
            // Here the second byte is added in full, unlike in a fill element.
            if (count == 255) count += take(8);
            // Moves on to the next whole byte, counted from the start of the frame, and by nothing
            // if already there.
            if (aligned) skip((8 - bit % 8) % 8);
            skip(8 * count);
            if (ran_out) return false;
            continue;
        }
        // 0 is a single channel, 1 a pair and 3 an LFE element.
        if (id != 0 && id != 1 && id != 3) return false;
        take(4);  // instance tag
        if (id == 1) {
            if (take(1) == 0) take(8);  // no common window: the first channel's global gain
        } else {
            take(8);
        }
        // The reserved bit that opens ics_info must be 0.
        if (take(1) != 0) return false;
        const std::uint64_t sequence = take(2);
        take(1);
        if (ran_out) return false;
        // Sequence 2 is eight short windows, whose next fields are laid out differently. The frame
        // is accepted on what has been read so far.
        if (sequence == 2) return true;
        const std::uint64_t bands = take(6);
        const std::uint64_t predictor = take(1);
        // No sampling rate has more than 51 scale factor bands in a long window, so the 6-bit
        // field's values from 52 to 63 point to a wrong offset.
        return !ran_out && bands <= 51 && predictor == 0;
    }
    return false;
}

// Tests the range by subtraction so that a huge offset cannot wrap. Anything other than AAC is
// read as NAL units, so the caller must have left out tracks without a codec.
bool is_sample(Input b, std::uint64_t size, std::uint64_t at, std::uint64_t length, const Track& t) {
    if (at > size || length > size - at) return false;
    if (t.codec == "aac") return aac_frame(b, at, length);
    return nal_units(b, at, length, t);
}

// Whether every track that can be judged has its first samples at the
// offsets plus `shift`; false when none can be judged.
bool samples_at(Input b, std::uint64_t size, const Index& x, std::uint64_t shift) {
    bool judged = false;
    for (const auto& t : x.tracks) {
        // PCM and unknown codecs have nothing to recognise a sample by, so they neither support a
        // shift nor speak against it.
        if (!t || t->codec.empty() || t->samples == 0) continue;
        judged = true;
        std::uint64_t seen = 0;
        bool good = true;
        each_sample(*t, shift, [&](std::uint64_t at, std::uint64_t length) {
            good = is_sample(b, size, at, length, *t);
            ++seen;
            // Stops at the first bad sample or after three good ones. A track with samples has at
            // least one visited, as read_track refuses samples that no chunk holds.
            return good && seen < FIRST_SAMPLES;
        });
        if (!good) return false;
    }
    return judged;
}

// ---- a recording cut short -------------------------------------------------

struct Cut {
    std::uint64_t samples = 0, chunks = 0, in_last = 0;
    bool last_cut = false;
};

// Follows the chunks in table order and stops at the first sample that does not end by `end`. Take
// 12 samples of 40 bytes, three per chunk, with chunks at 1,000, 1,120, 1,240 and 1,360: an end of
// 1,200 keeps the first chunk and two samples of the second, so the cut is 5 samples, 2 chunks, 2
// in the last, and it was cut.
Cut cut_of(const Track& t, std::uint64_t end, std::uint64_t shift) {
    Cut cut;
    std::uint64_t i = 0;
    for (std::size_t c = 0; c < t.chunk_at.size() && i < t.samples; ++c) {
        std::uint64_t at = add(t.chunk_at[c], shift);
        std::uint64_t fit = 0;
        // `at <= end` has to come first, or `end - at` would wrap for a chunk that starts beyond
        // the end.
        while (fit < t.chunk_holds[c] && at <= end && sample_size(t, i + fit) <= end - at) {
            at += sample_size(t, i + fit);
            ++fit;
        }
        // Only a chunk that keeps a sample counts. If the next chunk keeps none, the cut still
        // describes the whole chunk before it, with `last_cut` false.
        if (fit > 0) cut = {i + fit, c + 1, fit, fit < t.chunk_holds[c]};
        if (fit < t.chunk_holds[c]) {
            cut.samples = i + fit;
            return cut;
        }
        i += fit;
        cut.samples = i;
    }
    return cut;
}

// Tables laid out again: full boxes keep their version and flags.
struct Out {
    Input b;
    Bytes bytes;

    // Writes a size of 0 for now and returns where the box starts. The caller hands that to close
    // once the contents are written. Boxes nest by opening one before the outer one is closed.
    std::size_t open(const std::string& type) {
        const std::size_t at = bytes.size();
        put32(bytes, 0);
        bytes.insert(bytes.end(), type.begin(), type.end());
        return at;
    }
    std::size_t open_full(const Box& like) {
        const std::size_t at = open(like.type);
        put_bytes(bytes, b, like.payload(), 4);
        return at;
    }
    // Always fills in the 32-bit size, so a container laid out again gets an 8-byte header even
    // where the source had 16.
    void close(std::size_t at) {
        const std::uint64_t n = bytes.size() - at;
        for (int k = 0; k < 4; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
    }
    void copy(const Box& box) { put_bytes(bytes, b, box.at, box.size); }
    void copy_with_duration(const Box& box, const Timed& t, std::uint64_t value) {
        // Must be taken before the copy, while the end of the output is still where the box will
        // start. The copy keeps the box's own header, so the field lies equally deep in it.
        const std::size_t at = bytes.size() + static_cast<std::size_t>(t.duration_at - box.at);
        copy(box);
        Bytes field;
        if (t.version == 0)
            put32(field, std::min(value, U32));
        else
            put64(field, value);
        std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

// (count, value) runs for the first `n` samples; returns the sum of count x value.
std::uint64_t runs(Out& o, const Box& table, std::uint64_t n) {
    const std::size_t box = o.open_full(table);
    // The entries are gathered apart because their number goes in front of them and is known only
    // at the end.
    Bytes entries;
    std::uint64_t written = 0, total = 0;
    const std::uint64_t have = u32(o.b, table.payload() + 4);
    for (std::uint64_t e = 0; e < have && n > 0; ++e) {
        const std::uint64_t c = std::min(u32(o.b, table.payload() + 8 + 8 * e), n);
        const std::uint64_t v = u32(o.b, table.payload() + 12 + 8 * e);
        put32(entries, c);
        put32(entries, v);
        total = add(total, c * v);
        n -= c;
        ++written;
    }
    put32(o.bytes, written);
    o.bytes.insert(o.bytes.end(), entries.begin(), entries.end());
    o.close(box);
    return total;
}

// Sync samples are numbered from 1, so `n` itself still belongs to the kept ones: of 1, 4, 7 and
// 10, a cut to 5 samples keeps 1 and 4.
void sync_samples(Out& o, const Box& stss, std::uint64_t n) {
    const std::size_t box = o.open_full(stss);
    std::vector<std::uint64_t> kept;
    for (std::uint64_t e = 0; e < u32(o.b, stss.payload() + 4); ++e)
        if (const std::uint64_t s = u32(o.b, stss.payload() + 8 + 4 * e); s <= n) kept.push_back(s);
    put32(o.bytes, kept.size());
    for (const std::uint64_t s : kept) put32(o.bytes, s);
    o.close(box);
}

void sample_to_chunk(Out& o, const Box& stsc, const Cut& cut) {
    std::vector<std::array<std::uint64_t, 3>> kept;
    for (std::uint64_t e = 0; e < u32(o.b, stsc.payload() + 4); ++e) {
        const std::uint64_t at = stsc.payload() + 8 + 12 * e;
        if (u32(o.b, at) > cut.chunks) break;
        kept.push_back({u32(o.b, at), u32(o.b, at + 4), u32(o.b, at + 8)});
    }
    // A shortened last chunk needs its own samples-per-chunk. If an entry already starts at it,
    // that one is changed; otherwise one is added that copies the description index. For 3 per
    // chunk cut to 2 chunks with 2 in the last, (1, 3, 1) becomes (1, 3, 1), (2, 2, 1). `kept` is
    // not empty here, as a cut chunk exists and the first entry names chunk 1.
    if (cut.last_cut) {
        if (kept.back()[0] == cut.chunks)
            kept.back()[1] = cut.in_last;
        else
            kept.push_back({cut.chunks, cut.in_last, kept.back()[2]});
    }
    const std::size_t box = o.open_full(stsc);
    put32(o.bytes, kept.size());
    for (const auto& e : kept)
        for (const std::uint64_t v : e) put32(o.bytes, v);
    o.close(box);
}

// Tells whether sample_to_chunk has to add an entry, which makes its table 12 bytes longer. trim
// asks this when the new index does not fit the old space.
bool needs_own_entry(Input b, const Track& t, const Cut& cut) {
    if (!cut.last_cut) return false;
    std::uint64_t named = 0;
    for (std::uint64_t e = 0; e < u32(b, t.stsc.payload() + 4); ++e) {
        const std::uint64_t f = u32(b, t.stsc.payload() + 8 + 12 * e);
        if (f <= cut.chunks) named = f;
    }
    return named != cut.chunks;
}

// The size field stays and only the count and the length of the table change. A single size for
// all samples has no table to copy, and 4-bit sizes are rounded up to whole bytes.
void sizes(Out& o, const Track& t, std::uint64_t n) {
    const std::size_t box = o.open_full(t.sizes);
    const std::uint64_t fields = t.sizes.payload() + 4;
    put_bytes(o.bytes, o.b, fields, 4);
    put32(o.bytes, n);
    std::uint64_t table = 0;
    if (t.sizes.type == "stsz")
        table = t.constant_size == 0 ? 4 * n : 0;
    else
        table = (n * u8(o.b, fields + 3) + 7) / 8;
    put_bytes(o.bytes, o.b, fields + 8, table);
    o.close(box);
}

// put32 would cut off a sum above 32 bits. index_edit passes a shift other than 0 only after
// testing each offset against the limit of its table.
void chunk_offsets(Out& o, const Track& t, std::uint64_t chunks, std::uint64_t shift) {
    const std::size_t box = o.open_full(t.offsets);
    put32(o.bytes, chunks);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        if (t.offsets.type == "stco")
            put32(o.bytes, t.chunk_at[c] + shift);
        else
            put64(o.bytes, t.chunk_at[c] + shift);
    }
    o.close(box);
}

void dependencies(Out& o, const Box& sdtp, std::uint64_t n) {
    const std::size_t box = o.open_full(sdtp);
    // One byte per sample. The box may hold fewer than `n`, as its length is not held against the
    // sample count when it is read.
    put_bytes(o.bytes, o.b, sdtp.payload() + 4, std::min(n, sdtp.payload_size() - 4));
    o.close(box);
}

// Where the first `n` samples end in presentation: for each, its decoding
// time plus its composition offset plus its duration, the latest; never
// before the sum of their durations. Samples the tables' runs do not reach
// have neither.
std::uint64_t shown_until(Input b, const Track& t, std::uint64_t n, std::uint64_t media) {
    // Without composition offsets, samples are shown in decoding order and the last one ends at
    // the sum of the durations.
    if (!t.ctts) return media;
    struct Run {
        std::uint64_t count, value;
    };
    const auto runs_of = [&](const Box& table) {
        std::vector<Run> list;
        for (std::uint64_t e = 0; e < u32(b, table.payload() + 4); ++e)
            list.push_back({u32(b, table.payload() + 8 + 8 * e), u32(b, table.payload() + 12 + 8 * e)});
        return list;
    };
    std::vector<Run> durations = runs_of(t.stts), offsets = runs_of(*t.ctts);
    // Offsets are signed in version 1, so values from 0x80000000 on are negative there. Such
    // samples end no later than their decoding end, which `media` already covers, and are left out
    // of the maximum.
    const bool may_be_negative = version(b, *t.ctts) == 1;
    std::uint64_t end = media, time = 0;
    std::size_t d = 0, o = 0;
    while (n > 0) {
        while (d < durations.size() && durations[d].count == 0) ++d;
        while (o < offsets.size() && offsets[o].count == 0) ++o;
        // Samples beyond both tables add no time and no offset, so the end can no longer move.
        if (d == durations.size() && o == offsets.size()) break;
        const std::uint64_t delta = d < durations.size() ? durations[d].value : 0;
        const std::uint64_t offset = o < offsets.size() ? offsets[o].value : 0;
        std::uint64_t run = n;
        if (d < durations.size()) run = std::min(run, durations[d].count);
        if (o < offsets.size()) run = std::min(run, offsets[o].count);
        // Each step covers a stretch with one duration and one offset, so its last sample ends
        // latest and the others need no look. With durations of 3,000, a fourth sample offset by
        // 6,000 ends at 9,000 + 6,000 + 3,000 = 18,000, past the 15,000 that five samples add up
        // to.
        const Wide last_start = Wide{time} + Wide{run - 1} * delta;
        if (!(may_be_negative && offset >= 0x80000000ULL)) {
            const Wide last_end = last_start + offset + delta;
            end = std::max(end, last_end > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(last_end));
        }
        const Wide next = Wide{time} + Wide{run} * delta;
        time = next > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(next);
        n -= run;
        if (d < durations.size()) durations[d].count -= run;
        if (o < offsets.size()) offsets[o].count -= run;
    }
    return end;
}

// The edits kept for media shown up to `media` units; returns their total in movie units.
std::uint64_t edits(Out& o, const Box& elst, std::uint64_t media, std::uint64_t movie_scale, std::uint64_t media_scale) {
    const bool v1 = version(o.b, elst) == 1;
    const std::uint64_t width = v1 ? 20 : 12;
    const std::size_t box = o.open_full(elst);
    Bytes entries;
    std::uint64_t written = 0, total = 0;
    for (std::uint64_t e = 0; e < u32(o.b, elst.payload() + 4); ++e) {
        const std::uint64_t at = elst.payload() + 8 + width * e;
        std::uint64_t segment = v1 ? u64(o.b, at) : u32(o.b, at);
        const std::uint64_t time = v1 ? u64(o.b, at + 8) : u32(o.b, at + 4);
        // A negative media time marks an empty edit, a pause before the media. It shows no
        // samples, so it keeps its whole length.
        const bool negative = v1 ? (time >> 63) != 0 : (time >> 31) != 0;
        if (!negative) {
            if (time >= media) continue;
            segment = std::min(segment, scale(media - time, movie_scale, media_scale));
            if (segment == 0) continue;
        }
        if (v1)
            put64(entries, segment);
        else
            put32(entries, segment);
        // The media time and the rate behind the duration are taken over unchanged.
        put_bytes(entries, o.b, at + (v1 ? 8 : 4), v1 ? 12 : 8);
        total = add(total, segment);
        ++written;
    }
    put32(o.bytes, written);
    o.bytes.insert(o.bytes.end(), entries.begin(), entries.end());
    o.close(box);
    return total;
}

// `t` points into the Index, which must outlive the plans. `duration` starts as the stored value,
// so a track that is not trimmed still counts with it in the movie's length.
struct Plan {
    const Track* t = nullptr;
    Cut cut;
    bool trimmed = false;
    std::uint64_t duration = 0;  // the track header's, in movie units
    std::uint64_t stored = 0;    // ... as it stands: a trimmed track never lasts longer
};

void trimmed_track(Out& o, Plan& p, std::uint64_t movie_scale, std::uint64_t shift) {
    const Track& t = *p.t;
    // The track header holds a duration that follows from tables deeper in the track, and it
    // usually comes before them. The tables are therefore built once into this scratch output for
    // their sums alone, and again at their proper places below.
    Out scratch{o.b, {}};
    const std::uint64_t media = runs(scratch, t.stts, p.cut.samples);
    const std::uint64_t shown = shown_until(o.b, t, p.cut.samples, media);
    p.duration = std::min(p.stored, t.elst ? edits(scratch, *t.elst, shown, movie_scale, t.timescale)
                                           : scale(media, movie_scale, t.timescale));

    const std::size_t trak = o.open("trak");
    // Copies the track box by box in its old order and replaces only the tables that change. Boxes
    // are matched by position and not by type, so a second box of the same type is copied as it
    // is.
    for (const Box& k : kids(o.b, t.trak).list) {
        if (t.tkhd && k.at == t.tkhd->at) {
            // The header can be used without a test, as trim has already turned away tracks where
            // it does not parse.
            o.copy_with_duration(k, *track_header(o.b, k), p.duration);
        } else if (t.edts && t.elst && k.at == t.edts->at) {
            const std::size_t edts = o.open("edts");
            for (const Box& e : kids(o.b, k).list) {
                if (e.at == t.elst->at)
                    edits(o, e, shown, movie_scale, t.timescale);
                else
                    o.copy(e);
            }
            o.close(edts);
        } else if (k.at == t.mdia.at) {
            const std::size_t mdia = o.open("mdia");
            for (const Box& m : kids(o.b, k).list) {
                if (m.at == t.mdhd.at) {
                    // The media header gets the sum of the sample durations, in the media's own
                    // units and without composition offsets or edits.
                    o.copy_with_duration(m, *movie_or_media_header(o.b, m), media);
                } else if (m.at == t.minf.at) {
                    const std::size_t minf = o.open("minf");
                    for (const Box& n : kids(o.b, m).list) {
                        if (n.at != t.stbl.at) {
                            o.copy(n);
                            continue;
                        }
                        const std::size_t stbl = o.open("stbl");
                        for (const Box& s : kids(o.b, n).list) {
                            if (s.at == t.stts.at || (t.ctts && s.at == t.ctts->at))
                                runs(o, s, p.cut.samples);
                            else if (t.stss && s.at == t.stss->at)
                                sync_samples(o, s, p.cut.samples);
                            else if (s.at == t.stsc.at)
                                sample_to_chunk(o, s, p.cut);
                            else if (s.at == t.sizes.at)
                                sizes(o, t, p.cut.samples);
                            else if (s.at == t.offsets.at)
                                chunk_offsets(o, t, p.cut.chunks, shift);
                            else if (t.sdtp && s.at == t.sdtp->at)
                                dependencies(o, s, p.cut.samples);
                            else
                                o.copy(s);
                        }
                        o.close(stbl);
                    }
                    o.close(minf);
                } else {
                    o.copy(m);
                }
            }
            o.close(mdia);
        } else {
            o.copy(k);
        }
    }
    o.close(trak);
}

// Lays out the contents of the index again in exactly their old length, so that nothing behind the
// index moves. Returns nothing if they need more room. `movie` receives the new duration in movie
// units.
std::optional<Bytes> trimmed_payload(Input b, const Index& x, std::vector<Plan>& plans, const Timed& mvhd,
                                     std::uint64_t shift, std::uint64_t& movie) {
    Out o{b, {}};
    movie = 0;
    std::size_t next = 0;
    std::size_t mvhd_out = 0;
    for (const Box& k : kids(b, x.moov).list) {
        if (k.at == x.mvhd->at) {
            // The movie's duration is the longest of its tracks, known only after the loop, so the
            // field's place is noted here and filled in later.
            mvhd_out = o.bytes.size();
            o.copy(k);
        } else if (k.type == "trak") {
            // Plans and trak boxes run in step: trim makes one plan per track and goes on only if
            // each track could be read.
            Plan& p = plans[next++];
            if (p.trimmed)
                trimmed_track(o, p, mvhd.timescale, shift);
            else
                o.copy(k);
            movie = std::max(movie, p.duration);
        } else {
            o.copy(k);
        }
    }
    const std::uint64_t room = x.moov.payload_size();
    if (o.bytes.size() > room) return std::nullopt;
    // Trimming must not make the movie longer than its header said.
    movie = std::min(movie, duration(b, mvhd));
    Bytes field;
    if (mvhd.version == 0)
        put32(field, std::min(movie, U32));
    else
        put64(field, movie);
    std::copy(field.begin(), field.end(),
              o.bytes.begin() + static_cast<std::ptrdiff_t>(mvhd_out + (mvhd.duration_at - x.mvhd->at)));
    const std::uint64_t left = room - o.bytes.size();
    // The free box counts its own header in its size and takes up all the room left. Fewer than 8
    // bytes cannot hold a header and are filled with zeros by the resize.
    if (left >= 8) {
        put32(o.bytes, left);
        o.bytes.insert(o.bytes.end(), {'f', 'r', 'e', 'e'});
    }
    o.bytes.resize(static_cast<std::size_t>(room), 0);
    return o.bytes;
}

struct Trimmed {
    Bytes payload;
    std::uint64_t total = 0, kept = 0;  // seconds
};

// Cuts each track to the samples that end by `end`. Returns nothing when no track loses a sample,
// when the index cannot be laid out again without loss, or when the result does not fit.
std::optional<Trimmed> trim(Input b, const Index& x, std::uint64_t end, std::uint64_t shift) {
    // The order matters: the code below uses the movie header and each track without asking
    // whether they are there.
    if (!x.tiles || x.fragmented || !x.mvhd || !x.all_readable()) return std::nullopt;
    const auto mvhd = movie_or_media_header(b, *x.mvhd);
    if (!mvhd || mvhd->timescale == 0) return std::nullopt;
    std::vector<Plan> plans;
    bool any = false;
    for (const auto& t : x.tracks) {
        if (!t->tiles || !t->tkhd || !track_header(b, *t->tkhd)) return std::nullopt;
        if (t->elst) {
            const int v = version(b, *t->elst);
            // edits reads each entry without a check, so the version and the count must be proved
            // here.
            if ((v != 0 && v != 1) || !count(b, *t->elst, v == 1 ? 20 : 12)) return std::nullopt;
        }
        const std::uint64_t stored = duration(b, *track_header(b, *t->tkhd));
        Plan p{&*t, cut_of(*t, end, shift), false, stored, stored};
        p.trimmed = p.cut.samples < t->samples;
        any = any || p.trimmed;
        plans.push_back(p);
    }
    if (!any) return std::nullopt;
    std::uint64_t movie = 0;
    auto payload = trimmed_payload(b, x, plans, *mvhd, shift, movie);
    if (!payload) {
        // A cut inside a chunk can need more room than it frees: with one size for all samples no
        // size entries go away, while the new stsc entry takes 12 bytes. The second attempt gives
        // up the cut chunk in such tracks, so 5 samples in 2 chunks with 2 in the last become 3
        // samples in 1 chunk, and no entry is added.
        for (Plan& p : plans) {
            if (!needs_own_entry(b, *p.t, p.cut)) continue;
            p.cut = {p.cut.samples - p.cut.in_last, p.cut.chunks - 1, 0, false};
        }
        payload = trimmed_payload(b, x, plans, *mvhd, shift, movie);
        if (!payload) return std::nullopt;
    }
    // Both times are in whole seconds, rounded down, for the note.
    return Trimmed{*payload, duration(b, *mvhd) / mvhd->timescale, movie / mvhd->timescale};
}

// Minutes are not gathered into hours: 65 gives 1:05 and 3,600 gives 60:00.
std::string m_ss(std::uint64_t seconds) {
    const std::string s = std::to_string(seconds % 60);
    return std::to_string(seconds / 60) + ":" + (s.size() < 2 ? "0" + s : s);
}

}  // namespace

std::string stray_bytes_note(std::uint64_t stray, const std::string& first_type, std::uint64_t placeholder,
                             std::uint64_t index_at) {
    const std::string n = with_commas(stray);
    // A placeholder larger than the stray bytes means that it also takes in the box behind them,
    // and the note has to say so.
    const std::string covered = placeholder > stray
                                    ? "covering them and that box (which players do not need) with one placeholder of " +
                                          with_commas(placeholder) + " byte(s)"
                                    : "covering them with a placeholder of " + n + " byte(s)";
    return "The file starts with " + n + " stray byte(s) in front of its '" + first_type + "' box -- " + covered +
           ", and moving every chunk offset in the index (moov) at byte " + with_commas(index_at) + " by " + n +
           " byte(s) to match, so that every frame is found where it now lies.";
}

std::string offsets_overflow_note(std::uint64_t stray, std::uint64_t index_at, const std::string& table,
                                  std::uint64_t offset, std::uint64_t largest) {
    const std::string n = with_commas(stray);
    return "The file starts with " + n + " stray byte(s), so every chunk offset in the index (moov) at byte " +
           with_commas(index_at) + " would have to move by " + n + " byte(s) -- but its '" + table +
           "' table holds the offset " + with_commas(offset) + ", which would then pass " + with_commas(largest) +
           ", the largest that table can hold (a wider table would change the file's length). No copy was made.";
}

std::string trimmed_index_note(std::uint64_t end, std::uint64_t index_at, std::uint64_t kept_seconds,
                               std::uint64_t total_seconds) {
    return "The recording was cut short: its media data ends at byte " + with_commas(end) +
           ", but the index (moov) at byte " + with_commas(index_at) +
           " lists samples beyond that -- trimming the index to the samples the file still holds, " +
           m_ss(kept_seconds) + " of the recording's " + m_ss(total_seconds) +
           ", and leaving the bytes it no longer needs as free space.";
}

std::string copy_does_not_open_note(const std::string& problem) {
    return "The box structure could not be made to open: even after the repair, a player cannot open the copy (" +
           problem + "), so no copy was saved.";
}

namespace {

// Takes the header at its word and checks neither type nor bounds, so `at` must be the start of a
// moov box that lies whole in the input.
Box index_box(Input input, std::uint64_t at) {
    Box moov{at, u32(input, at), 8, "moov"};
    if (moov.size == 1) {
        moov.size = u64(input, at + 8);
        moov.header = 16;
    }
    return moov;
}

}  // namespace

// Gives, for each readable track, where its first chunk offset lies, how many there are and how
// wide each is. Tracks that cannot be read are left out, so positions in the result need not match
// track numbers.
std::vector<OffsetTable> chunk_offset_tables(Input input, std::uint64_t index_at) {
    std::vector<OffsetTable> tables;
    for (const auto& t : read_index(input, index_box(input, index_at)).tracks)
        if (t) tables.push_back({t->offsets.payload() + 8, t->chunk_at.size(), t->offsets.type == "co64" ? 8U : 4U});
    return tables;
}

// The edit comes back empty when there is no index, when it is too large, or when nothing needs to
// change. The shift is settled before trimming, because where the samples lie decides which of
// them the file still holds.
IndexEdit index_edit(Input input, std::uint64_t size, const Walked& walked) {
    IndexEdit edit;
    if (!walked.index_at) return edit;
    const std::uint64_t at = *walked.index_at;
    const Box moov = index_box(input, at);
    if (moov.size > MAX_INDEX) return edit;
    const Index x = read_index(input, moov);

    const std::uint64_t stray = walked.leading_region;
    // All tracks must be readable, as the chunk tables have to move together.
    if (stray > 0 && x.all_readable()) {
        const std::vector<std::string> coverable = {"ftyp", "free", "skip", "wide", "junk"};
        // A placeholder is a box and needs 8 bytes for its header. Fewer stray bytes can be
        // covered only together with a following box of a type listed above: 5 stray bytes and a
        // 24-byte ftyp make one of 29.
        std::uint64_t placeholder = stray >= 8 ? stray : 0;
        if (walked.first_size && std::find(coverable.begin(), coverable.end(), walked.first_type) != coverable.end())
            placeholder = stray + *walked.first_size;
        // Both tests are needed. The samples must be found at the moved offsets and not at the
        // stored ones, or an index that is already right would be changed. If no track can be
        // judged, the first test fails and nothing moves.
        if (placeholder > 0 && samples_at(input, size, x, stray) && !samples_at(input, size, x, 0)) {
            for (const auto& t : x.tracks) {
                if (t->chunk_at.empty()) continue;
                const bool wide = t->offsets.type == "co64";
                // The write starts at the first offset, behind the version, flags and count, which
                // stay as they are.
                Write w{t->offsets.payload() + 8, {}};
                for (const std::uint64_t offset : t->chunk_at) {
                    // Compares by subtraction, as the sum could wrap. With 100 stray bytes, a
                    // 32-bit table can take offsets up to 4,294,967,195. One offset too large ends
                    // the whole edit: the writes for earlier tracks are dropped, no trimming is
                    // tried, and only the note that explains it is returned.
                    if (offset > (wide ? UINT64_MAX : U32) - stray) {
                        edit.stop_note = offsets_overflow_note(stray, at, t->offsets.type, offset, wide ? UINT64_MAX : U32);
                        edit.writes.clear();
                        return edit;
                    }
                    if (wide)
                        put64(w.bytes, offset + stray);
                    else
                        put32(w.bytes, offset + stray);
                }
                edit.writes.push_back(w);
            }
            edit.placeholder = placeholder;
            edit.shift = stray;
            edit.stray_note = stray_bytes_note(stray, walked.first_type, placeholder, at);
        }
    }

    // The shift is still 0 if the block above made no repair, and the samples are then looked for
    // at their stored offsets.
    if (const auto trimmed = trim(input, x, size, edit.shift)) {
        edit.writes = {Write{moov.payload(), trimmed->payload}};
        edit.trim_note = trimmed_index_note(size, at, trimmed->kept, trimmed->total);
    }
    return edit;
}

}  // namespace video_repair::reference
