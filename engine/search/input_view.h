// The analysis's view of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/platform/aligned_buffer.h"
#include "engine/progress.h"
#include "engine/reader.h"

namespace video_repair::detail {

// Positioned reads limited to the analysed length of the input (bytes at or
// beyond it are never read), served from the current search window or a
// small block cache whenever the bytes are already in memory.
class InputView {
public:
    InputView(Reader& reader, std::uint64_t analysed_size, Progress* progress = nullptr);

    std::uint64_t analysed_size() const { return size_; }

    // Up to `length` bytes at `offset`, fewer only at the analysed end.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        if (in_window(offset, length)) {
            std::memcpy(buffer, window_.data() + (offset - window_offset_), length);
            return length;
        }
        return read_outside_window(offset, buffer, length);
    }

    // The same bytes as read_at for a header-sized read (at most
    // MAX_VIEWED bytes), viewed where they already lie in memory. The view
    // stays valid until the next read.
    static constexpr std::size_t MAX_VIEWED = 16;
    std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t length) {
        // Most header reads of a search fall inside its window, and most of
        // a walk's beyond it in the block its previous hop read.
        if (in_window(offset, length)) return {window_.data() + (offset - window_offset_), length};
        if (offset - recent_offset_ < recent_length_ && recent_length_ - (offset - recent_offset_) >= length)
            return {recent_data_ + (offset - recent_offset_), length};
        return bytes_outside_window(offset, length);
    }

    // Reads [offset, offset + length) into the search window and returns the
    // bytes that came back; the window stays valid until the next call.
    std::span<const std::uint8_t> load_window(std::uint64_t offset, std::size_t length);

    // Called regularly by long loops: reports progress, honours cancel.
    void analysed_up_to(std::uint64_t offset);
    void check_cancel() const;

private:
    // Header reads that miss the window are served from 4 KiB blocks: a walk
    // over many small boxes then costs one read per block, not per header.
    static constexpr std::size_t BLOCK_SIZE = 4096;
    static constexpr std::size_t BLOCK_COUNT = 256;
    static constexpr std::size_t READ_AHEAD_BLOCKS = 16;

    struct Block {
        std::uint64_t index = UINT64_MAX;
        std::size_t length = 0;
        const std::uint8_t* bytes = nullptr;
    };

    bool in_window(std::uint64_t offset, std::size_t length) const {
        return offset >= window_offset_ && offset - window_offset_ <= window_length_ &&
               window_length_ - (offset - window_offset_) >= length;
    }
    std::size_t read_outside_window(std::uint64_t offset, std::uint8_t* buffer, std::size_t length);
    std::span<const std::uint8_t> bytes_outside_window(std::uint64_t offset, std::size_t length);
    const Block& block(std::uint64_t index);
    void load_blocks(std::uint64_t first, std::size_t count);

    Reader& reader_;
    std::uint64_t size_;
    Progress* progress_;
    AlignedBuffer window_;
    std::uint64_t window_offset_ = 0;
    std::size_t window_length_ = 0;
    std::vector<Block> blocks_;
    AlignedBuffer block_bytes_;  // BLOCK_COUNT blocks, each at its own multiple of BLOCK_SIZE
    std::uint64_t last_missed_ = UINT64_MAX - 1;  // the last block read
    std::uint8_t straddling_[MAX_VIEWED] = {};  // a viewed read that spans two blocks
    // The block that served the last viewed read outside the window.
    std::uint64_t recent_offset_ = 0;
    std::size_t recent_length_ = 0;
    const std::uint8_t* recent_data_ = nullptr;
};

}  // namespace video_repair::detail
