// Judging a rebuilt copy of a recording against the original by what a real
// decoder makes of both: every frame is known by its stream (the n-th video
// or audio stream, so that a copy may order its tracks differently) and its
// presentation time as an exact fraction of a second (so that a copy may
// count time in other units), and compared by ffmpeg's MD5 of the decoded
// picture or samples.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "media.h"

namespace recording_tests {

// "video 0", "audio 1": the codec type and which stream of that type.
struct StreamKey {
    std::string codec_type;
    int ordinal = 0;
    auto operator<=>(const StreamKey&) const = default;
    std::string label() const { return codec_type + " " + std::to_string(ordinal); }
};

// A presentation time in seconds as a reduced fraction, denominator > 0,
// ordered by its value.
struct Instant {
    std::int64_t num = 0;
    std::int64_t den = 1;
    bool operator==(const Instant&) const = default;
    // Cross products stay far inside 64 bits for recordings of hours in
    // units of 1/90,000 s and the recordings' time bases.
    std::strong_ordering operator<=>(const Instant& other) const { return num * other.den <=> other.num * den; }
    double seconds() const { return static_cast<double>(num) / static_cast<double>(den); }
};
Instant operator+(const Instant& a, const Instant& b);
Instant operator-(const Instant& a, const Instant& b);
Instant instant_of(std::int64_t pts, std::int64_t time_base_num, std::int64_t time_base_den);

struct FrameId {
    StreamKey stream;
    Instant time;
    auto operator<=>(const FrameId&) const = default;
};

// A packet's bytes in the file: its offset and size. A rebuilt copy keeps
// every sample at its offset, so the same place means the same bytes.
using PacketPlace = std::pair<std::uint64_t, std::uint64_t>;

struct DecodedRecording {
    int exit_code = -1;
    std::map<FrameId, std::string> hashes;
    // When known (add_packets): the presentation times of the packets at
    // each place, per stream.
    std::map<std::pair<StreamKey, PacketPlace>, std::vector<Instant>> packet_times;
};

// Decodes every video and audio stream of `file` from the start, keeping the
// container's time stamps, and hashes each frame (ffmpeg -f framemd5).
DecodedRecording decode_recording(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                  const std::filesystem::path& scratch);

// What the decoder reports while playing `file` through to the end
// (ffmpeg -v error); empty when it plays cleanly.
std::string decoder_errors(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                           const std::filesystem::path& scratch);

// The streams of a probed recording keyed as StreamKey, by ffprobe's index.
std::map<int, StreamKey> stream_keys(const ProbeResult& probe);

// Adds the packets ffprobe found in the decoded file to `decoded`.
void add_packets(DecodedRecording& decoded, const ProbeResult& probe);

// A frame of the original that a copy must bring back, and how many damaged
// stretches lie before it in the file.
struct WantedFrame {
    FrameId id;
    int stretches_before = 0;
    PacketPlace place{};
    // Judged by its packet instead of its decoded samples: FFmpeg's AAC
    // decoder carries state from frame to frame for good (the noise
    // substitution's random generator), so after a gap in the stream no AAC
    // frame decodes as it did, although its bytes are the same.
    bool by_packet = false;
};

// The frames of the original that a copy must bring back: those whose
// decoding depends only on bytes in [begin, end) of the original outside
// every `damaged` stretch (sorted, not overlapping). A video frame counts
// when every packet of its stream from the last keyframe up to it does (the
// recordings use closed groups of pictures); an AAC frame when its packet
// and the one before do (each frame overlaps the previous one); a PCM frame
// when its packet does. AAC frames after a damaged stretch are judged by
// their packets.
std::vector<WantedFrame> frames_to_recover(const ProbeResult& original, std::uint64_t begin, std::uint64_t end,
                                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& damaged);

struct StreamVerdict {
    StreamKey stream;
    std::size_t expected = 0;   // frames the copy must bring back
    std::size_t identical = 0;  // of those, decoded identically at the expected time
    // Of the others, how many the copy decodes identically at another time:
    // the frames are there, but the index gives them the wrong times.
    std::size_t at_other_times = 0;
    // How far the frames after the n-th damaged stretch moved, n from 1: a
    // rebuilt index cannot know exactly how long the destroyed stretch
    // played, so its frames may all move by one amount per stretch.
    std::vector<Instant> shift_after_stretch;
    std::vector<std::string> first_lost;  // a few of the others, for the failure message
};

// Per stream of the original, how many of `wanted` the copy decodes to the
// same hash (or, for frames judged by packet, holds the same packet) at the
// original's presentation time (after a damaged stretch: moved by the shift
// that brings back the most of them), or within `tolerance_seconds` of it
// when that is above 0. Frames the original itself does not output (an
// encoder's priming samples) are not counted.
std::vector<StreamVerdict> judge_copy(const DecodedRecording& original, const DecodedRecording& copy,
                                      const std::vector<WantedFrame>& wanted, double tolerance_seconds = 0);

// Whether every stream brought back at least `share` of its frames (and a
// stream with frames to bring back brought at least one).
bool every_stream_recovered(const std::vector<StreamVerdict>& verdicts, double share);

// The largest difference between two streams' shifts after the same damaged
// stretch, in seconds: how far video and audio drifted apart there.
double largest_drift(const std::vector<StreamVerdict>& verdicts);

std::string describe(const std::vector<StreamVerdict>& verdicts);

}  // namespace recording_tests
