#include "engine/chain_verdicts.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace video_repair::detail {

namespace {

constexpr std::uint64_t ENTRIES_PER_WORD = 32;  // 2 bits each
// Far entries store (offset + 1) << 1; larger offsets are not remembered.
constexpr std::uint64_t MAX_FAR_OFFSET = std::uint64_t{1} << 62;

// Clears the 2-bit entries [from, to) of `words`.
void clear_entries(std::uint64_t* words, std::uint64_t from, std::uint64_t to) {
    while (from < to && from % ENTRIES_PER_WORD != 0) {
        words[from / ENTRIES_PER_WORD] &= ~(std::uint64_t{3} << (from % ENTRIES_PER_WORD * 2));
        ++from;
    }
    const std::uint64_t whole = (to - from) / ENTRIES_PER_WORD;
    std::memset(words + from / ENTRIES_PER_WORD, 0, static_cast<std::size_t>(whole) * sizeof(std::uint64_t));
    from += whole * ENTRIES_PER_WORD;
    while (from < to) {
        words[from / ENTRIES_PER_WORD] &= ~(std::uint64_t{3} << (from % ENTRIES_PER_WORD * 2));
        ++from;
    }
}

}  // namespace

ChainVerdicts::ChainVerdicts(Limits limits)
    : limits_(limits), near_(limits.span_bits), far_(limits.far_slot_bits) {}

void ChainVerdicts::clear() {
    near_.clear();
    far_.clear();
    floor_ = 0;
}

// ---------------------------------------------------------------------------
// The near span.

ChainVerdicts::NearSpan::NearSpan(unsigned span_bits)
    : span_(std::uint64_t{1} << span_bits),
      leaf_bits_(std::min(span_bits, 18U)),  // 64 KiB of entries a leaf
      leaves_(std::size_t{1} << (span_bits - leaf_bits_)) {}

bool ChainVerdicts::NearSpan::put(std::uint64_t offset, unsigned entry, std::uint64_t floor) {
    if (offset < base_) return true;  // below the floor: never asked for again
    if (offset - base_ >= span_) {
        if (offset - floor >= span_) return false;
        move_base(floor);
    }
    const std::uint64_t slot = offset & (span_ - 1);
    auto& leaf = leaves_[static_cast<std::size_t>(slot >> leaf_bits_)];
    if (!leaf) leaf = std::make_unique<std::uint64_t[]>(std::max<std::size_t>(1, (std::size_t{1} << leaf_bits_) / ENTRIES_PER_WORD));
    const std::uint64_t in_leaf = slot & ((std::uint64_t{1} << leaf_bits_) - 1);
    std::uint64_t& word = leaf[in_leaf / ENTRIES_PER_WORD];
    const std::uint64_t shift = in_leaf % ENTRIES_PER_WORD * 2;
    word = (word & ~(std::uint64_t{3} << shift)) | (std::uint64_t{entry} << shift);
    set_low_ = std::min(set_low_, offset);
    set_high_ = std::max(set_high_, offset);
    return true;
}

// A walk marks pending entries only after it has passed more offsets than
// its path holds, so this pass over the words of [low, high] costs at most a
// few word operations for each offset the walk passed.
void ChainVerdicts::NearSpan::resolve_pending(std::uint64_t low, std::uint64_t high, bool verdict) {
    constexpr std::uint64_t LOW_BITS = 0x5555555555555555ULL;  // the low bit of every entry
    const std::uint64_t leaf_len = std::uint64_t{1} << leaf_bits_;
    for (std::uint64_t at = low - low % ENTRIES_PER_WORD; at <= high; at += ENTRIES_PER_WORD) {
        const std::uint64_t slot = at & (span_ - 1);
        std::uint64_t* leaf = leaves_[static_cast<std::size_t>(slot >> leaf_bits_)].get();
        if (leaf == nullptr) continue;
        std::uint64_t& word = leaf[(slot & (leaf_len - 1)) / ENTRIES_PER_WORD];
        const std::uint64_t pending = word & ~(word >> 1) & LOW_BITS;  // entries 01
        word |= pending << 1;                // 01 -> 11
        if (!verdict) word &= ~pending;      // 11 -> 10
    }
}

