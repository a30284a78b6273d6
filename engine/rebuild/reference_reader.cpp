#include "engine/rebuild/reference_reader.h"

#include <algorithm>
#include <numeric>
#include <array>
#include <map>
#include <variant>

#include "engine/format/box_walk.h"
#include "engine/notes.h"
#include "engine/progress.h"

namespace video_repair::detail {

bool second_video_told_apart(const Reference& ref, std::size_t track) {
    const ReferenceTrack& main = ref.tracks[ref.video_track];
    const ReferenceTrack& other = ref.tracks[track];
    return track != ref.video_track && other.kind == TrackKind::Video && other.codec == main.codec &&
           other.length_size == main.length_size && !other.params.empty() && !main.params.shares_picture_set_id(other.params);
}

namespace {

// How often the walk over the index's own boxes looks at the cancel flag.
constexpr std::uint64_t CHILDREN_BETWEEN_CANCEL_CHECKS = 1 << 16;
// An index larger than this is not one a camera writes; reading it whole
// would only serve a hostile file.
constexpr std::uint64_t MAX_REFERENCE_INDEX = 256ULL * 1024 * 1024;
// The reference's first video samples show which NAL unit types its stream
// uses; this many are enough to meet every kind of picture in a few GOPs.
constexpr std::uint64_t SAMPLES_TO_LEARN_FROM = 240;
// A video sample larger than this is damage, not a picture.
constexpr std::uint64_t MAX_VIDEO_SAMPLE = 64ULL * 1024 * 1024;

// Byte offsets inside the sample entries and full boxes read here.
constexpr std::size_t VISUAL_ENTRY_CHILDREN = 8 + 78;
// Like the other offsets here, this counts from the start of the entry box, so the leading 8 is
// its own size and type.
constexpr std::size_t SOUND_ENTRY_VERSION = 8 + 8;
constexpr std::size_t SOUND_ENTRY_CHILDREN_V0 = 8 + 28;
// Version 1 and 2 sound entries carry extra fixed fields before their child boxes; starting at the
// version 0 position would read those fields as box headers.
constexpr std::size_t SOUND_ENTRY_CHILDREN_V1 = SOUND_ENTRY_CHILDREN_V0 + 16;
constexpr std::size_t SOUND_ENTRY_CHILDREN_V2 = SOUND_ENTRY_CHILDREN_V0 + 36;
constexpr std::size_t SOUND_ENTRY_CHANNELS = 8 + 16;
constexpr std::size_t SOUND_ENTRY_SAMPLE_BITS = 8 + 18;

// An ftyp larger than this is not one (a few dozen brands at the most).
constexpr std::uint64_t MAX_FTYP = 4096;

// Wraps a failure as a reading with only its problem set, so callers can return it in one
// expression.
ReferenceReading problem(ReferenceProblem::Kind kind, std::string detail) {
    ReferenceReading r;
    r.problem = ReferenceProblem{kind, std::move(detail)};
    return r;
}

// Copies the bytes, because the spans point into the index buffer that read_reference releases
// when it returns.
std::vector<std::uint8_t> owned(ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

// The timescale of an mvhd or mdhd payload, version 0 or 1.
std::uint32_t timescale_of(ByteSpan payload) { return be32_at(payload, payload.empty() || payload[0] != 1 ? 12 : 20); }

// Sample tables as the reference stores them.
struct Tables {
    // Holds a single element when all samples share one size, so check size() == 1 before indexing
    // by sample.
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> chunk_offsets;
    std::vector<std::uint32_t> chunk_samples;  // samples in each chunk
};

bool read_sizes(ByteSpan stsz, Tables& t, std::uint64_t& count) {
    const std::uint32_t constant = be32_at(stsz, 4);
    count = be32_at(stsz, 8);
    if (constant != 0) {
        t.sizes.assign(1, constant);
        return true;
    }
    if (entries_fitting(stsz, 12, 4) < count) return false;
    t.sizes.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < t.sizes.size(); ++i) t.sizes[i] = load_be32(stsz.data() + 12 + 4 * i);
    return true;
}

bool read_chunks(ByteSpan stco, bool wide, ByteSpan stsc, std::uint64_t sample_count, Tables& t) {
    const std::uint64_t chunks = be32_at(stco, 4);
    const std::size_t width = wide ? 8 : 4;
    if (entries_fitting(stco, 8, width) < chunks || chunks == 0) return false;
    t.chunk_offsets.resize(static_cast<std::size_t>(chunks));
    for (std::size_t i = 0; i < t.chunk_offsets.size(); ++i)
        t.chunk_offsets[i] = wide ? load_be64(stco.data() + 8 + 8 * i) : load_be32(stco.data() + 8 + 4 * i);

    const std::uint64_t entries = be32_at(stsc, 4);
    if (entries_fitting(stsc, 8, 12) < entries || entries == 0) return false;
    t.chunk_samples.assign(t.chunk_offsets.size(), 0);
    std::uint64_t total = 0;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint64_t first = be32_at(stsc, static_cast<std::size_t>(8 + 12 * e));
        const std::uint64_t next = e + 1 < entries ? be32_at(stsc, static_cast<std::size_t>(8 + 12 * (e + 1))) : chunks + 1;
        const std::uint32_t per_chunk = be32_at(stsc, static_cast<std::size_t>(12 + 12 * e));
        if (first == 0 || next <= first || next > chunks + 1) return false;
        for (std::uint64_t c = first; c < next; ++c) t.chunk_samples[static_cast<std::size_t>(c - 1)] = per_chunk;
        total += (next - first) * per_chunk;
    }
    return total == sample_count;
}

// Returns the non-zero duration of the longest single run, the earlier one on a tie, and puts the
// number of samples covered into total. Runs of 100 × 1001, 30 × 1000 and 1 × 500 give 1001 and a
// total of 131.
std::uint32_t most_common_delta(ByteSpan stts, std::uint64_t& total) {
    const std::uint64_t entries = be32_at(stts, 4);
    std::uint64_t best_count = 0;
    std::uint32_t best = 0;
    total = 0;
    // Stops where the payload ends even if more entries are claimed; total then comes out lower,
    // and read_track compares it with the sample count.
    for (std::uint64_t e = 0; e < entries && 8 + 8 * (e + 1) <= stts.size(); ++e) {
        const std::uint32_t count = be32_at(stts, static_cast<std::size_t>(8 + 8 * e));
        const std::uint32_t delta = be32_at(stts, static_cast<std::size_t>(12 + 8 * e));
        total += count;
        if (count > best_count && delta != 0) {
            best_count = count;
            best = delta;
        }
    }
    return best;
}

std::uint32_t longest_delta(ByteSpan stts) {
    const std::uint64_t entries = std::min<std::uint64_t>(be32_at(stts, 4), entries_fitting(stts, 8, 8));
    std::uint32_t longest = 0;
    for (std::uint64_t e = 0; e < entries; ++e) longest = std::max(longest, be32_at(stts, static_cast<std::size_t>(12 + 8 * e)));
    return longest;
}

// A duration within this share of the usual one is the clock's jitter (a
// phone's 2,999 or 3,001 ticks at 90 kHz, an iPhone's 21 at 1/600 s where
// the usual is 20), not another frame rate.
constexpr std::uint32_t JITTER_SHARE = 8;

bool jitters(std::uint32_t delta, std::uint32_t usual) {
    const std::uint32_t off = delta > usual ? delta - usual : usual - delta;
    return std::uint64_t{off} * JITTER_SHARE <= usual;
}

// Whether the durations differ beyond jitter. A lone first duration (the
// camera starting up) and a lone last one (what was left of the recording)
// are left out.
bool varies(ByteSpan stts, std::uint32_t usual) {
    const std::uint64_t entries = std::min<std::uint64_t>(be32_at(stts, 4), entries_fitting(stts, 8, 8));
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint32_t count = be32_at(stts, static_cast<std::size_t>(8 + 8 * e));
        const std::uint32_t delta = be32_at(stts, static_cast<std::size_t>(12 + 8 * e));
        const bool lone_end = count == 1 && entries > 1 && (e == 0 || e + 1 == entries);
        if (!lone_end && !jitters(delta, usual)) return true;
    }
    return false;
}

