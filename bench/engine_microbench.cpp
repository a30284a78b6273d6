// Micro-benchmarks of the engine's inner loops, in memory (Google Benchmark):
// each scan kernel against a memcpy of the same bytes, a chain walk over a
// run of small boxes, and a search through densely packed false candidates.
// The figures that the targets name come from repair_bench; these
// show where the time of the search goes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "engine/internal.h"

namespace {

using namespace video_repair::detail;
using video_repair::MemoryReader;

constexpr std::size_t WINDOW_BYTES = 1 << 20;

std::vector<std::uint8_t> random_window() {
    std::vector<std::uint8_t> bytes(WINDOW_BYTES);
    bench::SplitMix64(7).fill(bytes);
    bench::scrub_search_types(bytes);
    return bytes;
}

void BM_Memcpy(benchmark::State& state) {
    const auto from = random_window();
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(from.size()));
}
BENCHMARK(BM_Memcpy);

void BM_ScanKernel(benchmark::State& state, ScanKernel kernel) {
    const auto bytes = random_window();
    for (auto _ : state) {
        std::size_t hits = 0;
        scan_for_search_types(std::span<const std::uint8_t>(bytes), 0, [&](std::size_t) {
            ++hits;
            return false;
        }, kernel);
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// A run of `count` 8-byte `free` boxes and a broken one: every box a candidate.
std::vector<std::uint8_t> free_run(std::size_t count) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    bytes.insert(bytes.end(), {0, 0, 0, 7, 'f', 'r', 'e', 'e'});
    return bytes;
}

void BM_ChainWalk(benchmark::State& state) {
    const auto bytes = free_run(static_cast<std::size_t>(state.range(0)));
    MemoryReader reader(bytes);
    for (auto _ : state) {
        InputView f(reader, bytes.size());
        benchmark::DoNotOptimize(ChainSearch(f).confirms_box_chain(0));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));  // hops
}
BENCHMARK(BM_ChainWalk)->Arg(1 << 20);

void BM_SearchDenseCandidates(benchmark::State& state, const char* shape) {
    std::vector<std::uint8_t> bytes;
    const std::size_t count = 1 << 20;
    if (std::string(shape) == "free_run") {
        bytes = free_run(count);
    } else {
        for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), {'m', 'o', 'o', 'v'});
    }
    MemoryReader reader(bytes);
    for (auto _ : state) {
        InputView f(reader, bytes.size());
        benchmark::DoNotOptimize(ChainSearch(f).find_next_box_offset(0, bytes.size()));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK_CAPTURE(BM_SearchDenseCandidates, free_run, "free_run");
BENCHMARK_CAPTURE(BM_SearchDenseCandidates, moov_every_4, "moov_every_4");

const bool kernels_registered = [] {
    for (const NamedScanKernel& k : available_scan_kernels())
        benchmark::RegisterBenchmark(("BM_ScanKernel/" + std::string(k.name)).c_str(), BM_ScanKernel, k.kernel);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
