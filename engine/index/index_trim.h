// Cutting an index back to a recording cut short. A file whose index lies in
// front of its media data ("fast start") and whose end was lost keeps an
// index that lists every sample of the whole recording: players show the
// full length and freeze where the data ends. The trimmed index lists only
// the samples that lie wholly inside the file, with the durations to match,
// and takes the old one's place: every sample keeps its offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/index_tables.h"

namespace video_repair::detail {

struct TrimmedIndex {
    // The index's new payload (what follows its header), exactly as long as
    // the old one: the trimmed boxes, then a `free` box over the bytes they
    // no longer need (zero bytes where fewer than 8 are left).
    std::vector<std::uint8_t> payload;
    // The recording's length before and after, in whole seconds, as the
    // movie header gives it.
    std::uint64_t total_seconds = 0;
    std::uint64_t kept_seconds = 0;
};

// The index cut back to the samples whose bytes end at or before
// `media_end`, each chunk offset moved by `shift` (0, or the stray bytes in
// front of the file). None when every sample lies inside, or when the index
// is not one that can be trimmed: fragmented, a track whose tables cannot be
// read, containers that hold anything but their children, or a movie or
// track header or edit list that cannot be read.
//
// Where the last chunk a track keeps is cut through, its kept samples may
// need a sample-to-chunk entry of their own; should that make the index
// longer than the old one, the tracks that need one keep whole chunks only.
std::optional<TrimmedIndex> trim_index(IndexBytes index, const IndexTables& tables, std::uint64_t media_end,
                                       std::uint64_t shift);

// "4:05": whole minutes, then seconds.
std::string minutes_and_seconds(std::uint64_t seconds);

}  // namespace video_repair::detail
