// The engine's chain test, search and both modes' plans against the plain
// reference reading of the rules (tests/support/reference_rules.h): every
// offset tried in turn, no windows, no scan kernels, no bounded memory. Any
// speed-up that changes an answer shows up here as a difference on some
// generated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "tests/support/box_builder.h"
#include "tests/support/hostile_shapes.h"
#include "tests/support/reference_rules.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;
using fixtures::append;
using fixtures::append_be32;
using fixtures::append_be64;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::cat;
using fixtures::garbage;

constexpr std::uint64_t MiB = 1'048'576;

// ---------------------------------------------------------------------------
// Comparing the engine with the reference on one input.

// Every offset's chain verdict, asked in increasing order of one view (as the
// search asks), then in decreasing order of another.
void expect_same_chain_verdicts(Reader& r, const Bytes& file, VerdictLimits limits) {
    const std::uint64_t size = file.size();
    reference::Reading ref(file, size);
    InputView rising_view(r, size);
    ChainSearch rising(rising_view, limits);
    for (std::uint64_t pos = 0; pos <= size + 1; ++pos)
        ASSERT_EQ(rising.confirms_box_chain(pos), ref.confirms(pos)) << "rising, pos " << pos;
    InputView falling_view(r, size);
    ChainSearch falling(falling_view, limits);
    for (std::uint64_t pos = size + 2; pos-- > 0;)
        ASSERT_EQ(falling.confirms_box_chain(pos), ref.confirms(pos)) << "falling, pos " << pos;
}

// Searches from a series of rising starts on one view, the way the walk's
// corrections reuse it, and on fresh views.
void expect_same_searches(Reader& r, const Bytes& file, std::mt19937_64& rng, int searches, VerdictLimits limits) {
    const std::uint64_t size = file.size();
    reference::Reading ref(file, size);
    InputView shared_view(r, size);
    ChainSearch shared(shared_view, limits);
    std::uint64_t start = 0;
    for (int i = 0; i < searches && start <= size; ++i) {
        const std::uint64_t limit = i % 2 == 0 ? size : start + rng() % (size - start + 1);
        const auto expected = ref.find_next(start, limit);
        ASSERT_EQ(shared.find_next_box_offset(start, limit), expected) << "shared, " << start << ".." << limit;
        InputView fresh_view(r, size);
        ChainSearch fresh(fresh_view, limits);
        ASSERT_EQ(fresh.find_next_box_offset(start, limit), expected) << "fresh, " << start << ".." << limit;
        start += 1 + rng() % (size / 4 + 1);
    }
}

bool same_outcome(RepairPlan::Outcome engine, reference::Plan::Outcome ref) {
    switch (ref) {
        case reference::Plan::Outcome::NoStructure: return engine == RepairPlan::Outcome::NoStructure;
        case reference::Plan::Outcome::NoIndex: return engine == RepairPlan::Outcome::NoIndex;
        case reference::Plan::Outcome::IndexCutOff: return engine == RepairPlan::Outcome::IndexCutOff;
        case reference::Plan::Outcome::IntactStart: return engine == RepairPlan::Outcome::IntactStart;
        case reference::Plan::Outcome::IndexCannotMove: return engine == RepairPlan::Outcome::IndexCannotMove;
        case reference::Plan::Outcome::Repaired: return engine == RepairPlan::Outcome::Repaired;
    }
    return false;
}

// Both modes' plans and, where they repair, the copies.
void expect_same_plan(Reader& r, const Bytes& file, std::uint64_t cap, VerdictLimits limits) {
    for (const bool ransomware : {false, true}) {
        SCOPED_TRACE(ransomware ? "ransomware mode" : "normal mode");
        Progress progress;
        const RepairPlan got = ransomware ? plan_ransomware_repair(r, file.size(), {}, cap, progress, limits)
                                          : plan_repair(r, file.size(), {}, cap, progress, limits);
        const reference::Plan want = ransomware ? reference::ransomware_plan(file, cap) : reference::plan(file, cap);
        ASSERT_TRUE(same_outcome(got.outcome, want.outcome)) << "cap " << cap;
        ASSERT_EQ(got.notes, want.notes) << "cap " << cap;
        ASSERT_EQ(got.leading_patch, want.leading_patch) << "cap " << cap;
        if (got.outcome == RepairPlan::Outcome::Repaired) {
            ASSERT_EQ(render_repaired_copy(r, got), reference::render(file, want)) << "cap " << cap;
        }
    }
}

// How much of the comparison to run on one input: the reference's cost grows
// with the square of the candidates, so larger inputs compare less.
struct Checks {
    bool every_offset = true;
    int searches = 6;
};

// The verdict memory as the engine sizes it, and shrunk to a few dozen
// offsets so that small inputs move its span, fill and thin its far table
// and overflow its remembered path; and to a few hundred, so that a move of
// its span clears whole words of entries, not only parts of one.
struct SizedMemory {
    const char* name;
    VerdictLimits limits;
};
const SizedMemory MEMORY_SIZES[] = {
    {"full verdict memory", {}},
    {"tiny verdict memory", {5, 5, 3, 3}},
    {"small verdict memory", {8, 7, 5, 6}},
};

