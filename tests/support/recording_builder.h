// Small hand-made recordings whose index lists real samples: tracks of
// length-prefixed H.264 or HEVC pictures, raw AAC frames or PCM, with the
// sample tables a muxer writes (stts, ctts, stss, stsc, stsz, stco or co64,
// sdtp, an edit list), the index in front of the media data or behind it.
// For the tests of the index edits and for the fuzzer's seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/box_builder.h"

namespace video_repair::fixtures {

struct TrackLayout {
    std::string codec = "avc1";  // avc1, hvc1, mp4a, or sowt (PCM, which no test can read)
    std::vector<std::uint32_t> sample_sizes = std::vector<std::uint32_t>(12, 40);
    std::uint32_t samples_per_chunk = 3;
    std::uint32_t timescale = 90'000;
    std::uint32_t sample_delta = 3'000;
    bool composition_offsets = false;  // ctts
    bool sync_samples = false;         // stss: every third sample
    bool dependencies = false;         // sdtp
    bool edit_list = false;            // elst: one edit over the whole media, from its second sample
    bool wide_offsets = false;         // co64
    bool one_size = false;             // stsz with one size for every sample (the first's)
    // AAC: the first frame opens with a fill element naming the encoder, as
    // FFmpeg's encoder writes it.
    bool encoder_named = false;
};

struct RecordingLayout {
    std::vector<TrackLayout> tracks = {TrackLayout{}};
    bool index_first = true;
    std::uint32_t movie_timescale = 1'000;
    // Bytes of a `free` box behind the index, as muxers leave for edits in place.
    std::uint32_t free_behind_index = 0;
};

struct Recording {
    Bytes bytes;
    std::size_t moov_at = 0;
    std::size_t mdat_at = 0;
    // Each chunk's offset, per track.
    std::vector<std::vector<std::uint64_t>> chunk_at;
    // Each sample's offset, per track, in decoding order.
    std::vector<std::vector<std::size_t>> sample_at;
};

// The bytes of one sample of `codec` of `size` bytes: a NAL unit whose
// length prefix covers it, or a raw AAC frame with a single channel
// element; noise for PCM.
Bytes sample_bytes(const std::string& codec, std::uint32_t size, std::uint32_t seed);
// A raw AAC frame of `size` bytes whose single channel element follows a
// fill element holding an encoder's name (from 24 bytes on; a smaller frame
// has none).
Bytes aac_frame_named_by_its_encoder(std::uint32_t size, std::uint32_t seed);

Recording make_recording(const RecordingLayout& layout);

// The index (`moov`) of `layout` with the chunks at `chunk_offsets`, per track.
Bytes make_index(const RecordingLayout& layout, const std::vector<std::vector<std::uint64_t>>& chunk_offsets);

}  // namespace video_repair::fixtures
