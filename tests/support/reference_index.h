// The plain reading of the rules that edit the index (`moov`): stray bytes
// in front of the file move every chunk offset, and a recording cut short
// gets sample tables that end with it. Part of the reference reading of
// reference_rules.h, and as independent of the engine: every table read
// entry by entry, every sample placed one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/reference_rules.h"

namespace video_repair::reference {

// What the top-level walk found that the index edits build on.
struct Walked {
    std::uint64_t leading_region = 0;  // the stray bytes, if any: where the intact chain begins
    std::string first_type;            // the type of the box there
    std::optional<std::uint64_t> first_size;  // its size, when the walk took it as it stands
    // The first `moov`, when the walk took its size (not 0) as it stands.
    std::optional<std::uint64_t> index_at;
};

struct IndexEdit {
    std::uint64_t placeholder = 0;  // covers the stray bytes, and the box behind them when it can go
    std::uint64_t shift = 0;
    std::vector<Write> writes;
    std::optional<std::string> stray_note;
    std::optional<std::string> trim_note;
    std::optional<std::string> stop_note;
};

// The edits of the index of `input`, analysed as `size` bytes long.
IndexEdit index_edit(std::span<const std::uint8_t> input, std::uint64_t size, const Walked& walked);

// Where each track's chunk offsets lie in the index at `index_at` (the
// tracks whose tables can be read): the first entry, how many, how wide.
struct OffsetTable {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t width = 4;
};
std::vector<OffsetTable> chunk_offset_tables(std::span<const std::uint8_t> input, std::uint64_t index_at);

std::string stray_bytes_note(std::uint64_t stray, const std::string& first_type, std::uint64_t placeholder,
                             std::uint64_t index_at);
std::string offsets_overflow_note(std::uint64_t stray, std::uint64_t index_at, const std::string& table,
                                  std::uint64_t offset, std::uint64_t largest);
std::string trimmed_index_note(std::uint64_t end, std::uint64_t index_at, std::uint64_t kept_seconds,
                               std::uint64_t total_seconds);
std::string copy_does_not_open_note(const std::string& problem);

}  // namespace video_repair::reference
