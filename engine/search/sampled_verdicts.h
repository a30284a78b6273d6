// A bounded sample of chain verdicts for offsets that no span covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/search/verdict_ring.h"

namespace video_repair::detail {

// Open addressing over entries (offset + 1) << 1 | verdict, 0 marking a free
// slot. An offset is kept only when the low `sample_bits_` bits of its hash
// are 0; as the table fills, the sample is halved. A walk that lands
// anywhere on a remembered path therefore meets a kept offset within about
// 2^sample_bits_ hops, however long the path and wherever it lies.
class SampledVerdicts {
public:
    explicit SampledVerdicts(unsigned slot_bits) : slot_bits_(slot_bits) {}

    Known get(std::uint64_t offset) const {
        if (used_ == 0) return Known::Unknown;
        return find(offset);
    }
    // Offsets below `floor` are dropped when the table is thinned.
    void set(std::uint64_t offset, bool verdict, std::uint64_t floor);
    void clear();

private:
    Known find(std::uint64_t offset) const;
    static std::uint64_t hash(std::uint64_t x);
    bool sampled(std::uint64_t h) const { return (h & ((std::uint64_t{1} << sample_bits_) - 1)) == 0; }
    std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> (64 - slot_bits_)); }
    void insert(std::uint64_t entry, std::uint64_t h);
    void thin(std::uint64_t floor);

    unsigned slot_bits_;
    unsigned sample_bits_ = 0;
    std::size_t used_ = 0;
    std::unique_ptr<std::uint64_t[]> slots_;
};

}  // namespace video_repair::detail
