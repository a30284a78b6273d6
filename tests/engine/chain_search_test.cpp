#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "engine/internal.h"
#include "tests/support/box_builder.h"
#include "tests/support/hostile_shapes.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::cat;
using fixtures::garbage;
using fixtures::large_box;

constexpr std::uint64_t MiB = 1'048'576;

// `count` header-only boxes of `type` laid end to end.
Bytes run_of_boxes(std::size_t count, std::string_view type = "free", std::uint32_t size = 8) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) fixtures::append(out, box(size, type));
    return out;
}

// A box with a 16-byte header whose largesize, 12, is below it: the low half
// of that largesize reads as the size of a box at byte 12, which reaches the
// end of the file.
Bytes largesize_below_its_header() { return cat(large_box(12, "free", 16), Bytes{'f', 'r', 'e', 'e', 0, 0, 0, 0}); }

bool confirms(const Bytes& file, std::uint64_t pos) {
    MemoryReader reader(file);
    InputView f(reader, file.size());
    return ChainSearch(f).confirms_box_chain(pos);
}

struct ChainCase {
    const char* name;
    Bytes file;
    std::uint64_t pos;
    bool confirmed;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ConfirmChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ConfirmChainTest, LandsExactlyOnTheEndOfTheFile) {
    EXPECT_EQ(confirms(GetParam().file, GetParam().pos), GetParam().confirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ConfirmChainTest,
    ::testing::Values(
        ChainCase{"empty_file_is_an_empty_chain", {}, 0, true},
        ChainCase{"fewer_than_8_bytes", Bytes{0, 0, 0, 7, 'f', 'r', 'e'}, 0, false},
        ChainCase{"one_box_tiles_the_file", box(40, "mdat"), 0, true},
        ChainCase{"header_only_box", box(8, "free"), 0, true},
        ChainCase{"ends_one_byte_beyond", box_declaring(41, "mdat", 40), 0, false},
        ChainCase{"stops_seven_bytes_short", cat(box(40, "mdat"), Bytes(7, 0)), 0, false},
        ChainCase{"stops_one_byte_short", cat(box(40, "mdat"), Bytes(1, 0)), 0, false},
        ChainCase{"size_zero_extends_to_end", cat(box(16, "ftyp"), box_declaring(0, "mdat", 100)), 0, true},
        ChainCase{"largesize_zero_extends_to_end", large_box(0, "mdat", 64), 0, true},
        ChainCase{"size_below_header", cat(box_declaring(7, "free", 8), box(8, "free")), 0, false},
        ChainCase{"size_two", box_declaring(2, "free", 8), 0, false},
        ChainCase{"largesize_below_header", large_box(15, "mdat", 16), 0, false},
        ChainCase{"largesize_cut_off", large_box(15, "mdat", 12), 0, false},
        ChainCase{"box_inside_a_largesize_reaches_the_end", largesize_below_its_header(), 12, true},
        ChainCase{"largesize_12_below_its_header", largesize_below_its_header(), 0, false},
        ChainCase{"largesize_12_below_its_header_after_a_box", cat(box(8, "skip"), largesize_below_its_header()), 0,
                  false},
        ChainCase{"largesize_equal_to_its_header", cat(large_box(16, "free", 16), box(8, "free")), 0, true},
        ChainCase{"invalid_type_in_the_middle", cat(box(8, "free"), box(8, std::string("fr\x01" "e", 4)), box(8, "free")), 0, false},
        ChainCase{"any_valid_type_counts", cat(box(8, "free"), box(12, "zz z")), 0, true},
        ChainCase{"pos_at_the_end", box(8, "free"), 8, true},
        ChainCase{"pos_beyond_the_end", box(8, "free"), 9, false},
        ChainCase{"huge_largesize_ends_beyond", large_box(UINT64_MAX, "mdat", 32), 0, false},
        ChainCase{"two_hundred_and_one_boxes", run_of_boxes(201), 0, true},
        ChainCase{"ten_thousand_boxes", run_of_boxes(10'000, "moof", 12), 0, true},
        ChainCase{"ten_thousand_boxes_then_a_broken_one",
                  cat(run_of_boxes(10'000), box_declaring(100, "free", 8)), 0, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ConfirmChainTest, WalksFromAnyOffsetOfALongChain) {
    const Bytes file = run_of_boxes(5'000);
    MemoryReader reader(file);
    InputView f(reader, file.size());
    ChainSearch search(f);
    // Judged once from the far end, then from the start across the judged part.
    EXPECT_TRUE(search.confirms_box_chain(8 * 4'000));
    EXPECT_TRUE(search.confirms_box_chain(0));
    EXPECT_FALSE(search.confirms_box_chain(3));
}

TEST(ConfirmChainTest, CancelStopsALongWalk) {
    const Bytes file = run_of_boxes(70'000);
    MemoryReader reader(file);
    std::atomic<bool> cancel{true};
    RepairControl control;
    control.cancel = &cancel;
    Progress progress(control);
    InputView f(reader, file.size(), &progress);
    EXPECT_THROW(ChainSearch(f).confirms_box_chain(0), RepairCancelled);
}

// Thrown once a reader has read more than its budget allows.
struct OverBudget : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Counts the bytes read, to show that the cost stays linear; with a budget,
// stops the first read beyond it, so that a search gone quadratic fails at
// once instead of running for minutes.
class CountingReader final : public Reader {
public:
    explicit CountingReader(const Bytes& bytes, std::uint64_t budget = UINT64_MAX) : inner_(bytes), budget_(budget) {}
    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
        bytes_read += length;
        if (bytes_read > budget_) throw OverBudget("more than " + std::to_string(budget_) + " bytes read");
        return inner_.read_at(offset, buffer, length);
    }
    std::uint64_t bytes_read = 0;

private:
    MemoryReader inner_;
    std::uint64_t budget_;
};

TEST(FindNextBoxTest, ManyCandidatesOnOneFailingChainCostLinearReads) {
    // 40,000 candidates that all lead into the same chain, which fails at its
    // end: judged once, not once per candidate.
    const Bytes file = cat(run_of_boxes(40'000), box_declaring(100, "free", 8), box(16, "ftyp"), box(24, "moov"));
    CountingReader reader(file);
    InputView f(reader, file.size());
    const auto found = ChainSearch(f).find_next_box_offset(0, file.size());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, 40'001U * 8);
    EXPECT_LT(reader.bytes_read, 4 * file.size());
}

TEST(FindNextBoxTest, ManyCandidatesOnOneFailingChainBeyondTheBlockCacheCostLinearReads) {
    // 3 MiB of boxes, every one a candidate, ending in stray bytes: the walks
    // of the first window's candidates reach 2 MiB beyond it, more than the
    // header reads keep in memory. Each byte is read about twice (once in its
    // search window, once in the walk that judges them all). Boxes of 8
    // bytes make a walk longer than the offsets it keeps, boxes of 16 one
    // that keeps them all.
    for (const std::uint32_t box_len : {8U, 16U}) {
        SCOPED_TRACE("boxes of " + std::to_string(box_len));
        const Bytes file = cat(run_of_boxes(3 * MiB / box_len, "free", box_len), Bytes{0, 0, 0, 5});
        CountingReader reader(file, 3 * file.size());
        InputView f(reader, file.size());
        EXPECT_EQ(ChainSearch(f).find_next_box_offset(0, file.size()), std::nullopt);
    }
}

std::optional<std::uint64_t> find(const Bytes& file, std::uint64_t start, std::uint64_t limit) {
    MemoryReader reader(file);
    InputView f(reader, file.size());
    return ChainSearch(f).find_next_box_offset(start, limit);
}

// `prefix` of garbage, then one box reaching the end of a file of `total` bytes.
Bytes garbage_then_box(std::size_t prefix, std::size_t total, std::string_view type = "mdat") {
    return cat(garbage(prefix), box_declaring(static_cast<std::uint32_t>(total - prefix), type, total - prefix));
}

struct SearchCase {
    const char* name;
    Bytes file;
    std::uint64_t start;
    std::uint64_t limit;  // 0 = the file's size
    std::optional<std::uint64_t> expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class FindNextBoxTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FindNextBoxTest, FindsTheSmallestConfirmedOffset) {
    const SearchCase& c = GetParam();
    EXPECT_EQ(find(c.file, c.start, c.limit == 0 ? c.file.size() : c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Searches, FindNextBoxTest,
    ::testing::Values(
        SearchCase{"nothing_in_garbage", garbage(5000), 0, 0, std::nullopt},
        SearchCase{"fewer_than_8_bytes", Bytes{0, 0, 0, 7, 'm', 'd', 'a'}, 0, 0, std::nullopt},
        SearchCase{"box_after_garbage", garbage_then_box(100, 400), 0, 0, 100},
        SearchCase{"box_at_start_is_a_candidate", box(64, "moov"), 0, 0, 0},
        SearchCase{"type_before_start_plus_4_is_passed_over", box(64, "moov"), 1, 0, std::nullopt},
        SearchCase{"size_zero_candidate_accepted_at_once",
                   cat(garbage(77), box_declaring(0, "mdat", 8), garbage(300)), 0, 0, 77},
        SearchCase{"unconfirmed_occurrence_skipped",
                   cat(garbage(10), box_declaring(5000, "moov", 8), garbage(10), box(32, "free")), 0, 0, 28},
        SearchCase{"smallest_offset_whatever_the_type",
                   cat(garbage(100), box(400, "skip"), box(8, "free"), box(8, "ftyp")), 0, 0, 100},
        SearchCase{"first_8_bytes_end_exactly_at_limit", garbage_then_box(200, 1000), 0, 208, 200},
        SearchCase{"type_straddles_limit", garbage_then_box(200, 1000), 0, 207, std::nullopt},
        SearchCase{"start_at_limit", garbage_then_box(200, 1000), 300, 300, std::nullopt},
        SearchCase{"stretch_shorter_than_a_header", garbage_then_box(200, 1000), 200, 207, std::nullopt},
        SearchCase{"chain_runs_far_beyond_limit", garbage_then_box(1000, 3 * MiB), 0, 1008, 1000},
        SearchCase{"type_straddles_first_window_end", garbage_then_box(MiB - 6, MiB + 500), 0, 0, MiB - 6},
        SearchCase{"type_opens_second_window", garbage_then_box(MiB - 12, MiB + 500), 0, 0, MiB - 12},
        SearchCase{"far_into_the_third_window", garbage_then_box(2 * MiB + 12345, 3 * MiB), 0, 0, 2 * MiB + 12345},
        SearchCase{"long_run_of_fragments_is_confirmed",
                   cat(garbage(40), run_of_boxes(300, "moof", 16)), 0, 0, 40}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FindNextBoxTest, AnInputShorterThanItsLimitEndsTheSearch) {
    // The file shrank: windows come back short before the limit.
    const Bytes file = garbage(3 * MiB);
    MemoryReader reader(file);
    InputView f(reader, 10 * MiB);
    EXPECT_EQ(ChainSearch(f).find_next_box_offset(0, 10 * MiB), std::nullopt);
}

TEST(FindNextBoxTest, TheScannerFindsEveryTypeAtEveryAlignment) {
    for (const FourCC& type : TOP_LEVEL_SEARCH_TYPES) {
        for (std::size_t at = 0; at < 40; ++at) {
            Bytes window = garbage(64, static_cast<std::uint32_t>(at));
            std::copy(type.begin(), type.end(), window.begin() + static_cast<std::ptrdiff_t>(at));
            std::vector<std::size_t> hits;
            scan_for_search_types(window, 0, [&](std::size_t i) {
                hits.push_back(i);
                return false;
            });
            EXPECT_EQ(hits, std::vector<std::size_t>{at}) << std::string(type.begin(), type.end()) << " at " << at;
        }
    }
}

// A hostile region several times longer than the near span of the verdict
// memory, before a genuine chain: the span moves up behind the search many
// times, and the slots it hands to new offsets held the region's false
// verdicts. A verdict left over in one would hide the genuine start (the
// search would find the `mdat` behind it instead). The memory is shrunk so
// that the span moves by amounts that clear part of a word, whole words and
// whole leaves, and the genuine start lies at every offset modulo 8, so that
// it shares a slot with some offset of the region's boxes.
struct MovingSpan {
    const char* name;
    VerdictLimits limits;
    std::size_t region;
};

void PrintTo(const MovingSpan& c, std::ostream* os) { *os << c.name; }

class VerdictMemoryTest : public ::testing::TestWithParam<MovingSpan> {};

TEST_P(VerdictMemoryTest, AHostileRegionLongerThanTheNearSpanHidesNoStart) {
    const MovingSpan& c = GetParam();
    for (const hostile::Shape& shape : hostile::shapes()) {
        for (std::size_t region = c.region; region < c.region + 8; ++region) {
            SCOPED_TRACE(std::string(shape.name) + ", genuine start at " + std::to_string(region));
            Bytes file(region, 0);
            shape.fill(file);
            fixtures::append(file, cat(fixtures::ftyp(), box(24, "moov"), box(5000, "mdat", 0x11)));
            MemoryReader reader(file);
            // From the start, and from inside the region, as a correction searches.
            for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{region / 3 + 1}}) {
                InputView f(reader, file.size());
                ChainSearch search(f, c.limits);
                EXPECT_EQ(search.find_next_box_offset(start, file.size()), region) << "from " << start;
            }
            Progress progress;
            const RepairPlan plan =
                plan_ransomware_repair(reader, file.size(), {}, RANSOMWARE_LEADING_SEARCH_CAP, progress, c.limits);
            EXPECT_EQ(plan.leading_patch, region);
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spans, VerdictMemoryTest,
    ::testing::Values(
        // 256 offsets, eight words in one leaf.
        MovingSpan{"one_leaf_of_words", {8, 8, 5, 6}, 40 * 256},
        // 2^19 offsets in two leaves, beside a far span of one.
        MovingSpan{"two_leaves", {19, 18, 8, 12}, (5 << 18) + 4096}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace video_repair::detail
