#include "engine/search/verdict_ring.h"

#include <cstring>

namespace video_repair::detail {

namespace {

constexpr unsigned MIN_SPAN_BITS = 5;   // one word of entries
constexpr unsigned MAX_LEAF_BITS = 18;  // 2^18 entries: 64 KiB a leaf
constexpr std::uint64_t LOW_ENTRY_BITS = 0x5555555555555555ULL;

// Clears the 2-bit entries [from, to) of `words`.
void clear_entries(std::uint64_t* words, std::uint64_t from, std::uint64_t to) {
    const auto clear_one = [words](std::uint64_t e) { words[e / 32] &= ~(std::uint64_t{3} << (e % 32 * 2)); };
    while (from < to && from % 32 != 0) clear_one(from++);
    const std::uint64_t whole = (to - from) / 32;
    std::memset(words + from / 32, 0, static_cast<std::size_t>(whole) * sizeof(std::uint64_t));
    from += whole * 32;
    while (from < to) clear_one(from++);
}

}  // namespace

VerdictRing::VerdictRing(unsigned span_bits)
    : span_(std::uint64_t{1} << std::max(span_bits, MIN_SPAN_BITS)),
      leaf_bits_(std::min(std::max(span_bits, MIN_SPAN_BITS), MAX_LEAF_BITS)),
      leaf_len_(std::uint64_t{1} << leaf_bits_),
      leaves_(static_cast<std::size_t>(span_ >> leaf_bits_)) {}

std::uint64_t* VerdictRing::new_leaf_word(std::uint64_t offset) {
    auto& leaf = leaf_of(offset);
    leaf = std::make_unique<std::uint64_t[]>(static_cast<std::size_t>(leaf_len_ / ENTRIES_PER_WORD));
    return leaf.get() + (slot_of(offset) & (leaf_len_ - 1)) / ENTRIES_PER_WORD;
}

// Pending entries are written only by a walk longer than its path, so this
// pass over the words of the pending offsets costs at most a few word
// operations for each offset that walk passed.
void VerdictRing::resolve_pending(bool verdict) {
    if (pending_low_ > pending_high_) return;
    for (std::uint64_t at = pending_low_ - pending_low_ % ENTRIES_PER_WORD; at <= pending_high_; at += ENTRIES_PER_WORD) {
        std::uint64_t* word = word_of(std::max(at, pending_low_));
        if (word == nullptr) continue;
        const std::uint64_t pending = *word & ~(*word >> 1) & LOW_ENTRY_BITS;  // entries 01
        *word |= pending << 1;              // 01 -> 11
        if (!verdict) *word &= ~pending;    // 11 -> 10
    }
    pending_low_ = UINT64_MAX;
    pending_high_ = 0;
}

// The offsets that leave the span when it moves to `base` are those of the
// old span outside the new one; their slots will stand for other offsets.
void VerdictRing::move_to(std::uint64_t base) {
    if (base == base_) return;
    if (set_low_ <= set_high_) {
        const std::uint64_t old_end = base_ + span_;
        if (base > base_) {
            forget(std::max(set_low_, base_), std::min({base, old_end, set_high_ + 1}));
        } else {
            forget(std::max({set_low_, base + span_, base_}), std::min(old_end, set_high_ + 1));
        }
        set_low_ = std::max(set_low_, base);
        set_high_ = std::min(set_high_, base + span_ - 1);
        if (set_low_ > set_high_) {
            set_low_ = UINT64_MAX;
            set_high_ = 0;
        }
    }
    base_ = base;
}

// Clears the entries of the offsets [from, to) of the current span; a leaf
// cleared whole is released.
void VerdictRing::forget(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        const std::uint64_t in_leaf = slot_of(from) & (leaf_len_ - 1);
        const std::uint64_t n = std::min(to - from, leaf_len_ - in_leaf);
        auto& leaf = leaf_of(from);
        if (n == leaf_len_)
            leaf.reset();
        else if (leaf)
            clear_entries(leaf.get(), in_leaf, in_leaf + n);
        from += n;
    }
}

void VerdictRing::clear() {
    for (auto& leaf : leaves_) leaf.reset();
    base_ = 0;
    set_low_ = UINT64_MAX;
    set_high_ = 0;
    pending_low_ = UINT64_MAX;
    pending_high_ = 0;
}

}  // namespace video_repair::detail
