/*
 * Hands a stream's pictures to the loaded FFmpeg module through its C table and turns its number
 * into a verdict; without a module the verdict stays Unavailable.
 */
#include "engine/rebuild/picture_decoding.h"

#include "engine/rebuild/decoder_module.h"
#include "engine/rebuild/picture_decoder_module.h"

namespace video_repair::detail {

PictureDecoding decode_pictures(VideoCodec codec, ByteSpan config, const std::vector<std::vector<std::uint8_t>>& pictures) {
    PictureDecoding result;
    // Looked up on the first call and kept for the process, a failed lookup included.
    static const auto* const functions = decoder_functions<VideoRepairPictureFunctions>(VIDEO_REPAIR_PICTURE_FUNCTIONS);
    if (!functions || pictures.empty() || config.empty()) return result;
    // These pointers borrow from `pictures`, which must stay unchanged until decode returns.
    std::vector<const std::uint8_t*> data;
    std::vector<std::size_t> sizes;
    for (const std::vector<std::uint8_t>& p : pictures) {
        data.push_back(p.data());
        sizes.push_back(p.size());
    }
    std::size_t failed_at = 0;
    const int r = functions->decode(codec == VideoCodec::HEVC ? 1 : 0, config.data(), config.size(), data.data(),
                                    sizes.data(), pictures.size(), &failed_at);
    if (r < 0) return result;
    result.verdict = r == 1 ? PictureDecoding::Verdict::Decoded : PictureDecoding::Verdict::Failed;
    result.failed_at = failed_at;
    return result;
}

}  // namespace video_repair::detail
