// Walking the boxes laid end to end in a bounded range: the top level of a
// file, or the payload of a box. This is the engine's one reading of a box
// header's size; every walk over boxes, on a file or on bytes in memory,
// steps through it.
//
// The answers, one for each thing a size can say:
//
//   at the range's end             RangeEnd: the boxes before tile the range exactly
//   fewer than 8 bytes left        NoHeader
//   size 1, largesize cut off      LargesizeCutOff (the 16-byte header does not fit)
//   size 0 (or a largesize of 0)   Box reaching the range's end
//   size below the header length   TooSmall (a size of 2 to 7, a largesize of 1 to 15)
//   end beyond the range's end     PastRangeEnd, with that end
//   otherwise                      Box, ending within the range
//
// A header-only box (a size of 8, or a largesize of 16) is a Box holding
// nothing. Headers are never read past the range's end unless a walk asks
// for it (WalkRules::HeaderReads), and every end is computed without
// overflow: one beyond 64 bits is held as UINT64_MAX, which lies past every
// range that fits in 64 bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/format/box_header.h"
#include "engine/reader.h"

namespace video_repair::detail {

// What one step of a walk found at its offset.
enum class BoxFound : std::uint8_t {
    RangeEnd,
    NoHeader,
    LargesizeCutOff,
    // The answers from here on come with the header.
    TooSmall,
    PastRangeEnd,
    Box,
};

struct BoxStep {
    BoxFound found = BoxFound::NoHeader;
    // The header as stored (size 0 stays 0), for TooSmall, PastRangeEnd and Box.
    BoxInfo box;
    // Where the box ends, for PastRangeEnd (UINT64_MAX past 64 bits) and Box
    // (the range's end for a size of 0).
    std::uint64_t end = 0;

    bool has_header() const { return found >= BoxFound::TooSmall; }
};

// What a walk makes of the two things the format leaves to the reader. The
// defaults are the repair's own reading.
struct WalkRules {
    // A largesize of 0: like a 32-bit size of 0, a box reaching the end of
    // the range; or, as players read it, a size below the 16-byte header.
    enum class LargesizeZero : std::uint8_t { ReachesRangeEnd, TooSmall };
    // Where a header may lie: within the range, so that a child never reads
    // past its parent; or anywhere in the input, for a walk that judges
    // whether the parent's own size was cut short (a child whose header the
    // parent's declared end cuts through then ends past that end).
    enum class HeaderReads : std::uint8_t { WithinRange, AcrossRangeEnd };

    LargesizeZero largesize_zero = LargesizeZero::ReachesRangeEnd;
    HeaderReads header_reads = HeaderReads::WithinRange;
};

// Where a box of `size` bytes at `offset` ends, UINT64_MAX past 64 bits.
constexpr std::uint64_t box_end(std::uint64_t offset, std::uint64_t size) {
    return size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
}

// The step at `offset` of a walk over a range ending at `range_end`.
// `source.bytes_at(offset, length)` gives up to `length` (at most 16) of
// the input's bytes at `offset`, fewer only where the input ends.
template <class Source>
inline BoxStep box_step_at(Source& source, std::uint64_t offset, std::uint64_t range_end, WalkRules rules = {}) {
    BoxStep step;
    if (offset >= range_end) {
        step.found = offset == range_end ? BoxFound::RangeEnd : BoxFound::NoHeader;
        return step;
    }
    const std::uint64_t left = range_end - offset;
    const bool within = rules.header_reads == WalkRules::HeaderReads::WithinRange;
    // Most headers lie well before the range's end: a read of constant
    // length there lets the checks of the bytes' length below fold away.
    const std::span<const std::uint8_t> bytes = !within || left >= LARGE_HEADER_LEN
                                                    ? source.bytes_at(offset, LARGE_HEADER_LEN)
                                                    : source.bytes_at(offset, static_cast<std::size_t>(left));
    if (bytes.size() < SHORT_HEADER_LEN) return step;  // NoHeader

    BoxInfo& box = step.box;
    box.offset = offset;
    box.size = load_be32(bytes.data());
    std::copy(bytes.begin() + 4, bytes.begin() + 8, box.box_type.begin());
    box.header_len = SHORT_HEADER_LEN;
    if (box.size == 1) {
        if (bytes.size() < LARGE_HEADER_LEN) {
            step.found = BoxFound::LargesizeCutOff;
            return step;
        }
        box.size = load_be64(bytes.data() + 8);  // largesize
        box.header_len = LARGE_HEADER_LEN;
        if (box.size == 0 && rules.largesize_zero == WalkRules::LargesizeZero::TooSmall) {
            step.found = BoxFound::TooSmall;
            return step;
        }
    }
    if (box.size == 0) {
        step.found = BoxFound::Box;  // reaching the range's end
        step.end = range_end;
    } else if (box.size < box.header_len) {
        step.found = BoxFound::TooSmall;
    } else if (box.size <= left) {
        step.found = BoxFound::Box;
        step.end = offset + box.size;
    } else {
        step.found = BoxFound::PastRangeEnd;
        step.end = box_end(offset, box.size);
    }
    return step;
}

// Whether a 32-bit size field alone rules out a box at `offset` of a range
// ending at `range_end`, whatever the rest of its header holds: the step
// there would find a size below the header or a box past the range's end
// (or no box at all, at or beyond the range's end). Sizes 0 and 1 need the
// rest of the header. For scans that meet a great many candidate offsets and
// read a header only where its size field cannot tell.
constexpr bool size_field_rules_out(std::uint32_t size, std::uint64_t offset, std::uint64_t range_end) {
    if (size == 0 || size == 1) return false;
    const std::uint64_t room = offset < range_end ? range_end - offset : 0;  // no box at or past the end
    return size < SHORT_HEADER_LEN || size > room;
}

// A walk over the boxes in [begin, end): each call of next() answers the
// step at the walk's offset, and moves the walk on to the end of a Box.
// After any other answer it stays where it is.
template <class Source>
class BoxWalk {
public:
    BoxWalk(Source& source, std::uint64_t begin, std::uint64_t end, WalkRules rules = {})
        : source_(source), at_(begin), end_(end), rules_(rules) {}

    BoxStep next() {
        const BoxStep step = box_step_at(source_, at_, end_, rules_);
        if (step.found == BoxFound::Box) at_ = step.end;
        return step;
    }

    std::uint64_t offset() const { return at_; }

private:
    Source& source_;
    std::uint64_t at_;
    std::uint64_t end_;
    WalkRules rules_;
};

// Header bytes from a Reader, read into a buffer of the source's own.
class ReaderHeaders {
public:
    explicit ReaderHeaders(Reader& reader) : reader_(reader) {}

    std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t length) {
        const std::size_t n = length < sizeof buffer_ ? length : sizeof buffer_;
        return {buffer_, reader_.read_at(offset, buffer_, n)};
    }

private:
    Reader& reader_;
    std::uint8_t buffer_[LARGE_HEADER_LEN] = {};
};

// Header bytes from bytes in memory; offsets count from their first byte.
class MemoryHeaders {
public:
    explicit MemoryHeaders(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t length) const {
        if (offset >= bytes_.size()) return {};
        const std::size_t at = static_cast<std::size_t>(offset);
        return bytes_.subspan(at, length < bytes_.size() - at ? length : bytes_.size() - at);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace video_repair::detail
