/*
 * Serves positioned reads from memory where it can, and remembers a yes or no verdict per offset.
 * A read tries the search window first, then goes straight to the reader if it is longer than a
 * block, or through the block cache if not. Verdicts near the floor live in two bitmaps used as a
 * ring, one telling whether a verdict is known and one holding it; those farther ahead go into a
 * bounded hash table. Raising the floor frees ring slots for the offsets that enter at the top.
 */
#include "engine/input_view.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace video_repair::detail {

namespace {

constexpr std::uint64_t WORD_BITS = 64;

bool test_bit(const std::uint64_t* bits, std::uint64_t slot) {
    return (bits[slot / WORD_BITS] >> (slot % WORD_BITS)) & 1U;
}

void assign_bit(std::uint64_t* bits, std::uint64_t slot, bool on) {
    const std::uint64_t mask = std::uint64_t{1} << (slot % WORD_BITS);
    if (on)
        bits[slot / WORD_BITS] |= mask;
    else
        bits[slot / WORD_BITS] &= ~mask;
}

// Clears bits [from, to) of `bits`, with from <= to.
void clear_bits(std::uint64_t* bits, std::uint64_t from, std::uint64_t to) {
    while (from < to && from % WORD_BITS != 0) assign_bit(bits, from++, false);
    // Whole words are cleared at once, the ragged ends bit by bit: for [60, 200), bits 60 to 63
    // singly, two words up to 192, then the last 8 singly.
    if (to - from >= WORD_BITS) {
        const std::uint64_t words = (to - from) / WORD_BITS;
        std::memset(bits + from / WORD_BITS, 0, static_cast<std::size_t>(words) * sizeof(std::uint64_t));
        from += words * WORD_BITS;
    }
    while (from < to) assign_bit(bits, from++, false);
}

}  // namespace

void ChainVerdicts::FreeDeleter::operator()(std::uint64_t* p) const { std::free(p); }

std::optional<bool> ChainVerdicts::get(std::uint64_t offset) const {
    if (known_ && in_span(offset)) {
        const std::uint64_t slot = offset % SPAN;
        if (test_bit(known_.get(), slot)) return test_bit(value_.get(), slot);
    }
    // Offsets inside the span are looked up here too: a verdict stored while its offset lay beyond
    // the span stays in this table after the floor rises.
    if (!far_.empty()) {
        const auto it = far_.find(offset);
        if (it != far_.end()) return it->second;
    }
    return std::nullopt;
}

void ChainVerdicts::set(std::uint64_t offset, bool verdict) {
    if (offset < base_) return;  // below the floor: never asked for again
    if (in_span(offset)) {
        if (!known_) {
            // calloc leaves untouched pages unmapped, so only the parts of
            // the span that are used take memory.
            const std::size_t words = static_cast<std::size_t>(SPAN / WORD_BITS);
            known_.reset(static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t))));
            value_.reset(static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t))));
            if (!known_ || !value_) throw std::bad_alloc();
        }
        const std::uint64_t slot = offset % SPAN;
        assign_bit(known_.get(), slot, true);
        assign_bit(value_.get(), slot, verdict);
        set_low_ = std::min(set_low_, offset);
        set_high_ = std::max(set_high_, offset);
        return;
    }
    // A full table first drops the entries below the floor; if that frees nothing, the new verdict
    // is not kept.
    if (far_.size() >= MAX_FAR_ENTRIES) std::erase_if(far_, [&](const auto& e) { return e.first < base_; });
    if (far_.size() < MAX_FAR_ENTRIES) far_.emplace(offset, verdict);
}

void ChainVerdicts::raise_floor(std::uint64_t floor) {
    if (floor <= base_) return;
    // The slots of offsets below the new floor now stand for offsets at the
    // top of the moved span: clear the ones that were set.
    if (known_ && set_low_ <= set_high_) {
        const std::uint64_t from = std::max(set_low_, base_);
        const std::uint64_t to = std::min({floor, set_high_ + 1, base_ + SPAN});
        if (from < to) clear_slots(from, to);
        if (floor > set_high_) {
            // Low above high marks the span as holding nothing, which the check above relies on.
            set_low_ = UINT64_MAX;
            set_high_ = 0;
        } else {
            set_low_ = std::max(set_low_, floor);
        }
    }
    base_ = floor;
}

