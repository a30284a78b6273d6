// The window scanner behind the search: one pass over the bytes finds the
// occurrences of all nine search types, in increasing position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace video_repair::detail {

// Whether the four bytes at `p` are one of the search types.
inline bool is_search_type_at(const std::uint8_t* p) {
    const std::uint32_t word = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    switch (word) {
        case 0x66747970:  // ftyp
        case 0x6d6f6f76:  // moov
        case 0x6d646174:  // mdat
        case 0x66726565:  // free
        case 0x736b6970:  // skip
        case 0x77696465:  // wide
        case 0x6d6f6f66:  // moof
        case 0x73747970:  // styp
        case 0x73696478:  // sidx
            return true;
        default:
            return false;
    }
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
