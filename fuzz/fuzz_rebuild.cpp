// libFuzzer target: the index rebuild's reference reader and sample scanner
// on bytes in memory, with the properties of rebuild_invariants.h checked.
#include <cstddef>
#include <cstdint>

#include "fuzz/rebuild_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    video_repair::fuzzing::check_rebuild_invariants({data, size});
    return 0;
}
