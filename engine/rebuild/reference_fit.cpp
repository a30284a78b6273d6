#include "engine/rebuild/reference_fit.h"

#include <algorithm>
#include <map>
#include <cmath>
#include <utility>

#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/picture_decoding.h"

namespace video_repair::detail {

namespace {

// The pictures whose slice headers are compared: a few groups of pictures.
constexpr std::size_t PICTURES_COMPARED = 60;
// Of those, how many may break the order of frame numbers or picture order
// counts (a picture cut by damage reads wrongly): one in ten.
constexpr std::size_t MISREAD_SHARE = 10;
// Where every picture of a scan is judged: the bytes read of each first
// (its parameter sets and first slice header mostly lie within), and how many
// slices are held at most before a keyframe that starts the order afresh.
constexpr std::uint32_t SLICE_HEADER_READ = 8 * 1024;
constexpr std::size_t PICTURES_PER_RUN = 4096;
// A picture is shown at most this many places away from where it is
// decoded; orders read with the wrong number of bits land far beyond.
constexpr std::int64_t MAX_REORDER = 32;
// The pictures decoded for the proof: a keyframe and the few behind it. A
// misfit's pictures fail at the first; more would cost time and the
// decoder's memory for its reference pictures.
constexpr std::size_t PICTURES_DECODED = 4;
// How many keyframes are tried before the pictures are taken not to decode
// with the reference's configuration: damage inside a keyframe that spares
// its structure spoils its group only, and a misfit fails at every one.
constexpr std::size_t KEYFRAMES_TRIED = 3;
// Where no picture is found, how much of the media data is looked at to
// tell which codec its pictures are in, and how many NAL units in a row
// make a chain.
constexpr std::uint64_t CODEC_GUESS_SPAN = 4 * 1024 * 1024;
constexpr unsigned CHAIN = 3;
constexpr std::uint64_t MAX_CHAINED_NAL = 4 * 1024 * 1024;
// A sample larger than this is not read for the proof.
constexpr std::uint64_t MAX_PROOF_SAMPLE = 64ULL * 1024 * 1024;

const char* codec_word(VideoCodec codec) { return codec == VideoCodec::H264 ? "H.264" : "HEVC"; }

std::string profile_name(VideoCodec codec, unsigned profile) {
    if (codec == VideoCodec::H264) {
        switch (profile) {
            case 66: return "Baseline";
            case 77: return "Main";
            case 88: return "Extended";
            case 100: return "High";
            case 110: return "High 10";
            case 122: return "High 4:2:2";
            case 244: return "High 4:4:4";
            default: break;
        }
    } else {
        switch (profile) {
            case 1: return "Main";
            case 2: return "Main 10";
            case 3: return "Main Still Picture";
            case 4: return "Range Extensions";
            default: break;
        }
    }
    return "profile " + std::to_string(profile);
}

std::string size_words(const PictureFormat& f) { return std::to_string(f.width) + "x" + std::to_string(f.height); }

// " (H.264 High, 1280x720)": what the reference's video is, for a note.
std::string settings_words(const ReferenceTrack& video) {
    const auto format = video.params.first_format();
    if (!format) return {};
    return " (" + std::string(codec_word(video.codec)) + " " + profile_name(video.codec, format->profile) + ", " +
           size_words(*format) + ")";
}

std::vector<std::uint8_t> read_sample(Reader& input, std::uint64_t offset, std::uint32_t size) {
    if (size > MAX_PROOF_SAMPLE) return {};
    std::vector<std::uint8_t> bytes(size);
    bytes.resize(input.read_at(offset, bytes.data(), bytes.size()));
    return bytes;
}

// Whether a chain of NAL units that parse as `codec` begins at `p`: each
// length leads to the next.
bool nal_chain_at(const std::uint8_t* p, std::size_t left, VideoCodec codec) {
    std::size_t at = 0;
    bool slice = false;
    for (unsigned n = 0; n < CHAIN; ++n) {
        if (left - at < 4 + nal_header_length(codec)) return n > 0 && at == left && slice;
        const std::uint64_t len = (std::uint64_t{p[at]} << 24) | (std::uint64_t{p[at + 1]} << 16) |
                                  (std::uint64_t{p[at + 2]} << 8) | p[at + 3];
        if (len < nal_header_length(codec) || len > MAX_CHAINED_NAL) return false;
        const NalRole role = nal_role(codec, p + at + 4);
        if (role == NalRole::Invalid) return false;
        slice = slice || role == NalRole::Slice;
        at += 4 + static_cast<std::size_t>(len);
        if (at > left) return n + 1 == CHAIN && slice;
    }
    return slice;
}

// Which codec the pictures at the start of [from, to) are in, when one of
// the two shows chains of NAL units there and the other does not.
std::optional<VideoCodec> guess_codec(Reader& input, std::uint64_t from, std::uint64_t to) {
    const auto span = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, CODEC_GUESS_SPAN));
    std::vector<std::uint8_t> bytes(span);
    bytes.resize(input.read_at(from, bytes.data(), bytes.size()));
    std::map<VideoCodec, std::size_t> chains;
    for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
        if (bytes[i] != 0) continue;  // a NAL unit's length is far below 16 MiB
        for (VideoCodec codec : {VideoCodec::H264, VideoCodec::HEVC})
            if (nal_chain_at(bytes.data() + i, bytes.size() - i, codec)) ++chains[codec];
    }
    const std::size_t h264 = chains[VideoCodec::H264], hevc = chains[VideoCodec::HEVC];
    if (h264 > 2 * hevc && h264 > 0) return VideoCodec::H264;
    if (hevc > 2 * h264 && hevc > 0) return VideoCodec::HEVC;
    return std::nullopt;
}

