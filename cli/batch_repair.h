// The batch form: many damaged files repaired one after another into one
// folder, as `video_repair_cli [options] --output-dir DIR INPUT...`.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/copy_check.h"
#include "engine/video_repair.h"

namespace video_repair_cli {

struct BatchInput {
    std::string shown;           // as the user typed it, for the output
    std::filesystem::path path;
};

struct BatchRequest {
    std::vector<BatchInput> inputs;
    std::filesystem::path output_dir;
    bool json = false;
    PlaybackChecker* checker = nullptr;  // checks each repaired copy; none for --no-check
    video_repair::RepairOptions repair;  // the same for every file; its cancel flag stops the batch
    // What stopped the batch, for its summary ("Ctrl+C", "SIGTERM").
    std::function<std::string()> stopped_by = [] { return std::string("Ctrl+C"); };
};

// Repairs every input, in order, into the output folder; a file that fails
// does not stop the rest, and neither does a folder that cannot be made
// (every file then fails with its error). Prints each result, then the
// summary line on standard error, and returns the exit status.
int repair_batch(const BatchRequest& request);

}  // namespace video_repair_cli
