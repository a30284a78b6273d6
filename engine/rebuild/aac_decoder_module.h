// FFmpeg's AAC decoder as a module the rebuild loads only when it splits AAC
// audio: the libraries FFmpeg's decoder pulls in take longer to load than
// many repairs take, and most runs never need them. The module offers the
// decoder's few raw steps; what they mean for where a frame ends is worked
// out in aac_frames.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct VideoRepairAacDecoder VideoRepairAacDecoder;

struct VideoRepairAacFunctions {
    // A decoder for a track's AudioSpecificConfig, or null when FFmpeg has no
    // AAC decoder or refuses the config.
    VideoRepairAacDecoder* (*open)(const std::uint8_t* config, std::size_t size);
    void (*close)(VideoRepairAacDecoder* decoder);
    // Starts decoding `data` afresh as one packet; 0 when the decoder refuses it.
    int (*start)(VideoRepairAacDecoder* decoder, const std::uint8_t* data, std::size_t size);
    // The packet's next frame: 1, with the packet's bytes that were still
    // left when the frame began in `*left`; 0 once the packet is used up;
    // -1 for data that does not decode.
    int (*next)(VideoRepairAacDecoder* decoder, std::size_t* left);
};

// The module's one exported function, found by this name: its functions.
#define VIDEO_REPAIR_AAC_FUNCTIONS "video_repair_aac_functions"
typedef const VideoRepairAacFunctions* (*VideoRepairAacFunctionsGetter)();

}
