// The texts of the index rebuild.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"

namespace video_repair::detail {

// These fixed texts are inline constants, so every source file including the header shares one
// definition.
inline constexpr std::string_view REFERENCE_NOT_NEEDED_NOTE =
    "This file's own index (moov) is intact -- the reference recording was not needed.";

inline constexpr std::string_view NO_MEDIA_DATA_NOTE =
    "No media data (mdat) found at the start of the file -- there is nothing to rebuild an index for.";

inline constexpr std::string_view STREAM_MISMATCH_NOTE =
    "The damaged file's video doesn't match the reference recording (another codec, or other encoder "
    "settings) -- nothing was rebuilt. Choose a recording made by the same camera or software with the same "
    "settings.";

inline constexpr std::string_view UNSPLIT_SOUND_MISREAD_NOTE =
    "This build can't split AAC audio, and without that the sound between this file's pictures can't be told "
    "apart from pictures: some of what was found doesn't follow on as pictures do -- nothing was rebuilt. A build "
    "with FFmpeg (video_repair_cli --version says which this is) can rebuild it.";

// A short box header stores its size in 32 bits, which cannot express 4 GiB or more.
inline constexpr std::string_view NO_ROOM_FOR_LARGE_SIZE_NOTE =
    "The recovered media data is larger than 4 GiB, but its box header has no room for a 64-bit size -- "
    "nothing was rebuilt.";

std::string reference_refused_note(const std::string& reference_name, const ReferenceProblem& problem);
std::string tracks_taken_note(const std::string& reference_name, const Reference& ref,
                              const std::vector<std::size_t>& kept);
std::string track_left_out_note(const Reference& ref, std::size_t track, std::string_view why);
// The reasons for leaving out a second video track, and for refusing
// where its pictures can't be told apart from the main video's.
std::string second_video_left_out_reason(const ReferenceTrack& track);
std::string second_video_refused_note(const std::string& reference_name, const Reference& ref, std::size_t track);
std::string recovered_note(std::uint64_t video_frames, std::uint64_t audio_frames, double seconds);
std::string data_end_note(const ScanResult& scan, std::uint64_t file_size);
std::string skipped_note(const SkippedStretch& stretch);
// The new index failed its own check of its timing.
std::string timing_refused_note(const std::string& problem);
// The reference does not fit the damaged file: `why` in a user's words.
std::string misfit_note(const std::string& reference_name, const std::string& why);
// The pictures from the damaged file's first keyframe on do not decode.
std::string undecodable_note(const std::string& reference_name);
// The pictures from the first keyframe, at `damaged`, do not decode: the
// recovery starts at the keyframe at `resumed`.
std::string damaged_first_keyframe_note(std::uint64_t damaged, std::uint64_t resumed);
// The recovery stopped at a damaged stretch behind which the pictures do
// not decode.
std::string undecodable_resumption_note(const SkippedStretch& stretch);
// How far into the media data the samples found reach, where undecodable
// data ends them well before its end.
std::optional<std::string> coverage_note(const ScanResult& scan, std::uint64_t media_from, std::uint64_t media_to);

}  // namespace video_repair::detail
