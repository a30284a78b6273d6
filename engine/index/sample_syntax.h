// Whether bytes in the file read as a track's samples: the test that tells
// an index whose chunk offsets point where its samples lie from one whose
// offsets are all a few bytes off.
#pragma once

#include <cstdint>

#include "engine/index/index_tables.h"
#include "engine/search/input_view.h"

namespace video_repair::detail {

// Whether the `size` bytes at `offset` of the file read as one sample of
// `track`'s codec: for H.264 and HEVC, NAL units whose length prefixes tile
// the sample exactly, each with a well-formed NAL header; for AAC, a raw
// data block whose first channel element (behind any fill or data stream
// element) holds values an encoder writes, and that ends in a non-zero byte
// (its end element). False for
// bytes that lie beyond the analysed end, and for a track whose codec has no
// such test.
bool reads_as_sample(InputView& f, std::uint64_t offset, std::uint64_t size, const TrackTables& track);

}  // namespace video_repair::detail