// Whether the frame numbers of H.264 pictures follow each other: every
// picture after a reference picture numbered n is numbered n or n + 1.
std::size_t frame_number_breaks(const std::vector<SliceInfo>& slices) {
    std::size_t breaks = 0;
    std::optional<std::uint32_t> previous;
    for (const SliceInfo& s : slices) {
        const std::uint32_t max = std::uint32_t{1} << s.log2_max_frame_num;
        bool follows = true;
        if (s.keyframe) follows = s.frame_num == 0;
        else if (previous) follows = s.frame_num == *previous || s.frame_num == (*previous + 1) % max;
        breaks += follows ? 0 : 1;
        if (s.keyframe || s.reference) previous = s.frame_num;
    }
    return breaks;
}

// How many pictures are shown at no place near where they are decoded, or
// share their picture order count with another picture of their period.
std::size_t picture_order_breaks(const std::vector<SliceInfo>& slices) {
    std::vector<std::pair<std::int64_t, std::size_t>> period;  // order count, decoding index
    std::size_t breaks = 0;
    auto judge = [&] {
        std::vector<std::pair<std::int64_t, std::size_t>> shown = period;
        std::sort(shown.begin(), shown.end());
        for (std::size_t rank = 0; rank < shown.size(); ++rank) {
            const bool duplicate = rank > 0 && shown[rank].first == shown[rank - 1].first;
            const std::int64_t moved = static_cast<std::int64_t>(rank) - static_cast<std::int64_t>(shown[rank].second);
            if (duplicate || moved > MAX_REORDER || moved < -MAX_REORDER) ++breaks;
        }
        period.clear();
    };
    PocCounter poc;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (slices[i].resets_order && !period.empty()) judge();
        period.emplace_back(poc.next(slices[i]), period.size());
    }
    judge();
    return breaks;
}

