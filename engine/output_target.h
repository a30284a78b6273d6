// The output of a repair, checked before the input is read: the file the
// copy will create or replace, never one of the files the repair reads.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/video_repair.h"

namespace video_repair::detail {

struct OutputTarget {
    std::filesystem::path path;         // as the caller passed it: what the result names
    std::filesystem::path destination;  // the file the copy creates or replaces: `path`, or the file a link there points to
    bool keep_existing = false;         // RepairControl::keep_existing_output
};

// Whether `output` names the existing file `file` in any spelling: the same
// absolute, normalised path, or another path to the same file (a hard link,
// a link among the folders above it). The one test of "the same file" for
// every file a repair reads.
bool names_same_file(const std::filesystem::path& file, const std::filesystem::path& output);

// Checks `output` against the files the repair reads, the input and the
// reference recording (when there is one), both as given and where a link
// at `output` leads; with keep_existing_output nothing may be there yet.
// Throws RepairRefused (OutputExists for a taken name) before anything is
// read or written.
OutputTarget check_output(const std::filesystem::path& output, const std::filesystem::path& input,
                          const std::optional<std::filesystem::path>& reference, const RepairControl& control);

}  // namespace video_repair::detail
