// Where each AAC frame ends inside raw audio data. Raw AAC access units
// carry no length of their own: only decoding a frame shows how many bytes
// it used, so this asks FFmpeg's AAC decoder, through a module loaded the
// first time it is needed (in builds with FFmpeg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/rebuild/box_bytes.h"

namespace video_repair::detail {

// Whether this build can split AAC audio: it has the decoder's module, and
// the module loads. The first call loads it.
bool aac_splitting_available();
// Why it cannot, in words for a note; empty when it can.
std::string aac_splitting_problem();

class AacFrames {
public:
    // None when this build cannot split AAC or the decoder refuses `config`
    // (the track's AudioSpecificConfig).
    static std::unique_ptr<AacFrames> open(ByteSpan config);
    ~AacFrames();
    AacFrames(const AacFrames&) = delete;
    AacFrames& operator=(const AacFrames&) = delete;

    // The lengths of the AAC frames laid end to end from `data[0]`, as far
    // as they decode: at most `max_frames`, and ending early at the first
    // frame end for which `ends_chunk(offset in data)` answers true. A frame
    // is counted only when its exact end is known; with `more_follows`,
    // `data` is cut short and its last frame is left for the next call.
    // When decoding stops behind a frame, its end is looked for first where
    // `ends_chunk` answers true, then by decoding.
    std::vector<std::uint32_t> split(ByteSpan data, bool more_follows, std::size_t max_frames,
                                     const std::function<bool(std::size_t)>& ends_chunk);

private:
    struct Decoder;
    explicit AacFrames(std::unique_ptr<Decoder> decoder);
    std::size_t end_of_last_frame(ByteSpan frame, std::size_t offset, const std::function<bool(std::size_t)>& ends_chunk);
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace video_repair::detail
