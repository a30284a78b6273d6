// The analysis and the copy it describes, on small inputs held in memory.
#include <gtest/gtest.h>

#include <string>

#include "engine/internal.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::cat;
using fixtures::ftyp;
using fixtures::garbage;
using fixtures::large_box;
using Outcome = RepairPlan::Outcome;

struct InMemoryRepair {
    RepairPlan plan;
    Bytes copy;
};

InMemoryRepair repair_in_memory(const Bytes& input, std::uint64_t cap = DEFAULT_LEADING_SEARCH_CAP) {
    MemoryReader reader(input);
    Progress progress;
    InMemoryRepair r{plan_repair(reader, input.size(), {}, cap, progress), {}};
    if (r.plan.outcome == Outcome::Repaired) r.copy = render_repaired_copy(reader, r.plan);
    return r;
}

// The input with 32-bit values written over the size fields at the given offsets.
Bytes with_sizes(Bytes bytes, std::initializer_list<std::pair<std::size_t, std::uint32_t>> sizes) {
    for (const auto& [at, value] : sizes) fixtures::put_be32(bytes, at, value);
    return bytes;
}

std::string s(std::string_view v) { return std::string(v); }

struct PlanCase {
    const char* name;
    Bytes input;
    Outcome outcome;
    std::vector<std::string> notes;
    Bytes expected_copy;  // for repaired results
    std::uint64_t leading_patch = 0;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class RepairPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RepairPlanTest, GivesTheNotesAndTheBytes) {
    const PlanCase& c = GetParam();
    const InMemoryRepair r = repair_in_memory(c.input);
    EXPECT_EQ(r.plan.outcome, c.outcome);
    EXPECT_EQ(r.plan.notes, c.notes);
    EXPECT_EQ(r.plan.leading_patch, c.leading_patch);
    if (c.outcome == Outcome::Repaired) {
        ASSERT_EQ(r.copy.size(), c.input.size());
        EXPECT_EQ(r.copy, c.expected_copy);
    } else {
        EXPECT_TRUE(r.plan.overlays.empty());
    }
}

const Bytes CLEAN = fixtures::clean_file();  // ftyp 0..16, moov 16..40, mdat 40..112
const Bytes UNKNOWN_FIRST = cat(box(16, "abcd"), CLEAN);
// A box of size 24 inside an mdat's payload, reached by the mdat's short size.
const Bytes NESTED_LANDING =
    cat(ftyp(), box(24, "moov"), box_declaring(16, "mdat", 16), box_declaring(24, "zzzz", 24));
// A `free` box whose size is broken, hiding an unconfirmed `moov` inside it.
const Bytes HIDDEN_MOOV = cat(ftyp(), box_declaring(3, "free", 8), box(24, "moov"), Bytes(8, 0xAB), box(16, "mdat"));

Bytes fragmented(std::size_t fragments) {
    Bytes out = cat(ftyp(), box(24, "moov"));
    for (std::size_t i = 0; i < fragments; ++i) out = cat(out, box(24, "moof"), box(40, "mdat"));
    return out;
}
const Bytes FRAGMENTED = fragmented(500);  // moof i at 40 + 64 i

