// A plain second reading of the repair rules, for the fuzz checks to compare
// the engine with: every offset of a search tried one by one, every chain
// walked box by box, no windows, no caches. Meant for inputs in memory of a
// few MiB at most.
#pragma once

#include <cstdint>
#include <span>

#include "engine/repair_plan.h"

namespace video_repair::fuzzing {

// The plan the rules give for `input` with a leading search that reaches
// `leading_search_cap` bytes.
detail::RepairPlan reference_plan(std::span<const std::uint8_t> input, std::uint64_t leading_search_cap);

// Whether ransomware mode turns `input` away as already intact.
bool reference_start_is_intact(std::span<const std::uint8_t> input);

}  // namespace video_repair::fuzzing
