// The names the command line and the desktop program give repaired copies:
// "clip.mp4" is repaired into "clip_repaired.mp4"; where that name is taken,
// the copy takes "clip_repaired (2).mp4", "clip_repaired (3).mp4" and so on.
// One rule for both front ends, so a batch and the window name a file's copy
// alike.
#pragma once

#include <filesystem>

namespace video_repair {

// How many numbered names are tried before giving up: a folder holding this
// many copies of one name is not going to free one up.
inline constexpr int MAX_COPY_NAME_NUMBER = 10'000;

// "_repaired" goes in front of the extension of the path's last component:
// from its last dot on, when something other than a dot comes before that
// dot; otherwise at the end ("clip" -> "clip_repaired", ".mp4" ->
// ".mp4_repaired"). A dot in a folder name never counts; the folder part is
// kept as it is written.
std::filesystem::path repaired_copy_path(const std::filesystem::path& input);

// The `number`-th name for a copy at `path`, in front of the same extension:
// "clip_repaired.mp4", 2 -> "clip_repaired (2).mp4". Number 1 is `path`
// itself.
std::filesystem::path numbered_copy_path(const std::filesystem::path& path, int number);

// Whether anything at all is at `path`: a file, a folder, or a link, even one
// that leads nowhere. A copy never goes to a taken name.
bool copy_path_taken(const std::filesystem::path& path);

// The first number from `first_number` on whose name (numbered_copy_path)
// nothing takes; 1 stands for `wanted` itself. Throws FileError when every
// name up to MAX_COPY_NAME_NUMBER is taken. Another program may take the
// name before the copy is saved there: the caller saves without replacing
// and, when refused, asks again from the next number.
int free_copy_number(const std::filesystem::path& wanted, int first_number = 1);

// `wanted`, or its first numbered name that nothing takes.
std::filesystem::path free_copy_path(const std::filesystem::path& wanted);

}  // namespace video_repair
