// Finds the samples in the media data of a recording whose index is lost:
// video access units by their NAL units, audio chunks between them by the
// reference's interleave pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/progress.h"
#include "engine/reader.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_list.h"

namespace video_repair::detail {

// One record per sample found, millions in a long recording: kept small.
struct VideoSample {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t period = 0;   // counts the pictures that start picture order counting afresh
    std::int32_t poc = 0;       // picture order count within its period, saturated on absurd streams
    bool keyframe = false;
    bool operator==(const VideoSample&) const = default;
};
static_assert(sizeof(VideoSample) <= 24);

struct AudioSample {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool operator==(const AudioSample&) const = default;
};
static_assert(sizeof(AudioSample) <= 16);

// A picture order count as the record keeps it: a count beyond 32 bits is
// damage or an absurd stream, held at the limit rather than wrapped.
constexpr std::int32_t saturated_poc(std::int64_t poc) {
    return poc > INT32_MAX ? INT32_MAX : poc < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(poc);
}


// PCM is indexed by chunk: one record per run of frames, never per frame.
struct PcmRun {
    std::uint64_t offset = 0;
    std::uint64_t frames = 0;
    bool operator==(const PcmRun&) const = default;
};

using VideoSamples = SampleList<VideoSample>;
using AudioSamples = SampleList<AudioSample>;
using PcmRuns = SampleList<PcmRun>;

// What the scan found of one track other than the video.
struct ScannedAudio {
    AudioSamples samples;  // AAC frames, or a metadata track's samples, one record each
    PcmRuns pcm;
    bool operator==(const ScannedAudio&) const = default;
};

enum class DataEnd {
    EndOfData,    // the media data (or the file) ends
    ZeroTail,     // only zero bytes follow
    IndexStart,   // a cut-off index (moov) begins here
    Undecodable,  // what follows decodes as neither video nor audio
};

struct SkippedStretch {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    // The samples found before it: video frames, and per reference track
    // AAC frames or PCM sample frames.
    std::uint64_t video_before = 0;
    std::vector<std::uint64_t> audio_before;
    // Pictures behind it left out until the next keyframe (they refer to
    // pictures the stretch destroyed).
    std::uint64_t video_held_back = 0;
    // Of those, the leading pictures behind the keyframe: they come after it
    // in decoding order, so the keyframe's time does not wait for them.
    std::uint64_t video_leading_held_back = 0;
    // Pictures behind it, kept or held back, before the first PCM chunk
    // behind it: they were written before that sound, so they play before
    // it.
    std::uint64_t pictures_before_sound = 0;
    // The sample before it and the one behind it are pictures: where the
    // reference writes its pictures in long runs, the stretch destroyed
    // pictures only.
    bool between_pictures = false;
    bool operator==(const SkippedStretch&) const = default;
};

struct ScanResult {
    VideoSamples video;
    std::vector<ScannedAudio> audio;       // every track but the video, by reference track index
    std::uint64_t data_end = 0;            // the end of the last sample found
    DataEnd why = DataEnd::EndOfData;
    std::uint64_t stopped_at = 0;          // where the scan stopped
    std::vector<SkippedStretch> skipped;
    // Batches of guessed chunk ends undone because a guess was wrong: how
    // the scan spent its time, not what it found.
    unsigned guesses_undone = 0;
};

// How the scan spends its time; the samples it finds are the same either way.
struct ScanOptions {
    // Splits the AAC chunks between video frames many at a time, on this
    // many threads, after guessing where each ends (one AAC track only).
    bool batched = true;
    unsigned threads = 0;  // 0: as many as default_split_threads() says
};

// Scans [from, to) of `input`. `wanted[i]` says whether the reference's
// track i is looked for (tracks left out are stepped over when they lie
// between video frames). Progress is reported in bytes of `input`, from 0.
ScanResult scan_samples(Reader& input, std::uint64_t from, std::uint64_t to, const Reference& ref,
                         const std::vector<bool>& wanted, Progress& progress, const ScanOptions& options = {});

}  // namespace video_repair::detail