// A camera recording: the index behind one large mdat, whose start and the
// ftyp before it were overwritten.
Bytes camera_recording() {
    Bytes frames(5000);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return cat(ftyp(), box_declaring(5008, "mdat", 8), frames, box(24, "moov"));
}
Bytes overwrite_start(Bytes bytes, std::size_t count) {
    const Bytes noise = garbage(count, 99);
    std::copy(noise.begin(), noise.end(), bytes.begin());
    return bytes;
}
Bytes camera_repaired() {
    Bytes b = overwrite_start(camera_recording(), 40);
    const Bytes header = cat(ftyp(), box_declaring(5024 - 16, "mdat", 8));
    std::copy(header.begin(), header.end(), b.begin());
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RepairPlanTest,
    ::testing::Values(
        PlanCase{"clean_file_is_copied_unchanged", CLEAN, Outcome::Repaired, {s(CLEAN_NOTE)}, CLEAN},
        PlanCase{"empty_file", {}, Outcome::NoStructure, {s(NO_STRUCTURE_NOTE)}, {}},
        PlanCase{"seven_bytes", Bytes(7, 1), Outcome::NoStructure, {s(NO_STRUCTURE_NOTE)}, {}},
        PlanCase{"unknown_first_box_becomes_a_placeholder", UNKNOWN_FIRST, Outcome::Repaired,
                 {leading_region_note(16)}, cat(fixtures::ftyp(), CLEAN), 16},
        PlanCase{"unknown_first_box_and_nothing_after", cat(box(16, "abcd"), garbage(500)), Outcome::NoStructure,
                 {s(NO_STRUCTURE_NOTE)}, {}},
        PlanCase{"known_first_box_with_broken_size", with_sizes(CLEAN, {{0, 999}}), Outcome::Repaired,
                 {"Box 'ftyp' at byte 0 had a broken size field -- corrected to 16 byte(s)."}, CLEAN},
        PlanCase{"size_zero_header_ends_at_file_end", cat(CLEAN, box_declaring(0, "free", 8)), Outcome::Repaired,
                 {"Box 'free' at byte 112 had a broken size field -- corrected to 8 byte(s)."},
                 cat(CLEAN, box(8, "free"))},
        PlanCase{"size_zero_after_the_index_extends_to_end", cat(ftyp(), box(24, "moov"), box_declaring(0, "mdat", 72)),
                 Outcome::Repaired, {s(CLEAN_NOTE)}, cat(ftyp(), box(24, "moov"), box_declaring(0, "mdat", 72))},
        PlanCase{"size_zero_before_the_index_is_corrected_to_it",
                 cat(ftyp(), box_declaring(0, "mdat", 100), box(24, "moov")), Outcome::Repaired,
                 {"Box 'mdat' at byte 16 had a broken size field -- corrected to 100 byte(s)."},
                 cat(ftyp(), box(100, "mdat"), box(24, "moov"))},
        PlanCase{"size_zero_before_nothing_confirmed_is_believed", cat(ftyp(), box_declaring(0, "mdat", 100)),
                 Outcome::NoIndex, {s(NO_INDEX_NOTE)}, {}},
        PlanCase{"size_zero_moov_counts_as_met", cat(ftyp(), box_declaring(0, "moov", 100)), Outcome::Repaired,
                 {s(CLEAN_NOTE)}, cat(ftyp(), box_declaring(0, "moov", 100))},
        PlanCase{"truncated_last_box_reaches_file_end", cat(ftyp(), box(24, "moov"), box_declaring(1000, "mdat", 100)),
                 Outcome::Repaired, {"Box 'mdat' at byte 40 had a broken size field -- corrected to 100 byte(s)."},
                 cat(ftyp(), box(24, "moov"), box(100, "mdat"))},
        PlanCase{"stray_bytes_after_the_last_box", cat(CLEAN, Bytes(5, 0x11)), Outcome::Repaired,
                 {"Box 'mdat' at byte 40 had a broken size field -- corrected to 77 byte(s)."},
                 cat(ftyp(), box(24, "moov"), box_declaring(77, "mdat", 72), Bytes(5, 0x11))},
        PlanCase{"declared_end_on_a_nested_header_is_plausible", NESTED_LANDING, Outcome::Repaired, {s(CLEAN_NOTE)},
                 NESTED_LANDING},
        PlanCase{"bytes_passed_over_are_not_examined", HIDDEN_MOOV, Outcome::NoIndex,
                 {"Box 'free' at byte 16 had a broken size field -- corrected to 40 byte(s).", s(NO_INDEX_NOTE)},
                 {}},
        PlanCase{"several_corrections_in_offset_order",
                 cat(box_declaring(5, "ftyp", 16), box_declaring(0, "mdat", 100), box(24, "moov")), Outcome::Repaired,
                 {"Box 'ftyp' at byte 0 had a broken size field -- corrected to 16 byte(s).",
                  "Box 'mdat' at byte 16 had a broken size field -- corrected to 100 byte(s)."},
                 cat(box(16, "ftyp"), box(100, "mdat"), box(24, "moov"))},
        PlanCase{"largesize_box_corrected_in_its_size_field",
                 cat(ftyp(), box(24, "moov"), large_box(9999, "mdat", 100), box(8, "free")), Outcome::Repaired,
                 {"Box 'mdat' at byte 40 had a broken size field -- corrected to 100 byte(s)."},
                 cat(ftyp(), box(24, "moov"), with_sizes(large_box(9999, "mdat", 100), {{0, 100}}), box(8, "free"))},
        PlanCase{"no_index", cat(ftyp(), box(40, "mdat")), Outcome::NoIndex, {s(NO_INDEX_NOTE)}, {}},
        PlanCase{"no_index_after_a_correction", cat(box_declaring(99, "ftyp", 16), box(40, "mdat")), Outcome::NoIndex,
                 {"Box 'ftyp' at byte 0 had a broken size field -- corrected to 16 byte(s).", s(NO_INDEX_NOTE)}, {}},
        PlanCase{"broken_fragment_is_corrected_to_its_neighbour", with_sizes(FRAGMENTED, {{40 + 64 * 3, 7}}),
                 Outcome::Repaired, {"Box 'moof' at byte 232 had a broken size field -- corrected to 24 byte(s)."},
                 FRAGMENTED},
        PlanCase{"damaged_start_of_a_long_fragmented_file", overwrite_start(FRAGMENTED, 8), Outcome::Repaired,
                 {leading_region_note(16)}, cat(fixtures::ftyp(), Bytes(FRAGMENTED.begin() + 16, FRAGMENTED.end())),
                 16},
        PlanCase{"damaged_camera_recording_keeps_its_frames", overwrite_start(camera_recording(), 40), Outcome::Repaired,
                 {leading_region_note(5024)}, camera_repaired(), 5024}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RepairPlanTest, LeadingSearchReachIsExact) {
    // The chain's first 8 bytes must lie below the cap.
    const Bytes input = cat(garbage(1000), CLEAN);
    EXPECT_EQ(repair_in_memory(input, 1008).plan.outcome, Outcome::Repaired);
    EXPECT_EQ(repair_in_memory(input, 1007).plan.outcome, Outcome::NoStructure);
}

TEST(RepairPlanTest, LogReceivesTheSearchMessageOnlyWhenTheSearchRuns) {
    const auto messages = [](const Bytes& input) {
        std::vector<std::string> got;
        MemoryReader reader(input);
        Progress progress;
        plan_repair(reader, input.size(), [&](const std::string& m) { got.push_back(m); }, DEFAULT_LEADING_SEARCH_CAP,
                     progress);
        return got;
    };
    EXPECT_EQ(messages(CLEAN), std::vector<std::string>{});
    EXPECT_EQ(messages(with_sizes(CLEAN, {{0, 999}})), std::vector<std::string>{});
    EXPECT_EQ(messages(UNKNOWN_FIRST), std::vector<std::string>{s(SEARCH_MESSAGE)});
    EXPECT_EQ(messages({}), std::vector<std::string>{s(SEARCH_MESSAGE)});
}

// Sizes that only files of several GiB reach, analysed over a sparse input.
class LargeFileDecisionTest : public ::testing::Test {
protected:
    RepairPlan plan(fixtures::SparseReader& reader) {
        Progress progress;
        return plan_repair(reader, reader.size(), {}, DEFAULT_LEADING_SEARCH_CAP, progress);
    }
    static constexpr std::uint64_t POS = 40;  // after ftyp and moov
    static fixtures::SparseReader file_with_broken_box(std::uint64_t size, const Bytes& broken) {
        fixtures::SparseReader r(size);
        r.place(0, cat(ftyp(), box(24, "moov")));
        r.place(POS, broken);
        return r;
    }
};

TEST_F(LargeFileDecisionTest, ReachingTheEndWithin4294967294BytesWritesTheDistance) {
    auto reader = file_with_broken_box(POS + 4'294'967'294ULL, box_declaring(7, "mdat", 8));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "4,294,967,294 byte(s)."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS, {0xFF, 0xFF, 0xFF, 0xFE}}}));
}

TEST_F(LargeFileDecisionTest, ReachingTheEndBeyondThatWritesZero) {
    auto reader = file_with_broken_box(POS + 4'294'967'295ULL, box_declaring(7, "mdat", 8));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "\"extends to end of file\"."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS, {0, 0, 0, 0}}}));
}

TEST_F(LargeFileDecisionTest, AShortHeaderReachesAsFarAsItsSizeFieldCanSay) {
    // The next confirmed box lies exactly 2^32 - 1 bytes behind the broken one.
    const std::uint64_t next = POS + 4'294'967'295ULL;
    auto reader = file_with_broken_box(next + 8, box_declaring(3, "mdat", 8));
    reader.place(next, box(8, "free"));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "4,294,967,295 byte(s)."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS, {0xFF, 0xFF, 0xFF, 0xFF}}}));
}

