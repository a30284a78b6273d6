// The check itself: FFmpeg's mov demuxer opens the copy (no probing: the
// index holds all the check needs), the index entries are compared with the
// file's length, and a few frames are decoded after seeking to them through
// the index. Nothing here reads the media data between those frames.
#include "check/playback_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/codec_names.h"

namespace video_repair::check {
namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;

struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

std::string ffmpeg_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg writes its own diagnostics to standard error; the check reports in
// its own words instead, and the front ends' output stays theirs.
void silence_ffmpeg() { av_log_set_level(AV_LOG_QUIET); }

struct Opened {
    FormatContext format;
    int error = 0;
};

Opened open_copy(const std::filesystem::path& path) {
    // Local files only: a name is never taken for a protocol ("rtmp:x.mp4"),
    // and nothing inside the copy can make the demuxer open anything else.
    const std::string url = "file:" + path.string();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The mov demuxer reads MP4, MOV, M4V and 3GP alike; naming it skips
    // the probe's read of the file's start.
    const AVInputFormat* mov = av_find_input_format("mov");
    AVFormatContext* raw = nullptr;
    Opened opened;
    opened.error = avformat_open_input(&raw, url.c_str(), mov, &options);
    av_dict_free(&options);
    if (opened.error >= 0) opened.format.reset(raw);
    return opened;
}

struct CheckedStream {
    AVStream* stream = nullptr;
    StreamFacts facts;
};

double seconds_of(std::int64_t ticks, AVRational time_base) {
    return static_cast<double>(ticks) * av_q2d(time_base);
}

StreamFacts facts_of(const AVStream& stream, StreamKind kind) {
    const AVCodecParameters& codec = *stream.codecpar;
    StreamFacts facts;
    facts.kind = kind;
    facts.codec = codec_display_name(codec.codec_id);
    if (kind == StreamKind::Video) {
        facts.width = codec.width;
        facts.height = codec.height;
    } else {
        facts.sample_rate = codec.sample_rate;
    }
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        facts.duration_seconds = seconds_of(stream.duration, stream.time_base);
    return facts;
}

// Video streams first, then audio; cover art and other attached pictures
// are no stream a player plays.
std::vector<CheckedStream> playable_streams(AVFormatContext& format) {
    std::vector<CheckedStream> streams;
    for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
        for (unsigned i = 0; i < format.nb_streams; ++i) {
            AVStream* stream = format.streams[i];
            if (stream->codecpar->codec_type != type) continue;
            if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
            const StreamKind kind = type == AVMEDIA_TYPE_VIDEO ? StreamKind::Video : StreamKind::Audio;
            streams.push_back({stream, facts_of(*stream, kind)});
        }
    }
    return streams;
}

const char* kind_word(StreamKind kind) { return kind == StreamKind::Video ? "video" : "audio"; }

// Seconds from the stream's first sample to `entry`.
double seconds_into(AVStream& stream, const AVIndexEntry& entry) {
    const AVIndexEntry* first = avformat_index_get_entry(&stream, 0);
    const std::int64_t origin = first ? first->timestamp : 0;
    const double seconds = seconds_of(entry.timestamp - origin, stream.time_base);
    return seconds > 0 ? seconds : 0;
}

// The first sample of the stream that does not lie wholly inside the file.
std::optional<int> first_sample_past_end(AVStream& stream, std::int64_t file_size) {
    const int count = avformat_index_get_entries_count(&stream);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(&stream, i);
        if (entry->pos < 0 || entry->size < 0 || entry->pos > file_size - entry->size) return i;
    }
    return std::nullopt;
}

std::optional<std::string> where_it_ends_early(std::vector<CheckedStream>& streams, std::int64_t file_size) {
    for (CheckedStream& checked : streams) {
        const std::optional<int> past = first_sample_past_end(*checked.stream, file_size);
        if (!past) continue;
        const AVIndexEntry& entry = *avformat_index_get_entry(checked.stream, *past);
        std::string where = std::string("its ") + kind_word(checked.facts.kind) + " stops at " +
                            describe_duration(seconds_into(*checked.stream, entry));
        if (checked.facts.duration_seconds > 0) where += " of " + describe_duration(checked.facts.duration_seconds);
        return where + ", where the file ends";
    }
    return std::nullopt;
}

// The samples to decode: the first and the last keyframe of a video
// stream, the first frame of an audio stream.
std::vector<int> samples_to_decode(AVStream& stream, StreamKind kind) {
    const int count = avformat_index_get_entries_count(&stream);
    std::optional<int> first;
    std::optional<int> last;
    for (int i = 0; i < count; ++i) {
        if (!(avformat_index_get_entry(&stream, i)->flags & AVINDEX_KEYFRAME)) continue;
        if (!first) first = i;
        last = i;
        if (kind == StreamKind::Audio) break;
    }
    std::vector<int> samples;
    if (first) samples.push_back(*first);
    if (last && last != first) samples.push_back(*last);
    return samples;
}

CodecContext open_decoder(const AVStream& stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder) return nullptr;
    CodecContext context(avcodec_alloc_context3(decoder));
    if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) return nullptr;
    // One thread each: a frame comes out of the first packet, and the
    // frames already decode side by side.
    context->thread_count = 1;
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) return nullptr;
    return context;
}

