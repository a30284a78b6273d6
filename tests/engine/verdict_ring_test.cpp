// The verdict ring's pending entries: a walk marks the offsets it passes,
// and its verdict resolves them without touching the verdicts around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
}  // namespace video_repair::detail
