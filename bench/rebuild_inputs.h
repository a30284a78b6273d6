// Inputs for timing the rebuild of a lost index: a long recording whose
// index was never written, made in seconds from a short real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace bench {

// What an intact recording's index lists: its samples by kind (the `stsz` of
// each `vide` and `soun` track) and the bytes of its media data.
struct RecordingContents {
    std::uint64_t video_samples = 0;
    std::uint64_t audio_samples = 0;  // AAC frames, or PCM frames
    std::uint64_t media_bytes = 0;    // the `mdat` payload
};

struct RepeatedRecording {
    std::uint64_t file_length = 0;
    std::uint64_t repetitions = 0;  // copies of the recording's media data
    RecordingContents copy;         // what one copy holds, by the recording's own index
};

// Writes `recording`'s `ftyp`, then an `mdat` with a 64-bit size holding the
// recording's `mdat` payload again and again until the file has at least
// `length` bytes, and no `moov`: a camera that recorded for a long time and
// lost power before writing its index. Every repetition begins with the
// recording's first chunk, so its video begins at a keyframe and decodes.
RepeatedRecording write_repeated_recording(const std::filesystem::path& recording, const std::filesystem::path& out,
                                           std::uint64_t length);

// How long the camera-like recording runs; its reference runs 3 s.
inline constexpr int CAMERA_RECORDING_SECONDS = 20;

// Recordings made by ffmpeg the way a camera writes them, and references of
// the same settings with other content.
struct CameraRecordings {
    std::filesystem::path with_audio;  // H.264 High with B-frames + AAC LC stereo
    std::filesystem::path with_audio_reference;
    std::filesystem::path video_only;  // the same video streams without audio
    std::filesystem::path video_only_reference;
};

// Encodes them with `ffmpeg` into `folder`; throws when ffmpeg fails.
CameraRecordings make_camera_recordings(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder);

// A folder of a user's recordings, for choosing the reference among them
// (--reference FOLDER): the camera's reference once, beside recordings of
// other devices and settings, stills and other files, `count` files in all.
struct ReferenceFolder {
    std::filesystem::path folder;
    std::filesystem::path fitting;      // the copy of the camera's reference
    std::size_t files = 0;
    // Files of the camera's codec and picture size but other settings: the
    // few a choice must decode to tell from the fitting one.
    std::size_t same_codec_and_size = 0;
};

inline constexpr std::size_t REFERENCE_FOLDER_FILES = 200;

// Makes the folder `folder` with `ffmpeg`: 5 s clips of a 1080p phone (H.264
// High + AAC), a 720p phone (HEVC + AAC), an older 360p camera (H.264
// Baseline + AAC), a QuickTime recorder (H.264 + PCM) and a 720p H.264 camera
// of other settings (no B-frames, one reference picture: the only kind that
// matches `camera`'s codec and picture size), AVIF stills and text files,
// copied under names of their own until the folder holds `count` files, one
// of them a copy of `camera.with_audio_reference`. Throws when ffmpeg fails.
ReferenceFolder make_reference_folder(const std::filesystem::path& ffmpeg, const CameraRecordings& camera,
                                      const std::filesystem::path& folder,
                                      std::size_t count = REFERENCE_FOLDER_FILES);

}  // namespace bench
