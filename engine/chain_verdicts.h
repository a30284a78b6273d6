// Chain verdicts remembered for one repair call, so that a run of false
// candidates costs one walk, not one walk each.
//
// A verdict is never wrong, only at worst forgotten and computed again, so
// the memory is bounded whatever the file size:
// - the near span: two bits an offset over a span above the search's floor
//   (searches move forward, so offsets below the floor are never asked for
//   again). Every offset of a hostile region near the search lands here.
// - the far table: offsets beyond the span, which chains reach by long jumps.
//   It keeps a sample of them, thinned as it fills, so a later walk that
//   lands anywhere on a remembered path meets a sampled offset within a few
//   hops.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace video_repair::detail {

// Sizes of the verdict memory; tests shrink them to reach every edge with
// small inputs.
struct VerdictLimits {
    // 2^26 offsets, 16 MiB of bits: a ransomware-sized hostile region fits.
    unsigned span_bits = 26;
    // 2^20 slots of 8 bytes, at most half of them used before thinning.
    unsigned far_slot_bits = 20;
    // Offsets of one walk kept to hand them its verdict; the rest of a
    // longer walk is walked once more.
    std::size_t max_path = std::size_t{1} << 18;
};

class ChainVerdicts {
public:
    using Limits = VerdictLimits;

    explicit ChainVerdicts(Limits limits = {});
    ChainVerdicts(const ChainVerdicts&) = delete;
    ChainVerdicts& operator=(const ChainVerdicts&) = delete;

    std::optional<bool> get(std::uint64_t offset) const {
        if (const auto near = near_.get(offset)) return near;
        return far_.get(offset);
    }
    void set(std::uint64_t offset, bool verdict) {
        if (offset < floor_) return;  // never asked for again
        if (!near_.set(offset, verdict, floor_)) far_.set(offset, verdict, floor_);
    }
    // Marks `offset` as passed by the walk in progress, when the near span
    // covers it; resolve_pending then hands the walk's verdict to every
    // marked offset at once. Used for walks longer than the path.
    bool mark_pending(std::uint64_t offset) {
        if (!near_.mark_pending(offset, floor_)) return false;
        pending_low_ = std::min(pending_low_, offset);
        pending_high_ = std::max(pending_high_, offset);
        return true;
    }
    void resolve_pending(bool verdict) {
        if (pending_low_ > pending_high_) return;
        near_.resolve_pending(pending_low_, pending_high_, verdict);
        pending_low_ = UINT64_MAX;
        pending_high_ = 0;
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
    // A ring of 2-bit entries (unknown, pending, false, true) for the offsets
    // [base_, base_ + span). The ring moves up only when an offset beyond its
    // top is set, and never above the floor. Its leaves are allocated when
    // first written and released when the ring moves past them, so only the
    // part in use takes memory.
    class NearSpan {
    public:
        explicit NearSpan(unsigned span_bits);
        std::optional<bool> get(std::uint64_t offset) const {
            if (offset < base_ || offset - base_ >= span_) return std::nullopt;
            const std::uint64_t slot = offset & (span_ - 1);
            const std::uint64_t* leaf = leaves_[static_cast<std::size_t>(slot >> leaf_bits_)].get();
            if (leaf == nullptr) return std::nullopt;
            const std::uint64_t in_leaf = slot & ((std::uint64_t{1} << leaf_bits_) - 1);
            const auto entry = static_cast<unsigned>(leaf[in_leaf / 32] >> (in_leaf % 32 * 2)) & 3U;
            if (entry < FALSE_ENTRY) return std::nullopt;  // unknown, or pending in the walk going on
            return entry == TRUE_ENTRY;
        }
        // Returns false when `offset` lies beyond what the span can cover.
        bool set(std::uint64_t offset, bool verdict, std::uint64_t floor) {
            return put(offset, verdict ? TRUE_ENTRY : FALSE_ENTRY, floor);
        }
        bool mark_pending(std::uint64_t offset, std::uint64_t floor) { return put(offset, PENDING_ENTRY, floor); }
        // Hands `verdict` to every pending entry of the offsets [low, high].
        void resolve_pending(std::uint64_t low, std::uint64_t high, bool verdict);
        void clear();

        static constexpr unsigned PENDING_ENTRY = 1;
        static constexpr unsigned FALSE_ENTRY = 2;
        static constexpr unsigned TRUE_ENTRY = 3;

    private:
        bool put(std::uint64_t offset, unsigned entry, std::uint64_t floor);
        void move_base(std::uint64_t new_base);
        void clear_slots(std::uint64_t from, std::uint64_t to);

        std::uint64_t span_;
        unsigned leaf_bits_;  // offsets per leaf, as a power of two
        std::vector<std::unique_ptr<std::uint64_t[]>> leaves_;
        std::uint64_t base_ = 0;
        std::uint64_t set_low_ = UINT64_MAX;  // the lowest and highest offsets set since the ring last moved past them
        std::uint64_t set_high_ = 0;
    };

    // Open addressing over (offset + 1) << 1 | verdict; 0 marks a free slot.
    // An offset is kept only when its hash's low `sample_bits_` bits are 0.
    class FarTable {
    public:
        explicit FarTable(unsigned slot_bits) : slot_bits_(slot_bits) {}
        std::optional<bool> get(std::uint64_t offset) const;
        void set(std::uint64_t offset, bool verdict, std::uint64_t floor);
        void clear();

    private:
        static std::uint64_t mix(std::uint64_t x);
        bool sampled(std::uint64_t hash) const { return (hash & ((std::uint64_t{1} << sample_bits_) - 1)) == 0; }
        std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> (64 - slot_bits_)); }
        void insert(std::uint64_t entry, std::uint64_t hash);
        void thin(std::uint64_t floor);

        unsigned slot_bits_;
        unsigned sample_bits_ = 0;
        std::size_t used_ = 0;
        std::unique_ptr<std::uint64_t[]> slots_;
    };

    Limits limits_;
    std::uint64_t floor_ = 0;
    std::uint64_t pending_low_ = UINT64_MAX;
    std::uint64_t pending_high_ = 0;
    NearSpan near_;
    FarTable far_;
    std::vector<std::uint64_t> path_;
};

}  // namespace video_repair::detail