// The duration of the first sample when it alone differs from the usual
// beyond jitter (a phone that shows its first picture while the camera
// settles); 0 otherwise.
std::uint32_t start_delta(ByteSpan stts, std::uint32_t usual) {
    const std::uint64_t entries = std::min<std::uint64_t>(be32_at(stts, 4), entries_fitting(stts, 8, 8));
    if (entries < 2 || be32_at(stts, 8) != 1) return 0;
    const std::uint32_t delta = be32_at(stts, 12);
    return jitters(delta, usual) ? 0 : delta;
}

// The step every sample duration is a multiple of (a variable-rate
// recording's frames lie on a grid of its encoder's time base); the
// duration of a lone last sample is left out, a muxer cuts it short.
std::uint32_t time_grid(ByteSpan stts) {
    const std::uint64_t entries = std::min<std::uint64_t>(be32_at(stts, 4), entries_fitting(stts, 8, 8));
    std::uint32_t grid = 0;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint32_t count = be32_at(stts, static_cast<std::size_t>(8 + 8 * e));
        const std::uint32_t delta = be32_at(stts, static_cast<std::size_t>(12 + 8 * e));
        if ((e + 1 == entries && count == 1 && grid != 0) || delta == 0) continue;
        grid = std::gcd(grid, delta);
    }
    return grid;
}

// The map is ordered and only a higher count replaces the best, so the smallest value wins a tie.
// An empty list gives 0.
std::uint64_t most_common(const std::vector<std::uint32_t>& values) {
    std::map<std::uint32_t, std::uint64_t> counts;
    for (std::uint32_t v : values) ++counts[v];
    std::uint64_t best = 0, best_count = 0;
    for (const auto& [v, n] : counts)
        if (n > best_count) {
            best = v;
            best_count = n;
        }
    return best;
}

