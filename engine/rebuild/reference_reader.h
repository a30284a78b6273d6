// What the rebuild takes from a healthy recording of the same camera or
// software: its tracks, their sample descriptions and timing, and how its
// chunks of video and audio follow each other.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/format/box_header.h"
#include "engine/reader.h"
#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/nal_syntax.h"

namespace video_repair::detail {

// Metadata: a track of timecode, telemetry or camera description samples
// that the rebuild can tell apart by what its samples begin with.
enum class TrackKind { Video, Aac, Pcm, Metadata, Other };

struct ReferenceTrack {
    TrackKind kind = TrackKind::Other;
    FourCC handler{};
    FourCC format{};                       // the sample description's type: avc1, mp4a, sowt, ...
    // The boxes copied into the new index as they stand.
    std::vector<std::uint8_t> tkhd, edts, mdhd, hdlr, media_header, dinf, stsd;
    std::uint32_t timescale = 0;
    std::uint32_t sample_delta = 0;        // the most common sample duration
    std::uint32_t longest_delta = 0;       // the longest sample duration
    std::uint32_t time_grid = 0;           // every sample duration is a multiple of it
    std::uint64_t sample_count = 0;
    std::uint64_t max_sample_size = 0;
    std::uint64_t typical_chunk_samples = 0;  // the most common samples per chunk
    std::uint64_t largest_chunk_samples = 0;  // the most samples in any chunk
    // The fewest samples in a chunk, the last left out (the end of the
    // recording cuts it short).
    std::uint64_t fewest_chunk_samples = 0;
    // The samples per chunk the reference uses, the most common first (the
    // last chunk left out, as the end of the recording cuts it short), and
    // the step every chunk's length is a multiple of.
    std::vector<std::uint64_t> chunk_lengths;
    std::uint64_t chunk_grain = 1;

    // Video.
    VideoCodec codec = VideoCodec::H264;
    unsigned length_size = 4;              // bytes of each NAL unit's length prefix
    ParameterSets params{VideoCodec::H264};
    std::vector<std::uint8_t> decoder_config;  // the avcC or hvcC payload, a decoder's extradata
    std::bitset<64> nal_types;             // the NAL unit types the reference's stream uses
    // The most zero bytes the reference's NAL units end in. A NAL unit's
    // last byte holds its stop bit, but some encoders pad their units with
    // zeros (trailing_zero_8bits kept from their byte stream); beyond what
    // the reference shows, a zero end is a unit cut short.
    std::uint32_t nal_zero_padding = 0;
    std::int64_t composition_delay = 0;    // the first sample's composition offset
    bool has_ctts = false;
    bool has_stss = false;
    // Keyframes come every this many pictures, the first at the first
    // picture (a camera's fixed group of pictures); 0 where they do not.
    std::uint64_t keyframe_interval = 0;
    // The frame durations vary (a variable-rate recording): the stream
    // alone cannot give the frames' times.
    bool variable_rate = false;
    // The first sample's duration where it alone differs from the usual
    // (a camera starting up); 0 otherwise.
    std::uint32_t start_delta = 0;

    // Metadata, and tracks left out: the bytes every sample of the track
    // begins with (Metadata), and the size of its samples where nearly all
    // have one (0 where they vary).
    std::vector<std::uint8_t> signature;
    std::uint64_t usual_sample_size = 0;
    // The sizes of the first samples, up to the first of the usual size (a
    // camera writes a description of itself first).
    std::vector<std::uint64_t> leading_sample_sizes;

    // Audio.
    std::vector<std::uint8_t> audio_config;  // AAC AudioSpecificConfig
    std::uint32_t pcm_frame_bytes = 0;

    // Only while the reference is read: where its chunks lie, and the
    // index of each chunk's first sample.
    std::vector<std::uint64_t> chunk_offsets;
    std::vector<std::uint64_t> chunk_first_samples;
};

struct Reference {
    std::vector<std::uint8_t> mvhd;
    std::uint32_t movie_timescale = 0;
    std::vector<ReferenceTrack> tracks;    // in the reference's order
    std::size_t video_track = 0;           // index into tracks
    // The tracks whose chunks lie between two video chunks, in file order,
    // as the reference most often shows them.
    std::vector<std::size_t> gap_pattern;
    // How much later than the first sound of a gap the first picture after
    // it is stamped, in seconds, as the reference most often shows it (a
    // muxer writes the sound of a stretch of time beside its pictures).
    double gap_lead_seconds = 0;
    // Where only PCM lies between the pictures and the frame rate is
    // steady: how far a picture's decoding time runs ahead of the end of
    // the sound written before it, at the least and at the most (seconds).
    // The sound's samples are a clock, so a chunk of sound ends where this
    // holds for the picture behind it.
    std::optional<std::pair<double, double>> picture_lead;
};

// A reference refused, with the reason for the note.
struct ReferenceProblem {
    enum class Kind { Damaged, NotVideo } kind = Kind::Damaged;
    std::string detail;
};

struct ReferenceReading {
    std::optional<Reference> reference;
    std::optional<ReferenceProblem> problem;
};

// Whether the reference's video track `track`, a second one beside the
// video rebuilt, has pictures of its own kind whose slices name picture
// parameter sets the main video's lack: its pictures are then told apart
// from the main video's by their slice headers alone.
bool second_video_told_apart(const Reference& ref, std::size_t track);

// Reads the reference whose `file_size` bytes `input` holds. Never throws
// for what the file contains; read failures pass up, and RepairCancelled
// once `cancel` is set.
ReferenceReading read_reference(Reader& input, std::uint64_t file_size, const std::atomic<bool>* cancel = nullptr);

// What a recording's index alone says of its video: enough to group
// recordings made with the same settings without reading their media.
struct ReferenceSummary {
    VideoCodec codec = VideoCodec::H264;
    std::vector<std::uint8_t> decoder_config;  // the avcC or hvcC payload
    std::uint64_t video_samples = 0;
};

// The summary of the recording whose `file_size` bytes `input` holds; none
// for a file that is no recording with H.264 or HEVC video.
std::optional<ReferenceSummary> summarize_reference(Reader& input, std::uint64_t file_size);

// The same, over an index (`moov` box, header included) already in memory,
// with `media` the file the index points into (for the stream's NAL types).
ReferenceReading read_reference_index(ByteSpan moov_payload, Reader& media, std::uint64_t media_size,
                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace video_repair::detail
