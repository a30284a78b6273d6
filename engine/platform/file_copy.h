// Copies built on the file layer, shared by the repair's copy and the
// desktop program's release of a finished copy: one staged file, one commit,
// one way of copying, one progress and cancel.
#pragma once

#include <cstdint>
#include <filesystem>

#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/video_repair.h"

namespace video_repair::platform {

// Copies go in pieces of this size: small enough that progress and cancel
// are seen several times a second. Pieces end on multiples of it, so that
// their ends fall on file-system block boundaries and whole blocks can be
// shared.
inline constexpr std::uint64_t COPY_PIECE = 32 * 1024 * 1024;

// Copies [offset, offset + length) of `source` to the same offset of
// `output` in pieces, checking for a cancel before each and reporting
// `progress_base` plus the offset reached behind each. Returns the bytes
// copied, fewer only where `source` ended.
std::uint64_t copy_in_pieces(InputFile& source, StagedOutputFile& output, std::uint64_t offset,
                             std::uint64_t length, detail::Progress& progress, std::uint64_t progress_base);

// Gives `target` the bytes, times and permissions of the file at `source`:
// staged beside the target and moved onto it only when complete, so that a
// file already there is replaced whole or not at all. `control` receives
// bytes done of the source's size and can stop the copy (RepairCancelled,
// and nothing new is left beside the target).
void copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
               const RepairControl& control);

}  // namespace video_repair::platform
