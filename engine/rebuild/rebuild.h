// Rebuilding a lost index from a reference recording: reads the reference,
// finds the damaged file's samples, writes the copy with a new index.
#pragma once

#include <filesystem>

#include "engine/output_target.h"
#include "engine/video_repair.h"

namespace video_repair::detail {

// The rebuild as repair() runs it, once it knows that the index of
// `input_path` is lost and has checked the output against both recordings.
RepairResult rebuild_index(const std::filesystem::path& input_path, const OutputTarget& output,
                            const std::filesystem::path& reference_path, const RepairControl& control);

}  // namespace video_repair::detail