// The distance between the keyframes an stss lists, where it is one and
// the first keyframe is the first sample; 0 otherwise (or for fewer than two).
std::uint64_t keyframe_interval(ByteSpan stss) {
    const std::uint64_t count = std::min<std::uint64_t>(be32_at(stss, 4), entries_fitting(stss, 8, 4));
    if (count < 2 || be32_at(stss, 8) != 1) return 0;
    const std::uint64_t interval = std::uint64_t{be32_at(stss, 12)} - 1;
    for (std::uint64_t i = 1; i < count; ++i) {
        const std::uint64_t a = be32_at(stss, static_cast<std::size_t>(8 + 4 * (i - 1)));
        const std::uint64_t b = be32_at(stss, static_cast<std::size_t>(8 + 4 * i));
        if (b <= a || b - a != interval) return 0;
    }
    return interval;
}

// How many of the most common chunk lengths are kept: a muxer uses a few.
constexpr std::size_t CHUNK_LENGTHS_KEPT = 8;

void read_chunk_lengths(const std::vector<std::uint32_t>& chunks, ReferenceTrack& track) {
    std::map<std::uint32_t, std::uint64_t> counts;
    std::uint64_t grain = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        if (chunks[c] == 0) continue;
        // The last chunk, cut short by the end of the recording, still holds
        // whole packets of the encoder's: its length counts for the step.
        grain = std::gcd(grain, std::uint64_t{chunks[c]});
        if (c + 1 < chunks.size()) ++counts[chunks[c]];
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_count;
    for (const auto& [length, n] : counts) by_count.emplace_back(n, length);
    std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (std::size_t i = 0; i < by_count.size() && i < CHUNK_LENGTHS_KEPT; ++i) track.chunk_lengths.push_back(by_count[i].second);
    track.chunk_grain = std::max<std::uint64_t>(grain, 1);
}

// avcC or hvcC: the length prefix's size and the parameter sets it carries.
bool read_video_config(const InnerBox& config, ReferenceTrack& track) {
    ByteSpan c = config.payload;
    track.params = ParameterSets(track.codec);
    // Takes one parameter set with its 16-bit length at position at, and moves at past it. It
    // returns false when the set would run beyond the payload.
    auto add = [&](std::size_t& at) {
        const std::size_t len = be16_at(c, at);
        at += 2;
        // The inner min covers a position already past the end, where the plain subtraction would
        // wrap to a huge number.
        if (len > c.size() - std::min(at, c.size())) return false;
        track.params.add(c.data() + at, len);
        // The type is read from the NAL unit header, so a set too short to hold one is not
        // recorded.
        if (len >= nal_header_length(track.codec)) track.nal_types.set(nal_type(track.codec, c.data() + at));
        at += len;
        return true;
    };
    if (track.codec == VideoCodec::H264) {
        if (c.size() < 7) return false;
        // The low two bits store the prefix length minus one: a value of 3 means 4-byte lengths.
        track.length_size = (c[4] & 3U) + 1;
        std::size_t at = 6;
        for (unsigned i = 0, n = c[5] & 0x1fU; i < n; ++i)
            if (!add(at)) return false;
        // A configuration that ends after its sequence parameter sets is accepted; the picture
        // parameter set count is read only if present.
        if (at >= c.size()) return true;
        for (unsigned i = 0, n = c[at++]; i < n; ++i)
            if (!add(at)) return false;
        return true;
    }
    if (c.size() < 23) return false;
    track.length_size = (c[21] & 3U) + 1;
    std::size_t at = 23;
    // Each hvcC array starts with a type byte, skipped here because add takes the type from the
    // unit itself, followed by a 16-bit count of units.
    for (unsigned a = 0, arrays = c[22]; a < arrays; ++a) {
        at += 1;
        const unsigned n = be16_at(c, at);
        at += 2;
        for (unsigned i = 0; i < n; ++i)
            if (!add(at)) return false;
    }
    return true;
}

// The AudioSpecificConfig inside an esds box's descriptors.
std::vector<std::uint8_t> audio_specific_config(ByteSpan esds) {
    // Descends through nested descriptors, 0x03 then 0x04 then 0x05, and returns the content of
    // the last. The lengths of the outer two are ignored because the next one lies inside them.
    std::size_t at = 4;  // version and flags
    // Reads a tag and its length, leaving at on the content. At the end of the data it leaves tag
    // unchanged, so the caller's comparison with the next expected tag fails.
    auto descriptor = [&](std::uint8_t& tag) -> std::size_t {
        if (at >= esds.size()) return 0;
        tag = esds[at++];
        std::size_t len = 0;
        for (int i = 0; i < 4 && at < esds.size(); ++i) {
            const std::uint8_t b = esds[at++];
            // Each byte adds seven bits, and a set top bit announces another byte: 0x81 0x10 is (1
            // << 7) | 16 = 144.
            len = (len << 7) | (b & 0x7fU);
            if (!(b & 0x80)) break;
        }
        return std::min(len, esds.size() - at);
    };
    std::uint8_t tag = 0;
    descriptor(tag);
    if (tag != 0x03) return {};
    // The flags follow a two-byte stream identifier and say which optional fields come before the
    // next descriptor; each must be stepped over to land on its tag.
    const std::uint8_t flags = at + 2 < esds.size() ? esds[at + 2] : 0;
    at += 3;
    if (flags & 0x80) at += 2;
    // The optional URL is a length byte followed by that many bytes, hence the extra one.
    if ((flags & 0x40) && at < esds.size()) at += std::size_t{1} + esds[at];
    if (flags & 0x20) at += 2;
    descriptor(tag);
    if (tag != 0x04) return {};
    // Skips the decoder descriptor's 13 fixed bytes to reach the descriptor nested after them.
    at += 13;
    const std::size_t len = descriptor(tag);
    if (tag != 0x05 || at > esds.size()) return {};
    return {esds.begin() + static_cast<std::ptrdiff_t>(at), esds.begin() + static_cast<std::ptrdiff_t>(at + len)};
}