TEST_F(LargeFileDecisionTest, AConfirmedBoxBeyondThatReachIsNotFound) {
    const std::uint64_t next = POS + 4'294'967'296ULL;
    auto reader = file_with_broken_box(next + 8, box_declaring(3, "mdat", 8));
    reader.place(next, box(8, "free"));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "\"extends to end of file\"."});
}

TEST_F(LargeFileDecisionTest, ALargesizeBoxGetsADistanceBeyond32BitsInItsLargesize) {
    const std::uint64_t distance = 5ULL << 30;
    auto reader = file_with_broken_box(POS + distance + 8, large_box(1ULL << 40, "mdat", 16));
    reader.place(POS + distance, box(8, "free"));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "5,368,709,120 byte(s)."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS + 8, {0, 0, 0, 1, 0x40, 0, 0, 0}}}));
}

TEST(NotesTest, NumbersAreGroupedInThousands) {
    EXPECT_EQ(format_count(0), "0");
    EXPECT_EQ(format_count(512), "512");
    EXPECT_EQ(format_count(1000), "1,000");
    EXPECT_EQ(format_count(1'048'576), "1,048,576");
    EXPECT_EQ(format_count(UINT64_MAX), "18,446,744,073,709,551,615");
}

}  // namespace
}  // namespace video_repair::detail
