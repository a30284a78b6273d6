// Decoding a few pictures with a stream's decoder configuration, to prove
// that the configuration is the stream's: FFmpeg's video decoder, loaded
// only when a rebuild asks (builds without FFmpeg cannot decode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/nal_syntax.h"

namespace video_repair::detail {

struct PictureDecoding {
    enum class Verdict {
        Decoded,      // every picture came out whole
        Failed,       // the decoder refused one, or concealed damage in it
        Unavailable,  // this build, or this machine, has no decoder
    };
    Verdict verdict = Verdict::Unavailable;
    std::size_t failed_at = 0;  // the first picture that failed
};

// Decodes `pictures` (whole samples, in decoding order, the first a
// keyframe) with `config`, the avcC or hvcC payload of the stream's sample
// description.
PictureDecoding decode_pictures(VideoCodec codec, ByteSpan config, const std::vector<std::vector<std::uint8_t>>& pictures);

}  // namespace video_repair::detail