void read_sample_entry(ByteSpan stsd, const Tables& tables, ReferenceTrack& track) {
    const auto entries = inner_boxes(stsd.size() > 8 ? stsd.subspan(8) : ByteSpan{});
    if (entries.empty()) return;
    const InnerBox& entry = entries.front();
    track.format = entry.type;
    const ByteSpan e = entry.whole;
    if (track.handler == VIDE) {
        const bool avc = entry.type == AVC1 || entry.type == AVC3;
        const bool hevc = entry.type == HVC1 || entry.type == HEV1;
        if (!(avc || hevc) || e.size() < VISUAL_ENTRY_CHILDREN) return;
        track.codec = avc ? VideoCodec::H264 : VideoCodec::HEVC;
        const auto config = inner_box(e.subspan(VISUAL_ENTRY_CHILDREN), avc ? AVCC : HVCC);
        if (config && read_video_config(*config, track)) {
            track.kind = TrackKind::Video;
            track.decoder_config = owned(config->payload);
        }
        return;
    }
    if (track.handler != SOUN || e.size() < SOUND_ENTRY_CHILDREN_V0) return;
    const std::uint16_t version = be16_at(e, SOUND_ENTRY_VERSION);
    const std::size_t children = version == 1 ? SOUND_ENTRY_CHILDREN_V1
                                 : version == 2 ? SOUND_ENTRY_CHILDREN_V2
                                                : SOUND_ENTRY_CHILDREN_V0;
    if (entry.type == MP4A) {
        if (e.size() < children) return;
        auto esds = inner_box(e.subspan(children), ESDS);
        if (!esds) {
            if (const auto wave = inner_box(e.subspan(children), WAVE)) esds = inner_box(wave->payload, ESDS);
        }
        if (esds) track.audio_config = audio_specific_config(esds->payload);
        if (!track.audio_config.empty()) track.kind = TrackKind::Aac;
        return;
    }
    if (!is_one_of(PCM_SAMPLE_ENTRIES, entry.type)) return;
    // One sample per frame of all channels: its size is the frame's bytes.
    // A version-0 entry names the channels and the bits of each: a constant
    // size below one sample of each channel is no frame's (older QuickTime
    // writers give 1 for every sound track).
    std::uint32_t frame = tables.sizes.size() == 1 ? tables.sizes[0] : 0;
    if (version == 0) {
        const std::uint32_t of_entry = std::uint32_t{be16_at(e, SOUND_ENTRY_CHANNELS)} * be16_at(e, SOUND_ENTRY_SAMPLE_BITS) / 8;
        if (frame < of_entry) frame = of_entry;
    }
    track.pcm_frame_bytes = frame;
    if (frame != 0) track.kind = TrackKind::Pcm;
}

// How many zero bytes `nal` ends in.
std::uint32_t trailing_zeros(const std::uint8_t* nal, std::size_t length) {
    std::uint32_t n = 0;
    while (n < length && nal[length - 1 - n] == 0) ++n;
    return n;
}

// Walks the NAL units of the reference's first video samples: they must
// parse, and they show which unit types the stream uses.
bool learn_from_stream(const Tables& t, Reader& media, std::uint64_t media_size, ReferenceTrack& track) {
    std::vector<std::uint8_t> sample;
    std::uint64_t index = 0;
    bool slice_seen = false;
    for (std::size_t c = 0; c < t.chunk_offsets.size() && index < SAMPLES_TO_LEARN_FROM; ++c) {
        std::uint64_t at = t.chunk_offsets[c];
        for (std::uint32_t s = 0; s < t.chunk_samples[c] && index < SAMPLES_TO_LEARN_FROM; ++s, ++index) {
            const std::uint64_t size = t.sizes.size() == 1 ? t.sizes[0] : t.sizes[static_cast<std::size_t>(index)];
            if (size > MAX_VIDEO_SAMPLE || at > media_size || size > media_size - at) return false;
            sample.resize(static_cast<std::size_t>(size));
            if (media.read_at(at, sample.data(), sample.size()) != sample.size()) return false;
            const bool whole = for_each_nal(sample.data(), sample.size(), track.length_size, track.codec,
                                            [&](const std::uint8_t* nal, std::size_t len) {
                track.nal_types.set(nal_type(track.codec, nal));
                track.nal_zero_padding = std::max(track.nal_zero_padding, trailing_zeros(nal, len));
                if (is_parameter_set(track.codec, nal_type(track.codec, nal))) track.params.add(nal, len);
                else if (nal_role(track.codec, nal) == NalRole::Slice)
                    slice_seen = slice_seen || track.params.slice(nal, len).has_value();
            });
            if (!whole) return false;
            at += size;
        }
    }
    return slice_seen;
}

