// Exact chain verdicts for one span of offsets, two bits each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace video_repair::detail {

// A remembered chain verdict, or none. (A plain enum: the hot loops of the
// search test it once a candidate and once a hop, and compilers handle it
// better than an optional bool.)
enum class Known : std::uint8_t { Unknown, False, True };

inline Known known(bool verdict) { return verdict ? Known::True : Known::False; }

// The verdicts of the offsets [base, base + span), in 2-bit entries: unknown,
// pending (passed by the walk going on, verdict not yet known), false, true.
// The span can be moved; entries of offsets it stops covering are forgotten.
// Its leaves (64 KiB each) are allocated when first written and released
// when cleared whole, so only the part in use takes memory.
class VerdictRing {
public:
    explicit VerdictRing(unsigned span_bits);

    std::uint64_t span() const { return span_; }
    bool covers(std::uint64_t offset) const { return offset >= base_ && offset - base_ < span_; }

    Known get(std::uint64_t offset) const {
        if (offset < set_low_ || offset > set_high_) return Known::Unknown;  // nothing written there
        const std::uint64_t* word = word_of(offset);
        if (word == nullptr) return Known::Unknown;
        const auto entry = static_cast<unsigned>(*word >> shift_of(offset)) & 3U;
        if (entry < FALSE_ENTRY) return Known::Unknown;  // or pending in the walk going on
        return entry == TRUE_ENTRY ? Known::True : Known::False;
    }

    // Both require covers(offset).
    void set(std::uint64_t offset, bool verdict) { put(offset, verdict ? TRUE_ENTRY : FALSE_ENTRY); }
    // The entry of an offset the span covers, to read and then perhaps mark
    // pending, in one word access. The walk that marks offsets reports their
    // range with note_pending once it ends (tracking it here, in memory that
    // the entries' stores may alias, would cost a walk much of its time).
    class Entry {
    public:
        Known known() const {
            const auto entry = static_cast<unsigned>(*word_ >> shift_) & 3U;
            if (entry < FALSE_ENTRY) return Known::Unknown;
            return entry == TRUE_ENTRY ? Known::True : Known::False;
        }
        void mark_pending() const { *word_ |= std::uint64_t{PENDING_ENTRY} << shift_; }

    private:
        friend class VerdictRing;
        Entry(std::uint64_t* word, unsigned shift) : word_(word), shift_(shift) {}
        std::uint64_t* word_;
        unsigned shift_;
    };
    Entry entry(std::uint64_t offset) {
        std::uint64_t* word = word_of_covered(offset);
        if (word == nullptr) word = new_leaf_word(offset);
        return {word, shift_of(offset)};
    }
    void note_pending(std::uint64_t low, std::uint64_t high) {
        if (low > high) return;
        note_written(low);
        note_written(high);
        pending_low_ = std::min(pending_low_, low);
        pending_high_ = std::max(pending_high_, high);
    }
    // Hands `verdict` to every pending entry, word by word.
    void resolve_pending(bool verdict);
    // Forgets where the pending entries were, once set() gave each its verdict.
    // The pending range is noted before, so that a move of the span clears them.
    void pending_resolved() {
        pending_low_ = UINT64_MAX;
        pending_high_ = 0;
    }

    // Makes the span begin at `base`, forgetting what it no longer covers.
    void move_to(std::uint64_t base);
    void clear();

private:
    static constexpr unsigned PENDING_ENTRY = 1;
    static constexpr unsigned FALSE_ENTRY = 2;
    static constexpr unsigned TRUE_ENTRY = 3;
    static constexpr std::uint64_t ENTRIES_PER_WORD = 32;

    static unsigned shift_of(std::uint64_t offset) { return static_cast<unsigned>(offset % ENTRIES_PER_WORD * 2); }
    std::uint64_t slot_of(std::uint64_t offset) const { return offset & (span_ - 1); }
    std::unique_ptr<std::uint64_t[]>& leaf_of(std::uint64_t offset) {
        return leaves_[static_cast<std::size_t>(slot_of(offset) >> leaf_bits_)];
    }

    // The word that holds the entry of `offset`, or null when the span does
    // not cover it or its leaf was never written.
    std::uint64_t* word_of(std::uint64_t offset) const { return covers(offset) ? word_of_covered(offset) : nullptr; }
    std::uint64_t* word_of_covered(std::uint64_t offset) const {
        const std::uint64_t slot = slot_of(offset);
        std::uint64_t* leaf = leaves_[static_cast<std::size_t>(slot >> leaf_bits_)].get();
        if (leaf == nullptr) return nullptr;
        return leaf + (slot & (leaf_len_ - 1)) / ENTRIES_PER_WORD;
    }

    void put(std::uint64_t offset, unsigned entry) {
        std::uint64_t* word = word_of(offset);
        if (word == nullptr) word = new_leaf_word(offset);
        *word = (*word & ~(std::uint64_t{3} << shift_of(offset))) | (std::uint64_t{entry} << shift_of(offset));
        note_written(offset);
    }
    void note_written(std::uint64_t offset) {
        set_low_ = std::min(set_low_, offset);
        set_high_ = std::max(set_high_, offset);
    }
    std::uint64_t* new_leaf_word(std::uint64_t offset);
    void forget(std::uint64_t from, std::uint64_t to);

    std::uint64_t span_;
    unsigned leaf_bits_;    // offsets a leaf covers, as a power of two
    std::uint64_t leaf_len_;
    std::vector<std::unique_ptr<std::uint64_t[]>> leaves_;
    std::uint64_t base_ = 0;
    // The lowest and highest offsets written since the span last moved past them.
    std::uint64_t set_low_ = UINT64_MAX;
    std::uint64_t set_high_ = 0;
    std::uint64_t pending_low_ = UINT64_MAX;
    std::uint64_t pending_high_ = 0;
};

}  // namespace video_repair::detail
