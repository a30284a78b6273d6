// The verdict ring's pending entries: a walk marks the offsets it passes,
// and its verdict resolves them without touching the verdicts around them.
// A span that moves forgets exactly the offsets it stops covering.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/search/verdict_ring.h"

namespace video_repair::detail {
namespace {

// What an offset holds before the walk's verdict, by its place in a
// repeating pattern across several words of entries.
enum class Before { False, True, Pending, Unknown };

Before before(std::uint64_t offset, unsigned pattern) {
    switch (pattern) {
        case 0: return static_cast<Before>(offset % 4);                       // all four side by side
        case 1: return offset % 7 == 3 ? Before::Pending : Before::False;      // pending among falses
        default: return offset % 5 == 0 ? Before::True : Before::Pending;     // trues among pending
    }
}

struct RingCase {
    const char* name;
    unsigned pattern;
    bool verdict;
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class VerdictRingPending : public ::testing::TestWithParam<RingCase> {};

TEST_P(VerdictRingPending, ResolvingKeepsEveryRememberedVerdict) {
    const auto [name, pattern, verdict] = GetParam();
    constexpr std::uint64_t BASE = 1000;  // not on a word's first entry
    constexpr std::uint64_t COUNT = 200;  // entries of several words
    VerdictRing ring(10);
    ring.move_to(BASE - 10);
    std::uint64_t low = UINT64_MAX, high = 0;
    for (std::uint64_t o = BASE; o < BASE + COUNT; ++o) {
        switch (before(o, pattern)) {
            case Before::False: ring.set(o, false); break;
            case Before::True: ring.set(o, true); break;
            case Before::Pending:
                ring.entry(o).mark_pending();
                low = std::min(low, o);
                high = o;
                break;
            case Before::Unknown: break;
        }
    }
    ring.note_pending(low, high);
    ring.resolve_pending(verdict);
    ring.pending_resolved();

    for (std::uint64_t o = BASE - 10; o < BASE + COUNT + 10; ++o) {
        const Before b = o < BASE || o >= BASE + COUNT ? Before::Unknown : before(o, pattern);
        const Known expected = b == Before::False   ? Known::False
                               : b == Before::True  ? Known::True
                               : b == Before::Pending ? known(verdict)
                                                      : Known::Unknown;
        ASSERT_EQ(ring.get(o), expected) << "offset " << o;
    }
}

const RingCase RING_CASES[] = {
    {"all_four_kinds_then_true", 0, true},       {"all_four_kinds_then_false", 0, false},
    {"pending_among_falses_then_true", 1, true}, {"pending_among_falses_then_false", 1, false},
    {"trues_among_pending_then_true", 2, true},  {"trues_among_pending_then_false", 2, false},
};

INSTANTIATE_TEST_SUITE_P(Patterns, VerdictRingPending, ::testing::ValuesIn(RING_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

// The span moves forward and back by parts of a word, whole words, whole
// leaves and more than itself; between the moves, verdicts are written at
// offsets it has just taken in. After each move every offset around the span
// and at its edges must read as the model says: the verdict written for it
// while it stayed covered, or none -- never the verdict of an offset that
// shared its slot.
struct MoveCase {
    const char* name;
    unsigned span_bits;
    std::vector<std::int64_t> moves;  // in offsets, from the last base
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class VerdictRingMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(VerdictRingMove, ForgetsExactlyTheOffsetsItStopsCovering) {
    const MoveCase& c = GetParam();
    VerdictRing ring(c.span_bits);
    const std::uint64_t span = ring.span();
    // What each offset must hold: nothing, false or true.
    std::vector<Known> model(16 * span + 128, Known::Unknown);
    std::uint64_t base = 4 * span;
    ring.move_to(base);
    const auto write_some = [&](unsigned round) {
        for (std::uint64_t o = base + round % 3; o < base + span; o += 2 + round % 3) {
            const bool verdict = (o / 7 + round) % 2 == 0;
            ring.set(o, verdict);
            model[o] = known(verdict);
        }
    };
    write_some(0);
    unsigned round = 1;
    for (const std::int64_t move : c.moves) {
        const std::uint64_t old_base = base;
        base = static_cast<std::uint64_t>(static_cast<std::int64_t>(base) + move);
        ASSERT_LE(base + span + 64, model.size());
        ring.move_to(base);
        for (std::uint64_t o = old_base; o < old_base + span; ++o)
            if (!ring.covers(o)) model[o] = Known::Unknown;
        for (std::uint64_t o = base - 64; o < base + span + 64; ++o)
            ASSERT_EQ(ring.get(o), model[o]) << "offset " << o << " after the move by " << move;
        write_some(round++);
    }
}

std::vector<std::int64_t> moves_of_every_size(std::uint64_t span) {
    const auto s = static_cast<std::int64_t>(span);
    return {1, 31, 32, 33, 70, s / 2 + 5, -40, -(s / 2), s - 1, s, 3 * s + 17, -2 * s, s / 4};
}

const MoveCase MOVE_CASES[] = {
    {"one_word", 5, moves_of_every_size(32)},
    {"one_leaf_of_many_words", 10, moves_of_every_size(1024)},
    {"several_leaves", 20, {1, 33, (1 << 18) - 5, (1 << 18), (1 << 19) + 77, -(1 << 18) - 3, -40, (1 << 20) - 1,
                            3 << 20}},
};

INSTANTIATE_TEST_SUITE_P(Moves, VerdictRingMove, ::testing::ValuesIn(MOVE_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace video_repair::detail