// Metadata samples are told apart by the bytes they all begin with: this
// many at the most, and at least the fewer (two bytes at a sample's start,
// where a sample may begin, seldom match by chance). Samples of one size
// in this share of them have a usual size.
constexpr std::size_t MAX_SIGNATURE = 8;
constexpr std::size_t MIN_SIGNATURE = 2;
constexpr std::uint64_t USUAL_SIZE_SHARE = 4;  // 3 in 4
constexpr std::uint64_t MAX_LEADING_SAMPLES = 4;

// What the samples of a track the rebuild cannot decode have in common:
// the bytes they begin with (a signature only where two samples at least
// show it) and their usual size.
void learn_metadata(const Tables& t, Reader& media, std::uint64_t media_size, ReferenceTrack& track) {
    std::map<std::uint64_t, std::uint64_t> sizes;
    std::vector<std::uint8_t> common;
    std::uint64_t index = 0, read = 0;
    for (std::size_t c = 0; c < t.chunk_offsets.size() && index < SAMPLES_TO_LEARN_FROM; ++c) {
        std::uint64_t at = t.chunk_offsets[c];
        for (std::uint32_t s = 0; s < t.chunk_samples[c] && index < SAMPLES_TO_LEARN_FROM; ++s, ++index) {
            const std::uint64_t size = t.sizes.size() == 1 ? t.sizes[0] : t.sizes[static_cast<std::size_t>(index)];
            ++sizes[size];
            if (at > media_size || size > media_size - at) return;
            std::uint8_t head[MAX_SIGNATURE];
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, MAX_SIGNATURE));
            const std::size_t got = media.read_at(at, head, want);
            if (read++ == 0) common.assign(head, head + got);
            std::size_t same = 0;
            while (same < common.size() && same < got && common[same] == head[same]) ++same;
            common.resize(same);
            at += size;
        }
    }
    for (const auto& [size, n] : sizes)
        if (n * USUAL_SIZE_SHARE >= index * (USUAL_SIZE_SHARE - 1)) track.usual_sample_size = size;
    for (std::uint64_t i = 0; track.usual_sample_size > 0 && i < index && i < MAX_LEADING_SAMPLES; ++i) {
        const std::uint64_t size = t.sizes.size() == 1 ? t.sizes[0] : t.sizes[static_cast<std::size_t>(i)];
        if (size == track.usual_sample_size) break;
        track.leading_sample_sizes.push_back(size);
    }
    if (read >= 2 && common.size() >= MIN_SIGNATURE) {
        track.signature = std::move(common);
        track.kind = TrackKind::Metadata;
    }
}

