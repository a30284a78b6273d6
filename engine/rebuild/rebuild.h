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

// Where the media data of a file without a usable index lies.
struct MediaData {
    std::uint64_t offset = 0;      // the mdat box's first byte
    std::uint8_t header_len = 8;
    std::uint64_t scan_from = 0;   // its first sample byte
    std::uint64_t scan_to = 0;     // where its samples end at the latest
};

// The mdat box of the top-level run from the start of the file.
std::optional<MediaData> find_media_data(Reader& input, std::uint64_t file_size);

// Whether the file's top-level run reaches an index (moov) that the end of
// the file cuts off.
bool index_cut_off(Reader& input, std::uint64_t file_size);

// The copy up to the end of the samples, `data_end`, with the mdat size
// written over to cover [offset, data_end); the new index follows it. None
// when the size cannot be written.
std::optional<RepairPlan> rebuild_plan(Reader& input, const MediaData& mdat, std::uint64_t data_end);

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