std::optional<std::string> misread_pictures(const Reference& ref, Reader& input, const ScanResult& first, bool& out_of_order) {
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    ParameterSets params = video.params;
    std::vector<SliceInfo> slices;
    for (std::size_t i = 0; i < first.video.size() && slices.size() < PICTURES_COMPARED; ++i) {
        const std::vector<std::uint8_t> au = read_sample(input, first.video[i].offset, first.video[i].size);
        if (const auto s = first_slice(au.data(), au.size(), video.length_size, params)) slices.push_back(*s);
    }
    if (slices.empty()) return std::nullopt;
    // The stream's own parameter sets, where it carries them, say what its
    // pictures are.
    const auto theirs = params.format(slices.front().sps_id);
    const auto ours = video.params.format(slices.front().sps_id);
    if (theirs && ours && !(*theirs == *ours)) {
        if (theirs->width != ours->width || theirs->height != ours->height)
            return "its pictures are " + size_words(*ours) + ", this file's are " + size_words(*theirs);
        return std::string("its video is ") + codec_word(video.codec) + " " + profile_name(video.codec, ours->profile) +
               ", this file's is " + profile_name(video.codec, theirs->profile);
    }
    if (slices.size() < 2) return std::nullopt;
    const std::size_t allowed = std::max<std::size_t>(1, slices.size() / MISREAD_SHARE);
    const std::size_t breaks =
        std::max(video.codec == VideoCodec::H264 ? frame_number_breaks(slices) : 0, picture_order_breaks(slices));
    out_of_order = breaks > allowed;
    if (out_of_order)
        return "its encoder settings" + settings_words(video) + " read this file's pictures wrongly: another camera, or other settings";
    return std::nullopt;
}

// The pictures from the `from`-th on, up to the next keyframe after it, at
// most PICTURES_DECODED.
std::vector<std::vector<std::uint8_t>> group_of_pictures(Reader& input, const VideoSamples& video, std::size_t from) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::size_t i = from; i < video.size() && pictures.size() < PICTURES_DECODED; ++i) {
        if (i > from && video[i].keyframe) break;
        pictures.push_back(read_sample(input, video[i].offset, video[i].size));
    }
    return pictures;
}

PictureDecoding::Verdict decode_from(const Reference& ref, Reader& input, const VideoSamples& video, std::size_t from) {
    const ReferenceTrack& track = ref.tracks[ref.video_track];
    return decode_pictures(track.codec, track.decoder_config, group_of_pictures(input, video, from)).verdict;
}

// The index of the first keyframe at or after `from`.
std::optional<std::size_t> keyframe_from(const VideoSamples& video, std::size_t from) {
    for (std::size_t i = from; i < video.size(); ++i)
        if (video[i].keyframe) return i;
    return std::nullopt;
}

}  // namespace

DecodableKeyframe decodable_keyframe(const Reference& ref, Reader& input, const VideoSamples& video) {
    DecodableKeyframe found;
    std::optional<std::size_t> keyframe = keyframe_from(video, 0);
    found.first = keyframe.value_or(0);
    for (std::size_t tried = 0; keyframe && tried < KEYFRAMES_TRIED; ++tried) {
        if (decode_from(ref, input, video, *keyframe) != PictureDecoding::Verdict::Failed) {
            found.index = keyframe;
            return found;
        }
        found.failed = true;
        keyframe = keyframe_from(video, *keyframe + 1);
    }
    return found;
}

std::vector<bool> tracks_looked_for(const Reference& ref) {
    std::vector<bool> wanted(ref.tracks.size(), false);
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
        const TrackKind kind = ref.tracks[i].kind;
        wanted[i] = kind == TrackKind::Video ? i == ref.video_track
                                             : kind == TrackKind::Pcm || kind == TrackKind::Metadata ||
                                                   (kind == TrackKind::Aac && aac_splitting_available());
    }
    return wanted;
}

FitProof prove_fit(const Reference& ref, Reader& input, std::uint64_t from, std::uint64_t to, const std::atomic<bool>* cancel) {
    Progress quiet(RepairControl{{}, cancel});
    const std::uint64_t first_to = from + std::min(to - from, FIT_SCAN_SPAN);
    const ScanResult first = scan_samples(input, from, first_to, ref, tracks_looked_for(ref), quiet, ScanOptions{false, 1});
    FitProof proof;
    if (auto why = misfit(ref, input, first, from, first_to, proof.out_of_order)) {
        proof.why = std::move(*why);
        return proof;
    }
    proof.fits = !first.video.empty();
    if (const auto keyframe = decodable_keyframe(ref, input, first.video).index)
        proof.decoded_from = first.video[*keyframe].offset;
    return proof;
}