std::optional<ReferenceTrack> read_track(const InnerBox& trak, Reader& media, std::uint64_t media_size,
                                         std::string& damage) {
    ReferenceTrack track;
    const auto tkhd = inner_box(trak.payload, TKHD);
    const auto mdia = inner_box(trak.payload, MDIA);
    const auto mdhd = mdia ? inner_box(mdia->payload, MDHD) : std::nullopt;
    const auto hdlr = mdia ? inner_box(mdia->payload, HDLR) : std::nullopt;
    const auto minf = mdia ? inner_box(mdia->payload, MINF) : std::nullopt;
    const auto stbl = minf ? inner_box(minf->payload, STBL) : std::nullopt;
    if (!tkhd || !mdhd || !hdlr || !stbl) {
        damage = "a track without its header or sample tables";
        return std::nullopt;
    }
    track.tkhd = owned(tkhd->whole);
    if (const auto edts = inner_box(trak.payload, EDTS)) track.edts = owned(edts->whole);
    track.mdhd = owned(mdhd->whole);
    track.hdlr = owned(hdlr->whole);
    std::copy_n(hdlr->payload.begin() + std::min<std::ptrdiff_t>(8, static_cast<std::ptrdiff_t>(hdlr->payload.size())),
                std::min<std::size_t>(4, hdlr->payload.size() > 8 ? hdlr->payload.size() - 8 : 0), track.handler.begin());
    track.timescale = timescale_of(mdhd->payload);
    for_each_inner_box(minf->payload, [&](const InnerBox& box) {
        if (box.type == DINF) track.dinf = owned(box.whole);
        else if (box.type != STBL && track.media_header.empty()) track.media_header = owned(box.whole);
        return true;
    });

    const auto stsd = inner_box(stbl->payload, STSD);
    const auto stts = inner_box(stbl->payload, STTS);
    const auto stsz = inner_box(stbl->payload, STSZ);
    const auto stsc = inner_box(stbl->payload, STSC);
    auto stco = inner_box(stbl->payload, STCO);
    const bool wide = !stco;
    if (!stco) stco = inner_box(stbl->payload, CO64);
    if (!stsd || !stts || !stsz || !stsc || !stco || track.timescale == 0) {
        damage = "a track whose sample tables are incomplete";
        return std::nullopt;
    }
    track.stsd = owned(stsd->whole);
    Tables tables;
    std::uint64_t timed = 0;
    track.sample_delta = most_common_delta(stts->payload, timed);
    track.longest_delta = longest_delta(stts->payload);
    track.variable_rate = varies(stts->payload, track.sample_delta);
    track.start_delta = track.variable_rate ? 0 : start_delta(stts->payload, track.sample_delta);
    // Frames of a steady rate lie on its grid; the jitter of its clock is
    // not a finer one.
    track.time_grid = track.variable_rate ? time_grid(stts->payload) : track.sample_delta;
    if (!read_sizes(stsz->payload, tables, track.sample_count) || timed != track.sample_count ||
        (track.sample_count > 0 && !read_chunks(stco->payload, wide, stsc->payload, track.sample_count, tables))) {
        damage = "sample tables that do not agree with each other";
        return std::nullopt;
    }
    track.max_sample_size = tables.sizes.empty() ? 0 : *std::max_element(tables.sizes.begin(), tables.sizes.end());
    track.typical_chunk_samples = most_common(tables.chunk_samples);
    if (!tables.chunk_samples.empty()) {
        const auto& chunks = tables.chunk_samples;
        track.largest_chunk_samples = *std::max_element(chunks.begin(), chunks.end());
        track.fewest_chunk_samples = chunks.size() == 1 ? chunks[0] : *std::min_element(chunks.begin(), chunks.end() - 1);
        read_chunk_lengths(chunks, track);
    }
    if (const auto ctts = inner_box(stbl->payload, CTTS); ctts && be32_at(ctts->payload, 4) > 0) {
        track.has_ctts = true;
        const std::uint32_t raw = be32_at(ctts->payload, 12);
        track.composition_delay = ctts->payload[0] == 1 ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
    }
    const auto stss = inner_box(stbl->payload, STSS);
    track.has_stss = stss.has_value();
    if (stss) track.keyframe_interval = keyframe_interval(stss->payload);

    read_sample_entry(stsd->payload, tables, track);
    if (track.kind == TrackKind::Video && (track.sample_count == 0 || track.sample_delta == 0 ||
                                           !learn_from_stream(tables, media, media_size, track))) {
        damage = "video samples that do not parse as H.264/HEVC";
        return std::nullopt;
    }
    if ((track.kind == TrackKind::Aac || track.kind == TrackKind::Pcm) && track.sample_delta == 0)
        track.kind = TrackKind::Other;
    if (track.kind == TrackKind::Other && track.sample_count > 0) learn_metadata(tables, media, media_size, track);
    // The chunk offsets are kept only for the interleave pattern.
    track.chunk_offsets = std::move(tables.chunk_offsets);
    std::uint64_t first = 0;
    for (std::uint32_t n : tables.chunk_samples) {
        track.chunk_first_samples.push_back(first);
        first += n;
    }
    return track;
}

// The tracks whose chunks make the interleave pattern: metadata samples,
// and the pictures of a second video track that its own parameter sets
// tell apart, may stand anywhere between them.
bool in_pattern(const Reference& ref, std::size_t track) {
    const TrackKind kind = ref.tracks[track].kind;
    if (kind == TrackKind::Video) return track == ref.video_track || !second_video_told_apart(ref, track);
    return kind == TrackKind::Aac || kind == TrackKind::Pcm;
}

std::vector<std::size_t> interleave_pattern(const Reference& ref) {
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
        if (!in_pattern(ref, i)) continue;
        for (std::uint64_t offset : ref.tracks[i].chunk_offsets) chunks.emplace_back(offset, i);
    }
    std::sort(chunks.begin(), chunks.end());
    std::map<std::vector<std::size_t>, std::uint64_t> gaps;
    std::vector<std::size_t> gap;
    bool after_video = false;
    for (const auto& [offset, track] : chunks) {
        if (track != ref.video_track) {
            gap.push_back(track);
            continue;
        }
        if (after_video && !gap.empty()) ++gaps[gap];
        gap.clear();
        after_video = true;
    }
    std::vector<std::size_t> best;
    std::uint64_t best_count = 0;
    for (const auto& [g, n] : gaps)
        if (n > best_count) {
            best = g;
            best_count = n;
        }
    if (best.empty()) {
        // Too short to show a pattern: each audio track once, in track order.
        for (std::size_t i = 0; i < ref.tracks.size(); ++i)
            if (i != ref.video_track && in_pattern(ref, i)) best.push_back(i);
    }
    return best;
}

// The median over the reference's gaps of how much later the picture after
// a gap is stamped than the gap's first sound: sample index times the most
// common duration, on each track's own clock.
double gap_lead(const Reference& ref) {
    struct Chunk {
        std::uint64_t offset = 0;
        std::size_t track = 0;
        std::uint64_t first_sample = 0;
    };
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
        const ReferenceTrack& t = ref.tracks[i];
        if (!in_pattern(ref, i) || t.timescale == 0) continue;
        for (std::size_t c = 0; c < t.chunk_offsets.size() && c < t.chunk_first_samples.size(); ++c)
            chunks.push_back({t.chunk_offsets[c], i, t.chunk_first_samples[c]});
    }
    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    const auto seconds = [&](const Chunk& c) {
        const ReferenceTrack& t = ref.tracks[c.track];
        return static_cast<double>(c.first_sample) * t.sample_delta / t.timescale;
    };
    std::vector<double> leads;
    Chunk gap_start;
    bool in_gap = false;
    for (const Chunk& c : chunks) {
        if (c.track != ref.video_track) {
            if (!in_gap) gap_start = c;
            in_gap = true;
            continue;
        }
        if (in_gap) leads.push_back(seconds(c) - seconds(gap_start));
        in_gap = false;
    }
    if (leads.empty()) return 0;
    std::nth_element(leads.begin(), leads.begin() + static_cast<std::ptrdiff_t>(leads.size() / 2), leads.end());
    return leads[leads.size() / 2];
}