// The slots of the offsets [base_, new_base) now stand for offsets at the
// top of the moved span: clear the ones that were set.
void ChainVerdicts::NearSpan::move_base(std::uint64_t new_base) {
    if (set_low_ <= set_high_) {
        const std::uint64_t from = std::max(set_low_, base_);
        const std::uint64_t to = std::min({new_base, set_high_ + 1, base_ + span_});
        if (from < to) clear_slots(from, to);
        if (new_base > set_high_) {
            set_low_ = UINT64_MAX;
            set_high_ = 0;
        } else {
            set_low_ = std::max(set_low_, new_base);
        }
    }
    base_ = new_base;
}

// Clears the entries of the offsets [from, to), at most one span of them;
// a leaf cleared whole is released.
void ChainVerdicts::NearSpan::clear_slots(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t leaf_len = std::uint64_t{1} << leaf_bits_;
    while (from < to) {
        const std::uint64_t slot = from & (span_ - 1);
        const std::uint64_t in_leaf = slot & (leaf_len - 1);
        const std::uint64_t n = std::min(to - from, leaf_len - in_leaf);
        auto& leaf = leaves_[static_cast<std::size_t>(slot >> leaf_bits_)];
        if (n == leaf_len)
            leaf.reset();
        else if (leaf)
            clear_entries(leaf.get(), in_leaf, in_leaf + n);
        from += n;
    }
}

void ChainVerdicts::NearSpan::clear() {
    for (auto& leaf : leaves_) leaf.reset();
    base_ = 0;
    set_low_ = UINT64_MAX;
    set_high_ = 0;
}

// ---------------------------------------------------------------------------
// The far table.

std::uint64_t ChainVerdicts::FarTable::mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::optional<bool> ChainVerdicts::FarTable::get(std::uint64_t offset) const {
    if (used_ == 0) return std::nullopt;
    const std::uint64_t hash = mix(offset);
    if (!sampled(hash)) return std::nullopt;
    const std::size_t mask = (std::size_t{1} << slot_bits_) - 1;
    const std::uint64_t key = offset + 1;
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
        const std::uint64_t entry = slots_[i];
        if (entry == 0) return std::nullopt;
        if (entry >> 1 == key) return (entry & 1U) != 0;
    }
}

void ChainVerdicts::FarTable::set(std::uint64_t offset, bool verdict, std::uint64_t floor) {
    if (offset >= MAX_FAR_OFFSET) return;
    const std::uint64_t hash = mix(offset);
    if (!sampled(hash)) return;
    if (!slots_) slots_ = std::make_unique<std::uint64_t[]>(std::size_t{1} << slot_bits_);
    if (used_ + 1 > (std::size_t{1} << slot_bits_) / 2) {
        thin(floor);
        if (!sampled(hash)) return;
    }
    insert(((offset + 1) << 1) | (verdict ? 1U : 0U), hash);
}

void ChainVerdicts::FarTable::insert(std::uint64_t entry, std::uint64_t hash) {
    const std::size_t mask = (std::size_t{1} << slot_bits_) - 1;
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
        if (slots_[i] == 0) {
            slots_[i] = entry;
            ++used_;
            return;
        }
        if (slots_[i] >> 1 == entry >> 1) return;  // a verdict never changes
    }
}

// Drops the entries below the floor; while more than a quarter of the slots
// stay in use, keeps only every second sampled offset.
void ChainVerdicts::FarTable::thin(std::uint64_t floor) {
    const std::size_t slots = std::size_t{1} << slot_bits_;
    std::vector<std::uint64_t> kept;
    kept.reserve(used_);
    for (std::size_t i = 0; i < slots; ++i)
        if (slots_[i] != 0 && (slots_[i] >> 1) - 1 >= floor) kept.push_back(slots_[i]);
    while (kept.size() > slots / 4 && sample_bits_ < 63) {
        ++sample_bits_;
        std::erase_if(kept, [this](std::uint64_t e) { return !sampled(mix((e >> 1) - 1)); });
    }
    std::memset(slots_.get(), 0, slots * sizeof(std::uint64_t));
    used_ = 0;
    for (const std::uint64_t e : kept) insert(e, mix((e >> 1) - 1));
}

void ChainVerdicts::FarTable::clear() {
    slots_.reset();
    used_ = 0;
    sample_bits_ = 0;
}

}  // namespace video_repair::detail