std::optional<std::string> misfit(const Reference& ref, Reader& input, const ScanResult& first, std::uint64_t from,
                                  std::uint64_t to, bool& out_of_order) {
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    if (first.video.empty()) {
        const auto codec = guess_codec(input, from, to);
        if (codec && *codec != video.codec)
            return std::string("its video is ") + codec_word(video.codec) + ", this file's is " + codec_word(*codec);
        return std::nullopt;
    }
    if (auto why = misread_pictures(ref, input, first, out_of_order)) return why;
    const DecodableKeyframe keyframe = decodable_keyframe(ref, input, first.video);
    if (keyframe.failed && !keyframe.index) {
        return "this file's pictures don't decode with its settings" + settings_words(video) +
               ": another picture size, profile or camera";
    }
    return std::nullopt;
}

DecodableKeyframe first_decodable_keyframe(const Reference& ref, Reader& input, const ScanResult& scan,
                                           const FitProof& proof) {
    // The proof decoded its pictures already where its first scan found them.
    for (std::size_t i = 0; proof.decoded_from && i < scan.video.size(); ++i) {
        if (scan.video[i].offset > *proof.decoded_from) break;
        if (scan.video[i].offset != *proof.decoded_from || !scan.video[i].keyframe) continue;
        DecodableKeyframe found;
        found.index = i;
        found.first = keyframe_from(scan.video, 0).value_or(i);
        found.failed = found.first != i;
        return found;
    }
    return decodable_keyframe(ref, input, scan.video);
}

void drop_scan_before(ScanResult& scan, std::size_t picture, const Reference& ref) {
    const std::uint64_t from = scan.video[picture].offset;
    const std::uint64_t pictures_dropped = picture;
    VideoSamples pictures;
    for (std::size_t i = picture; i < scan.video.size(); ++i) pictures.push_back(scan.video[i]);
    scan.video = std::move(pictures);
    // The sound goes with the pictures by time, not by place: a recording
    // may keep all its sound in one chunk in front of its pictures, and
    // the sound that plays with the pictures left out is what is dropped.
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    const double seconds = video.timescale == 0 ? 0.0
                                                : static_cast<double>(pictures_dropped) * video.sample_delta /
                                                      video.timescale;
    const auto frames_in = [seconds](const ReferenceTrack& t) {
        if (t.timescale == 0) return std::uint64_t{0};
        const double per_frame = std::max<std::uint32_t>(t.sample_delta, 1);
        return static_cast<std::uint64_t>(std::llround(seconds * t.timescale / per_frame));
    };
    std::vector<std::uint64_t> audio_dropped(scan.audio.size(), 0);
    for (std::size_t t = 0; t < scan.audio.size() && t < ref.tracks.size(); ++t) {
        ScannedAudio& a = scan.audio[t];
        const ReferenceTrack& track = ref.tracks[t];
        if (track.kind == TrackKind::Aac) {
            const std::uint64_t n = std::min<std::uint64_t>(frames_in(track), a.samples.size());
            AudioSamples kept;
            for (std::size_t i = n; i < a.samples.size(); ++i) kept.push_back(a.samples[i]);
            a.samples = std::move(kept);
            audio_dropped[t] = n;
        } else if (track.kind == TrackKind::Pcm) {
            // PCM is counted in frames; a run may be entered in its middle.
            std::uint64_t left = frames_in(track);
            PcmRuns runs;
            for (PcmRun r : a.pcm) {
                const std::uint64_t n = std::min(left, r.frames);
                left -= n;
                audio_dropped[t] += n;
                r.offset += n * track.pcm_frame_bytes;
                r.frames -= n;
                if (r.frames > 0) runs.push_back(r);
            }
            a.pcm = std::move(runs);
        } else {
            // The samples of other tracks go where they lie.
            AudioSamples kept;
            for (const AudioSample& s : a.samples) {
                if (s.offset < from) ++audio_dropped[t];
                else kept.push_back(s);
            }
            a.samples = std::move(kept);
        }
    }
    std::vector<SkippedStretch> skipped;
    for (SkippedStretch s : scan.skipped) {
        if (s.to <= from) continue;
        s.video_before -= std::min<std::uint64_t>(s.video_before, pictures_dropped);
        for (std::size_t t = 0; t < s.audio_before.size() && t < audio_dropped.size(); ++t)
            s.audio_before[t] -= std::min(s.audio_before[t], audio_dropped[t]);
        skipped.push_back(std::move(s));
    }
    scan.skipped = std::move(skipped);
}