// See Reference::picture_lead: measured at every picture, against the
// first PCM track of the gaps.
std::optional<std::pair<double, double>> picture_lead(const Reference& ref) {
    if (ref.gap_pattern.empty()) return std::nullopt;
    for (std::size_t t : ref.gap_pattern)
        if (ref.tracks[t].kind != TrackKind::Pcm) return std::nullopt;
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    const ReferenceTrack& sound = ref.tracks[ref.gap_pattern.front()];
    if (video.variable_rate || video.timescale == 0 || sound.timescale == 0) return std::nullopt;
    // Chunks in file order: (offset, is video, first sample, samples).
    struct Chunk {
        std::uint64_t offset;
        bool video;
        std::uint64_t first, samples;
    };
    std::vector<Chunk> chunks;
    for (const ReferenceTrack* t : {&video, &sound}) {
        for (std::size_t c = 0; c < t->chunk_offsets.size() && c < t->chunk_first_samples.size(); ++c) {
            const std::uint64_t next = c + 1 < t->chunk_first_samples.size() ? t->chunk_first_samples[c + 1] : t->sample_count;
            chunks.push_back({t->chunk_offsets[c], t == &video, t->chunk_first_samples[c], next - t->chunk_first_samples[c]});
        }
    }
    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    std::optional<std::pair<double, double>> range;
    double sound_end = 0;
    for (const Chunk& c : chunks) {
        if (!c.video) {
            sound_end = static_cast<double>((c.first + c.samples) * sound.sample_delta) / sound.timescale;
            continue;
        }
        // The first picture stands before any sound, and starts the clock.
        const std::uint64_t from = std::max<std::uint64_t>(c.first, 1);
        if (from >= c.first + c.samples) continue;
        const std::uint64_t start_extra = video.start_delta > video.sample_delta ? video.start_delta - video.sample_delta : 0;
        const double first = static_cast<double>(from * video.sample_delta + start_extra) / video.timescale;
        const double last = first + static_cast<double>((c.first + c.samples - 1 - from) * video.sample_delta) / video.timescale;
        if (!range) range = {first - sound_end, last - sound_end};
        range->first = std::min(range->first, first - sound_end);
        range->second = std::max(range->second, last - sound_end);
    }
    return range;
}

}  // namespace

ReferenceReading read_reference_index(ByteSpan moov_payload, Reader& media, std::uint64_t media_size,
                                      const std::atomic<bool>* cancel) {
    // The index's own boxes are walked one at a time, none of them kept but
    // the tracks: an index may hold millions of tiny boxes.
    const Progress quiet(RepairControl{{}, cancel});
    std::uint64_t children = 0;
    const auto walked = [&] {
        if (++children % CHILDREN_BETWEEN_CANCEL_CHECKS == 0) quiet.check_cancel();
    };
    std::optional<InnerBox> mvhd;
    bool fragmented = false;
    for_each_inner_box(moov_payload, [&](const InnerBox& box) {
        walked();
        if (box.type == MVHD && !mvhd) mvhd = box;
        fragmented = fragmented || box.type == MVEX;
        return true;
    });
    if (!mvhd) return problem(ReferenceProblem::Kind::Damaged, "its index has no movie header");
    if (fragmented) return problem(ReferenceProblem::Kind::Damaged, "it is a fragmented recording");
    Reference ref;
    ref.mvhd = owned(mvhd->whole);
    ref.movie_timescale = timescale_of(mvhd->payload);
    if (ref.movie_timescale == 0) return problem(ReferenceProblem::Kind::Damaged, "its movie header has no timescale");
    std::optional<std::size_t> video;
    std::optional<std::string> damaged;
    for_each_inner_box(moov_payload, [&](const InnerBox& box) {
        walked();
        if (box.type != TRAK) return true;
        std::string damage;
        auto track = read_track(box, media, media_size, damage);
        if (!track) {
            damaged = "it holds " + damage;
            return false;
        }
        if (track->kind == TrackKind::Video && !video) video = ref.tracks.size();
        ref.tracks.push_back(std::move(*track));
        return true;
    });
    if (damaged) return problem(ReferenceProblem::Kind::Damaged, *damaged);
    if (!video) return problem(ReferenceProblem::Kind::NotVideo, "it holds no H.264 or HEVC video track");
    ref.video_track = *video;
    ref.gap_pattern = interleave_pattern(ref);
    ref.gap_lead_seconds = gap_lead(ref);
    ref.picture_lead = picture_lead(ref);
    for (ReferenceTrack& t : ref.tracks) {
        t.chunk_offsets = {};
        t.chunk_first_samples = {};
    }
    ReferenceReading r;
    r.reference = std::move(ref);
    return r;
}

