// What the rebuild takes from a healthy recording of the same camera or
// software: its tracks, their sample descriptions and timing, and how its
// chunks of video and audio follow each other.
#pragma once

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

enum class TrackKind { Video, Aac, Pcm, Other };

struct ReferenceTrack {
    TrackKind kind = TrackKind::Other;
    FourCC handler{};
    FourCC format{};                       // the sample description's type: avc1, mp4a, sowt, ...
    // The boxes copied into the new index as they stand.
    std::vector<std::uint8_t> tkhd, edts, mdhd, hdlr, media_header, dinf, stsd;
    std::uint32_t timescale = 0;
    std::uint32_t sample_delta = 0;        // the most common sample duration
    std::uint32_t time_grid = 0;           // every sample duration is a multiple of it
    std::uint64_t sample_count = 0;
    std::uint64_t max_sample_size = 0;
    std::uint64_t typical_chunk_samples = 0;  // the most common samples per chunk
    std::uint64_t largest_chunk_samples = 0;  // the most samples in any chunk
    // The fewest samples in a chunk, the last left out (the end of the
    // recording cuts it short).
    std::uint64_t fewest_chunk_samples = 0;

    // Video.
    VideoCodec codec = VideoCodec::H264;
    unsigned length_size = 4;              // bytes of each NAL unit's length prefix
    ParameterSets params{VideoCodec::H264};
    std::bitset<64> nal_types;             // the NAL unit types the reference's stream uses
    std::int64_t composition_delay = 0;    // the first sample's composition offset
    bool has_ctts = false;
    bool has_stss = false;
    // The frame durations vary (a variable-rate recording): the stream
    // alone cannot give the frames' times.
    bool variable_rate = false;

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

// Reads the reference whose `file_size` bytes `input` holds. Never throws
// for what the file contains; read failures pass up.
ReferenceReading read_reference(Reader& input, std::uint64_t file_size);

// The same, over an index (`moov` box, header included) already in memory,
// with `media` the file the index points into (for the stream's NAL types).
ReferenceReading read_reference_index(ByteSpan moov_payload, Reader& media, std::uint64_t media_size);

}  // namespace video_repair::detail
