#include "engine/rebuild/aac_frames.h"

#include <algorithm>
#include <cstring>

#ifdef VR_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}
#endif

namespace video_repair::detail {

#ifdef VR_HAVE_FFMPEG

namespace {

// One decode call sees at most this much audio: far more than any chunk
// a camera writes between two video frames, little enough to copy.
constexpr std::size_t DECODE_WINDOW = 1024 * 1024;
// An AAC frame holds at most 6,144 bits per channel; eight channels bound
// what one frame can use.
constexpr std::size_t MAX_FRAME_BYTES = 6144 / 8 * 8;

}  // namespace

struct AacFrames::Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<std::uint8_t> buffer;

    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }

    // Starts decoding `data` afresh as one packet.
    bool start(ByteSpan data) {
        avcodec_flush_buffers(ctx);
        buffer.assign(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(buffer.data(), data.data(), data.size());
        av_packet_unref(packet);
        packet->data = buffer.data();
        packet->size = static_cast<int>(data.size());
        return avcodec_send_packet(ctx, packet) == 0;
    }

    // 1 for a frame (and where in the packet it began), 0 once the packet
    // is used up, -1 for data that does not decode.
    int next(std::size_t packet_size, std::size_t& start_in_packet) {
        const int r = avcodec_receive_frame(ctx, frame);
        if (r == AVERROR(EAGAIN)) return 0;
        if (r < 0) return -1;
        // The decoder keeps an audio packet's undecoded remainder and stamps
        // each frame with the packet size still left when it began.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
        const auto left = static_cast<std::size_t>(std::max(frame->pkt_size, 0));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
        av_frame_unref(frame);
        if (left == 0 || left > packet_size) return -1;
        start_in_packet = packet_size - left;
        return 1;
    }

    // Whether a frame decodes from the start of `data` (it may use less).
    bool decodes_alone(ByteSpan data) {
        std::size_t at = 0;
        return start(data) && next(data.size(), at) == 1 && at == 0;
    }

    // Whether one frame decodes from exactly `data`, using all of it.
    bool decodes_exactly(ByteSpan data) {
        std::size_t at = 0;
        return decodes_alone(data) && next(data.size(), at) == 0;
    }

    // The exact length of the frame at `data[0]`: the fewest bytes it
    // decodes from (a frame cut short runs out of bits before its end).
    std::size_t exact_length(ByteSpan data) {
        std::size_t lo = 1, hi = data.size();
        if (hi == 0 || !decodes_alone(data)) return 0;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (decodes_alone(data.first(mid))) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    }
};

bool aac_splitting_available() { return true; }

std::unique_ptr<AacFrames> AacFrames::open(ByteSpan config) {
    // Decoding damage and the bytes after a chunk fails by design; the
    // decoder's own complaints about it would only clutter the output.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec || config.empty()) return nullptr;
    auto d = std::make_unique<Decoder>();
    d->ctx = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->ctx || !d->packet || !d->frame) return nullptr;
    d->ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d->ctx->extradata) return nullptr;
    std::memcpy(d->ctx->extradata, config.data(), config.size());
    d->ctx->extradata_size = static_cast<int>(config.size());
    d->ctx->thread_count = 1;
    if (avcodec_open2(d->ctx, codec, nullptr) < 0) return nullptr;
    return std::unique_ptr<AacFrames>(new AacFrames(std::move(d)));
}

std::vector<std::uint32_t> AacFrames::split(ByteSpan data, bool more_follows, std::size_t max_frames,
                                            const std::function<bool(std::size_t)>& ends_chunk) {
    std::vector<std::uint32_t> frames;
    std::size_t pos = 0;
    while (frames.size() < max_frames && pos < data.size()) {
        const std::size_t window = std::min(data.size() - pos, DECODE_WINDOW);
        const bool cut_by_window = window < data.size() - pos;
        const bool cut_by_data = !cut_by_window && more_follows;
        const ByteSpan packet = data.subspan(pos, window);
        if (!decoder_->start(packet)) return frames;
        std::vector<std::size_t> starts;
        int r = 0;
        std::size_t at = 0;
        while ((r = decoder_->next(window, at)) == 1) {
            if (!starts.empty() && at <= starts.back()) {
                r = -1;
                break;
            }
            if (starts.empty() && at > 0) {
                // The bytes before the first frame that came out were a
                // frame the decoder used without giving samples for it
                // (some encoders' first frame: the decoder's start-up).
                if (at > MAX_FRAME_BYTES || packet[at - 1] == 0) {
                    r = -1;
                    break;
                }
                frames.push_back(static_cast<std::uint32_t>(at));
                if (frames.size() == max_frames || ends_chunk(pos + at)) return frames;
            }
            starts.push_back(at);
            if (starts.size() < 2) continue;
            frames.push_back(static_cast<std::uint32_t>(starts.back() - starts[starts.size() - 2]));
            if (frames.size() == max_frames || ends_chunk(pos + starts.back())) return frames;
        }
        if (starts.empty()) return frames;
        const std::size_t last = starts.back();
        if (cut_by_window && starts.size() >= 2) {
            pos += last;  // the last frame may run past the window: decode it again
            continue;
        }
        if (cut_by_data && r == 0) return frames;  // the caller goes on from the last frame's start
        std::size_t length = 0;
        if (r == 0) {
            // Used up: the decoder swallows zero bytes behind a frame, but a
            // frame's last byte is never zero (it holds the end element).
            length = window - last;
            while (length > 0 && packet[last + length - 1] == 0) --length;
        } else {
            length = end_of_last_frame(packet.subspan(last), pos + last, ends_chunk);
        }
        if (length > 0) frames.push_back(static_cast<std::uint32_t>(length));
        return frames;
    }
    return frames;
}

#else

struct AacFrames::Decoder {};

bool aac_splitting_available() { return false; }

std::unique_ptr<AacFrames> AacFrames::open(ByteSpan) { return nullptr; }

std::vector<std::uint32_t> AacFrames::split(ByteSpan, bool, std::size_t, const std::function<bool(std::size_t)>&) {
    return {};
}

#endif

AacFrames::AacFrames(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}

#ifdef VR_HAVE_FFMPEG
std::size_t AacFrames::end_of_last_frame(ByteSpan frame, std::size_t offset,
                                         const std::function<bool(std::size_t)>& ends_chunk) {
    const ByteSpan candidates = frame.first(std::min(frame.size(), MAX_FRAME_BYTES));
    // Usually a video frame follows: the first place one begins, if the
    // frame decodes from exactly the bytes before it.
    for (std::size_t length = 1; length <= candidates.size(); ++length) {
        if (candidates[length - 1] == 0 || !ends_chunk(offset + length)) continue;
        if (decoder_->decodes_exactly(candidates.first(length))) return length;
        break;
    }
    return decoder_->exact_length(candidates);
}
#endif
AacFrames::~AacFrames() = default;

}  // namespace video_repair::detail
