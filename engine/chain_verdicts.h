// Chain verdicts remembered for one repair call, so that a run of false
// candidates costs one walk, not one walk each.
//
// A verdict is never wrong, only at worst forgotten and computed again, so
// the memory is bounded whatever the file size. It has three parts:
// - the near span: exact verdicts for a span of offsets above the search's
//   floor (searches move forward, so offsets below the floor are never asked
//   for again). A hostile region in front of the search lies here whole.
// - the far span: exact verdicts for a span that begins where a walk first
//   leaves the near span, for chains that jump far ahead into a long run.
// - the sample: a bounded sample of the verdicts neither span covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/sampled_verdicts.h"
#include "engine/verdict_ring.h"

namespace video_repair::detail {

// Sizes of the verdict memory; tests shrink them to reach every edge with
// small inputs.
struct VerdictLimits {
    // 2^26 offsets, 16 MiB: a ransomware-sized hostile region fits.
    unsigned near_span_bits = 26;
    // 2^25 offsets, 8 MiB.
    unsigned far_span_bits = 25;
    // 2^19 slots of 8 bytes, at most half of them used before thinning.
    unsigned sample_slot_bits = 19;
    // Offsets of one walk kept to hand them its verdict. Beyond that a walk
    // marks them pending in the spans, and walks once more what lies beyond
    // both spans.
    std::size_t max_path = std::size_t{1} << 18;
};

class ChainVerdicts {
public:
    using Limits = VerdictLimits;

    explicit ChainVerdicts(Limits limits = {});
    ChainVerdicts(const ChainVerdicts&) = delete;
    ChainVerdicts& operator=(const ChainVerdicts&) = delete;

    std::optional<bool> get(std::uint64_t offset) const {
        if (const auto v = near_.get(offset)) return v;
        if (const auto v = far_.get(offset)) return v;
        return sample_.get(offset);
    }
    void set(std::uint64_t offset, bool verdict) {
        if (offset < floor_) return;  // never asked for again
        if (VerdictRing* span = span_for(offset))
            span->set(offset, verdict);
        else
            sample_.set(offset, verdict, floor_);
    }

    // A walk that passes `offset` beyond the near span's reach moves the far
    // span to begin there, unless it covers it already. Returns whether it was.
    bool leaves_near_span(std::uint64_t offset) const { return offset >= floor_ && offset - floor_ >= near_.span(); }
    void anchor_far_span(std::uint64_t offset) {
        if (!far_.covers(offset)) far_.move_to(offset);
    }

    // Marks `offset` as passed by the walk in progress, where a span covers
    // it; resolve_pending then hands the walk's verdict to every marked
    // offset at once. For walks longer than the path.
    bool mark_pending(std::uint64_t offset) {
        VerdictRing* span = offset >= floor_ ? span_for(offset) : nullptr;
        if (span == nullptr) return false;
        span->mark_pending(offset);
        return true;
    }
    void resolve_pending(bool verdict) {
        near_.resolve_pending(verdict);
        far_.resolve_pending(verdict);
    }

    // Offsets below `floor` will not be asked for again.
    void raise_floor(std::uint64_t floor) {
        if (floor > floor_) floor_ = floor;
    }
    // Forgets everything (the file size the verdicts were judged against changed).
    void clear();

    // The offsets of the walk in progress, reused from walk to walk.
    std::vector<std::uint64_t>& path() { return path_; }
    std::size_t max_path() const { return limits_.max_path; }

    std::uint64_t file_size_judged = UINT64_MAX;

private:
    // The span that takes `offset` (at or above the floor): the near span,
    // moved up to the floor if that brings it in reach, else the far span.
    VerdictRing* span_for(std::uint64_t offset) {
        if (near_.covers(offset)) return &near_;
        if (!leaves_near_span(offset)) {
            near_.move_to(floor_);
            return &near_;
        }
        if (far_.covers(offset)) return &far_;
        return nullptr;
    }

    Limits limits_;
    std::uint64_t floor_ = 0;
    VerdictRing near_;
    VerdictRing far_;
    SampledVerdicts sample_;
    std::vector<std::uint64_t> path_;
};

}  // namespace video_repair::detail
