// The analysis's view of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/progress.h"
#include "engine/reader.h"

namespace video_repair::detail {

// Chain verdicts remembered for one repair call, so that no offset's chain is
// judged twice. Searches move forward through the file, so offsets below the
// current search position are never asked for again; the memory covers a
// sliding span above that floor with two bits an offset, plus a bounded
// table for offsets beyond the span. Whatever does not fit is simply not
// remembered: a verdict is never wrong, at worst computed again.
class ChainVerdicts {
public:
    ChainVerdicts() = default;
    ChainVerdicts(const ChainVerdicts&) = delete;
    ChainVerdicts& operator=(const ChainVerdicts&) = delete;

    std::optional<bool> get(std::uint64_t offset) const;
    void set(std::uint64_t offset, bool verdict);
    // Offsets below `floor` will not be asked for again.
    void raise_floor(std::uint64_t floor);
    // Forgets everything (the file size the verdicts were judged against changed).
    void clear();

    std::uint64_t file_size_judged = UINT64_MAX;

private:
    // 2^26 offsets: two bitmaps of 8 MiB each, touched only where used.
    static constexpr std::uint64_t SPAN = std::uint64_t{1} << 26;
    static constexpr std::size_t MAX_FAR_ENTRIES = std::size_t{1} << 17;

    struct FreeDeleter {
        void operator()(std::uint64_t* p) const;
    };
    using Bitmap = std::unique_ptr<std::uint64_t[], FreeDeleter>;

    bool in_span(std::uint64_t offset) const { return offset >= base_ && offset - base_ < SPAN; }
    void clear_slots(std::uint64_t from, std::uint64_t to);

    std::uint64_t base_ = 0;           // the span covers [base_, base_ + SPAN)
    std::uint64_t set_low_ = UINT64_MAX;  // lowest and highest offsets set in the span
    std::uint64_t set_high_ = 0;
    Bitmap known_;
    Bitmap value_;
    std::unordered_map<std::uint64_t, bool> far_;
};

// Positioned reads limited to the analysed length of the input (bytes at or
// beyond it are never read), served from the current search window or a
// small block cache whenever the bytes are already in memory.
class InputView {
public:
    InputView(Reader& reader, std::uint64_t analysed_size, Progress* progress = nullptr);

    std::uint64_t analysed_size() const { return size_; }

    // Up to `length` bytes at `offset`, fewer only at the analysed end.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length);

    // Reads [offset, offset + length) into the search window and returns the
    // bytes that came back; the window stays valid until the next call.
    std::span<const std::uint8_t> load_window(std::uint64_t offset, std::size_t length);

    // The verdicts judged against `file_size`.
    ChainVerdicts& verdicts(std::uint64_t file_size);

    // Called regularly by long loops: reports progress, honours cancel.
    void analysed_up_to(std::uint64_t offset);
    void check_cancel() const;

private:
    // Header reads that miss the window are served from 4 KiB blocks: a walk
    // over many small boxes then costs one read per block, not per header.
    static constexpr std::size_t BLOCK_SIZE = 4096;
    static constexpr std::size_t BLOCK_COUNT = 256;

    struct Block {
        std::uint64_t index = UINT64_MAX;
        std::size_t length = 0;
        std::vector<std::uint8_t> bytes;
    };

    const Block& block(std::uint64_t index);

    Reader& reader_;
    std::uint64_t size_;
    Progress* progress_;
    std::vector<std::uint8_t> window_;
    std::uint64_t window_offset_ = 0;
    std::size_t window_length_ = 0;
    std::vector<Block> blocks_;
    ChainVerdicts verdicts_;
};

}  // namespace video_repair::detail
