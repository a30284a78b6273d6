/*
 * Turns an FFmpeg codec ID into the name shown to the user. A fixed table is searched first; an ID
 * it lacks takes its name from FFmpeg's descriptor list, and one unknown there too gets a fixed
 * phrase, so callers can put the result into a sentence without checking it.
 */
#include "check/codec_names.h"

extern "C" {
#include <libavcodec/codec_desc.h>
}

#include <cctype>
#include <utility>

namespace video_repair::check {
namespace {

// The codecs cameras, phones and editors put into MP4, MOV, M4V and 3GP.
constexpr std::pair<AVCodecID, const char*> KNOWN_NAMES[] = {
    {AV_CODEC_ID_H264, "H.264"},
    {AV_CODEC_ID_HEVC, "HEVC"},
    {AV_CODEC_ID_AV1, "AV1"},
    {AV_CODEC_ID_VP9, "VP9"},
    {AV_CODEC_ID_MPEG4, "MPEG-4 Part 2"},
    {AV_CODEC_ID_MPEG2VIDEO, "MPEG-2"},
    {AV_CODEC_ID_H263, "H.263"},
    {AV_CODEC_ID_MJPEG, "Motion JPEG"},
    {AV_CODEC_ID_PRORES, "ProRes"},
    {AV_CODEC_ID_DNXHD, "DNxHD"},
    {AV_CODEC_ID_AAC, "AAC"},
    {AV_CODEC_ID_MP3, "MP3"},
    {AV_CODEC_ID_AC3, "AC-3"},
    {AV_CODEC_ID_EAC3, "E-AC-3"},
    {AV_CODEC_ID_OPUS, "Opus"},
    {AV_CODEC_ID_ALAC, "ALAC"},
    {AV_CODEC_ID_FLAC, "FLAC"},
    {AV_CODEC_ID_AMR_NB, "AMR-NB"},
    {AV_CODEC_ID_AMR_WB, "AMR-WB"},
    {AV_CODEC_ID_PCM_S16LE, "PCM"},
    {AV_CODEC_ID_PCM_S16BE, "PCM"},
    {AV_CODEC_ID_PCM_S24LE, "PCM"},
    {AV_CODEC_ID_PCM_S24BE, "PCM"},
    {AV_CODEC_ID_PCM_F32LE, "PCM"},
    {AV_CODEC_ID_PCM_F32BE, "PCM"},
};

}  // namespace

std::string codec_display_name(AVCodecID id) {
    for (const auto& [known, name] : KNOWN_NAMES)
        if (known == id) return name;
    // Descriptors exist apart from decoders, so a codec this FFmpeg build cannot decode still gets
    // its name.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
    if (!descriptor) return "unknown codec";
    std::string name = descriptor->name;
    // The cast to unsigned char matters: toupper is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace video_repair::check
