// The media data box of a recording whose index is lost, read from the
// top-level run, and the copy of the file up to its samples' end with that
// box's size made to fit them.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/reader.h"
#include "engine/repair_plan.h"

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

}  // namespace video_repair::detail
