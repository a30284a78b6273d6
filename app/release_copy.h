// Releasing a finished repair: the staged copy in the private temporary
// folder becomes the file at the destination the user chose.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "engine/video_repair.h"

namespace video_repair_ui {

// The destination's folder or the copy failed; the message names the file
// and carries the platform's words.
class ReleaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a copy released to `destination` lands: `destination` itself or,
// when it names an existing folder, the staged file's name inside it.
std::filesystem::path release_target(const std::filesystem::path& staged,
                                     const std::filesystem::path& destination);

// How the staged file may reach its target.
enum class ReleaseMethod {
    rename_or_copy,  // a rename where both lie on one file system, else a copy
    copy,            // always a copy; the staged file stays
};

// What becomes of a file already at the target.
enum class AtTarget {
    replace,  // replaced whole, once the copy is complete
    // Left as it is: the copy takes the target's next free numbered name
    // ("clip_repaired (2).mp4"), found as it is saved, so that a file that
    // appears there meanwhile is never replaced either. The numbers start at
    // `first_number` (1: the target itself).
    keep,
};

// Creates the destination's folder with every missing level above it (the
// working folder when the path has no folder part), then gives
// release_target() the staged file's content, access and modification times
// and permission bits. Where both lie on one file system the staged file is
// simply renamed onto the target, which keeps all of these and writes
// nothing a second time. Otherwise the copy is written beside the target
// and moved onto it only when complete, so a file already there is replaced
// whole or not at all. `control` reports bytes done and can stop the copy
// (then video_repair::RepairCancelled, and nothing new is left at the
// target). The file layer does the work (its staged file, commit and copy);
// this keeps only the choice between a move and a copy and the words of the
// errors. Returns the path written, which `at_target` may have numbered.
std::filesystem::path release_staged_file(const std::filesystem::path& staged,
                                          const std::filesystem::path& destination,
                                          const video_repair::RepairControl& control = {},
                                          ReleaseMethod method = ReleaseMethod::rename_or_copy,
                                          AtTarget at_target = AtTarget::replace, int first_number = 1);

}  // namespace video_repair_ui
