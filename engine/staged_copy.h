// Writing a planned copy into a staged file next to its destination, with
// progress, cancel and the changed-input check, then moving it into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/repair_plan.h"

namespace video_repair::detail {

// Writes `plan`'s copy of `input` to `destination` (the output as
// platform::resolve_output resolves it) and commits it there; with
// `keep_existing` a file that took the name meanwhile is never replaced.
// With `check_copy`, the finished copy is checked first: one it finds does
// not open is not committed, and its verdict comes back. Progress counts
// from `progress_base`.
std::optional<CopyVerdict> write_staged_copy(platform::InputFile& input, const RepairPlan& plan,
                                             const std::filesystem::path& destination, Progress& progress,
                                             std::uint64_t progress_base, bool keep_existing,
                                             const CopyCheck& check_copy = {});

}  // namespace video_repair::detail
