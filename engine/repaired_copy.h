// Writing the repaired copy piece by piece: the input's bytes at their own
// offsets, the plan's overlays written over them, then its tail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/reader.h"
#include "engine/repair_plan.h"

namespace video_repair::detail {

// Where the copy goes. Both operations are called in increasing offset
// order and together cover the copy exactly once: [0, copy_length), then
// the tail's bytes behind it.
class CopyTarget {
public:
    virtual ~CopyTarget() = default;
    // The input's bytes [offset, offset + length), unchanged, to the same offset.
    virtual void copy_unchanged(std::uint64_t offset, std::uint64_t length) = 0;
    virtual void write_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

void write_repaired_copy(const RepairPlan& plan, CopyTarget& target);

// The copy in memory, for tests and fuzzing. An input shorter than the
// plan's copy length gives a shorter copy.
std::vector<std::uint8_t> render_repaired_copy(Reader& input, const RepairPlan& plan);

}  // namespace video_repair::detail
