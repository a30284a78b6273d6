#include "engine/rebuild/sample_scanner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "engine/platform/aligned_buffer.h"
#include "engine/rebuild/aac_chunk_split.h"
#include "engine/rebuild/aac_frames.h"

namespace video_repair::detail {

namespace {

// The media data is read in windows of up to this much.
constexpr std::size_t SCAN_WINDOW = 4 * 1024 * 1024;
// The least read: where the scan hops from the start of a large picture to
// its end, it needs only a few bytes at each, and reads no more than this.
constexpr std::size_t MIN_READ = 4096;
// What the scan looks at in one place: a NAL unit's first bytes, or the
// audio between two video frames.
constexpr std::size_t NAL_PEEK = 96;
// The audio decoded at once: a few of the reference's chunks.
constexpr std::uint64_t AUDIO_SPAN_FACTOR = 4;
constexpr std::uint64_t MIN_AUDIO_SPAN = 16 * 1024;
constexpr std::uint64_t MAX_AUDIO_SPAN = 2 * 1024 * 1024;
// An access unit of more NAL units than this is damage that happens to parse.
constexpr unsigned MAX_NALS_PER_AU = 256;
// NAL units far larger than the reference's largest sample are damage; the
// bounds keep the test useful for tiny references and for huge ones.
constexpr std::uint64_t MIN_NAL_BOUND = 1024 * 1024;
constexpr std::uint64_t MAX_NAL_BOUND = 64 * 1024 * 1024;
constexpr std::uint64_t NAL_BOUND_FACTOR = 4;
// The last PCM chunk of a recording may run this many usual chunks beyond
// the reference's largest, up to the end of the data.
constexpr std::uint64_t END_CHUNK_REACH = 16;
// The least of what the end of a file may cut off inside a sample.
constexpr std::uint64_t MIN_END_SLACK = 64 * 1024;
// A parameter set longer than this is not one (SPS/PPS are a few dozen bytes).
constexpr std::size_t MAX_PARAMETER_SET = 4096;
// The next picture behind audio is looked for this many bytes at a time,
// and behind a damaged stretch this many.
constexpr std::uint64_t NEXT_VIDEO_STEP = 1024;
constexpr std::uint64_t RESYNC_STEP = 64 * 1024;
// The longest NAL length prefix.
constexpr std::size_t MAX_LENGTH_SIZE = 4;
// The audio chunks split at once: enough work to share out among threads,
// little enough to undo when a guess was wrong.
constexpr std::size_t BATCH_CHUNKS = 1024;
constexpr std::uint64_t BATCH_BYTES = 256 * 1024 * 1024;
// A picture guessed to end an audio chunk is no larger than this many times
// the reference's largest: bytes inside audio that read as a picture
// mostly claim a length far beyond. (A larger picture is only not guessed:
// the scan then meets it one step at a time.)
constexpr std::uint64_t GUESS_SIZE_FACTOR = 2;
// A track left out whose samples all have one size no larger than this is
// stepped over where its sample stands between others (a timecode's four
// bytes): larger unknown samples could hide damage.
constexpr std::uint64_t MAX_STEPPED_OVER = 64;
// How many gaps of sound, split by a second video track's pictures, the
// test of a picture behind a damaged stretch looks through.
constexpr unsigned MAX_SPLIT_GAPS = 3;

// How many metadata samples the test of where one ends looks behind it
// (a camera's description samples follow each other before the first
// picture), and how many may follow one another at one place.
constexpr unsigned METADATA_DEPTH = 3;
constexpr unsigned MAX_METADATA_RUN = 64;
// A picture may run ahead of the sound by this share of a frame more than
// the reference ever shows (or half its sound's step, where that is more).
constexpr double LEAD_SLACK_FRAMES = 4;
// After this many wrong guesses the stream is one whose audio looks like
// video too often, and chunks are split one by one.
constexpr unsigned MAX_WRONG_GUESSES = 16;

// The input through two windows: one that goes on through the bytes where
// the scan reads all of them (small samples, audio, a damaged stretch it
// searches), and one for where it looks far ahead and back again (the end of
// a NAL unit, the next picture behind audio). A span it returns is good until
// the next call.
class ScanWindow {
public:
    ScanWindow(Reader& input, std::uint64_t end, Progress& progress) : input_(input), end_(end), progress_(progress) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(SCAN_WINDOW, std::max<std::uint64_t>(end, 1)));
        for (Slot& slot : slots_) slot.buffer = AlignedBuffer(size);
    }

    // The bytes [pos, pos + want), fewer where the data ends; `want` is at
    // most the window's size.
    ByteSpan at(std::uint64_t pos, std::size_t want) {
        if (pos >= end_) return {};
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end_ - pos));
        Slot* slot = holding(pos, want);
        if (!slot) slot = &fill(pos, want);
        slot->last_used = ++uses_;
        return {slot->buffer.data() + (pos - slot->base),
                std::min<std::size_t>(want, static_cast<std::size_t>(slot->base + slot->length - pos))};
    }

    std::size_t capacity() const { return slots_[0].buffer.size(); }

private:
    struct Slot {
        AlignedBuffer buffer;
        std::uint64_t base = 0;
        std::size_t length = 0;
        std::size_t read_length = MIN_READ;
        std::uint64_t last_used = 0;

        bool holds(std::uint64_t pos, std::size_t want) const { return pos >= base && pos + want <= base + length; }
        // Whether a read at `pos` goes on from this window's bytes.
        bool goes_on_at(std::uint64_t pos) const { return length > 0 && pos >= base && pos <= base + length; }
    };

    Slot* holding(std::uint64_t pos, std::size_t want) {
        for (Slot& slot : slots_)
            if (slot.holds(pos, want)) return &slot;
        return nullptr;
    }

    // A read that goes on from where a window ends means the scan looks at
    // every byte there: each such read is longer. Any other read goes to
    // the window used least lately, and is short: where the scan hops over
    // large pictures it needs a few bytes at each end.
    Slot& fill(std::uint64_t pos, std::size_t want) {
        progress_.update(pos);
        Slot* slot = nullptr;
        for (Slot& s : slots_)
            if (s.goes_on_at(pos)) slot = &s;
        if (slot) {
            slot->read_length = std::min(slot->read_length * 2, slot->buffer.size());
        } else {
            slot = &*std::min_element(slots_.begin(), slots_.end(),
                                      [](const Slot& a, const Slot& b) { return a.last_used < b.last_used; });
            slot->read_length = MIN_READ;
        }
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min(std::max(want, slot->read_length), slot->buffer.size()), end_ - pos));
        slot->base = pos;
        slot->length = input_.read_at(pos, slot->buffer.data(), n);
        return *slot;
    }

    Reader& input_;
    std::uint64_t end_;
    Progress& progress_;
    std::array<Slot, 2> slots_;
    std::uint64_t uses_ = 0;
};

// Whether the reference's audio tracks take turns between the pictures in
// chunks of their usual size: its gap pattern names a track twice, or holds
// several tracks that each come one frame at a time (a muxer that writes
// every frame in time order, where one gap holds one frame of each track
// and the next two).
bool tracks_take_turns(const Reference& ref) {
    std::vector<std::size_t> tracks = ref.gap_pattern;
    std::sort(tracks.begin(), tracks.end());
    if (std::adjacent_find(tracks.begin(), tracks.end()) != tracks.end()) return true;
    return tracks.size() > 1 && std::all_of(tracks.begin(), tracks.end(), [&](std::size_t t) {
               return ref.tracks[t].typical_chunk_samples == 1;
           });
}

struct AccessUnit {
    std::uint64_t end = 0;
    SliceInfo first;
    unsigned nal_count = 0;
};

