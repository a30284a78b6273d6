// Writing a planned copy into a staged file next to its destination, with
// progress, cancel and the changed-input check, then moving it into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/repair_plan.h"

namespace video_repair::detail {

// Writes `plan`'s copy of `input` to `destination` (the output as
// platform::resolve_output resolves it) and commits it there; with
// `keep_existing` a file that took the name meanwhile is never replaced.
// Progress counts from `progress_base`. Returns the note for what the
// commit could not take over from the input, if anything.
std::optional<std::string> write_staged_copy(platform::InputFile& input, const RepairPlan& plan,
                                             const std::filesystem::path& destination, Progress& progress,
                                             std::uint64_t progress_base, bool keep_existing);

// The note for what the commit of `staged` could not take over from the
// original (permission bits, times); none when it took everything.
std::optional<std::string> refused_attributes_note(const platform::StagedOutputFile& staged);

}  // namespace video_repair::detail
