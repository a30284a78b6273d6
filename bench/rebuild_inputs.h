// Inputs for timing the rebuild of a lost index: a long recording whose
// index was never written, made in seconds from a short real one.
#pragma once

#include <cstdint>
#include <filesystem>

namespace bench {

struct RepeatedRecording {
    std::uint64_t file_length = 0;
    std::uint64_t repetitions = 0;  // copies of the recording's media data
};

// Writes `recording`'s `ftyp`, then an `mdat` with a 64-bit size holding the
// recording's `mdat` payload again and again until the file has at least
// `length` bytes, and no `moov`: a camera that recorded for a long time and
// lost power before writing its index. Every repetition begins with the
// recording's first chunk, so its video begins at a keyframe and decodes.
RepeatedRecording write_repeated_recording(const std::filesystem::path& recording, const std::filesystem::path& out,
                                           std::uint64_t length);

}  // namespace bench