class Scanner {
public:
    Scanner(Reader& input, std::uint64_t from, std::uint64_t to, const Reference& ref, const std::vector<bool>& wanted,
            Progress& progress, const ScanOptions& options)
        : input_(input), window_(input, to, progress), from_(from), to_(to), ref_(ref), video_(ref.tracks[ref.video_track]),
          wanted_(wanted), params_(video_.params) {
        max_nal_ = std::clamp(video_.max_sample_size * NAL_BOUND_FACTOR, MIN_NAL_BOUND, MAX_NAL_BOUND);
        max_first_byte_ = static_cast<std::uint8_t>(
            std::min<std::uint64_t>(max_nal_ >> (8 * (video_.length_size - 1)), 0xFF));
        end_slack_ = std::max<std::uint64_t>(2 * video_.max_sample_size, MIN_END_SLACK);
        allowed_ = video_.nal_types;
        for (unsigned t = 0; t < 64; ++t) multiview_ = multiview_ || (video_.nal_types.test(t) && is_view_extension(video_.codec, t));
        for (unsigned t = 0; t < 64; ++t)
            if (is_parameter_set(video_.codec, t)) allowed_.set(t);
        result_.audio.resize(ref.tracks.size());
        pcm_frames_.assign(ref.tracks.size(), 0);
        for (std::size_t i = 0; i < ref.tracks.size(); ++i)
            if (wanted_[i] && ref.tracks[i].kind == TrackKind::Aac) aac_.emplace_back(i, AacFrames::open(ref.tracks[i].audio_config));
        tracks_take_turns_ = tracks_take_turns(ref);
        if (ref.picture_lead) {
            // The clocks start with the recording: its first picture at 0,
            // before any sound.
            clocks_ = Clocks{0, std::vector<std::uint64_t>(ref.tracks.size(), 0), 0, 0};
            const ReferenceTrack& sound = ref.tracks[ref.gap_pattern.front()];
            const double frame = static_cast<double>(video_.sample_delta) / video_.timescale;
            const double grain = static_cast<double>(sound.chunk_grain * sound.sample_delta) / sound.timescale;
            lead_slack_ = std::max(frame / LEAD_SLACK_FRAMES, grain / 2);
        }
        for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
            const ReferenceTrack& t = ref.tracks[i];
            if (i == ref.video_track || t.kind == TrackKind::Aac || t.kind == TrackKind::Pcm) continue;
            if (second_video_told_apart(ref, i)) {
                std::bitset<64> allowed = t.nal_types;
                for (unsigned n = 0; n < 64; ++n)
                    if (is_parameter_set(t.codec, n)) allowed.set(n);
                second_video_.push_back({t.params, allowed});
                continue;
            }
            if (t.kind == TrackKind::Metadata && wanted_[i]) metadata_.push_back(i);
            else if (t.usual_sample_size > 0 && t.usual_sample_size <= MAX_STEPPED_OVER) stepped_over_.push_back(t.usual_sample_size);
        }
        // Guessing where chunks end pays where one AAC track lies between
        // the pictures, the common camera and phone recording.
        if (options.batched && ref.gap_pattern.size() == 1 && aac_frames(ref.gap_pattern[0]) && metadata_.empty() &&
            stepped_over_.empty() && second_video_.empty())
            batch_track_ = ref.gap_pattern[0];
        threads_ = options.threads > 0 ? options.threads : default_split_threads();
    }

    ScanResult run() {
        std::uint64_t pos = from_;
        while (pos < to_) {
            if (batch_track_ && pos >= one_by_one_until_) {
                const std::uint64_t after = batches(pos);
                if (after != pos) {
                    pos = after;
                    continue;
                }
            }
            if (const auto au = picture_at(pos)) {
                add_video(pos, *au);
                pos = au->end;
                continue;
            }
            if (const std::uint64_t after = metadata_run(pos); after != pos) {
                pos = after;
                continue;
            }
            if (const auto after = audio_gap(pos)) {
                pos = *after;
                continue;
            }
            if (picture_cut_at(pos)) break;  // the file ends inside a frame
            if (const auto zeros = zero_tail_near(pos)) {
                result_.why = DataEnd::ZeroTail;
                pos = *zeros;
                break;
            }
            if (index_starts_at(pos)) {
                result_.why = DataEnd::IndexStart;
                break;
            }
            const auto resumed = resync_after(pos);
            if (!resumed) {
                // Less than one sample's worth is left: the file ends inside it.
                result_.why = to_ - pos <= end_slack_ ? DataEnd::EndOfData : DataEnd::Undecodable;
                break;
            }
            if (pos == pcm_gap_broken_at_) pos = relay_broken_gap(*resumed, pos);
            // Damage seldom begins exactly between two samples: the one
            // whose end runs into it is damaged too.
            pos = drop_last_sample(pos);
            const std::uint64_t resume_at = pcm_gap_before(*resumed, pos);
            SkippedStretch stretch{pos, resume_at, result_.video.size(), {}};
            stretch.between_pictures = last_kept_is_a_picture() && resume_at == *resumed;
            for (std::size_t i = 0; i < result_.audio.size(); ++i)
                stretch.audio_before.push_back(result_.audio[i].samples.size() + pcm_frames_[i]);
            result_.skipped.push_back(std::move(stretch));
            // Behind a stretch the clocks' offset is learnt afresh.
            if (clocks_) clocks_ = Clocks{result_.video.size(), pcm_frames_, -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::infinity()};
            awaiting_keyframe_ = true;
            sound_resumed_ = false;
            pos = resume_at;
        }
        result_.stopped_at = std::min(pos, to_);
        return std::move(result_);
    }

