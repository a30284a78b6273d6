// The window scanner behind the search: one pass over the bytes finds the
// occurrences of all the search types, in increasing position. Every kernel
// is built from TOP_LEVEL_SEARCH_TYPES, so a type added there is searched
// by all of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/format/box_header.h"

namespace video_repair::detail {

// The search types as big-endian words, the form the kernels compare.
inline constexpr std::array<std::uint32_t, TOP_LEVEL_SEARCH_TYPES.size()> SEARCH_TYPE_WORDS = [] {
    std::array<std::uint32_t, TOP_LEVEL_SEARCH_TYPES.size()> words{};
    for (std::size_t k = 0; k < words.size(); ++k) {
        for (const char c : TOP_LEVEL_SEARCH_TYPES[k]) words[k] = (words[k] << 8) | static_cast<std::uint8_t>(c);
    }
    return words;
}();

// The exact test as one lookup: a multiplier, found when the engine is
// compiled, sends every search type's word to a slot of its own; a word is
// a search type when its slot holds it. Empty slots hold the first type,
// whose own slot is elsewhere, so no other word matches them.
struct SearchTypeSlots {
    static constexpr unsigned BITS = 5;  // 32 slots, room for well over nine types
    std::uint32_t multiplier = 0;
    std::array<std::uint32_t, 1U << BITS> words{};

    constexpr std::size_t slot(std::uint32_t word) const { return (word * multiplier) >> (32 - BITS); }
};

inline constexpr SearchTypeSlots SEARCH_TYPE_SLOTS = [] {
    static_assert(SEARCH_TYPE_WORDS.size() <= (1U << SearchTypeSlots::BITS) / 2, "a larger table is needed");
    SearchTypeSlots slots;
    for (std::uint32_t multiplier = 0x9E3779B1U;; multiplier += 2) {
        slots.multiplier = multiplier;
        std::array<bool, 1U << SearchTypeSlots::BITS> taken{};
        bool distinct = true;
        for (const std::uint32_t word : SEARCH_TYPE_WORDS) {
            const std::size_t at = slots.slot(word);
            distinct = distinct && !taken[at];
            taken[at] = true;
        }
        if (!distinct) continue;
        slots.words.fill(SEARCH_TYPE_WORDS[0]);
        for (const std::uint32_t word : SEARCH_TYPE_WORDS) slots.words[slots.slot(word)] = word;
        return slots;
    }
}();

// Whether the four bytes at `p` are one of the search types.
inline bool is_search_type_at(const std::uint8_t* p) {
    const std::uint32_t word = load_be32(p);
    return SEARCH_TYPE_SLOTS.words[SEARCH_TYPE_SLOTS.slot(word)] == word;
}

// A scan kernel writes the positions i in [from, end) at which a search type
// begins (`end` is at most the data's length less 3) into `hits`, in
// increasing order, and returns how many it wrote. It stops early when fewer
// than SCAN_BATCH_SLACK slots are left and reports in `resume` where it
// stopped (`end` once it got there).
using ScanKernel = std::size_t (*)(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t* hits,
                                   std::size_t capacity, std::size_t& resume);
inline constexpr std::size_t SCAN_BATCH = 256;
inline constexpr std::size_t SCAN_BATCH_SLACK = 64;  // the most hits one step of a kernel writes

struct NamedScanKernel {
    std::string_view name;
    ScanKernel kernel;
};

// Every kernel this processor can run, the plain one first; for tests and
// benchmarks.
std::vector<NamedScanKernel> available_scan_kernels();

// The fastest kernel this processor can run, chosen once.
ScanKernel fastest_scan_kernel();

// Calls `on_hit(i)` for every i from `from` on at which one of the search
// types begins, in increasing order, until `on_hit` returns true. Returns
// whether it did.
template <class OnHit>
bool scan_for_search_types(std::span<const std::uint8_t> bytes, std::size_t from, OnHit&& on_hit,
                           ScanKernel kernel = fastest_scan_kernel()) {
    if (bytes.size() < 4) return false;
    const std::size_t end = bytes.size() - 3;  // positions where four bytes fit
    std::size_t hits[SCAN_BATCH];
    while (from < end) {
        const std::size_t n = kernel(bytes.data(), from, end, hits, SCAN_BATCH, from);
        for (std::size_t k = 0; k < n; ++k)
            if (on_hit(hits[k])) return true;
    }
    return false;
}

}  // namespace video_repair::detail
