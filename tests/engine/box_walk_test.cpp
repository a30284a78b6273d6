// How every walk over boxes in the engine reads the sizes the format leaves
// open: size 0, size 1 with a 64-bit largesize, a size below its header, a
// box that runs past the end of what holds it, a header-only box, and an end
// that falls inside a header. One table of hand-made runs of boxes, and what
// each walk answers on it, at the top of a file and inside a parent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index_boxes.h"
#include "engine/internal.h"
#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/rebuild.h"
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

// A run of boxes, the first of them of the type each walk looks for, and
// what every walk answers when the run stands at the top of a file (behind
// an `ftyp`, so it begins at byte 16) or holds a parent's children.
struct WalkCase {
    const char* name;
    Run run;
    // How much of the run the walked range holds; 0 for all of it. A range
    // shorter than the run ends inside the header of a box of the run.
    std::size_t range_len;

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
    return cat(fixtures::ftyp(), fixtures::box_declaring(static_cast<std::uint32_t>(PARENT_HEADER + payload), "moov", 8),
               c.run(type), tail);
}

BoxInfo moov_at_16(std::uint64_t payload) { return {FTYP_LEN, PARENT_HEADER + payload, fourcc("moov"), 8}; }

// What a parent walk finds behind the parent: a box of 200 bytes, so that a
// child that runs past its parent still ends within the file.
const Bytes TAIL = box(200, "free", 0);

const std::vector<WalkCase> CASES = {
    // name, run, range_len,
    //   chain, corrections, media data, cut-off index, reference, inner sizes,
    //   holds mvex, shorter than a child, moov cut off
    {"size_0_reaches_the_end", [](std::string_view t) { return box_declaring(0, t, 32); }, 0,
     true, {}, Span{24, 48}, false, NO_INDEX, {32},
     true, false, true},
    {"size_0_header_only_at_the_end", [](std::string_view t) { return box_declaring(0, t, 8); }, 0,
     true, {{32, 8}}, Span{24, 24}, false, NO_INDEX, {8},
     true, false, true},
    {"largesize_0", [](std::string_view t) { return large_box(0, t, 32); }, 0,
     true, {}, Span{32, 48}, false, BROKEN_AT_16, {},
     true, false, true},
    {"largesize_12_below_its_header", [](std::string_view t) { return large_box(12, t, 32); }, 0,
     false, {{32, 32}}, Span{32, 48}, false, BROKEN_AT_16, {},
     false, false, false},
    // The 64-bit size would lie beyond the range: at the top of the file
    // nothing follows, inside a parent the file goes on.
    {"largesize_cut_off", [](std::string_view t) { return large_box(0, t, 12); }, 0,
     false, {{16, 28}}, std::nullopt, false, "its last box is cut off", {},
     true, true, false},
    {"size_7_below_its_header", [](std::string_view t) { return box_declaring(7, t, 16); }, 0,
     false, {{32, 16}}, Span{24, 32}, false, BROKEN_AT_16, {},
     false, false, false},
    {"runs_past_the_end", [](std::string_view t) { return box_declaring(100, t, 32); }, 0,
     false, {{32, 32}}, Span{24, 48}, true, BROKEN_AT_16, {},
     true, true, true},
    {"size_8_with_nothing_inside", [](std::string_view t) { return cat(box(8, t), box(16, "skip")); }, 0,
     true, {}, Span{24, 24}, false, NO_INDEX, {8, 16},
     true, false, false},
    {"fewer_than_8_bytes_after_a_box", [](std::string_view t) { return cat(box(8, t), Bytes(5, 0xAB)); }, 0,
     false, {{32, 13}}, Span{24, 29}, false, "its boxes do not reach the end of the file", {8},
     true, false, false},
    {"range_ends_inside_a_header", [](std::string_view t) { return cat(box(8, t), box(16, "skip")); }, 12,
     false, {{32, 12}}, Span{24, 28}, false, "its boxes do not reach the end of the file", {8},
     true, true, false},
    {"largesize_reaches_the_end", [](std::string_view t) { return large_box(32, t, 32); }, 0,
     true, {}, Span{32, 48}, false, NO_INDEX, {32},
     true, false, false},
    {"largesize_past_64_bits", [](std::string_view t) { return large_box(UINT64_MAX, t, 32); }, 0,
     false, {{32, 32}}, Span{32, 48}, true, BROKEN_AT_16, {},
     true, false, true},
};

class WalkSitesTest : public ::testing::TestWithParam<WalkCase> {};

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