bool pictures_follow_each_other(const Reference& ref, Reader& input, const ScanResult& scan, const Progress& progress) {
    const ReferenceTrack& video = ref.tracks[ref.video_track];
    ParameterSets params = video.params;
    std::vector<SliceInfo> run;
    const auto breaks_in_run = [&] {
        const std::size_t breaks =
            std::max(video.codec == VideoCodec::H264 ? frame_number_breaks(run) : 0, picture_order_breaks(run));
        run.clear();
        return breaks;
    };
    std::size_t stretch = 0;
    for (const VideoSample& picture : scan.video) {
        // Behind a damaged stretch the pictures resume at a keyframe and
        // count afresh.
        bool behind_stretch = false;
        while (stretch < scan.skipped.size() && scan.skipped[stretch].to <= picture.offset) {
            behind_stretch = true;
            ++stretch;
        }
        progress.check_cancel();
        // The picture's first bytes, or all of it where its slice header
        // lies further in (behind large parameter sets or SEI).
        const auto slice = [&]() -> std::optional<SliceInfo> {
            const std::uint32_t head = std::min(picture.size, SLICE_HEADER_READ);
            std::vector<std::uint8_t> au = read_sample(input, picture.offset, head);
            if (auto found = first_slice(au.data(), au.size(), video.length_size, params)) return found;
            if (head == picture.size) return std::nullopt;
            au = read_sample(input, picture.offset, picture.size);
            return first_slice(au.data(), au.size(), video.length_size, params);
        }();
        if (!slice) return false;
        // A run ends at a keyframe that starts the order afresh, so that the
        // slices held stay few.
        if (behind_stretch || (slice->resets_order && run.size() >= PICTURES_PER_RUN)) {
            if (breaks_in_run() > 0) return false;
        }
        run.push_back(*slice);
    }
    return breaks_in_run() == 0;
}

std::optional<std::size_t> first_undecodable_resumption(const Reference& ref, Reader& input, const ScanResult& scan) {
    for (std::size_t k = 0; k < scan.skipped.size(); ++k) {
        const auto keyframe = keyframe_from(scan.video, static_cast<std::size_t>(scan.skipped[k].video_before));
        if (!keyframe) continue;
        const auto verdict = decode_from(ref, input, scan.video, *keyframe);
        if (verdict == PictureDecoding::Verdict::Unavailable) return std::nullopt;
        if (verdict == PictureDecoding::Verdict::Failed) return k;
    }
    return std::nullopt;
}

void cut_scan_at(ScanResult& scan, std::size_t stretch, const Reference& ref) {
    const SkippedStretch cut = scan.skipped[stretch];
    while (scan.video.size() > cut.video_before) scan.video.pop_back();
    scan.data_end = scan.video.empty() ? 0 : scan.video.back().offset + scan.video.back().size;
    for (std::size_t t = 0; t < scan.audio.size(); ++t) {
        ScannedAudio& a = scan.audio[t];
        const std::uint64_t keep = t < cut.audio_before.size() ? cut.audio_before[t] : 0;
        while (a.samples.size() > keep) a.samples.pop_back();
        // PCM counts frames: runs are kept while their frames fit.
        std::uint64_t frames = 0;
        std::size_t runs = 0;
        while (runs < a.pcm.size() && frames + a.pcm[runs].frames <= keep) frames += a.pcm[runs++].frames;
        while (a.pcm.size() > runs) a.pcm.pop_back();
        if (!a.samples.empty()) scan.data_end = std::max(scan.data_end, a.samples.back().offset + a.samples.back().size);
        if (!a.pcm.empty())
            scan.data_end = std::max(scan.data_end, a.pcm.back().offset + a.pcm.back().frames * ref.tracks[t].pcm_frame_bytes);
    }
    scan.skipped.resize(stretch);
    scan.why = DataEnd::Undecodable;
    scan.stopped_at = cut.from;
}

}  // namespace video_repair::detail
