// Rebuilding a lost index from a reference recording: reads the reference,
// finds the damaged file's samples, writes the copy with a new index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/progress.h"
#include "engine/reader.h"
#include "engine/repair_plan.h"
#include "engine/video_repair.h"

namespace video_repair::detail {

// Refuses (RepairRefused) an output that is the reference recording itself,
// whether or not the reference turns out to be needed.
void refuse_output_onto_reference(const std::filesystem::path& reference_path, const std::filesystem::path& output_path,
                                  const std::filesystem::path& destination);

// The rebuild as repair() runs it: the index of `input_path` is known to be
// lost; `destination` is `output_path` as platform::resolve_output resolves it.
RepairResult rebuild_index(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                            const std::filesystem::path& destination, const std::filesystem::path& reference_path,
                            const RepairControl& control);

}  // namespace video_repair::detail
