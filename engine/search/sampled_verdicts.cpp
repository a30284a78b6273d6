/*
 * Remembers boolean verdicts by offset in a linear-probing hash table, thinned before an insertion
 * would take it past half full. The low bits of an offset's hash decide whether it is kept and the
 * high bits where its probe starts. Storing allocates the slots on first use; clearing frees them
 * and resets the sampling rate.
 */
#include "engine/search/sampled_verdicts.h"

#include <cstring>
#include <vector>

namespace video_repair::detail {

namespace {

// Entries store (offset + 1) << 1; larger offsets are not remembered.
constexpr std::uint64_t MAX_OFFSET = std::uint64_t{1} << 62;

}  // namespace

std::uint64_t SampledVerdicts::hash(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Reads slots_ unchecked, so a caller must first see used_ above zero, as get() does. The probe
// ends because free slots remain.
Known SampledVerdicts::find(std::uint64_t offset) const {
    const std::uint64_t h = hash(offset);
    if (!sampled(h)) return Known::Unknown;
    const std::size_t mask = (std::size_t{1} << slot_bits_) - 1;
    const std::uint64_t key = offset + 1;
    for (std::size_t i = home(h);; i = (i + 1) & mask) {
        const std::uint64_t entry = slots_[i];
        if (entry == 0) return Known::Unknown;
        if (entry >> 1 == key) return known((entry & 1U) != 0);
    }
}

void SampledVerdicts::set(std::uint64_t offset, bool verdict, std::uint64_t floor) {
    if (offset >= MAX_OFFSET) return;
    const std::uint64_t h = hash(offset);
    if (!sampled(h)) return;
    if (!slots_) slots_ = std::make_unique<std::uint64_t[]>(std::size_t{1} << slot_bits_);
    if (used_ + 1 > (std::size_t{1} << slot_bits_) / 2) {
        thin(floor);
        // Thinning may have raised sample_bits_, so this offset can have dropped out of the
        // sample.
        if (!sampled(h)) return;
    }
    insert(((offset + 1) << 1) | (verdict ? 1U : 0U), h);
}

void SampledVerdicts::insert(std::uint64_t entry, std::uint64_t h) {
    const std::size_t mask = (std::size_t{1} << slot_bits_) - 1;
    for (std::size_t i = home(h);; i = (i + 1) & mask) {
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
void SampledVerdicts::thin(std::uint64_t floor) {
    const std::size_t slots = std::size_t{1} << slot_bits_;
    std::vector<std::uint64_t> kept;
    kept.reserve(used_);
    for (std::size_t i = 0; i < slots; ++i)
        if (slots_[i] != 0 && (slots_[i] >> 1) - 1 >= floor) kept.push_back(slots_[i]);
    // With 16 slots, the ninth insertion thins to at most 4 entries. The limit of 63 keeps the
    // shift in sampled() defined.
    while (kept.size() > slots / 4 && sample_bits_ < 63) {
        ++sample_bits_;
        std::erase_if(kept, [this](std::uint64_t e) { return !sampled(hash((e >> 1) - 1)); });
    }
    // Rebuilt from empty because zeroing single slots would cut probe chains, which find() follows
    // only to the first 0.
    std::memset(slots_.get(), 0, slots * sizeof(std::uint64_t));
    used_ = 0;
    for (const std::uint64_t e : kept) insert(e, hash((e >> 1) - 1));
}

void SampledVerdicts::clear() {
    slots_.reset();
    used_ = 0;
    sample_bits_ = 0;
}

}  // namespace video_repair::detail