void expect_engine_matches_reference(const Bytes& file, std::uint64_t seed, Checks checks = {}) {
    MemoryReader r(file);
    for (const auto& [name, limits] : MEMORY_SIZES) {
        SCOPED_TRACE(name);
        std::mt19937_64 rng(seed);
        if (checks.every_offset) expect_same_chain_verdicts(r, file, limits);
        expect_same_searches(r, file, rng, checks.searches, limits);
        for (const std::uint64_t cap :
             {DEFAULT_LEADING_SEARCH_CAP, RANSOMWARE_LEADING_SEARCH_CAP, std::uint64_t{rng() % (file.size() + 9)}})
            expect_same_plan(r, file, cap, limits);
    }
    ASSERT_EQ(start_is_intact(r, file.size()), reference::start_is_intact(file));
}

// ---------------------------------------------------------------------------
// Generated inputs.

const char* const TYPE_POOL[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "moof", "styp", "sidx",
                                 "udta", "uuid", "zz z", "abcd", "\x01xyz", "mo\x7fv"};

void append_trailer(Bytes& out, std::mt19937_64& rng) {
    const std::string marker = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";
    for (std::size_t i = 0; i < 334 - marker.size(); ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    append(out, marker);
}

// A random run of boxes: mostly well-formed, with wrong, zero, 64-bit and
// huge sizes, invalid types, stray bytes, and now and then a trailer.
Bytes box_soup(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out;
    if (rng() % 3 == 0) append(out, garbage(rng() % 200, static_cast<std::uint32_t>(seed)));
    const std::size_t boxes = 1 + rng() % 24;
    for (std::size_t i = 0; i < boxes; ++i) {
        const char* type = TYPE_POOL[rng() % std::size(TYPE_POOL)];
        const std::uint32_t length = static_cast<std::uint32_t>(8 + rng() % 120);
        switch (rng() % 10) {
            case 0: append(out, box_declaring(0, type, length)); break;
            case 1: append(out, box_declaring(length + static_cast<std::uint32_t>(rng() % 40), type, length)); break;
            case 2: append(out, box_declaring(static_cast<std::uint32_t>(rng() % 8), type, length)); break;
            case 3: append(out, fixtures::large_box(rng() % 3 == 0 ? rng() : length + 8, type, length + 8)); break;
            case 4: append(out, garbage(rng() % 16, static_cast<std::uint32_t>(rng()))); break;
            case 5: append(out, box_declaring(0xFFFFFFFFu, type, length)); break;
            default: append(out, box(length, type, static_cast<std::uint8_t>(rng()))); break;
        }
    }
    if (rng() % 6 == 0) append_trailer(out, rng);
    return out;
}

// Tiny files from tokens that make headers often: every rule's edge cases
// in a few bytes.
Bytes token_file(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    static const std::uint32_t sizes[] = {0, 1, 7, 8, 9, 12, 16, 20, 24, 0xFFFFFFFF};
    Bytes out;
    const std::size_t tokens = rng() % 12;
    for (std::size_t i = 0; i < tokens; ++i) {
        switch (rng() % 4) {
            case 0: append(out, TYPE_POOL[rng() % std::size(TYPE_POOL)]); break;
            case 1: append_be64(out, rng() % 4 == 0 ? 0 : sizes[rng() % std::size(sizes)]); break;
            case 2: out.push_back(static_cast<std::uint8_t>(rng())); break;
            default: append_be32(out, sizes[rng() % std::size(sizes)]); break;
        }
    }
    return out;
}

// A genuine chain that begins at `at` and reaches `total` bytes: `ftyp`,
// `moov`, and an `mdat` to the end.
Bytes chain_from(std::size_t at, std::size_t total) {
    return cat(fixtures::ftyp(), box(24, "moov"), box(static_cast<std::uint32_t>(total - at - 40), "mdat", 0x11));
}

// Densely packed false candidates before a genuine chain: the shared
// hostile shapes, and chains that reach the genuine one only through a
// broken box.
Bytes hostile_region(const std::string& shape, std::size_t region) {
    Bytes r(region, 0);
    if (shape != "runs_into_the_chain") {
        hostile::shape(shape).fill(r);
        return r;
    }
    hostile::damage_start(r);
    for (std::size_t at = 8; at + 16 <= region; at += 8)
        hostile::put_header(r.data() + at, region - at + 4, "skip");
    return r;
}

// ---------------------------------------------------------------------------
// The tests.

TEST(ReferenceWalkTest, RandomBoxSoups) {
    for (std::uint64_t seed = 0; seed < 5000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_engine_matches_reference(box_soup(seed), seed);
        if (HasFatalFailure()) return;
    }
}

TEST(ReferenceWalkTest, TinyTokenFiles) {
    for (std::uint64_t seed = 0; seed < 4000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_engine_matches_reference(token_file(seed), seed);
        if (HasFatalFailure()) return;
    }
}

class HostileRegionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileRegionTest, SameAnswersBeforeAGenuineChain) {
    for (const std::size_t region : {std::size_t{24}, std::size_t{1000}, std::size_t{6000}}) {
        SCOPED_TRACE("region " + std::to_string(region));
        const Bytes file = cat(hostile_region(GetParam(), region), chain_from(region, region + 4000));
        expect_engine_matches_reference(file, region, {region <= 1000, 6});
        // The same region after a broken first box: the correction search meets it.
        const Bytes behind = cat(box_declaring(3, "ftyp", 16), hostile_region(GetParam(), region),
                                 chain_from(region + 16, region + 4016));
        expect_engine_matches_reference(behind, region, {false, 2});
        if (HasFatalFailure()) return;
    }
}

