// The properties every repair must keep, whatever its input, checked on
// bytes in memory: by the fuzzer on every input it makes, and by the
// regression replay on every committed input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace video_repair::fuzzing {

// Runs both modes on `input` (and on `input` with a ransomware trailer
// appended) and aborts with a message on standard error at the first broken
// property:
//  - the copy has exactly the input's length;
//  - it differs from the input only in the placeholder's header at its start,
//    in the size fields of the boxes the notes name (the 32-bit field, or the
//    64-bit largesize behind it), and in the `free` header over a ransomware
//    trailer;
//  - the notes are the ones the outcome calls for, in their order;
//  - a result that is not repaired plans no change at all;
//  - no read of the analysis reaches into a ransomware trailer;
//  - the same input gives the same result twice.
void check_repair_invariants(std::span<const std::uint8_t> input);

}  // namespace video_repair::fuzzing
