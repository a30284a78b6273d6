// libFuzzer target: the whole analysis and the copy of both modes, on bytes
// in memory, with the properties of repair_invariants.h checked every time.
#include <cstddef>
#include <cstdint>

#include "fuzz/repair_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    video_repair::fuzzing::check_repair_invariants({data, size});
    return 0;
}