namespace {

// The payload of the recording's index (moov), or why it has none.
std::variant<std::vector<std::uint8_t>, ReferenceProblem> read_index_payload(Reader& input, std::uint64_t file_size) {
    const auto damaged = [](std::string detail) { return ReferenceProblem{ReferenceProblem::Kind::Damaged, std::move(detail)}; };
    // A largesize of 0 is read as players read it: no box is smaller than
    // its own header.
    ReaderHeaders headers(input);
    BoxWalk walk(headers, 0, file_size, {.largesize_zero = WalkRules::LargesizeZero::TooSmall});
    std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;
    bool still_image = false;
    for (BoxStep step = walk.next(); step.found != BoxFound::RangeEnd; step = walk.next()) {
        if (step.found == BoxFound::NoHeader) return damaged("its boxes do not reach the end of the file");
        if (step.found == BoxFound::LargesizeCutOff) return damaged("its last box is cut off");
        const BoxInfo& box = step.box;
        // A file that does not begin with a box a recording begins with is
        // some other kind of file (or no file at all), not a damaged one.
        if (box.offset == 0 && (step.found != BoxFound::Box || !is_known_type(box.box_type)))
            return ReferenceProblem{ReferenceProblem::Kind::NotVideo,
                                    "it doesn't begin as an MP4 or MOV recording does: another kind of file"};
        if (step.found != BoxFound::Box || !is_valid_type(box.box_type))
            return damaged("its box structure is broken at byte " + format_count(box.offset));
        const std::uint64_t payload = box.offset + box.header_len;
        if (box.box_type == FTYP && box.offset == 0 && step.end - payload <= MAX_FTYP) {
            std::vector<std::uint8_t> ftyp(static_cast<std::size_t>(step.end - payload));
            ftyp.resize(input.read_at(payload, ftyp.data(), ftyp.size()));
            still_image = names_a_still_image(ftyp);
        }
        if (box.box_type == MOOV && !moov) moov = {payload, step.end - payload};
    }
    if (!moov && still_image) return ReferenceProblem{ReferenceProblem::Kind::NotVideo, "it is a still picture, HEIF, HEIC or AVIF, not a recording"};
    if (!moov) return damaged("it has no index (moov) of its own");
    if (moov->second > MAX_REFERENCE_INDEX) return damaged("its index is implausibly large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(moov->second));
    if (input.read_at(moov->first, bytes.data(), bytes.size()) != bytes.size()) return damaged("its index is cut off");
    return bytes;
}

}  // namespace

ReferenceReading read_reference(Reader& input, std::uint64_t file_size, const std::atomic<bool>* cancel) {
    auto index = read_index_payload(input, file_size);
    if (auto* p = std::get_if<ReferenceProblem>(&index)) {
        ReferenceReading r;
        r.problem = std::move(*p);
        return r;
    }
    return read_reference_index(std::get<std::vector<std::uint8_t>>(index), input, file_size, cancel);
}

std::optional<ReferenceSummary> summarize_reference(Reader& input, std::uint64_t file_size) {
    const auto index = read_index_payload(input, file_size);
    const auto* moov = std::get_if<std::vector<std::uint8_t>>(&index);
    if (!moov) return std::nullopt;
    std::optional<ReferenceSummary> found;
    for_each_inner_box(*moov, [&](const InnerBox& trak) {
        if (trak.type != TRAK) return true;
        const auto mdia = inner_box(trak.payload, MDIA);
        const auto hdlr = mdia ? inner_box(mdia->payload, HDLR) : std::nullopt;
        if (!hdlr || hdlr->payload.size() < 12 || !std::equal(VIDE.begin(), VIDE.end(), hdlr->payload.begin() + 8,
                                                              [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            return true;
        const auto minf = inner_box(mdia->payload, MINF);
        const auto stbl = minf ? inner_box(minf->payload, STBL) : std::nullopt;
        const auto stsd = stbl ? inner_box(stbl->payload, STSD) : std::nullopt;
        const auto stsz = stbl ? inner_box(stbl->payload, STSZ) : std::nullopt;
        if (!stsd || !stsz) return true;
        const auto entries = inner_boxes(stsd->payload.size() > 8 ? stsd->payload.subspan(8) : ByteSpan{});
        if (entries.empty() || entries.front().whole.size() < VISUAL_ENTRY_CHILDREN) return true;
        const InnerBox& entry = entries.front();
        const bool avc = entry.type == AVC1 || entry.type == AVC3;
        const bool hevc = entry.type == HVC1 || entry.type == HEV1;
        if (!avc && !hevc) return true;
        const auto config = inner_box(entry.whole.subspan(VISUAL_ENTRY_CHILDREN), avc ? AVCC : HVCC);
        if (!config) return true;
        ReferenceSummary summary;
        summary.codec = avc ? VideoCodec::H264 : VideoCodec::HEVC;
        summary.decoder_config = owned(config->payload);
        summary.video_samples = be32_at(stsz->payload, 8);
        found = std::move(summary);
        return false;
    });
    return found;
}

}  // namespace video_repair::detail
