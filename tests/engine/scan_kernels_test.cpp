// The scan kernels the engine chooses from: every one this processor can
// run is offered, and the search uses the widest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/search/window_scan.h"

namespace video_repair::detail {
namespace {

// The kernels this processor runs, by its own feature flags, narrowest first.
std::vector<std::string> kernels_the_processor_runs() {
    std::vector<std::string> names{"plain"};
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_cpu_init();
    names.emplace_back("sse2");  // every x86-64 processor
    if (__builtin_cpu_supports("avx2")) names.emplace_back("avx2");
#endif
    return names;
}

TEST(ScanKernelsTest, EveryKernelTheProcessorRunsIsOfferedAndTheWidestIsUsed) {
    const std::vector<NamedScanKernel> offered = available_scan_kernels();
    std::vector<std::string> names;
    std::string used;
    for (const NamedScanKernel& k : offered) {
        names.emplace_back(k.name);
        if (k.kernel == fastest_scan_kernel()) used = k.name;
    }
    const std::vector<std::string> expected = kernels_the_processor_runs();
    EXPECT_EQ(names, expected);
    EXPECT_EQ(used, expected.back());
}

}  // namespace
}  // namespace video_repair::detail
