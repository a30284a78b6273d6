// Leading regions packed with false candidates for the search: densely
// placed search types whose chains run long and then fail. The engine's
// tests compare the engine with the reference reading on them, and the
// benchmark shows on them that the search stays linear.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace video_repair::hostile {

struct Shape {
    const char* name;
    const char* description;
    // Fills the whole region. Its first 8 bytes are never a valid header,
    // so that a repair searches for the real start.
    void (*fill)(std::span<std::uint8_t> region);
};

// The shapes, in a fixed order.
std::span<const Shape> shapes();

// The shape called `name`; throws std::invalid_argument for an unknown one.
const Shape& shape(std::string_view name);

// A box header of `size` and `type` at `p`.
void put_header(std::uint8_t* p, std::uint64_t size, const char* type);

// 8 bytes at the region's start that are no valid header.
void damage_start(std::span<std::uint8_t> region);

}  // namespace video_repair::hostile
