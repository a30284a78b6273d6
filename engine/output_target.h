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
    CopyCheck check_copy;               // RepairControl::check_copy
};

// Checks `output` against the files the repair reads, the input and the
// reference recording (when there is one), both as given and where a link
// at `output` leads, with the one test of "the same file"
// (platform::names_one_file); with keep_existing_output nothing may be
// there yet.
// Throws RepairRefused (OutputExists for a taken name) before anything is
// read or written.
OutputTarget check_output(const std::filesystem::path& output, const std::filesystem::path& input,
                          const std::optional<std::filesystem::path>& reference, const RepairControl& control);

}  // namespace video_repair::detail
