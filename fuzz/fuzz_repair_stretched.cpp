// libFuzzer target: the same checks as fuzz_repair.cpp, on inputs stretched
// by a run of zero bytes about one search window long, so that the bytes
// behind it fall across the boundary between two windows of the search.
//
// Input layout: two bytes that choose the stretch's length, one that chooses
// where it goes, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/search/chain_search.h"
#include "fuzz/repair_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // From 64 bytes short of a window to 64 bytes past it.
    const std::size_t choice = static_cast<std::size_t>(data[0] | (data[1] << 8)) % 128;
    const std::size_t stretch = video_repair::detail::SEARCH_WINDOW - 64 + choice;
    const std::size_t body = size - 3;
    const std::size_t at = body == 0 ? 0 : data[2] % (body + 1);
    std::vector<std::uint8_t> file(data + 3, data + 3 + at);
    file.resize(at + stretch, 0);
    file.insert(file.end(), data + 3 + at, data + size);
    video_repair::fuzzing::check_repair_invariants(file);
    return 0;
}
