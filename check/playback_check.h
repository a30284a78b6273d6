// Whether a repaired copy plays: the copy is opened the way a player opens
// it (FFmpeg's demuxer), every sample its index lists must lie inside the
// file, and the first and the last keyframe of each video stream and the
// first frame of each audio stream must decode.
//
// The check reads only the index and the few samples it decodes, never the
// whole file, and opens the copy for reading only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace video_repair::check {

enum class StreamKind { Video, Audio };

// One video or audio stream of the copy, as its index describes it.
struct StreamFacts {
    StreamKind kind = StreamKind::Video;
    std::string codec;                // the name users know, e.g. "H.264", "AAC"
    int width = 0;                    // video only
    int height = 0;                   // video only
    int sample_rate = 0;              // audio only, in Hz
    double duration_seconds = 0;      // 0 when the index does not say
};

enum class Verdict {
    Plays,           // opens, every sample inside the file, every checked frame decodes
    DoesNotOpen,     // the demuxer refuses the file, or it holds no video or audio stream
    EndsEarly,       // the index lists samples past the end of the file
    DoesNotDecode,   // a checked frame would not decode
};

struct PlaybackCheck {
    Verdict verdict = Verdict::DoesNotOpen;
    std::vector<StreamFacts> streams;   // video streams first, then audio, each in file order
    // What went wrong, in the user's words, as the end of a sentence
    // (e.g. "its video stops at 3 min 10 s of 12 min 30 s"); empty when it plays.
    std::string problem;

    bool plays() const { return verdict == Verdict::Plays; }
};

// Checks the copy at `path`. Never throws for anything about the file: a
// copy that cannot be opened or read is a verdict, not an error.
PlaybackCheck check_playback(const std::filesystem::path& path);

// Readies FFmpeg's decoders for the codecs cameras and phones write (their
// tables are built on first use), so that a later check spends its time on
// the copy alone. Optional; a front end may call it on another thread while
// the repair runs.
void prepare_decoders();

// The one line a front end shows, e.g. "The repaired copy plays: 1 video
// stream (H.264, 1920x1080, 12 min 30 s) and 1 audio stream (AAC, 48 kHz)",
// or a warning that starts with "Warning: ".
std::string describe(const PlaybackCheck& check);

// Durations as the line writes them: "45 s", "12 min 30 s", "1 h 05 min".
std::string describe_duration(double seconds);

// Sample rates as the line writes them: "48 kHz", "22.05 kHz".
std::string describe_sample_rate(int hertz);

// The stable word for a verdict, for machine-readable output ("plays",
// "does_not_open", "ends_early", "does_not_decode").
const char* verdict_name(Verdict verdict);

}  // namespace video_repair::check
