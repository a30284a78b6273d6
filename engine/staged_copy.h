// Writing a planned copy into a staged file next to its destination, with
// progress, cancel and the shrinking-input check, then moving it into place.
#pragma once

#include <cstdint>
#include <filesystem>

#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/repair_plan.h"

namespace video_repair::detail {

// Writes `plan`'s copy of `input` to `destination` (the output as
// platform::resolve_output resolves it). Progress counts from `progress_base`.
// Without `may_replace`, a file that appeared at the destination meanwhile
// stays and platform::OutputExists is thrown.
void _write_staged_copy(platform::InputFile& input, const RepairPlan& plan, const std::filesystem::path& destination,
                        Progress& progress, std::uint64_t progress_base, bool may_replace = true);

}  // namespace video_repair::detail
