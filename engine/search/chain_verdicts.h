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
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/search/sampled_verdicts.h"
#include "engine/search/verdict_ring.h"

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

    Known get(std::uint64_t offset) const {
        if (const Known v = near_.get(offset); v != Known::Unknown) return v;
        if (const Known v = far_.get(offset); v != Known::Unknown) return v;
        return sample_.get(offset);
    }
    void set(std::uint64_t offset, bool verdict) {
        if (offset < floor_) return;  // never asked for again
        if (VerdictRing* span = span_for(offset))
            span->set(offset, verdict);
        else
            sample_.set(offset, verdict, floor_);
    }

    class Walk;
    // A walk along a chain reports to the memory: start_walk(), then
    // Walk::pass() for each offset it reaches, then Walk::finish() with the
    // verdict, which the memory hands to every offset passed.
    Walk start_walk();

    // Offsets below `floor` will not be asked for again.
    void raise_floor(std::uint64_t floor) {
        if (floor > floor_) floor_ = floor;
    }
    // Forgets everything, for searches that begin below the floor again.
    void clear();

private:
    // What a walk learns at an offset it passes: the verdict, when known.
    // Otherwise, where a span covers the offset, it is marked pending for the
    // walk going on. A span that covers an offset and the sample are the
    // places looked at for it.
    enum class Seen : std::uint8_t { False, True, MarkedNear, MarkedFar, Unmarked };
    Seen look_up_or_mark(std::uint64_t offset) {
        if (near_.covers(offset)) return look_up_or_mark_in(near_, offset, Seen::MarkedNear);
        if (offset >= floor_) {
            if (offset - floor_ < near_.span()) {
                near_.move_to(floor_);
                return look_up_or_mark_in(near_, offset, Seen::MarkedNear);
            }
            if (!far_anchored_) {
                far_anchored_ = true;
                if (!far_.covers(offset)) far_.move_to(offset);
            }
            if (far_.covers(offset)) return look_up_or_mark_in(far_, offset, Seen::MarkedFar);
        }
        return seen(sample_.get(offset), Seen::Unmarked);
    }

    // The offsets a walk marked pending, lowest and highest in each span.
    struct PendingRanges {
        std::uint64_t near_low = UINT64_MAX, near_high = 0;
        std::uint64_t far_low = UINT64_MAX, far_high = 0;
    };

    // Hands `verdict` to the walk that just ended: to every offset of its
    // path, and to every offset it marked pending. A walk that did not
    // outgrow its path has all its marked offsets in the path, and set()
    // overwrites them; a longer one has the spans resolve their pending
    // entries word by word, which then costs at most a few word operations
    // for each offset the walk passed.
    void hand_verdict(const std::vector<std::uint64_t>& path, const PendingRanges& pending, bool outgrew_path,
                      bool verdict) {
        near_.note_pending(pending.near_low, pending.near_high);
        far_.note_pending(pending.far_low, pending.far_high);
        if (outgrew_path) {
            near_.resolve_pending(verdict);
            far_.resolve_pending(verdict);
        }
        for (const std::uint64_t offset : path) set(offset, verdict);
        near_.pending_resolved();
        far_.pending_resolved();
    }

    // Walks once more from `cur`, with `next_box`, handing each offset
    // `verdict`, until an offset that has one.
    template <class NextBox>
    void remember_rest(std::uint64_t cur, bool verdict, NextBox& next_box) {
        while (get(cur) == Known::Unknown) {
            set(cur, verdict);
            const std::optional<std::uint64_t> next = next_box(cur);
            if (!next) return;
            cur = *next;
        }
    }

    static Seen seen(Known k, Seen otherwise) {
        return k == Known::True ? Seen::True : k == Known::False ? Seen::False : otherwise;
    }
    Seen look_up_or_mark_in(VerdictRing& span, std::uint64_t offset, Seen marked) {
        const VerdictRing::Entry entry = span.entry(offset);
        if (const Known k = entry.known(); k != Known::Unknown) return seen(k, marked);
        if (const Known k = sample_.get(offset); k != Known::Unknown) return seen(k, marked);
        entry.mark_pending();
        return marked;
    }

    // The span that takes `offset` (at or above the floor): the near span,
    // moved up to the floor if that brings it in reach, else the far span.
    VerdictRing* span_for(std::uint64_t offset) {
        if (near_.covers(offset)) return &near_;
        if (offset - floor_ < near_.span()) {
            near_.move_to(floor_);
            return &near_;
        }
        if (far_.covers(offset)) return &far_;
        return nullptr;
    }

    Limits limits_;
    std::uint64_t floor_ = 0;
    // By the walk going on: the first offset it passes beyond the near
    // span's reach moves the far span to begin there, unless it covers it.
    bool far_anchored_ = false;
    VerdictRing near_;
    VerdictRing far_;
    SampledVerdicts sample_;
    std::vector<std::uint64_t> path_;
};

// One walk in progress. Kept by the walker as a local value, so that its
// bounds stay in registers while it walks.
class ChainVerdicts::Walk {
public:
    explicit Walk(ChainVerdicts& memory) : memory_(memory) {}

    // The verdict at `offset` when the memory knows it; otherwise Unknown,
    // and the offset is taken into the walk: kept in its path while there is
    // room, else marked pending in the span that covers it, else noted as
    // the first of those neither span could take.
    Known pass(std::uint64_t offset) {
        const Seen seen = memory_.look_up_or_mark(offset);
        if (seen == Seen::False) return Known::False;
        if (seen == Seen::True) return Known::True;
        if (seen == Seen::MarkedNear) {  // walks only move forward
            pending_.near_low = std::min(pending_.near_low, offset);
            pending_.near_high = offset;
        } else if (seen == Seen::MarkedFar) {
            pending_.far_low = std::min(pending_.far_low, offset);
            pending_.far_high = offset;
        }
        if (memory_.path_.size() < memory_.limits_.max_path) {
            memory_.path_.push_back(offset);
        } else {
            outgrew_path_ = true;
            if (seen == Seen::Unmarked && !unremembered_from_) unremembered_from_ = offset;
        }
        return Known::Unknown;
    }

    // Hands `verdict` to every offset passed and returns it. The offsets that
    // neither its path nor a span could take are walked once more, with
    // `next_box(offset)`: the offset of the next box, or none where the
    // chain ends.
    template <class NextBox>
    bool finish(bool verdict, NextBox&& next_box) {
        memory_.hand_verdict(memory_.path_, pending_, outgrew_path_, verdict);
        if (unremembered_from_) memory_.remember_rest(*unremembered_from_, verdict, next_box);
        return verdict;
    }

private:
    ChainVerdicts& memory_;
    PendingRanges pending_;
    bool outgrew_path_ = false;
    std::optional<std::uint64_t> unremembered_from_;
};

inline ChainVerdicts::Walk ChainVerdicts::start_walk() {
    far_anchored_ = false;
    path_.clear();
    return Walk(*this);
}

}  // namespace video_repair::detail