// Every shared shape, and the one that aims at the genuine chain.
std::vector<std::string> hostile_shape_names() {
    std::vector<std::string> names;
    for (const hostile::Shape& s : hostile::shapes()) names.emplace_back(s.name);
    names.emplace_back("runs_into_the_chain");
    return names;
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileRegionTest, ::testing::ValuesIn(hostile_shape_names()),
                         [](const auto& row) { return row.param; });

// Every scan kernel this processor runs finds exactly the positions a plain
// comparison finds: planted types at every alignment and at both ends,
// near-misses that share first and last letters, and dense runs.
TEST(ReferenceWalkTest, EveryScanKernelFindsWhatAPlainComparisonFinds) {
    const char* const near_misses[] = {"fyyp", "mzzv", "mooo", "ffff", "sxxp", "wxxe", "sidy", "FTYP", "m\x80\x80t"};
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        std::mt19937_64 rng(seed);
        // Every tenth buffer is long and dense with types, more than one batch of hits.
        Bytes bytes(seed % 10 == 0 ? 3000 + rng() % 3000 : rng() % 700);
        const std::string letters = "fmswpvtexoadrkiy";  // the letters of the types, often
        for (auto& b : bytes)
            b = rng() % 3 == 0 ? static_cast<std::uint8_t>(letters[rng() % letters.size()]) : static_cast<std::uint8_t>(rng());
        for (std::size_t k = seed % 10 == 0 ? bytes.size() / 3 : rng() % 60; k-- > 0 && bytes.size() >= 4;) {
            const char* word = rng() % 2 == 0 ? TYPE_POOL[rng() % 9] : near_misses[rng() % std::size(near_misses)];
            std::copy_n(word, 4, bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() - 3)));
        }
        const std::size_t from = bytes.empty() ? 0 : rng() % bytes.size();
        std::vector<std::size_t> expected;
        for (std::size_t i = from; i + 4 <= bytes.size(); ++i)
            if (std::any_of(std::begin(TYPE_POOL), std::begin(TYPE_POOL) + 9,
                            [&](const char* t) {
                                return std::equal(t, t + 4, bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                                  [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
                            }))
                expected.push_back(i);
        for (const NamedScanKernel& k : available_scan_kernels()) {
            std::vector<std::size_t> found;
            scan_for_search_types(std::span<const std::uint8_t>(bytes), from, [&](std::size_t i) {
                found.push_back(i);
                return false;
            }, k.kernel);
            ASSERT_EQ(found, expected) << k.name << ", seed " << seed;
        }
    }
}

// Genuine and false candidates placed around the ends of the first search
// windows, where a type's bytes or its size field straddle two windows.
TEST(ReferenceWalkTest, CandidatesAroundWindowBoundaries) {
    const std::size_t total = 2 * MiB + 200;
    const std::size_t window_ends[] = {MiB, 2 * MiB - 8};
    for (const std::size_t end : window_ends) {
        for (std::size_t back = 0; back <= 12; ++back) {
            SCOPED_TRACE("chain at window end - " + std::to_string(back));
            const std::size_t at = end - back;
            // A false candidate just before the genuine one, across the same boundary.
            Bytes file = cat(garbage(at - 16), box_declaring(9999, "free", 16), chain_from(at, total));
            expect_engine_matches_reference(file, at, {false, 1});
            if (HasFatalFailure()) return;
        }
    }
}

// Long chains that stay inside one window and chains that cross many.
TEST(ReferenceWalkTest, LongChainsAcrossWindows) {
    // Every false candidate of a broken run costs the reference a walk to its
    // end, so the runs of small boxes are shorter.
    for (const std::uint32_t box_len : {8u, 12u, 4096u, 300'000u}) {
        SCOPED_TRACE("boxes of " + std::to_string(box_len));
        const std::size_t length = box_len < 4096 ? 64 * 1024 : 3 * MiB;
        Bytes file = garbage(333);
        while (file.size() < length) append(file, box(box_len, "moof", 0x22));
        Bytes broken = file;
        append(broken, Bytes{0, 0, 0, 5});  // stray bytes: every chain fails
        append(file, chain_from(file.size(), file.size() + 100));
        expect_engine_matches_reference(file, box_len, {false, 4});
        expect_engine_matches_reference(broken, box_len, {false, 2});
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace video_repair::detail
