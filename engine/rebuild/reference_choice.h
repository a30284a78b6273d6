// Choosing the reference recording from a folder of the user's recordings:
// the one that fits the damaged file, by the proof the rebuild makes of any
// reference. Each candidate's index alone is read first; recordings made
// with the same settings carry the same decoder configuration, so the
// proof runs once for each configuration, not once for each file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/reader.h"
#include "engine/rebuild/media_data.h"

namespace video_repair::detail {

struct ReferenceChoice {
    std::optional<std::filesystem::path> chosen;
    // Which one was chosen and why, and why the others were passed over;
    // when none fits, why not.
    std::vector<std::string> notes;
};

// The best fitting recording in `folder` (not its subfolders) for the
// damaged file `input`, whose media data `mdat` describes; `skip` names
// files that are never candidates (the input and the output).
ReferenceChoice choose_reference(const std::filesystem::path& folder, Reader& input, const MediaData& mdat,
                                 const std::vector<std::filesystem::path>& skip);

}  // namespace video_repair::detail
