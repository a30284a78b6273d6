#include "engine/rebuild/reference_reader.h"

#include <algorithm>
#include <numeric>
#include <map>

#include "engine/format/box_walk.h"
#include "engine/notes.h"

namespace video_repair::detail {

namespace {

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
constexpr std::size_t SOUND_ENTRY_VERSION = 8 + 8;
constexpr std::size_t SOUND_ENTRY_CHILDREN_V0 = 8 + 28;
constexpr std::size_t SOUND_ENTRY_CHILDREN_V1 = SOUND_ENTRY_CHILDREN_V0 + 16;
constexpr std::size_t SOUND_ENTRY_CHILDREN_V2 = SOUND_ENTRY_CHILDREN_V0 + 36;
constexpr std::size_t SOUND_ENTRY_CHANNELS = 8 + 16;
constexpr std::size_t SOUND_ENTRY_SAMPLE_BITS = 8 + 18;

ReferenceReading problem(ReferenceProblem::Kind kind, std::string detail) {
    ReferenceReading r;
    r.problem = ReferenceProblem{kind, std::move(detail)};
    return r;
}

std::vector<std::uint8_t> owned(ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

// The timescale of an mvhd or mdhd payload, version 0 or 1.
std::uint32_t timescale_of(ByteSpan payload) { return be32_at(payload, payload.empty() || payload[0] != 1 ? 12 : 20); }

// Sample tables as the reference stores them.
struct Tables {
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

std::uint32_t most_common_delta(ByteSpan stts, std::uint64_t& total) {
    const std::uint64_t entries = be32_at(stts, 4);
    std::uint64_t best_count = 0;
    std::uint32_t best = 0;
    total = 0;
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

// Whether the durations before the last sample's differ (the last one is
// often just what was left of the recording).
bool varies(ByteSpan stts) {
    const std::uint64_t entries = std::min<std::uint64_t>(be32_at(stts, 4), entries_fitting(stts, 8, 8));
    std::optional<std::uint32_t> first;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint32_t count = be32_at(stts, static_cast<std::size_t>(8 + 8 * e));
        const std::uint32_t delta = be32_at(stts, static_cast<std::size_t>(12 + 8 * e));
        const bool last_sample_only = e + 1 == entries && count == 1;
        if (last_sample_only) break;
        if (!first) first = delta;
        else if (delta != *first) return true;
    }
    return false;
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

// avcC or hvcC: the length prefix's size and the parameter sets it carries.
bool read_video_config(const InnerBox& config, ReferenceTrack& track) {
    ByteSpan c = config.payload;
    track.params = ParameterSets(track.codec);
    auto add = [&](std::size_t& at) {
        const std::size_t len = be16_at(c, at);
        at += 2;
        if (len > c.size() - std::min(at, c.size())) return false;
        track.params.add(c.data() + at, len);
        if (len >= nal_header_length(track.codec)) track.nal_types.set(nal_type(track.codec, c.data() + at));
        at += len;
        return true;
    };
    if (track.codec == VideoCodec::H264) {
        if (c.size() < 7) return false;
        track.length_size = (c[4] & 3U) + 1;
        std::size_t at = 6;
        for (unsigned i = 0, n = c[5] & 0x1fU; i < n; ++i)
            if (!add(at)) return false;
        if (at >= c.size()) return true;
        for (unsigned i = 0, n = c[at++]; i < n; ++i)
            if (!add(at)) return false;
        return true;
    }
    if (c.size() < 23) return false;
    track.length_size = (c[21] & 3U) + 1;
    std::size_t at = 23;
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
    std::size_t at = 4;  // version and flags
    auto descriptor = [&](std::uint8_t& tag) -> std::size_t {
        if (at >= esds.size()) return 0;
        tag = esds[at++];
        std::size_t len = 0;
        for (int i = 0; i < 4 && at < esds.size(); ++i) {
            const std::uint8_t b = esds[at++];
            len = (len << 7) | (b & 0x7fU);
            if (!(b & 0x80)) break;
        }
        return std::min(len, esds.size() - at);
    };
    std::uint8_t tag = 0;
    descriptor(tag);
    if (tag != 0x03) return {};
    const std::uint8_t flags = at + 2 < esds.size() ? esds[at + 2] : 0;
    at += 3;
    if (flags & 0x80) at += 2;
    if ((flags & 0x40) && at < esds.size()) at += std::size_t{1} + esds[at];
    if (flags & 0x20) at += 2;
    descriptor(tag);
    if (tag != 0x04) return {};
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
        if (config && read_video_config(*config, track)) track.kind = TrackKind::Video;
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
    std::uint32_t frame = tables.sizes.size() == 1 ? tables.sizes[0] : 0;
    if (frame == 0 && version == 0) frame = std::uint32_t{be16_at(e, SOUND_ENTRY_CHANNELS)} * be16_at(e, SOUND_ENTRY_SAMPLE_BITS) / 8;
    track.pcm_frame_bytes = frame;
    if (frame != 0) track.kind = TrackKind::Pcm;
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
            std::size_t p = 0;
            while (p < sample.size()) {
                if (sample.size() - p < track.length_size) return false;
                std::uint64_t len = 0;
                for (unsigned i = 0; i < track.length_size; ++i) len = (len << 8) | sample[p + i];
                p += track.length_size;
                if (len < nal_header_length(track.codec) || len > sample.size() - p) return false;
                const std::uint8_t* nal = sample.data() + p;
                if (nal_role(track.codec, nal) == NalRole::Invalid) return false;
                track.nal_types.set(nal_type(track.codec, nal));
                if (is_parameter_set(track.codec, nal_type(track.codec, nal)))
                    track.params.add(nal, static_cast<std::size_t>(len));
                else if (nal_role(track.codec, nal) == NalRole::Slice)
                    slice_seen = slice_seen || track.params.slice(nal, static_cast<std::size_t>(len)).has_value();
                p += static_cast<std::size_t>(len);
            }
            at += size;
        }
    }
    return slice_seen;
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
    for (const InnerBox& box : inner_boxes(minf->payload)) {
        if (box.type == DINF) track.dinf = owned(box.whole);
        else if (box.type != STBL && track.media_header.empty()) track.media_header = owned(box.whole);
    }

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
    track.variable_rate = varies(stts->payload);
    track.time_grid = time_grid(stts->payload);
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
    }
    if (const auto ctts = inner_box(stbl->payload, CTTS); ctts && be32_at(ctts->payload, 4) > 0) {
        track.has_ctts = true;
        const std::uint32_t raw = be32_at(ctts->payload, 12);
        track.composition_delay = ctts->payload[0] == 1 ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
    }
    track.has_stss = inner_box(stbl->payload, STSS).has_value();

    read_sample_entry(stsd->payload, tables, track);
    if (track.kind == TrackKind::Video && (track.sample_count == 0 || track.sample_delta == 0 ||
                                           !learn_from_stream(tables, media, media_size, track))) {
        damage = "video samples that do not parse as H.264/HEVC";
        return std::nullopt;
    }
    if ((track.kind == TrackKind::Aac || track.kind == TrackKind::Pcm) && track.sample_delta == 0)
        track.kind = TrackKind::Other;
    // The chunk offsets are kept only for the interleave pattern.
    track.chunk_offsets = std::move(tables.chunk_offsets);
    std::uint64_t first = 0;
    for (std::uint32_t n : tables.chunk_samples) {
        track.chunk_first_samples.push_back(first);
        first += n;
    }
    return track;
}

std::vector<std::size_t> interleave_pattern(const Reference& ref) {
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
        if (ref.tracks[i].kind == TrackKind::Other) continue;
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
            if (i != ref.video_track && ref.tracks[i].kind != TrackKind::Other) best.push_back(i);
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
        if (t.kind == TrackKind::Other || t.timescale == 0) continue;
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

}  // namespace

ReferenceReading read_reference_index(ByteSpan moov_payload, Reader& media, std::uint64_t media_size) {
    const auto mvhd = inner_box(moov_payload, MVHD);
    if (!mvhd) return problem(ReferenceProblem::Kind::Damaged, "its index has no movie header");
    if (inner_box(moov_payload, MVEX)) return problem(ReferenceProblem::Kind::Damaged, "it is a fragmented recording");
    Reference ref;
    ref.mvhd = owned(mvhd->whole);
    ref.movie_timescale = timescale_of(mvhd->payload);
    if (ref.movie_timescale == 0) return problem(ReferenceProblem::Kind::Damaged, "its movie header has no timescale");
    std::optional<std::size_t> video;
    for (const InnerBox& box : inner_boxes(moov_payload)) {
        if (box.type != TRAK) continue;
        std::string damage;
        auto track = read_track(box, media, media_size, damage);
        if (!track) return problem(ReferenceProblem::Kind::Damaged, "it holds " + damage);
        if (track->kind == TrackKind::Video && !video) video = ref.tracks.size();
        ref.tracks.push_back(std::move(*track));
    }
    if (!video) return problem(ReferenceProblem::Kind::NotVideo, "it holds no H.264 or HEVC video track");
    ref.video_track = *video;
    ref.gap_pattern = interleave_pattern(ref);
    ref.gap_lead_seconds = gap_lead(ref);
    for (ReferenceTrack& t : ref.tracks) {
        t.chunk_offsets = {};
        t.chunk_first_samples = {};
    }
    ReferenceReading r;
    r.reference = std::move(ref);
    return r;
}

ReferenceReading read_reference(Reader& input, std::uint64_t file_size) {
    // A largesize of 0 is read as players read it: no box is smaller than
    // its own header.
    ReaderHeaders headers(input);
    BoxWalk walk(headers, 0, file_size, {.largesize_zero = WalkRules::LargesizeZero::TooSmall});
    std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;
    for (BoxStep step = walk.next(); step.found != BoxFound::RangeEnd; step = walk.next()) {
        if (step.found == BoxFound::NoHeader)
            return problem(ReferenceProblem::Kind::Damaged, "its boxes do not reach the end of the file");
        if (step.found == BoxFound::LargesizeCutOff)
            return problem(ReferenceProblem::Kind::Damaged, "its last box is cut off");
        const BoxInfo& box = step.box;
        if (step.found != BoxFound::Box || !is_valid_type(box.box_type))
            return problem(ReferenceProblem::Kind::Damaged, "its box structure is broken at byte " + format_count(box.offset));
        const std::uint64_t payload = box.offset + box.header_len;
        if (box.box_type == MOOV && !moov) moov = {payload, step.end - payload};
    }
    if (!moov) return problem(ReferenceProblem::Kind::Damaged, "it has no index (moov) of its own");
    if (moov->second > MAX_REFERENCE_INDEX) return problem(ReferenceProblem::Kind::Damaged, "its index is implausibly large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(moov->second));
    if (input.read_at(moov->first, bytes.data(), bytes.size()) != bytes.size())
        return problem(ReferenceProblem::Kind::Damaged, "its index is cut off");
    return read_reference_index(bytes, input, file_size);
}

}  // namespace video_repair::detail
