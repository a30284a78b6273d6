#include "engine/rebuild/picture_decoding.h"

namespace video_repair::detail {

PictureDecoding decode_pictures(VideoCodec, ByteSpan, const std::vector<std::vector<std::uint8_t>>&) { return {}; }

}  // namespace video_repair::detail
