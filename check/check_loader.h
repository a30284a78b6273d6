// The programs' way to the playback check. The check lives in a module
// that brings FFmpeg's libraries, whose loading takes longer than many
// repairs: it is loaded only when a program is about to check a copy, once
// per process, and it stays loaded. A build without FFmpeg's libraries has
// no check.
#pragma once

#include <filesystem>
#include <string>

#include "engine/video_repair.h"

namespace video_repair::check {

// Whether this build has the check.
bool check_built();

// Loads the module and readies its decoders, unless that is done already
// or under way on another thread, which it then waits for. Run it on a
// thread of its own to overlap the load with a repair.
void load_check_module();

// What the module said of one copy, its texts UTF-8. `json` is empty when
// the check could not run (no module, or the check failed); `line` then
// says why.
struct CheckAnswer {
    std::string line;     // the result in the user's words
    std::string json;     // the same result as one JSON object
    std::string problem;  // why the copy may not play, as the end of a sentence; empty when it plays
    bool plays = false;
    bool opens = true;    // false only when the check ran and no player can open the copy at all
};

// Checks the copy at `path` through the module, loading it first if needed.
CheckAnswer check_with_module(const std::filesystem::path& path);

// The answer as the engine takes it before it saves a copy
// (RepairControl::check_copy): only a copy that does not open at all is
// refused; one the check could not judge is saved.
CopyVerdict copy_verdict(const CheckAnswer& answer);

}  // namespace video_repair::check
