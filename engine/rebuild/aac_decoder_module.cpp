// The module's side: FFmpeg's AAC decoder behind the functions of
// aac_decoder_module.h. Nothing may leave it as an exception: its caller
// sees only C.
#include "engine/rebuild/aac_decoder_module.h"

#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

struct VideoRepairAacDecoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<std::uint8_t> buffer;  // the packet's bytes, with the padding FFmpeg reads past them

    ~VideoRepairAacDecoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

namespace {

VideoRepairAacDecoder* open(const std::uint8_t* config, std::size_t size) noexcept {
    // Decoding damage and the bytes after a chunk fails by design; the
    // decoder's own complaints about it would only clutter the output.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec || size == 0) return nullptr;
    auto* d = new (std::nothrow) VideoRepairAacDecoder;
    if (!d) return nullptr;
    d->ctx = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->ctx && d->packet && d->frame) {
        d->ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (d->ctx->extradata) {
            std::memcpy(d->ctx->extradata, config, size);
            d->ctx->extradata_size = static_cast<int>(size);
            d->ctx->thread_count = 1;
            if (avcodec_open2(d->ctx, codec, nullptr) == 0) return d;
        }
    }
    delete d;
    return nullptr;
}

void close(VideoRepairAacDecoder* decoder) noexcept { delete decoder; }

int start(VideoRepairAacDecoder* d, const std::uint8_t* data, std::size_t size) noexcept {
    avcodec_flush_buffers(d->ctx);
    try {
        d->buffer.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::memcpy(d->buffer.data(), data, size);
    av_packet_unref(d->packet);
    d->packet->data = d->buffer.data();
    d->packet->size = static_cast<int>(size);
    return avcodec_send_packet(d->ctx, d->packet) == 0 ? 1 : 0;
}

int next(VideoRepairAacDecoder* d, std::size_t* left) noexcept {
    const int r = avcodec_receive_frame(d->ctx, d->frame);
    if (r == AVERROR(EAGAIN)) return 0;
    if (r < 0) return -1;
    // The decoder keeps an audio packet's undecoded remainder and stamps
    // each frame with the packet size still left when it began.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    const int pkt_size = d->frame->pkt_size;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    av_frame_unref(d->frame);
    *left = pkt_size > 0 ? static_cast<std::size_t>(pkt_size) : 0;
    return 1;
}

constexpr VideoRepairAacFunctions FUNCTIONS{open, close, start, next};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VideoRepairAacFunctions* video_repair_aac_functions() {
    return &FUNCTIONS;
}
