// FFmpeg's H.264 and HEVC decoders in the rebuild's decoder module: a few
// pictures decoded with a stream's decoder configuration, to prove that
// the configuration is the stream's. The caller sees only C.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct VideoRepairPictureFunctions {
    // Decodes `count` pictures (whole samples, in decoding order) of an
    // H.264 (`hevc` 0) or HEVC (`hevc` 1) stream whose avcC or hvcC payload
    // is `config`. 1 when every picture came out whole; 0 when the decoder
    // refused one or concealed damage in it (its index in `*failed_at`);
    // -1 when no decoder could be opened.
    int (*decode)(int hevc, const std::uint8_t* config, std::size_t config_size, const std::uint8_t* const* pictures,
                  const std::size_t* sizes, std::size_t count, std::size_t* failed_at);
};

// The module exports this name: a function that gives the table.
#define VIDEO_REPAIR_PICTURE_FUNCTIONS "video_repair_picture_functions"

}
