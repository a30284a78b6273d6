// The names users know codecs by, for the check's line.
#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <string>

namespace video_repair::check {

// "H.264", "AAC", ...; an unlisted codec by FFmpeg's short name in capitals.
std::string codec_display_name(AVCodecID id);

}  // namespace video_repair::check
