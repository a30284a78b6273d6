#include "engine/search/input_view.h"

#include <algorithm>
#include <cstring>

namespace video_repair::detail {

InputView::InputView(Reader& reader, std::uint64_t analysed_size, Progress* progress)
    : reader_(reader), size_(analysed_size), progress_(progress) {}

std::size_t InputView::read_outside_window(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
    if (offset >= size_) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    if (length > BLOCK_SIZE) return reader_.read_at(offset, buffer, length);

    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const Block& b = block(at / BLOCK_SIZE);
        const std::size_t in_block = static_cast<std::size_t>(at % BLOCK_SIZE);
        if (in_block >= b.length) break;  // the input ended early
        const std::size_t n = std::min(length - done, b.length - in_block);
        std::memcpy(buffer + done, b.bytes + in_block, n);
        done += n;
    }
    return done;
}

std::span<const std::uint8_t> InputView::bytes_outside_window(std::uint64_t offset, std::size_t length) {
    if (offset >= size_) return {};
    length = static_cast<std::size_t>(std::min<std::uint64_t>({length, MAX_VIEWED, size_ - offset}));
    const Block& b = block(offset / BLOCK_SIZE);
    const std::size_t in_block = static_cast<std::size_t>(offset % BLOCK_SIZE);
    if (in_block + length <= b.length) {
        recent_offset_ = b.index * BLOCK_SIZE;
        recent_length_ = b.length;
        recent_data_ = b.bytes;
        return {b.bytes + in_block, length};
    }
    return {straddling_, read_outside_window(offset, straddling_, length)};
}

const InputView::Block& InputView::block(std::uint64_t index) {
    if (blocks_.empty()) {
        blocks_.resize(BLOCK_COUNT);
        block_bytes_ = AlignedBuffer(BLOCK_COUNT * BLOCK_SIZE);
    }
    Block& b = blocks_[static_cast<std::size_t>(index % BLOCK_COUNT)];
    if (b.index == index) return b;
    // A miss right after a miss of the block before: the reads go forward
    // through the file (a walk over small boxes), so read a run of blocks in
    // one go instead of one read each.
    load_blocks(index, index == last_missed_ + 1 ? READ_AHEAD_BLOCKS : 1);
    return b;
}

// Reads the blocks [first, first + count) in one read, as far as they fit
// before the end of the cache's slots and of the analysed length.
void InputView::load_blocks(std::uint64_t first, std::size_t count) {
    recent_length_ = 0;  // it may be a block about to be replaced
    const auto slot = static_cast<std::size_t>(first % BLOCK_COUNT);
    const std::uint64_t at = first * BLOCK_SIZE;
    count = std::min(count, BLOCK_COUNT - slot);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count * BLOCK_SIZE, size_ - at));
    count = (want + BLOCK_SIZE - 1) / BLOCK_SIZE;
    for (std::size_t k = 0; k < count; ++k) blocks_[slot + k].index = UINT64_MAX;  // invalid if the read throws
    std::uint8_t* bytes = block_bytes_.data() + slot * BLOCK_SIZE;
    const std::size_t got = reader_.read_at(at, bytes, want);
    for (std::size_t k = 0; k < count; ++k) {
        Block& b = blocks_[slot + k];
        const std::size_t from = k * BLOCK_SIZE;
        b.length = got > from ? std::min(BLOCK_SIZE, got - from) : 0;  // shorter where the input ended early
        b.bytes = bytes + from;
        b.index = first + k;
    }
    last_missed_ = first + count - 1;
}

std::span<const std::uint8_t> InputView::load_window(std::uint64_t offset, std::size_t length) {
    window_length_ = 0;
    if (offset >= size_) return {};
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    if (window_.size() < length) window_ = AlignedBuffer(length);
    window_offset_ = offset;
    window_length_ = reader_.read_at(offset, window_.data(), length);
    return {window_.data(), window_length_};
}

void InputView::analysed_up_to(std::uint64_t offset) {
    if (progress_) progress_->update(offset);
}

void InputView::check_cancel() const {
    if (progress_) progress_->check_cancel();
}

}  // namespace video_repair::detail
