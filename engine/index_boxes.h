// What the top-level walk needs to know about the boxes inside an index box
// (`moov`, `moof`): whether the recording is fragmented, whether a box is
// shorter than its own children, and whether a `moov` that the end of the
// file cuts off still holds the tables that players need.
#pragma once

#include <cstdint>

#include "engine/search/header_reads.h"

namespace video_repair::detail {

// Whether the `moov` box holds an `mvex` box among its own children: the
// recording is fragmented, and more top-level boxes follow the index by
// design. A size-0 `moov` reaches the end of the file.
bool holds_mvex(InputView& f, const BoxInfo& moov);

// Whether one of the box's own children, walked from the end of its header,
// ends past the box's declared end but within the file: the box's size field
// was cut short. The walk over the children stops, with false, at a child
// header that cannot be read whole or of a size below its header length; a
// child of size 0 reaches the declared end. Meant for a box whose declared
// end lies within the file.
bool is_shorter_than_its_children(InputView& f, const BoxInfo& box);

// Whether the `moov` box, whose declared end lies past the end of the file,
// is cut off where players need it: the end of the file falls inside its
// `mvhd`, or inside a `trak` that then lacks a whole `tkhd`, `mdhd`, `hdlr`,
// `stsd`, `stts`, `stsc`, `stsz` (or `stz2`) or `stco` (or `co64`). A cut that
// spares those tables (inside `udta`, `meta`, or tables after `stco`) is not.
bool index_is_cut_off(InputView& f, const BoxInfo& moov);

}  // namespace video_repair::detail
