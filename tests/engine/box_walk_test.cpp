// How every walk over boxes in the engine reads the sizes the format leaves
// open: size 0, size 1 with a 64-bit largesize, a size below its header, a
// box that runs past the end of what holds it, a header-only box, and an end
// that falls inside a header. One table of hand-made runs of boxes, and what
// each walk answers on it, at the top of a file and inside a parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/format/box_walk.h"
#include "engine/index_boxes.h"
#include "engine/internal.h"
#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/reference_reader.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::cat;
using fixtures::large_box;

using Run = Bytes (*)(std::string_view type);
using Corrections = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // box offset, corrected size
using Span = std::pair<std::uint64_t, std::uint64_t>;                      // [from, to)

// One answer of the walker: what it found, at which offset, and where the
// box ends (for a Box or a box past the range's end).
struct Step {
    BoxFound found;
    std::uint64_t offset;
    std::uint64_t end = 0;

    friend bool operator==(const Step&, const Step&) = default;
};

void PrintTo(const Step& s, std::ostream* os) {
    static const char* const NAMES[] = {"RangeEnd", "NoHeader", "LargesizeCutOff", "TooSmall", "PastRangeEnd", "Box"};
    *os << NAMES[static_cast<int>(s.found)] << " at " << s.offset;
    if (s.found == BoxFound::Box || s.found == BoxFound::PastRangeEnd) *os << " to " << s.end;
}

// A run of boxes, the first of them of the type each walk looks for, and
// what every walk answers when the run stands at the top of a file (behind
// an `ftyp`, so it begins at byte 16) or holds a parent's children.
struct WalkCase {
    const char* name;
    Run run;
    // How much of the run the walked range holds; 0 for all of it. A range
    // shorter than the run ends inside the header of a box of the run.
    std::size_t range_len;

    // The walker's steps over the range, from offset 0 to its first answer
    // that is not a Box, with the repair's rules.
    std::vector<Step> steps;

    // At the top of the file: `ftyp`, then the range.
    bool chain_confirmed;           // the chain test from byte 0 (the run's box a `free`)
    Corrections corrections;        // the repair's walk behind `ftyp` and a 16-byte `moov`
    std::optional<Span> media_data; // where the rebuild scans for samples (the run's box an `mdat`)
    bool cut_off_index;             // the rebuild's test for an index cut off (the run's box a `moov`)
    std::string reference_problem;  // what the reference reader says of it as a reference recording
    std::vector<std::size_t> inner_sizes;  // the boxes read from the range held in memory