void ChainVerdicts::clear_slots(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t a = from % SPAN;
    // The range may run over the end of the ring: 30 slots starting 10 before SPAN clear the last
    // 10 and the first 20. Only `known_` needs clearing, since `get` reads a value bit only where
    // the known bit is set.
    const std::uint64_t b = a + (to - from);
    if (b <= SPAN) {
        clear_bits(known_.get(), a, b);
    } else {
        clear_bits(known_.get(), a, SPAN);
        clear_bits(known_.get(), 0, b - SPAN);
    }
}

void ChainVerdicts::clear() {
    known_.reset();
    value_.reset();
    far_.clear();
    base_ = 0;
    set_low_ = UINT64_MAX;
    set_high_ = 0;
}

InputView::InputView(Reader& reader, std::uint64_t analysed_size, Progress* progress)
    : reader_(reader), size_(analysed_size), progress_(progress) {}

std::size_t InputView::read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
    if (offset >= size_) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));

    // The request must fit the window whole. With 500 bytes loaded at 1000, a read of 100 at 1400
    // is served here, one of 101 is not.
    if (offset >= window_offset_ && offset - window_offset_ <= window_length_ &&
        window_length_ - (offset - window_offset_) >= length) {
        std::memcpy(buffer, window_.data() + (offset - window_offset_), length);
        return length;
    }
    if (length > BLOCK_SIZE) return reader_.read_at(offset, buffer, length);

    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        // A read may straddle blocks: 16 bytes at 4090 take 6 from block 0 and 10 from block 1.
        const Block& b = block(at / BLOCK_SIZE);
        const std::size_t in_block = static_cast<std::size_t>(at % BLOCK_SIZE);
        if (in_block >= b.length) break;  // the input ended early
        const std::size_t n = std::min(length - done, b.length - in_block);
        std::memcpy(buffer + done, b.bytes.data() + in_block, n);
        done += n;
    }
    return done;
}

const InputView::Block& InputView::block(std::uint64_t index) {
    if (blocks_.empty()) blocks_.resize(BLOCK_COUNT);
    // Each block has one possible slot, so blocks 3 and 259 evict each other. The returned
    // reference therefore holds its bytes only until the next call, and `read_at` copies them out
    // first.
    Block& b = blocks_[static_cast<std::size_t>(index % BLOCK_COUNT)];
    if (b.index != index) {
        b.bytes.resize(BLOCK_SIZE);
        const std::uint64_t at = index * BLOCK_SIZE;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, size_ - at));
        b.index = UINT64_MAX;  // stays invalid if the read throws
        b.length = reader_.read_at(at, b.bytes.data(), want);
        b.index = index;
    }
    return b;
}

std::span<const std::uint8_t> InputView::load_window(std::uint64_t offset, std::size_t length) {
    // Emptied first, so that a read that throws cannot leave the old length standing over changed
    // bytes.
    window_length_ = 0;
    if (offset >= size_) return {};
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    window_.resize(std::max(window_.size(), length));
    window_offset_ = offset;
    window_length_ = reader_.read_at(offset, window_.data(), length);
    return {window_.data(), window_length_};
}

ChainVerdicts& InputView::verdicts(std::uint64_t file_size) {
    // A verdict holds only for the file size it was judged against, so another size starts from an
    // empty memory.
    if (verdicts_.file_size_judged != file_size) {
        verdicts_.clear();
        verdicts_.file_size_judged = file_size;
    }
    return verdicts_;
}

void InputView::analysed_up_to(std::uint64_t offset) {
    if (progress_) progress_->update(offset);
}

void InputView::check_cancel() const {
    if (progress_) progress_->check_cancel();
}

}  // namespace video_repair::detail