private:
    enum class Last { None, Video, Aac, Pcm, Metadata };

    std::uint64_t nal_length(const std::uint8_t* p) const {
        std::uint64_t len = 0;
        for (unsigned i = 0; i < video_.length_size; ++i) len = (len << 8) | p[i];
        return len;
    }

    // The access unit that begins at `pos`, when one does: NAL units that
    // parse against the stream's parameter sets, ending before the first
    // unit that starts the next picture or that is no NAL unit at all.
    // With `commit`, parameter sets met inside it become the stream's.
    std::optional<AccessUnit> access_unit(std::uint64_t pos, bool commit) { return access_unit(pos, commit, params_, allowed_); }

    // The same for the stream whose parameter sets are `params` and whose
    // NAL unit types are `allowed`.
    std::optional<AccessUnit> access_unit(std::uint64_t pos, bool commit, ParameterSets& params, const std::bitset<64>& allowed) {
        const std::size_t ls = video_.length_size, hl = nal_header_length(video_.codec);
        runs_past_end_ = false;
        AccessUnit au;
        bool saw_slice = false;
        std::unique_ptr<ParameterSets> pending;
        std::array<std::uint8_t, MAX_LENGTH_SIZE + NAL_PEEK> head{};
        std::uint64_t p = pos;
        while (true) {
            const ByteSpan h = window_.at(p, ls + NAL_PEEK);
            if (h.size() < ls + hl) {
                // The data ends inside a length field, or right behind the
                // units that open a picture (a delimiter, an SEI, a
                // parameter set): the picture is cut short.
                runs_past_end_ = !saw_slice && (au.nal_count > 0 || !h.empty());
                break;
            }
            const std::uint64_t len = nal_length(h.data());
            if (len < hl || len > max_nal_) break;
            // Kept: looking at the unit's last byte may move the window.
            std::memcpy(head.data(), h.data(), h.size());
            const std::uint8_t* nal = head.data() + ls;
            const std::size_t peeked = h.size() - ls;
            const NalRole role = nal_role(video_.codec, nal);
            const unsigned type = nal_type(video_.codec, nal);
            if (role == NalRole::Invalid || !allowed.test(type)) break;
            if (len > to_ - (p + ls)) {
                runs_past_end_ = !saw_slice;
                break;
            }
            // Every NAL unit ends in its stop bit, so its last byte is never
            // zero but for the padding the reference's encoder adds: one that
            // ends in more zeros was cut short and the gap filled with zeros.
            if (!ends_in_data(p + ls, len)) break;
            const ParameterSets& ps = pending ? *pending : params;
            const std::size_t seen = std::min<std::size_t>(static_cast<std::size_t>(len), peeked);
            if (role == NalRole::Slice) {
                const auto s = ps.slice(nal, seen);
                if (!s) break;
                if (saw_slice) {
                    if (s->first_in_picture) break;
                } else {
                    if (!s->first_in_picture) return std::nullopt;
                    au.first = *s;
                    saw_slice = true;
                }
            } else if (role == NalRole::StartsAu) {
                if (saw_slice) {
                    // In a multiview stream the other view's units, and a
                    // prefix before a further slice, follow the base view's
                    // slice inside its access unit.
                    if (!multiview_ || !continues_picture(p)) break;
                    p += ls + len;
                    if (++au.nal_count > MAX_NALS_PER_AU) return std::nullopt;
                    continue;
                }
                if (is_parameter_set(video_.codec, type) && len <= MAX_PARAMETER_SET) {
                    const ByteSpan whole = window_.at(p + ls, static_cast<std::size_t>(len));
                    if (!pending) pending = std::make_unique<ParameterSets>(params);
                    if (whole.size() == len && !pending->add(whole.data(), whole.size())) return std::nullopt;
                }
            } else if (!saw_slice) {
                return std::nullopt;
            }
            p += ls + len;
            if (++au.nal_count > MAX_NALS_PER_AU) return std::nullopt;
        }
        if (!saw_slice) return std::nullopt;
        au.end = p;
        if (commit && pending) params = *pending;
        return au;
    }

    // Whether the NAL unit of `len` bytes at `nal` ends in a nonzero byte,
    // or in no more zero bytes than the reference's units are padded with.
    bool ends_in_data(std::uint64_t nal, std::uint64_t len) {
        const std::uint64_t padding = std::min<std::uint64_t>(video_.nal_zero_padding, len - 1);
        const ByteSpan tail = window_.at(nal + len - 1 - padding, static_cast<std::size_t>(padding + 1));
        return tail.size() == padding + 1 && std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; });
    }

    // The metadata samples, and the samples of tracks left out that are
    // stepped over, that follow one another from `pos` on: where they end
    // (`pos` for none). Metadata samples are kept for their tracks. Where
    // `counted_to` is given, it is moved to the end of each sample but a
    // second video track's picture: the data a gap counts as its own.
    std::uint64_t metadata_run(std::uint64_t pos, std::uint64_t* counted_to = nullptr) {
        if (metadata_.empty() && stepped_over_.empty() && second_video_.empty()) return pos;
        for (unsigned n = 0; n < MAX_METADATA_RUN && pos < to_ && !access_unit(pos, false); ++n) {
            if (const auto picture = second_picture_at(pos, !dry_)) {
                // A second video track's picture: stepped over.
                pos = *picture;
                continue;
            }
            const auto end = metadata_sample(pos, METADATA_DEPTH, !dry_);
            if (!end) break;
            pos = *end;
            if (counted_to) *counted_to = pos;
        }
        return pos;
    }

    // The end of the metadata sample at `pos`, or of a stepped-over one,
    // when one stands there: it begins with its track's signature, and
    // something the stream goes on with follows it (a picture, another such
    // sample, looked for `depth` samples deep, or, with `audio`, AAC audio,
    // whose decoder takes too many bytes for a frame to be trusted where
    // the end is searched for). Its size is
    // the reference's for the track's first samples, else the usual one;
    // where neither ends it, its end is the first such place within twice
    // the track's largest sample, where a picture counts only when the
    // stream goes on after it too (the bytes of a large sample often read
    // as a picture's start), and a sample of the same track does not (its
    // signature may open each block inside a sample). With `keep`, the
    // sample is its track's. `besides` names a track not looked for.
    std::optional<std::uint64_t> metadata_sample(std::uint64_t pos, unsigned depth, bool keep, bool audio = true,
                                                 bool strict = false, std::size_t besides = SIZE_MAX,
                                                 bool signed_samples_only = false) {
        for (std::size_t track : metadata_) {
            const ReferenceTrack& t = ref_.tracks[track];
            if (track == besides || !signature_at(pos, t.signature)) continue;
            // The leading sizes in the reference's order from the one for the
            // samples found so far; a sample looked at ahead may be a later one.
            const std::size_t found = result_.audio[track].samples.size();
            std::vector<std::uint64_t> sizes;
            for (std::size_t k = 0; k < t.leading_sample_sizes.size(); ++k)
                sizes.push_back(t.leading_sample_sizes[(found + k) % t.leading_sample_sizes.size()]);
            if (found >= t.leading_sample_sizes.size()) sizes.insert(sizes.begin(), t.usual_sample_size);
            else sizes.push_back(t.usual_sample_size);
            std::optional<std::uint64_t> end;
            // A sample of a size the reference shows may also end where a
            // picture begins that the end of the data cuts short.
            for (const std::uint64_t size : sizes)
                if (!end && size > 0 && size <= to_ - pos &&
                    (stream_goes_on_at(pos + size, depth, audio, strict) || picture_cut_at(pos + size)))
                    end = pos + size;
            const std::uint64_t reach = pos + std::min(to_ - pos, 2 * std::max(t.max_sample_size, t.usual_sample_size));
            for (std::uint64_t q = pos + t.signature.size(); q <= reach && !end; ++q)
                if (stream_goes_on_at(q, depth, false, true, track, true)) end = q;
            if (!end) continue;
            if (keep) {
                result_.audio[track].samples.push_back({pos, static_cast<std::uint32_t>(std::min<std::uint64_t>(*end - pos, UINT32_MAX))});
                result_.data_end = std::max(result_.data_end, *end);
                last_ = Last::Metadata;
                last_track_ = track;
            }
            return end;
        }
        // Bytes of no known kind are stepped over only before a picture or
        // a metadata sample: they might be the start of anything else (the
        // end of the data is neither: the last bytes of a picture the file
        // cuts short).
        if (signed_samples_only) return std::nullopt;
        for (std::uint64_t size : stepped_over_) {
            if (size >= to_ - pos) continue;
            const std::uint64_t q = pos + size;
            if ((depth > 0 && metadata_sample(q, depth - 1, false, audio, strict, besides, true)) ||
                stream_goes_on_at(q, 0, false, strict))
                return q;
        }
        return std::nullopt;
    }

    bool signature_at(std::uint64_t pos, const std::vector<std::uint8_t>& signature) {
        const ByteSpan b = window_.at(pos, signature.size());
        return b.size() == signature.size() && std::equal(signature.begin(), signature.end(), b.begin());
    }

    // Whether the stream goes on at `q` behind a metadata sample: the end of
    // the data, a picture, a metadata sample (`depth` deep), or, with
    // `audio`, an AAC frame of the first track the gaps hold.
    // With `strict`, a picture counts only when another picture or a
    // metadata sample follows it at once; with `signed_only`, bytes of no
    // known kind are not stepped over here.
    bool stream_goes_on_at(std::uint64_t q, unsigned depth, bool audio, bool strict = false, std::size_t besides = SIZE_MAX,
                           bool signed_only = false) {
        if (q >= to_) return q == to_;
        if (const auto au = access_unit(q, false)) {
            if (!strict || au->end == to_ || video_starts_at(au->end) ||
                metadata_sample(au->end, 0, false, true, false, SIZE_MAX, true))
                return true;
        }
        if (depth > 0 && metadata_sample(q, depth - 1, false, audio, strict, besides, signed_only)) return true;
        return audio && aac_frame_at(q);
    }

    bool aac_frame_at(std::uint64_t q) {
        for (std::size_t track : ref_.gap_pattern) {
            AacFrames* frames = aac_frames(track);
            if (!frames) continue;
            const std::size_t span = audio_span(track);
            const ByteSpan in_window = window_.at(q, span);
            metadata_audio_.assign(in_window.begin(), in_window.end());
            const bool more_follows = in_window.size() == span && to_ - q > span;
            return !frames->split(ByteSpan(metadata_audio_), more_follows, 1, [](std::size_t) { return false; }).empty();
        }
        return false;
    }

    // In a multiview stream, whether the NAL unit at `p` (behind a slice of
    // the base view) and those after it up to the next slice belong to the
    // same picture: they lead to the other view's slice, or to a further
    // slice of this picture. The next picture begins with a delimiter, a
    // sequence parameter set or a slice that starts a picture. The other
    // view's parameter sets are not the base view's: none of them is kept.
    bool continues_picture(std::uint64_t p) {
        const std::size_t ls = video_.length_size, hl = nal_header_length(video_.codec);
        for (unsigned n = 0; n < MAX_NALS_PER_AU; ++n) {
            const ByteSpan h = window_.at(p, ls + NAL_PEEK);
            if (h.size() < ls + hl) return false;
            const std::uint64_t len = nal_length(h.data());
            if (len < hl || len > max_nal_ || len > to_ - (p + ls)) return false;
            const std::uint8_t* nal = h.data() + ls;
            const unsigned type = nal_type(video_.codec, nal);
            const NalRole role = nal_role(video_.codec, nal);
            if (role == NalRole::Invalid || !allowed_.test(type) || only_begins_access_unit(video_.codec, type)) return false;
            if (is_view_extension(video_.codec, type) && role == NalRole::Trailing) return true;
            if (role == NalRole::Slice) {
                const auto s = params_.slice(nal, std::min<std::size_t>(static_cast<std::size_t>(len), h.size() - ls));
                return s && !s->first_in_picture;
            }
            p += ls + len;
        }
        return false;
    }

    // Whether a picture begins at `pos`: the video's, or a second video
    // track's.
    bool video_starts_at(std::uint64_t pos) {
        return pos < to_ && (access_unit(pos, false).has_value() || second_picture_at(pos, false).has_value());
    }

    // The end of the picture of a second video track (see
    // second_video_told_apart) that begins at `pos`, read with that track's
    // own parameter sets; with `commit`, the parameter sets it carries
    // become its track's.
    std::optional<std::uint64_t> second_picture_at(std::uint64_t pos, bool commit) {
        if (pos >= to_) return std::nullopt;
        const bool cut = runs_past_end_;
        std::optional<std::uint64_t> end;
        for (SecondVideo& v : second_video_)
            if (const auto au = access_unit(pos, commit, v.params, v.allowed)) {
                end = au->end;
                break;
            }
        runs_past_end_ = cut;
        return end;
    }

    // Whether a picture begins at `pos` that the end of the data cuts short.
    bool picture_cut_at(std::uint64_t pos) {
        if (pos >= to_) return false;
        access_unit(pos, false);
        return runs_past_end_;
    }

    // The picture at `pos` the scan takes, its parameter sets becoming the
    // stream's. Where PCM lies between the pictures, a picture that would run
    // further ahead of the sound written before it than the reference's ever
    // do is sound bytes that read as a picture: the sound is due first.
    std::optional<AccessUnit> picture_at(std::uint64_t pos) {
        if (!sound_allows_picture()) return std::nullopt;
        if (!clocks_ || !access_unit(pos, false) || !sound_fits_better(pos)) return access_unit(pos, true);
        return std::nullopt;
    }

    // Whether a picture may begin at `pos` by the clocks as well as by its
    // syntax.
    bool picture_due_at(std::uint64_t pos) { return sound_allows_picture() && video_starts_at(pos); }

    // The lead (see Reference::picture_lead) of the next picture over the
    // sound of `track`, with `more` sound frames written first, counted from
    // the clocks' anchor: the lead itself is this plus an offset that the
    // clocks know to lie in [offset_low, offset_high] (exactly 0 from the
    // recording's start on; behind a damaged stretch, learnt again from the
    // pictures found). None where no PCM lies between the pictures.
    std::optional<double> raw_lead(std::uint64_t more = 0, std::optional<std::size_t> track = std::nullopt) const {
        return raw_lead_of(result_.video.size(), more, track);
    }

    // The same for the picture that follows `found` pictures.
    std::optional<double> raw_lead_of(std::uint64_t found, std::uint64_t more = 0,
                                      std::optional<std::size_t> track = std::nullopt) const {
        if (!clocks_) return std::nullopt;
        const std::size_t t = track.value_or(ref_.gap_pattern.front());
        const ReferenceTrack& sound = ref_.tracks[t];
        const std::uint64_t pictures = found - clocks_->pictures;
        double video = static_cast<double>(pictures * video_.sample_delta) / video_.timescale;
        // A longer first picture moves every later one.
        if (clocks_->pictures == 0 && found > 0 && video_.start_delta > video_.sample_delta)
            video += static_cast<double>(video_.start_delta - video_.sample_delta) / video_.timescale;
        const std::uint64_t frames = pcm_frames_[t] + more - clocks_->sound_frames[t];
        return video - static_cast<double>(frames * sound.sample_delta) / sound.timescale;
    }

    double lowest_lead() const { return ref_.picture_lead->first - lead_slack_; }
    double highest_lead() const { return ref_.picture_lead->second + lead_slack_; }

    bool sound_allows_picture() const {
        const auto raw = raw_lead();
        return !raw || *raw + clocks_->offset_low <= highest_lead();
    }

    // Whether a chunk of `frames` frames of `track` may end where the next
    // picture begins, by the sound's clock.
    bool sound_catches_up(std::size_t track, std::uint64_t frames) const {
        const auto raw = raw_lead(frames, track);
        return !raw || (*raw + clocks_->offset_low <= highest_lead() && *raw + clocks_->offset_high >= lowest_lead());
    }

    // Where one PCM track lies between the pictures and both a picture and
    // a chunk of sound of one of the reference's lengths (ending at a
    // picture) begin at `pos`: whether the sound leaves the clocks nearer
    // the middle of the reference's range than the picture would.
    bool sound_fits_better(std::uint64_t pos) {
        if (ref_.gap_pattern.size() != 1 || !std::isfinite(clocks_->offset_high - clocks_->offset_low)) return false;
        const std::size_t track = ref_.gap_pattern.front();
        const ReferenceTrack& t = ref_.tracks[track];
        const std::uint64_t fit = (to_ - pos) / t.pcm_frame_bytes;
        const double middle = (ref_.picture_lead->first + ref_.picture_lead->second) / 2;
        const double offset = (clocks_->offset_low + clocks_->offset_high) / 2;
        const double picture = std::abs(*raw_lead() + offset - middle);
        const auto better = [&](std::uint64_t k) {
            return k <= fit && sound_catches_up(track, k) && std::abs(*raw_lead(k, track) + offset - middle) < picture &&
                   video_starts_at(pos + k * t.pcm_frame_bytes);
        };
        for (std::uint64_t length : t.chunk_lengths)
            if (better(length)) return true;
        const std::uint64_t largest = std::max(t.largest_chunk_samples, t.typical_chunk_samples);
        for (std::uint64_t k = t.chunk_grain; k <= largest; k += t.chunk_grain)
            if (better(k)) return true;
        return false;
    }

    // A picture was taken: its lead lies in the reference's range, which
    // narrows where the clocks' offset can lie. Clocks that cannot agree
    // with the range (a recording of other habits) are left alone until
    // the next damaged stretch.
    void clocks_saw_picture() {
        // The recording's first picture starts the clocks: no lead.
        if (!clocks_ || result_.video.size() == 1) return;
        const double raw = *raw_lead_of(result_.video.size() - 1);
        clocks_->offset_low = std::max(clocks_->offset_low, lowest_lead() - raw);
        clocks_->offset_high = std::min(clocks_->offset_high, highest_lead() - raw);
        if (clocks_->offset_low > clocks_->offset_high) {
            clocks_->offset_low = -std::numeric_limits<double>::infinity();
            clocks_->offset_high = std::numeric_limits<double>::infinity();
        }
    }

    // Forgets the sample that ends at `pos`, when it is video or AAC, and
    // returns where the damaged stretch begins.
    std::uint64_t drop_last_sample(std::uint64_t pos) {
        if (!result_.video.empty() && last_ == Last::Video) {
            const VideoSample v = result_.video.back();
            if (v.offset + v.size == pos) {
                result_.video.pop_back();
                pos = v.offset;
            }
        } else if (last_ == Last::Aac || last_ == Last::Metadata) {
            auto& aac = result_.audio[last_track_].samples;
            if (!aac.empty() && aac.back().offset + aac.back().size == pos) {
                pos = aac.back().offset;
                aac.pop_back();
            }
        }
        // Every track's samples lie in file order: the last of each is where
        // its data ends.
        result_.data_end = 0;
        if (!result_.video.empty()) result_.data_end = result_.video.back().offset + result_.video.back().size;
        for (std::size_t i = 0; i < result_.audio.size(); ++i) {
            const ScannedAudio& a = result_.audio[i];
            if (!a.samples.empty()) result_.data_end = std::max(result_.data_end, a.samples.back().offset + a.samples.back().size);
            if (!a.pcm.empty())
                result_.data_end = std::max(result_.data_end, a.pcm.back().offset + a.pcm.back().frames * ref_.tracks[i].pcm_frame_bytes);
        }
        last_ = Last::None;
        return pos;
    }

    // Whether of the samples kept, the one that ends last is a picture.
    bool last_kept_is_a_picture() const {
        if (result_.video.empty()) return false;
        const std::uint64_t picture_end = result_.video.back().offset + result_.video.back().size;
        for (std::size_t i = 0; i < result_.audio.size(); ++i) {
            const ScannedAudio& a = result_.audio[i];
            if (!a.samples.empty() && a.samples.back().offset + a.samples.back().size > picture_end) return false;
            if (!a.pcm.empty() && a.pcm.back().offset + a.pcm.back().frames * ref_.tracks[i].pcm_frame_bytes > picture_end)
                return false;
        }
        return true;
    }

    void add_video(std::uint64_t pos, const AccessUnit& au) {
        SliceInfo first = au.first;
        if (!sound_resumed_) ++result_.skipped.back().pictures_before_sound;
        if (awaiting_keyframe_) {
            if (!first.keyframe) {
                ++result_.skipped.back().video_held_back;
                return;
            }
            // Decoding starts afresh at this keyframe, as at the start of a
            // stream: its order counting too, and pictures that lead it
            // (referring to what the stretch destroyed) are left out.
            awaiting_keyframe_ = false;
            after_resync_ = true;
            first.resets_order = true;
        } else if (after_resync_) {
            if (first.skipped_leading) {
                ++result_.skipped.back().video_held_back;
                ++result_.skipped.back().video_leading_held_back;
                return;
            }
            after_resync_ = first.keyframe;
        }
        if (first.resets_order && !result_.video.empty()) ++period_;
        VideoSample s;
        s.offset = pos;
        s.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(au.end - pos, UINT32_MAX));
        s.keyframe = first.keyframe;
        s.period = period_;
        s.poc = saturated_poc(poc_.next(first));
        result_.video.push_back(s);
        clocks_saw_picture();
        result_.data_end = std::max(result_.data_end, au.end);
        last_ = Last::Video;
    }

    // The audio chunks between two video frames, in the reference's order.
    // Returns where they end, or none when no audio chunk begins at `pos`.
    // The last chunk of the pattern runs up to the next video frame, unless
    // the tracks take turns (tracks_take_turns): then the last chunk is no
    // longer than usual either, and audio that goes on behind the pattern
    // takes turns again (a gap longer than the pattern, or the end of a
    // recording, where a muxer writes out the audio of every track left
    // behind the last picture).
    std::optional<std::uint64_t> audio_gap(std::uint64_t pos) {
        // Behind a gap whose last PCM chunk found no picture at its end,
        // what follows is damage, not another gap: PCM would take any bytes
        // there as sound.
        if (pos == pcm_gap_broken_at_) return std::nullopt;
        gap_from_ = pos;
        const std::size_t n = ref_.gap_pattern.size();
        std::uint64_t cur = pos;
        // Where the gap's data ends: the end of the last sample kept (a
        // second video track's pictures, and what is stepped over up to
        // them, may stand last).
        std::uint64_t counted = pos;
        for (std::size_t k = 0; k < n && cur < to_;) {
            cur = metadata_run(cur, &counted);
            if (cur >= to_ || picture_due_at(cur)) break;
            const std::size_t track = ref_.gap_pattern[k];
            const bool last = k + 1 == n && !tracks_take_turns_;
            const std::uint64_t max_frames = last ? std::numeric_limits<std::uint64_t>::max()
                                                  : std::max<std::uint64_t>(ref_.tracks[track].typical_chunk_samples, 1);
            // PCM chunks that the end of the data cuts off share what is left
            // in proportion: they cover the same stretch of time.
            std::uint64_t shared_frame_bytes = 0;
            for (std::size_t j = k; j < ref_.gap_pattern.size(); ++j) {
                const ReferenceTrack& t = ref_.tracks[ref_.gap_pattern[j]];
                if (t.kind != TrackKind::Pcm || !wanted_[ref_.gap_pattern[j]]) {
                    shared_frame_bytes = 0;
                    break;
                }
                shared_frame_bytes += t.pcm_frame_bytes;
            }
            const std::uint64_t end = chunk(track, cur, max_frames, shared_frame_bytes);
            if (end == cur) break;
            // A chunk stepped over ends where a picture begins; only the
            // video's is sure to be kept behind it.
            if (keeps_samples(track)) counted = end;
            cur = end;
            if (picture_due_at(cur)) break;
            k = k + 1 == n && tracks_take_turns_ ? 0 : k + 1;
        }
        if (cur != pos) cur = metadata_run(cur, &counted);
        if (cur == pos) return std::nullopt;
        if (!dry_) result_.data_end = std::max(result_.data_end, counted);
        return cur;
    }

    // One chunk of `track` at `pos`; returns its end (`pos` for none).
    std::uint64_t chunk(std::size_t track, std::uint64_t pos, std::uint64_t max_frames, std::uint64_t shared_frame_bytes) {
        const ReferenceTrack& t = ref_.tracks[track];
        if (!wanted_[track]) return step_over(pos);
        if (t.kind == TrackKind::Pcm) return pcm_chunk(track, pos, max_frames, shared_frame_bytes);
        if (t.kind == TrackKind::Aac) return aac_chunk(track, pos, max_frames);
        return pos;
    }

    // Whether `track`'s chunks are split into samples that are kept.
    bool keeps_samples(std::size_t track) const {
        const ReferenceTrack& t = ref_.tracks[track];
        return wanted_[track] && (t.kind == TrackKind::Pcm || (t.kind == TrackKind::Aac && aac_frames(track) != nullptr));
    }

    // A chunk of a track left out: up to the next video frame.
    std::uint64_t step_over(std::uint64_t pos) {
        const std::uint64_t reach = std::min(to_, pos + max_nal_);
        for (std::uint64_t q = pos + 1; q < reach; ++q)
            if (video_starts_at(q)) return q;
        return pos;
    }

    AacFrames* aac_frames(std::size_t track) const {
        for (const auto& [i, f] : aac_)
            if (i == track) return f.get();
        return nullptr;
    }

    std::uint64_t aac_chunk(std::size_t track, std::uint64_t pos, std::uint64_t max_frames) {
        AacFrames* frames = aac_frames(track);
        if (!frames) return step_over(pos);
        const std::size_t span = audio_span(track);
        std::vector<std::uint32_t> kept;
        std::uint64_t cur = pos, found = 0;
        while (found < max_frames && cur < to_) {
            // A copy: looking for video at each frame end may move the window.
            const ByteSpan in_window = window_.at(cur, span);
            audio_copy_.assign(in_window.begin(), in_window.end());
            const ByteSpan data(audio_copy_);
            const std::uint64_t base = cur;
            bool ended = false;
            const bool more_follows = data.size() == span && to_ - cur > span;
            const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(max_frames - found, SIZE_MAX));
            const auto ends_chunk = [&](std::size_t end) {
                ended = video_starts_at(base + end);
                return ended;
            };
            auto lengths = frames->split(data, more_follows, most, ends_chunk);
            // A frame the decoder read to the end of the span is followed by
            // zero bytes only (it swallows them): its end is where they
            // begin, as at the end of the data.
            if (lengths.empty() && more_follows) lengths = frames->split(data, false, most, ends_chunk);
            for (std::uint32_t len : lengths) cur += len;
            kept.insert(kept.end(), lengths.begin(), lengths.end());
            found += lengths.size();
            if (lengths.empty() || ended || data.size() < span) break;
        }
        if (!dry_) keep_aac(track, pos, kept);
        return cur;
    }

    // How much AAC data is split at once: a few of the reference's chunks.
    std::size_t audio_span(std::size_t track) const {
        const ReferenceTrack& t = ref_.tracks[track];
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(
            AUDIO_SPAN_FACTOR * std::max<std::uint64_t>(t.typical_chunk_samples, 1) * t.max_sample_size, MIN_AUDIO_SPAN,
            MAX_AUDIO_SPAN));
    }

    void keep_aac(std::size_t track, std::uint64_t pos, const std::vector<std::uint32_t>& lengths) {
        AudioSamples& out = result_.audio[track].samples;
        for (std::uint32_t len : lengths) {
            out.push_back({pos, len});
            pos += len;
        }
        if (!lengths.empty()) {
            last_ = Last::Aac;
            last_track_ = track;
        }
    }

    std::uint64_t pcm_chunk(std::size_t track, std::uint64_t pos, std::uint64_t max_frames, std::uint64_t shared_frame_bytes) {
        const ReferenceTrack& t = ref_.tracks[track];
        const std::uint64_t frame = t.pcm_frame_bytes;
        const std::uint64_t typical = std::max<std::uint64_t>(t.typical_chunk_samples, 1);
        std::uint64_t fit = (to_ - pos) / frame;
        std::uint64_t frames = 0;
        // No chunk of the reference is longer: a chunk whose end lies beyond
        // runs into damage (noise parses as sound, so only the missing
        // picture behind it can show where it ends).
        const std::uint64_t largest = std::max(t.largest_chunk_samples, typical);
        std::uint64_t reach = std::min({fit, max_frames, largest});
        if (typical <= fit && typical == max_frames) frames = typical;
        else frames = pcm_chunk_end(track, pos, reach, max_frames);
        if (frames == 0) {
            // The last chunk of a recording may be longer than any before
            // it (a muxer writes out the sound left behind the last picture):
            // sound up to the end of the data, with no picture in it, is that.
            // A picture anywhere in it that the stream goes on after is one
            // that damage moved off the sound's frames: the damage ends there.
            // A picture that the end of the data cuts short ends the sound
            // where it begins: its bytes are no sound.
            const bool near_the_end = fit <= reach + typical * END_CHUNK_REACH;
            std::uint64_t left = to_ - pos;
            if (const auto cut = near_the_end ? cut_picture_on_frame_grid(pos, 0, fit, frame, t.chunk_grain) : std::nullopt) {
                reach = fit = *cut;
                left = *cut * frame;
            } else if (near_the_end && fit > reach &&
                !picture_on_frame_grid(pos, reach + 1, fit, frame, t.chunk_grain) &&
                !picture_going_on_in(pos + reach * frame, to_, longest_gap_of_sound()))
                reach = fit;
            if (fit <= reach) {
                if (shared_frame_bytes > frame && left % shared_frame_bytes == 0) frames = left / shared_frame_bytes;
                else frames = trim_zero_frames(pos, fit, frame);
            } else {
                // Damage follows. The chunk is taken at its usual size, as
                // the reference lays it out: the sound keeps its time (its
                // sample count is its clock), and where the damage reaches
                // into it, it plays as noise.
                frames = trim_zero_frames(pos, typical, frame);
                if (!dry_ && frames > 0) {
                    pcm_gap_broken_at_ = pos + frames * frame;
                    pcm_gap_broken_from_ = gap_from_;
                }
            }
        }
        if (frames == 0) return pos;
        if (!dry_) {
            result_.audio[track].pcm.push_back({pos, frames});
            pcm_frames_[track] += frames;
            last_ = Last::Pcm;
            sound_resumed_ = true;
        }
        return pos + frames * frame;
    }

    // Where a PCM chunk at `pos` of no more than `reach` frames ends: the
    // first of the reference's chunk lengths, then of the multiples of the
    // step they share, at which a picture begins; else the first frame
    // behind which a picture begins that the stream goes on after (sound
    // bytes read as the start of a picture far too often to trust one
    // alone); `max_frames` when it is reached first; 0 for none.
    std::uint64_t pcm_chunk_end(std::size_t track, std::uint64_t pos, std::uint64_t reach, std::uint64_t max_frames) {
        const ReferenceTrack& t = ref_.tracks[track];
        const std::uint64_t frame = t.pcm_frame_bytes;
        const auto picture_ends = [&](std::uint64_t k) { return sound_catches_up(track, k) && video_starts_at(pos + k * frame); };
        for (std::uint64_t length : t.chunk_lengths)
            if (length <= reach && picture_ends(length)) return length;
        const std::uint64_t grain = t.chunk_grain;
        for (std::uint64_t k = grain; k <= reach; k += grain)
            if (picture_ends(k)) return k;
        const std::uint64_t behind = std::max(t.largest_chunk_samples, t.typical_chunk_samples) * frame;
        for (std::uint64_t k = 1; k <= reach; ++k) {
            if (k % grain == 0 || !sound_catches_up(track, k)) continue;
            if (const auto au = access_unit(pos + k * frame, false); au && stream_goes_on_after(*au, behind)) return k;
        }
        return max_frames <= reach ? max_frames : 0;
    }

    // Whether a picture begins at pos + k * frame for some multiple k of
    // `grain` in [first, last].
    bool picture_on_frame_grid(std::uint64_t pos, std::uint64_t first, std::uint64_t last, std::uint64_t frame,
                               std::uint64_t grain) {
        for (std::uint64_t k = (first + grain - 1) / grain * grain; k <= last; k += grain)
            if (video_starts_at(pos + k * frame)) return true;
        return false;
    }

    // The first frame k in [first, last] on the chunks' grain at which a
    // picture begins that the end of the data cuts short.
    std::optional<std::uint64_t> cut_picture_on_frame_grid(std::uint64_t pos, std::uint64_t first, std::uint64_t last,
                                                           std::uint64_t frame, std::uint64_t grain) {
        for (std::uint64_t k = (first + grain - 1) / grain * grain; k <= last; k += grain)
            if (picture_cut_at(pos + k * frame)) return k;
        return std::nullopt;
    }

    // Whether a picture begins in [from, to) behind which the stream goes on
    // (another picture, or audio no longer than `behind` and then one or the
    // end of the data).
    bool picture_going_on_in(std::uint64_t from, std::uint64_t to, std::uint64_t behind) {
        for (auto c = could_begin_nal_in(from, to, RESYNC_STEP); c; c = could_begin_nal_in(*c + 1, to, RESYNC_STEP))
            if (const auto au = access_unit(*c, false); au && goes_on_or_ends_after(*au, behind)) return true;
        return false;
    }

    // Whether the stream goes on after `au` (see stream_goes_on_after), or
    // no more than `behind` bytes are left behind it: the sound behind the
    // last picture.
    bool goes_on_or_ends_after(const AccessUnit& au, std::uint64_t behind) {
        return to_ - au.end <= behind || stream_goes_on_after(au, behind);
    }

    // The most sound the reference holds between two pictures: the longest
    // chunk of each sound track, one after the other.
    std::uint64_t longest_gap_of_sound() const {
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < ref_.tracks.size(); ++i) {
            const ReferenceTrack& t = ref_.tracks[i];
            const std::uint64_t samples = std::max(t.largest_chunk_samples, t.typical_chunk_samples);
            if (t.kind == TrackKind::Pcm) bytes += samples * t.pcm_frame_bytes;
            else if (t.kind == TrackKind::Aac) bytes += samples * t.max_sample_size;
        }
        return bytes;
    }

    // A chunk cut off by the end of the data: its trailing zero frames are
    // more likely a zero-filled tail than silence.
    std::uint64_t trim_zero_frames(std::uint64_t pos, std::uint64_t frames, std::uint64_t frame) {
        while (frames > 0) {
            const ByteSpan f = window_.at(pos + (frames - 1) * frame, static_cast<std::size_t>(frame));
            if (std::any_of(f.begin(), f.end(), [](std::uint8_t b) { return b != 0; })) break;
            --frames;
        }
        return frames;
    }

    // Where a zero-filled tail begins, when one begins at `pos` or after
    // a sample cut short there.
    std::optional<std::uint64_t> zero_tail_near(std::uint64_t pos) {
        std::uint64_t zeros_from = pos;
        for (std::uint64_t at = pos; at < to_;) {
            const ByteSpan b = window_.at(at, SCAN_WINDOW);
            if (b.empty()) break;
            const auto last = std::find_if(b.rbegin(), b.rend(), [](std::uint8_t x) { return x != 0; });
            if (last != b.rend()) zeros_from = at + static_cast<std::uint64_t>(b.rend() - last);
            if (zeros_from - pos > end_slack_) return std::nullopt;
            at += b.size();
        }
        if (zeros_from >= to_) return std::nullopt;
        return zeros_from;
    }

    bool index_starts_at(std::uint64_t pos) {
        const ByteSpan h = window_.at(pos, SHORT_HEADER_LEN);
        return h.size() == SHORT_HEADER_LEN && std::equal(MOOV.begin(), MOOV.end(), h.begin() + 4,
                                                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }

    // The next picture behind a damaged stretch that begins at `pos`,
    // trusted only when the stream goes on behind it: another picture, or
    // audio and then a picture, or the end of the data. The audio from there
    // on is kept; pictures only from the next keyframe on.
    std::optional<std::uint64_t> resync_after(std::uint64_t pos) {
        for (auto c = could_begin_nal_in(pos + 1, to_, RESYNC_STEP); c; c = could_begin_nal_in(*c + 1, to_, RESYNC_STEP)) {
            const std::uint64_t q = *c;
            const auto au = access_unit(q, false);
            if (!au) continue;
            if (au->end == to_ || video_starts_at(au->end)) return q;
            dry_ = true;
            auto after_audio = audio_gap(au->end);
            // A second video track's picture may split the sound between
            // two pictures in two.
            for (unsigned n = 0; after_audio && !second_video_.empty() && n < MAX_SPLIT_GAPS && *after_audio < to_ &&
                                 !video_starts_at(*after_audio);
                 ++n) {
                const auto more = audio_gap(*after_audio);
                if (!more) break;
                after_audio = more;
            }
            dry_ = false;
            if (after_audio && (*after_audio == to_ || video_starts_at(*after_audio))) return q;
        }
        return std::nullopt;
    }

    // Where a damaged stretch ends, the resynchronisation finds the next
    // picture; the sound written just before it is kept too. When every chunk
    // between two pictures is PCM, those chunks have the reference's usual
    // sizes back from the picture (PCM has no syntax that could show where
    // they begin). They are kept only behind a stretch longer than them and
    // when the pictures from `picture` on fill a whole video chunk (or the
    // last one): a picture in the middle of a chunk has the damaged rest of
    // its chunk before it, not sound.
    std::uint64_t pcm_gap_before(std::uint64_t picture, std::uint64_t stretch_from) {
        std::uint64_t bytes = 0;
        for (std::size_t track : ref_.gap_pattern) {
            const ReferenceTrack& t = ref_.tracks[track];
            if (t.kind != TrackKind::Pcm || !wanted_[track]) return picture;
            bytes += std::max<std::uint64_t>(t.typical_chunk_samples, 1) * t.pcm_frame_bytes;
        }
        if (bytes == 0 || picture - stretch_from <= bytes) return picture;
        std::uint64_t pictures = 0, at = picture;
        for (; pictures < video_.fewest_chunk_samples; ++pictures) {
            const auto au = access_unit(at, false);
            if (!au) break;
            at = au->end;
        }
        // The last video chunk of a recording may hold fewer pictures: it is
        // whole when no more than one gap of sound follows it to the end.
        const bool whole = pictures >= video_.fewest_chunk_samples || (pictures > 0 && to_ - at <= bytes);
        return whole ? picture - bytes : picture;
    }

    // A gap whose last PCM chunk found no picture at its end was laid out
    // from where it began, chunk by chunk; the damage may have begun in the
    // picture before it (a picture with a damaged end can pass for whole).
    // When the gap before the next picture behind the damage begins inside
    // the broken one, the damage had reached the place where that gap seemed
    // to begin: its chunks lie elsewhere and are forgotten, and the damaged
    // stretch begins where the gap did (the picture before it is then
    // dropped as damaged). Otherwise the gap keeps its chunks and only the
    // picture before it is dropped. Returns where the stretch begins.
    std::uint64_t relay_broken_gap(std::uint64_t picture, std::uint64_t broken_at) {
        const std::uint64_t from = pcm_gap_broken_from_;
        const std::uint64_t start = pcm_gap_before(picture, from);
        if (start == picture || start >= broken_at) {
            if (!result_.video.empty() && result_.video.back().offset + result_.video.back().size == from)
                result_.video.pop_back();
            return broken_at;
        }
        for (std::size_t i = 0; i < result_.audio.size(); ++i) {
            PcmRuns& runs = result_.audio[i].pcm;
            while (!runs.empty() && runs.back().offset >= from) {
                pcm_frames_[i] -= runs.back().frames;
                runs.pop_back();
            }
        }
        last_ = Last::Video;
        return from;
    }

    // What a batch may have to undo.
    struct Snapshot {
        ParameterSets params;
        PocCounter poc;
        std::uint32_t period;
        bool awaiting_keyframe, after_resync;
        Last last;
        std::size_t last_track, video, aac;
        std::uint64_t data_end;
        std::vector<SkippedStretch> skipped;
    };

    Snapshot snapshot() const {
        return {params_,        poc_,        period_, awaiting_keyframe_, after_resync_, last_, last_track_,
                result_.video.size(), result_.audio[*batch_track_].samples.size(), result_.data_end, result_.skipped};
    }

    void restore(Snapshot s) {
        params_ = std::move(s.params);
        poc_ = s.poc;
        period_ = s.period;
        awaiting_keyframe_ = s.awaiting_keyframe;
        after_resync_ = s.after_resync;
        last_ = s.last;
        last_track_ = s.last_track;
        while (result_.video.size() > s.video) result_.video.pop_back();
        auto& aac = result_.audio[*batch_track_].samples;
        while (aac.size() > s.aac) aac.pop_back();
        result_.data_end = s.data_end;
        result_.skipped = std::move(s.skipped);
    }

    // A batch: the pictures from a place on, added as found, and the AAC
    // chunks between them, each guessed to end where the next picture begins.
    struct Pass {
        std::vector<GuessedChunk> chunks;
        std::uint64_t end = 0;       // where the pass stopped
        bool ends_in_audio = false;  // its last item is a chunk
        bool added = false;          // it added a picture
        bool last = false;           // no batch follows: the pass met the end or something else
    };

    Pass batch_pass(std::uint64_t pos) {
        const std::uint64_t span = audio_span(*batch_track_);
        Pass pass;
        std::uint64_t p = pos;
        std::optional<AccessUnit> au;  // the picture at `p`, once found
        while (true) {
            if (p >= to_) {
                pass.last = true;
                break;
            }
            if (pass.chunks.size() >= BATCH_CHUNKS || p - pos >= BATCH_BYTES) break;
            if (!au) au = access_unit(p, true);
            if (au) {
                add_video(p, *au);
                p = au->end;
                au.reset();
                pass.ends_in_audio = false;
                pass.added = true;
                continue;
            }
            const std::uint64_t reach = std::min<std::uint64_t>(to_ - p, span);
            auto next = next_picture(p, reach);
            if (!next) {
                // Something else is here: the scan takes it one step at a
                // time, and none of these bytes is searched again.
                one_by_one_until_ = p + reach;
                pass.last = true;
                break;
            }
            pass.chunks.push_back({p, next->first});
            p = next->first;
            au = next->second;
            pass.ends_in_audio = true;
        }
        pass.end = p;
        return pass;
    }

    struct Flying {
        Snapshot before;  // the state before its pass
        Pass pass;
        std::uint64_t start;
    };

    // Checks a batch's guesses once its chunks are split. When all hold its
    // audio is kept, and `next_before` (the state before the pass that
    // followed, when one did) learns of it; otherwise everything from the
    // batch on is undone and the scan goes one by one past the wrong guess.
    bool land(Flying& f, Snapshot* next_before) {
        const std::size_t track = *batch_track_;
        const std::vector<GuessedChunkSplit> splits = pool_->finish();
        const std::vector<GuessedChunk>& chunks = f.pass.chunks;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            if (splits[k].error) std::rethrow_exception(splits[k].error);
            if (splits[k].end == chunks[k].to) continue;
            // A picture seemed to begin inside the audio, or the audio
            // ended before the picture.
            restore(std::move(f.before));
            if (++result_.guesses_undone >= MAX_WRONG_GUESSES) batch_track_.reset();
            one_by_one_until_ = std::max(chunks[k].to, splits[k].end);
            return false;
        }
        std::size_t frames = 0;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            keep_aac(track, chunks[k].from, splits[k].lengths);
            frames += splits[k].lengths.size();
            result_.data_end = std::max(result_.data_end, chunks[k].to);
        }
        if (next_before) {
            next_before->aac += frames;
            next_before->data_end = std::max(next_before->data_end, chunks.back().to);
            if (f.pass.ends_in_audio) {
                next_before->last = Last::Aac;
                next_before->last_track = track;
            }
        }
        return true;
    }

    // Batches from `pos` on, one after another: while one batch's chunks are
    // split on the pool's threads, the next batch's pass runs here. A chunk
    // splits into the same frames this way as one by one, so what the
    // batches keep is what the scan would find. Returns where they end
    // (`pos` when they did nothing).
    std::uint64_t batches(std::uint64_t pos) {
        std::optional<Flying> flying;
        std::uint64_t p = pos;
        while (true) {
            Snapshot before = snapshot();
            Pass pass = batch_pass(p);
            if (flying) {
                if (!land(*flying, &before)) return flying->start;
                // The last item found decides what the scan last kept.
                last_ = pass.added || !flying->pass.ends_in_audio ? Last::Video : Last::Aac;
                flying.reset();
            }
            if (pass.chunks.empty()) return pass.end;
            if (!pool_) pool_ = std::make_unique<AacChunkPool>(input_, ref_.tracks[*batch_track_].audio_config, threads_);
            if (!pool_->usable()) {
                restore(std::move(before));
                batch_track_.reset();
                return p;
            }
            pool_->start(pass.chunks);
            const bool last = pass.last;
            flying = Flying{std::move(before), std::move(pass), p};
            p = flying->pass.end;
            if (last) {
                if (!land(*flying, nullptr)) return flying->start;
                last_ = flying->pass.ends_in_audio ? Last::Aac : Last::Video;
                return p;
            }
        }
    }

    // The first picture that begins in (from, from + reach), and where. Its
    // parameter sets become the stream's, as when the scan reaches it: only
    // batches look ahead like this, and they are undone as a whole.
    std::optional<std::pair<std::uint64_t, AccessUnit>> next_picture(std::uint64_t from, std::uint64_t reach) {
        const std::uint64_t end = from + reach;
        // A little at a time: the next picture is usually close.
        for (auto c = could_begin_nal_in(from + 1, end, NEXT_VIDEO_STEP); c; c = could_begin_nal_in(*c + 1, end, NEXT_VIDEO_STEP)) {
            const auto au = access_unit(*c, false);
            if (!au || au->end - *c > GUESS_SIZE_FACTOR * video_.max_sample_size || !stream_goes_on_after(*au, reach))
                continue;
            return std::pair{*c, *access_unit(*c, true)};
        }
        return std::nullopt;
    }

    // Whether another picture follows `au`, at once or behind audio no
    // longer than `reach`. Bytes inside audio that read as a picture seldom
    // claim a picture's size, nor end where the stream goes on: the guess is
    // better for asking.
    bool stream_goes_on_after(const AccessUnit& au, std::uint64_t reach) {
        if (au.end >= to_ || video_starts_at(au.end)) return true;
        const std::uint64_t end = au.end + std::min(reach, to_ - au.end);
        for (auto c = could_begin_nal_in(au.end + 1, end, NEXT_VIDEO_STEP); c; c = could_begin_nal_in(*c + 1, end, NEXT_VIDEO_STEP))
            if (video_starts_at(*c)) return true;
        return false;
    }

    // The first place in [from, end) where a NAL unit could begin, read
    // `step` bytes at a time; most bytes fail the first test, and only the
    // places that pass are worth a look at whole access units.
    std::optional<std::uint64_t> could_begin_nal_in(std::uint64_t from, std::uint64_t end, std::uint64_t step) {
        const std::size_t header = video_.length_size + nal_header_length(video_.codec);
        for (std::uint64_t q = from; q < end;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - q, step) + header);
            const ByteSpan s = window_.at(q, want);
            if (s.size() < header) return std::nullopt;
            const auto candidates = static_cast<std::size_t>(std::min<std::uint64_t>(s.size() - header + 1, end - q));
            const std::uint8_t* p = s.data();
            for (std::size_t i = 0; i < candidates; ++i) {
                // A length this long begins with a byte no larger than this:
                // most bytes fail on it alone, and where it must be zero the
                // next zero byte is found at once.
                if (p[i] > max_first_byte_) {
                    if (max_first_byte_ != 0) continue;
                    const void* zero = std::memchr(p + i, 0, candidates - i);
                    if (!zero) break;
                    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p);
                }
                if (could_begin_nal(p + i)) return q + i;
            }
            q += candidates;
        }
        return std::nullopt;
    }

    // What access_unit() asks of a first NAL unit before reading further.
    bool could_begin_nal(const std::uint8_t* p) const {
        const std::uint64_t len = nal_length(p);
        if (len < nal_header_length(video_.codec) || len > max_nal_) return false;
        const std::uint8_t* nal = p + video_.length_size;
        return nal_role(video_.codec, nal) != NalRole::Invalid && allowed_.test(nal_type(video_.codec, nal));
    }

    Reader& input_;
    ScanWindow window_;
    std::uint64_t from_, to_;
    const Reference& ref_;
    const ReferenceTrack& video_;
    const std::vector<bool>& wanted_;
    ParameterSets params_;
    std::bitset<64> allowed_;
    // The video tracks beside the one rebuilt whose pictures are told apart
    // by their parameter sets: stepped over where they lie.
    struct SecondVideo {
        ParameterSets params;
        std::bitset<64> allowed;
    };
    std::vector<SecondVideo> second_video_;
    std::uint64_t max_nal_ = MIN_NAL_BOUND;
    std::uint8_t max_first_byte_ = 0xFF;  // the largest first byte of a length no longer than max_nal_
    bool runs_past_end_ = false;
    // The reference's stream holds another view (3D): see continues_picture.
    bool multiview_ = false;
    // The clocks of the pictures and the sound where only PCM lies between
    // the pictures (see raw_lead): what was found when they were last
    // anchored, and where their offset can lie since. Pictures may lead by
    // lead_slack_ beyond the reference's range.
    struct Clocks {
        std::uint64_t pictures = 0;                // pictures found by then
        std::vector<std::uint64_t> sound_frames;   // PCM frames found by then, by track
        double offset_low = 0, offset_high = 0;
    };
    std::optional<Clocks> clocks_;
    double lead_slack_ = 0;
    // The metadata tracks looked for between the samples, and the sizes of
    // the samples of tracks left out that are stepped over.
    std::vector<std::size_t> metadata_;
    std::vector<std::uint64_t> stepped_over_;
    std::vector<std::uint8_t> metadata_audio_;
    // What is left at the end smaller than this is a sample the file cut.
    std::uint64_t end_slack_ = 0;
    // Audio looked at while testing a resynchronisation point is not kept.
    bool dry_ = false;
    // See tracks_take_turns.
    bool tracks_take_turns_ = false;
    // The end of the last gap whose closing PCM chunk found no end.
    std::uint64_t pcm_gap_broken_at_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t pcm_gap_broken_from_ = 0;  // where that gap began
    std::uint64_t gap_from_ = 0;             // where the gap being read began
    bool awaiting_keyframe_ = false;
    bool sound_resumed_ = true;  // a PCM chunk was found behind the last stretch
    bool after_resync_ = false;
    Last last_ = Last::None;
    std::size_t last_track_ = 0;
    PocCounter poc_;
    std::uint32_t period_ = 0;
    std::vector<std::pair<std::size_t, std::unique_ptr<AacFrames>>> aac_;
    std::vector<std::uint8_t> audio_copy_;
    std::vector<std::uint64_t> pcm_frames_;  // PCM sample frames found so far, by track
    ScanResult result_;
    // Batches: the AAC track they split, the threads they use, and where
    // the scan goes one by one for now.
    std::optional<std::size_t> batch_track_;
    unsigned threads_ = 1;
    std::unique_ptr<AacChunkPool> pool_;
    std::uint64_t one_by_one_until_ = 0;
};

}  // namespace

ScanResult scan_samples(Reader& input, std::uint64_t from, std::uint64_t to, const Reference& ref,
                         const std::vector<bool>& wanted, Progress& progress, const ScanOptions& options) {
    return Scanner(input, from, to, ref, wanted, progress, options).run();
}

}  // namespace video_repair::detail