    // Inside a parent: a `moov` at byte 16 whose payload is the range.
    bool holds_mvex;            // the run's box an `mvex`, the file going on behind the parent
    bool shorter_than_a_child;  // the file going on behind the parent
    bool moov_cut_off;          // the run's box an `mvhd`, the parent reaching 100 bytes past the file
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t FTYP_LEN = 16;
constexpr std::uint64_t PARENT_HEADER = 8;
const char* const NO_INDEX = "it has no index (moov) of its own";
const char* const BROKEN_AT_16 = "its box structure is broken at byte 16";

Bytes range_of(const WalkCase& c, std::string_view type) {
    Bytes run = c.run(type);
    if (c.range_len != 0) run.resize(c.range_len);
    return run;
}

std::uint64_t range_len(const WalkCase& c) { return c.range_len != 0 ? c.range_len : c.run("free").size(); }

// A `moov` at byte 16 declaring `payload` bytes, then the whole run, then `tail`.
Bytes in_a_parent(const WalkCase& c, std::string_view type, std::uint64_t payload, const Bytes& tail) {
    const Bytes parent_header = box_declaring(static_cast<std::uint32_t>(PARENT_HEADER + payload), "moov", 8);
    return cat(fixtures::ftyp(), parent_header, c.run(type), tail);
}

BoxInfo moov_at_16(std::uint64_t payload) { return {FTYP_LEN, PARENT_HEADER + payload, fourcc("moov"), 8}; }

// What a parent walk finds behind the parent: a box of 200 bytes, so that a
// child that runs past its parent still ends within the file.
const Bytes TAIL = box(200, "free", 0);

using enum BoxFound;

const std::vector<WalkCase> CASES = {
    // name, run,
    //   range_len, the walker's steps,
    //   chain, corrections, media data, cut-off index, reference, inner sizes,
    //   holds mvex, shorter than a child, moov cut off
    {"size_0_reaches_the_end", [](std::string_view t) { return box_declaring(0, t, 32); },
     0, {{Box, 0, 32}, {RangeEnd, 32}},
     true, {}, Span{24, 48}, false, NO_INDEX, {32},
     true, false, true},
    {"size_0_header_only_at_the_end", [](std::string_view t) { return box_declaring(0, t, 8); },
     0, {{Box, 0, 8}, {RangeEnd, 8}},
     true, {{32, 8}}, Span{24, 24}, false, NO_INDEX, {8},
     true, false, true},
    // The repair reads a size of 0 in either field as reaching the end; the
    // reference and the boxes of its index in memory read a largesize of 0
    // as players do, as a size below the header.
    {"largesize_0", [](std::string_view t) { return large_box(0, t, 32); },
     0, {{Box, 0, 32}, {RangeEnd, 32}},
     true, {}, Span{32, 48}, false, BROKEN_AT_16, {},
     true, false, true},
    {"largesize_12_below_its_header", [](std::string_view t) { return large_box(12, t, 32); },
     0, {{TooSmall, 0}},
     false, {{32, 32}}, Span{32, 48}, false, BROKEN_AT_16, {},
     false, false, false},
    // The 64-bit size would lie beyond the range: at the top of the file
    // nothing follows, inside a parent the file goes on.
    {"largesize_cut_off", [](std::string_view t) { return large_box(0, t, 12); },
     0, {{LargesizeCutOff, 0}},
     false, {{16, 28}}, std::nullopt, false, "its last box is cut off", {},
     true, true, false},
    {"size_7_below_its_header", [](std::string_view t) { return box_declaring(7, t, 16); },
     0, {{TooSmall, 0}},
     false, {{32, 16}}, Span{24, 32}, false, BROKEN_AT_16, {},
     false, false, false},
    {"runs_past_the_end", [](std::string_view t) { return box_declaring(100, t, 32); },
     0, {{PastRangeEnd, 0, 100}},
     false, {{32, 32}}, Span{24, 48}, true, BROKEN_AT_16, {},
     true, true, true},
    {"size_8_with_nothing_inside", [](std::string_view t) { return cat(box(8, t), box(16, "skip")); },
     0, {{Box, 0, 8}, {Box, 8, 24}, {RangeEnd, 24}},
     true, {}, Span{24, 24}, false, NO_INDEX, {8, 16},
     true, false, false},
    {"fewer_than_8_bytes_after_a_box", [](std::string_view t) { return cat(box(8, t), Bytes(5, 0xAB)); },
     0, {{Box, 0, 8}, {NoHeader, 8}},
     false, {{32, 13}}, Span{24, 29}, false, "its boxes do not reach the end of the file", {8},
     true, false, false},
    // At the top the file ends inside the header. Inside a parent, the
    // walks that judge the parent's own size read the header across the
    // parent's declared end: the child then runs past its parent.
    {"range_ends_inside_a_header", [](std::string_view t) { return cat(box(8, t), box(16, "skip")); },
     12, {{Box, 0, 8}, {NoHeader, 8}},
     false, {{32, 12}}, Span{24, 28}, false, "its boxes do not reach the end of the file", {8},
     true, true, false},
    {"largesize_reaches_the_end", [](std::string_view t) { return large_box(32, t, 32); },
     0, {{Box, 0, 32}, {RangeEnd, 32}},
     true, {}, Span{32, 48}, false, NO_INDEX, {32},
     true, false, false},
    {"largesize_past_64_bits", [](std::string_view t) { return large_box(UINT64_MAX, t, 32); },
     0, {{PastRangeEnd, 0, UINT64_MAX}},
     false, {{32, 32}}, Span{32, 48}, true, BROKEN_AT_16, {},
     true, false, true},
};

class WalkSitesTest : public ::testing::TestWithParam<WalkCase> {};

// The steps of a walk over [begin, end), up to its first answer that is not
// a Box.
template <class Source>
std::vector<Step> walk(Source& source, std::uint64_t begin, std::uint64_t end, WalkRules rules = {}) {
    std::vector<Step> steps;
    BoxWalk<Source> w(source, begin, end, rules);
    for (;;) {
        const std::uint64_t at = w.offset();
        const BoxStep s = w.next();
        if (s.has_header()) {
            EXPECT_EQ(s.box.offset, at);
        }
        steps.push_back({s.found, at, s.end});
        if (s.found != BoxFound::Box || steps.size() > 8) return steps;
    }
}

std::vector<Step> shifted(std::vector<Step> steps, std::uint64_t by) {
    for (Step& s : steps) {
        s.offset += by;
        if (s.end != 0 && s.end != UINT64_MAX) s.end += by;
    }
    return steps;
}

// Header bytes of a run held in memory, remembering how far the walk asked.
class WatchedHeaders {
public:
    explicit WatchedHeaders(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t length) {
        farthest = std::max(farthest, offset + length);
        return bytes_.bytes_at(offset, length);
    }
    std::uint64_t farthest = 0;

private:
    MemoryHeaders bytes_;
};

TEST_P(WalkSitesTest, TheWalkerGivesTheSameStepsFromEverySource) {
    const WalkCase& c = GetParam();
    const Bytes range = range_of(c, "free");
    MemoryHeaders alone(range);
    EXPECT_EQ(walk(alone, 0, range.size()), c.steps) << "in memory";

    const Bytes file = cat(fixtures::ftyp(), range);
    const std::vector<Step> behind_ftyp = shifted(c.steps, FTYP_LEN);
    MemoryHeaders in_memory(file);
    EXPECT_EQ(walk(in_memory, FTYP_LEN, file.size()), behind_ftyp) << "in memory, behind an ftyp";
    MemoryReader reader(file);
    ReaderHeaders through_reader(reader);
    EXPECT_EQ(walk(through_reader, FTYP_LEN, file.size()), behind_ftyp) << "through a reader";
    InputView view(reader, file.size());
    EXPECT_EQ(walk(view, FTYP_LEN, file.size()), behind_ftyp) << "through the analysis's view";
}

// Inside a parent the bytes go on behind the range: they change no answer,
// and none of them is read.
TEST_P(WalkSitesTest, TheWalkerNeverReadsPastTheRange) {
    const WalkCase& c = GetParam();
    const Bytes bytes = cat(c.run("free"), TAIL);
    WatchedHeaders headers(bytes);
    EXPECT_EQ(walk(headers, 0, range_len(c)), c.steps);
    EXPECT_LE(headers.farthest, range_len(c));
}

struct RulesCase {
    const char* name;
    Bytes bytes;
    std::uint64_t range_end;
    WalkRules rules;
    std::vector<Step> steps;
};

using LargesizeZero = WalkRules::LargesizeZero;
using HeaderReads = WalkRules::HeaderReads;
constexpr WalkRules PLAYERS{LargesizeZero::TooSmall, HeaderReads::WithinRange};
constexpr WalkRules ACROSS{LargesizeZero::ReachesRangeEnd, HeaderReads::AcrossRangeEnd};

TEST(BoxWalkRulesTest, EachRuleChangesOnlyWhatItNames) {
    const std::vector<RulesCase> cases = {
        {"players: largesize 0 is below its header", large_box(0, "free", 32), 32, PLAYERS, {{TooSmall, 0}}},
        {"players: a 32-bit size 0 still reaches the end", box_declaring(0, "free", 32), 32, PLAYERS,
         {{Box, 0, 32}, {RangeEnd, 32}}},
        {"players: largesize 16 holds nothing", cat(large_box(16, "free", 16), box(8, "skip")), 24, PLAYERS,
         {{Box, 0, 16}, {Box, 16, 24}, {RangeEnd, 24}}},
        {"across: a header cut by the range's end ends past it", cat(box(8, "free"), box(16, "skip")), 12, ACROSS,
         {{Box, 0, 8}, {PastRangeEnd, 8, 24}}},
        {"across: a largesize read from behind the range", cat(large_box(0, "free", 12), box(200, "free", 0)), 12,
         ACROSS, {{PastRangeEnd, 0, 200}}},
        {"across: a size 0 cut by the range's end reaches it", cat(box(8, "free"), box_declaring(0, "free", 8)), 12,
         ACROSS, {{Box, 0, 8}, {Box, 8, 12}, {RangeEnd, 12}}},
        {"across: no header where the input ends", cat(box(8, "free"), Bytes(4, 0)), 100, ACROSS,
         {{Box, 0, 8}, {NoHeader, 8}}},
        {"across: a header within the range reads as within", cat(box(8, "free"), box(16, "skip")), 24, ACROSS,
         {{Box, 0, 8}, {Box, 8, 24}, {RangeEnd, 24}}},
    };
    for (const RulesCase& c : cases) {
        MemoryHeaders headers(c.bytes);
        EXPECT_EQ(walk(headers, 0, c.range_end, c.rules), c.steps) << c.name;
    }
}

// The size field alone rules out a box exactly where the step finds one too
// small or past the range's end; sizes 0 and 1 it leaves to the step.
TEST(BoxWalkRulesTest, ASizeFieldRulesOutWhatTheStepRulesOut) {
    for (const std::uint32_t size : {0U, 1U, 2U, 7U, 8U, 9U, 15U, 16U, 24U, 25U, 40U, 0xFFFFFFFFU}) {
        for (const std::uint64_t range_end : {8U, 16U, 24U, 40U}) {
            Bytes bytes = box_declaring(size, "free", 40);
            fixtures::put_be32(bytes, 12, 24);  // a largesize of 24 behind a size of 1
            MemoryHeaders headers(bytes);
            const BoxFound found = box_step_at(headers, 0, range_end).found;
            const bool step_rules_out = found == TooSmall || found == PastRangeEnd;
            EXPECT_EQ(size_field_rules_out(size, 0, range_end), size > 1 && step_rules_out)
                << "size " << size << ", range end " << range_end;
        }
    }
    EXPECT_TRUE(size_field_rules_out(8, 40, 40));  // no box at the range's end
}

TEST(BoxWalkRulesTest, AStepBeyondTheRangeFindsNoHeader) {
    const Bytes bytes = cat(box(8, "free"), box(8, "free"));
    MemoryHeaders headers(bytes);
    EXPECT_EQ(box_step_at(headers, 9, 8).found, NoHeader);
    EXPECT_EQ(box_step_at(headers, 8, 8).found, RangeEnd);
    EXPECT_EQ(box_step_at(headers, 8, 16, ACROSS).found, Box);
}

Corrections corrections_of(const RepairPlan& plan) {
    Corrections got;
    for (const Overlay& o : plan.overlays) {
        if (o.bytes.size() == 4) got.emplace_back(o.offset, load_be32(o.bytes.data()));
        if (o.bytes.size() == 8) got.emplace_back(o.offset - 8, load_be64(o.bytes.data()));
    }
    return got;
}

TEST_P(WalkSitesTest, AtTheTopOfAFile) {
    const WalkCase& c = GetParam();
    {
        const Bytes file = cat(fixtures::ftyp(), range_of(c, "free"));
        MemoryReader r(file);
        InputView f(r, file.size());
        EXPECT_EQ(ChainSearch(f).confirms_box_chain(0), c.chain_confirmed) << "chain test";
    }
    {
        const Bytes file = cat(fixtures::ftyp(), box(16, "moov"), range_of(c, "free"));
        MemoryReader r(file);
        Progress progress;
        const RepairPlan plan = plan_repair(r, file.size(), {}, DEFAULT_LEADING_SEARCH_CAP, progress);
        EXPECT_EQ(plan.outcome, RepairPlan::Outcome::Repaired);
        EXPECT_EQ(corrections_of(plan), c.corrections) << "the repair's walk";
    }
    {
        const Bytes file = cat(fixtures::ftyp(), range_of(c, "mdat"));
        MemoryReader r(file);
        const auto m = find_media_data(r, file.size());
        EXPECT_EQ(m ? std::optional<Span>(Span{m->scan_from, m->scan_to}) : std::nullopt, c.media_data)
            << "the rebuild's media data";
        if (m) {
            EXPECT_EQ(m->offset, FTYP_LEN);
        }
    }
    {
        const Bytes file = cat(fixtures::ftyp(), range_of(c, "moov"));
        MemoryReader r(file);
        EXPECT_EQ(index_cut_off(r, file.size()), c.cut_off_index) << "the rebuild's cut-off index";
    }
    {
        const Bytes file = cat(fixtures::ftyp(), range_of(c, "free"));
        MemoryReader r(file);
        const ReferenceReading reading = read_reference(r, file.size());
        ASSERT_TRUE(reading.problem);
        EXPECT_EQ(reading.problem->detail, c.reference_problem) << "the reference reader";
    }
    {
        const Bytes range = range_of(c, "free");
        std::vector<std::size_t> sizes;
        for (const InnerBox& b : inner_boxes(range)) sizes.push_back(b.whole.size());
        EXPECT_EQ(sizes, c.inner_sizes) << "boxes in memory";
    }
}

TEST_P(WalkSitesTest, InsideAParent) {
    const WalkCase& c = GetParam();
    const std::uint64_t payload = range_len(c);
    {
        const Bytes file = in_a_parent(c, "mvex", payload, TAIL);
        MemoryReader r(file);
        InputView f(r, file.size());
        EXPECT_EQ(holds_mvex(f, moov_at_16(payload)), c.holds_mvex) << "mvex in the index";
    }
    {
        const Bytes file = in_a_parent(c, "free", payload, TAIL);
        MemoryReader r(file);
        InputView f(r, file.size());
        EXPECT_EQ(is_shorter_than_its_children(f, moov_at_16(payload)), c.shorter_than_a_child)
            << "an index shorter than a child";
    }
    {
        const Bytes file = in_a_parent(c, "mvhd", payload + 100, {});
        MemoryReader r(file);
        InputView f(r, file.size());
        EXPECT_EQ(index_is_cut_off(f, moov_at_16(payload + 100)), c.moov_cut_off) << "an index cut off";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkSitesTest, ::testing::ValuesIn(CASES),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace video_repair::detail