// Reads the sample's bytes where the index puts them, as a player that
// seeks there does; nothing between the checked samples is read.
Packet read_sample(AVFormatContext& format, const AVIndexEntry& entry) {
    Packet packet(av_packet_alloc());
    if (!packet || avio_seek(format.pb, entry.pos, SEEK_SET) < 0) return nullptr;
    if (av_get_packet(format.pb, packet.get(), entry.size) != entry.size) return nullptr;
    packet->flags |= AV_PKT_FLAG_KEY;
    return packet;
}

struct Decoded {
    bool cleanly = false;  // a picture or samples, and the decoder reported no damage
    int width = 0;
    int height = 0;
};

// Decodes one frame with a decoder of its own, so that the frames of a
// check can decode side by side.
Decoded decode_frame(const AVStream& stream, const AVPacket& packet) {
    Decoded decoded;
    CodecContext decoder = open_decoder(stream);
    Frame frame(av_frame_alloc());
    if (!decoder || !frame || avcodec_send_packet(decoder.get(), &packet) < 0) return decoded;
    avcodec_send_packet(decoder.get(), nullptr);  // drain: the frame comes out now
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
        if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0) return {};
        decoded = {true, frame->width, frame->height};
        av_frame_unref(frame.get());
    }
    return decoded;
}

// One frame the check decodes.
struct FrameToDecode {
    CheckedStream* stream = nullptr;
    std::string where;  // "its H.264 video keyframe at 3 s"
    Packet packet;
};

// The frames to decode, read one after another (the file has one reader);
// the first problem instead, when a stream cannot be checked.
std::optional<std::string> read_frames_to_decode(AVFormatContext& format, std::vector<CheckedStream>& streams,
                                                 std::vector<FrameToDecode>& frames) {
    for (CheckedStream& checked : streams) {
        AVStream& stream = *checked.stream;
        const std::string what = checked.facts.codec + " " + kind_word(checked.facts.kind);
        const std::vector<int> samples = samples_to_decode(stream, checked.facts.kind);
        if (samples.empty()) return "its " + what + " lists no frame to play";
        if (!avcodec_find_decoder(stream.codecpar->codec_id)) return "its " + what + " cannot be decoded here";
        for (const int index : samples) {
            const AVIndexEntry entry = *avformat_index_get_entry(&stream, index);
            const char* frame_word = checked.facts.kind == StreamKind::Video ? " keyframe at " : " frame at ";
            FrameToDecode frame{&checked, "its " + what + frame_word + describe_duration(seconds_into(stream, entry)),
                                read_sample(format, entry)};
            if (!frame.packet) return frame.where + " cannot be read";
            frames.push_back(std::move(frame));
        }
    }
    return std::nullopt;
}

// Decodes every frame, side by side: the check then takes about as long as
// its largest keyframe. The first frame in stream order that fails is the
// problem.
std::optional<std::string> first_frame_that_fails(std::vector<FrameToDecode>& frames) {
    std::vector<std::future<Decoded>> decoding;
    for (const FrameToDecode& frame : frames) {
        decoding.push_back(std::async([&frame] { return decode_frame(*frame.stream->stream, *frame.packet); }));
    }
    std::optional<std::string> problem;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Decoded decoded = decoding[i].get();
        StreamFacts& facts = frames[i].stream->facts;
        // Some sample entries leave the picture's size to the bitstream.
        if (facts.kind == StreamKind::Video && facts.width == 0) {
            facts.width = decoded.width;
            facts.height = decoded.height;
        }
        if (!decoded.cleanly && !problem) problem = frames[i].where + " does not decode";
    }
    return problem;
}

}  // namespace

void prepare_decoders() {
    silence_ffmpeg();
    for (const AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_AAC}) {
        const AVCodec* codec = avcodec_find_decoder(id);
        if (!codec) continue;
        CodecContext context(avcodec_alloc_context3(codec));
        if (context) {
            context->thread_count = 1;
            avcodec_open2(context.get(), codec, nullptr);
        }
    }
}

PlaybackCheck check_playback(const std::filesystem::path& path) {
    silence_ffmpeg();
    PlaybackCheck check;
    Opened opened = open_copy(path);
    if (!opened.format) {
        check.problem = "FFmpeg says \"" + ffmpeg_error_text(opened.error) + "\"";
        return check;
    }
    AVFormatContext& format = *opened.format;
    std::vector<CheckedStream> streams = playable_streams(format);
    for (const CheckedStream& checked : streams) check.streams.push_back(checked.facts);
    if (streams.empty()) {
        check.problem = "it holds no video or audio stream";
        return check;
    }
    if (const auto early = where_it_ends_early(streams, avio_size(format.pb))) {
        check.verdict = Verdict::EndsEarly;
        check.problem = *early;
        return check;
    }
    std::vector<FrameToDecode> frames;
    std::optional<std::string> failure = read_frames_to_decode(format, streams, frames);
    if (!failure) failure = first_frame_that_fails(frames);
    // Decoding may have told the picture sizes.
    for (std::size_t i = 0; i < streams.size(); ++i) check.streams[i] = streams[i].facts;
    check.verdict = failure ? Verdict::DoesNotDecode : Verdict::Plays;
    check.problem = failure.value_or("");
    return check;
}

}  // namespace video_repair::check
