// The module's side: FFmpeg's video decoders behind the function of
// picture_decoder_module.h. Nothing may leave it as an exception.
#include "engine/rebuild/picture_decoder_module.h"

#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

struct Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }

    // Every picture that comes out must be whole: no error concealed in it.
    bool drain() {
        while (true) {
            const int r = avcodec_receive_frame(ctx, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            const bool whole = frame->decode_error_flags == 0 && (frame->flags & AV_FRAME_FLAG_CORRUPT) == 0;
            av_frame_unref(frame);
            if (!whole) return false;
        }
    }
};

int decode(int hevc, const std::uint8_t* config, std::size_t config_size, const std::uint8_t* const* pictures,
           const std::size_t* sizes, std::size_t count, std::size_t* failed_at) noexcept {
    // A misfit's pictures fail by design; the decoder's complaints would
    // only clutter the output.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return -1;
    Decoder d;
    d.ctx = avcodec_alloc_context3(codec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.ctx || !d.packet || !d.frame) return -1;
    d.ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(config_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d.ctx->extradata) return -1;
    std::memcpy(d.ctx->extradata, config, config_size);
    d.ctx->extradata_size = static_cast<int>(config_size);
    d.ctx->thread_count = 1;
    // Damage the decoder would conceal is an error here.
    d.ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
    if (avcodec_open2(d.ctx, codec, nullptr) < 0) return -1;
    for (std::size_t i = 0; i <= count; ++i) {
        *failed_at = i < count ? i : count - 1;
        int r = 0;
        if (i < count) {
            if (av_new_packet(d.packet, static_cast<int>(sizes[i])) < 0) return -1;
            std::memcpy(d.packet->data, pictures[i], sizes[i]);
            r = avcodec_send_packet(d.ctx, d.packet);
            av_packet_unref(d.packet);
        } else {
            r = avcodec_send_packet(d.ctx, nullptr);  // the pictures still held for reordering
        }
        if ((r < 0 && r != AVERROR_EOF) || !d.drain()) return 0;
    }
    return 1;
}

const VideoRepairPictureFunctions FUNCTIONS = {decode};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VideoRepairPictureFunctions* video_repair_picture_functions() {
    return &FUNCTIONS;
}
