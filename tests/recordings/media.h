// What ffprobe and ffmpeg say about a recording, and which of its frames
// must come out of a repaired copy exactly as they come out of the original.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace recording_tests {

// The shared test helpers, by their short names.
using video_repair::fixtures::utf8;
using video_repair::test_support::ProcessResult;
using video_repair::test_support::find_on_path;
using video_repair::test_support::run_program;

// One top-level box of an intact sample, found by walking its size fields.
struct TopLevelBox {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string type;
};

// The top-level boxes of an intact file (sizes 0 and 1 understood); empty
// when the walk does not tile the file exactly.
std::vector<TopLevelBox> list_top_level_boxes(const std::vector<std::uint8_t>& bytes);

struct StreamInfo {
    int index = 0;
    std::string codec_type;      // "video", "audio", ...
    std::string codec_name;
    std::int64_t time_base_num = 1;
    std::int64_t time_base_den = 1;
    double duration_seconds = 0;  // as the container gives it
};

// One packet as the demuxer reads it: where its bytes lie in the file.
struct PacketInfo {
    int stream = 0;
    std::int64_t pts = 0;
    std::uint64_t pos = 0;
    std::uint64_t size = 0;
    bool keyframe = false;
};

struct ProbeResult {
    int exit_code = -1;
    std::string errors;          // ffprobe's standard error
    std::vector<StreamInfo> streams;
    std::vector<PacketInfo> packets;   // in demuxing order, so in decoding order per stream
    double duration_seconds = 0;       // the recording's, as the container gives it
};

// A decoded frame is known by its stream and presentation time stamp; the
// value is ffmpeg's MD5 of the decoded picture or samples.
using FrameKey = std::pair<int, std::int64_t>;
using FrameHashes = std::map<FrameKey, std::string>;

class MediaTools {
public:
    MediaTools(std::filesystem::path ffprobe, std::filesystem::path ffmpeg, std::filesystem::path scratch);

    // Streams and packets of `file`, as ffprobe reads them. With
    // `every_sample`, the samples an edit list leaves out of playback (an
    // iPhone's last AAC frames) are listed too: every sample the index has.
    ProbeResult probe(const std::filesystem::path& file, bool every_sample = false) const;

    // ffmpeg's per-frame MD5 of every decoded frame of every stream, decoding
    // from the start, or from the keyframe at or before `seek_seconds`.
    FrameHashes frame_hashes(const std::filesystem::path& file, const std::optional<std::string>& seek_seconds) const;

private:
    std::filesystem::path ffprobe_;
    std::filesystem::path ffmpeg_;
    std::filesystem::path scratch_;
};

// The frames of a recording whose decoding depends only on bytes in
// [intact_begin, intact_end) of the file, and where decoding has to start
// for the comparison to be fair to both files.
struct ComparablePlan {
    std::vector<FrameKey> frames;
    // Seconds to seek to: the first intact keyframe of the first video
    // stream, when packets in front of it are damaged; none to decode from
    // the start.
    std::optional<std::string> seek_seconds;
};

// A video frame qualifies when every packet of its stream from the last
// keyframe up to it lies inside the intact stretch (a closed group of
// pictures depends on nothing before its keyframe); an audio frame when its
// packet and the one before it do (AAC overlaps each frame with the previous).
ComparablePlan plan_comparable_frames(const ProbeResult& original, std::uint64_t intact_begin,
                                      std::uint64_t intact_end);

}  // namespace recording_tests
