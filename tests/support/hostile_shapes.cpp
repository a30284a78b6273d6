/*
 * Fills regions with box headers that look real to a search but lead nowhere: following their
 * sizes runs a long way and then meets a size smaller than a header. Apart from the repeated
 * 'moov' pattern, a shape first zeroes the region and damages its first 8 bytes, then tiles boxes
 * from offset 8. Callers reach the fill functions through a constant table, in order or by name.
 */
#include "tests/support/hostile_shapes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace video_repair::hostile {

namespace {

// all_types_run() takes its index modulo 9, which must stay equal to the number of entries here.
constexpr const char* SEARCH_TYPES[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "moof", "styp", "sidx"};
// A size below any header: the box that ends every run.
constexpr std::uint64_t BROKEN_SIZE = 7;

// Only the low 32 bits of `v` are written, most significant byte first.
void put_be32(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_type(std::uint8_t* p, const char* type) { std::memcpy(p, type, 4); }

// Zeros behind the damaged start.
void clear(std::span<std::uint8_t> region) {
    std::fill(region.begin(), region.end(), std::uint8_t{0});
    damage_start(region);
}

// Fills [8, end) with boxes of `box_len` bytes made by `put_box(p, index)`,
// and ends the run with a broken box where the next whole box would go.
template <class PutBox>
void tile_boxes(std::span<std::uint8_t> region, std::size_t box_len, PutBox put_box) {
    std::size_t at = 8;
    std::size_t index = 0;
    // Stopping while one more whole box would still fit leaves room for the broken one: with
    // 8-byte boxes in 32 bytes, boxes go at 8 and 16 and the broken one at 24.
    for (; at + 2 * box_len <= region.size(); at += box_len) put_box(region.data() + at, index++);
    if (at + 8 <= region.size()) put_header(region.data() + at, BROKEN_SIZE, "free");
}

void free_run(std::span<std::uint8_t> region) {
    clear(region);
    tile_boxes(region, 8, [](std::uint8_t* p, std::size_t) { put_header(p, 8, "free"); });
}

void moov_every_4(std::span<std::uint8_t> region) {
    for (std::size_t at = 0; at + 4 <= region.size(); at += 4) put_type(region.data() + at, "moov");
    // This must come last, since the loop also writes over the first 8 bytes.
    damage_start(region);
}

void alternating_12_8(std::span<std::uint8_t> region) {
    clear(region);
    tile_boxes(region, 20, [](std::uint8_t* p, std::size_t) {
        put_header(p, 12, "skip");
        put_type(p + 8, "mdat");  // a second candidate, whose size field is "skip"
        put_header(p + 12, 8, "wide");
    });
}

void large_header_run(std::span<std::uint8_t> region) {
    clear(region);
    tile_boxes(region, 16, [](std::uint8_t* p, std::size_t) {
        put_header(p, 1, "moof");
        // Bytes 8 to 11 are the upper half of the largesize and stay zero from clear().
        put_be32(p + 12, 16);  // largesize 16
    });
}

void all_types_run(std::span<std::uint8_t> region) {
    clear(region);
    tile_boxes(region, 8, [](std::uint8_t* p, std::size_t index) { put_header(p, 8, SEARCH_TYPES[index % 9]); });
}

constexpr Shape SHAPES[] = {
    {"free_run", "8-byte 'free' boxes tiled to the region's end, the last one broken", free_run},
    {"moov_every_4", "'moov' repeated every 4 bytes: every size field is the previous type", moov_every_4},
    {"alternating_12_8", "12-byte 'skip' boxes holding 'mdat', then 8-byte 'wide' boxes; the last broken",
     alternating_12_8},
    {"large_header_run", "16-byte 'moof' boxes with 64-bit headers (size field 1); the last broken",
     large_header_run},
    {"all_types_run", "8-byte boxes cycling through all nine search types; the last broken", all_types_run},
};

}  // namespace

std::span<const Shape> shapes() { return SHAPES; }

const Shape& shape(std::string_view name) {
    for (const Shape& s : SHAPES)
        if (name == s.name) return s;
    throw std::invalid_argument("no hostile shape called " + std::string(name));
}

void put_header(std::uint8_t* p, std::uint64_t size, const char* type) {
    put_be32(p, size);
    put_type(p + 4, type);
}

void damage_start(std::span<std::uint8_t> region) {
    // 0xff is no printable character, so these bytes cannot pass as a box type; min() keeps short
    // regions in bounds.
    std::fill_n(region.begin(), std::min<std::size_t>(8, region.size()), std::uint8_t{0xff});
}

}  // namespace video_repair::hostile
