// The analysis and the copy it describes, on small inputs held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "engine/internal.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::boxed;
using fixtures::cat;
using fixtures::ftyp;
using fixtures::garbage;
using fixtures::large_box;
using Outcome = RepairPlan::Outcome;

// The plan together with the bytes it yields. `copy` stays empty unless the outcome is Repaired,
// so check `plan.outcome` before comparing it.
struct InMemoryRepair {
    RepairPlan plan;
    Bytes copy;
};

// Runs the same two steps as a real repair, analysis and then rendering, without touching the
// disk. The log receiver is left empty here; a test that wants the messages has to call
// plan_repair itself. `cap` limits how far the search for intact structure may reach.
InMemoryRepair repair_in_memory(const Bytes& input, std::uint64_t cap = DEFAULT_LEADING_SEARCH_CAP) {
    MemoryReader reader(input);
    Progress progress;
    InMemoryRepair r{plan_repair(reader, input.size(), {}, cap, progress), {}};
    // Rendering needs a plan that ends in a repaired file. For the other outcomes there is nothing
    // to copy, and the test then checks the plan alone.
    if (r.plan.outcome == Outcome::Repaired) r.copy = render_repaired_copy(reader, r.plan);
    return r;
}

// The input with 32-bit values written over the size fields at the given offsets.
Bytes with_sizes(Bytes bytes, std::initializer_list<std::pair<std::size_t, std::uint32_t>> sizes) {
    // `bytes` is taken by value, so shared constants such as CLEAN and MOV stay intact for the
    // other rows. An offset is that of the box itself, since the size field is a box's first four
    // bytes.
    for (const auto& [at, value] : sizes) fixtures::put_be32(bytes, at, value);
    return bytes;
}

// std::string has no implicit conversion from std::string_view, so the note constants need this to
// stand in a row's list of strings.
std::string s(std::string_view v) { return std::string(v); }

// One row of the tables below. `notes` must match in text and in order. Rows that are not repaired
// leave `expected_copy` empty, and `leading_patch` is given only where the start of the file is
// covered.
struct PlanCase {
    const char* name;
    Bytes input;
    Outcome outcome;
    std::vector<std::string> notes;
    Bytes expected_copy;  // for repaired results
    std::uint64_t leading_patch = 0;
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it, each row would
// be shown as a dump of its raw content instead of its name.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class RepairPlanTest : public ::testing::TestWithParam<PlanCase> {};

// Checks the plan first and the rendered bytes second, so a failure shows whether the decision or
// the copying went wrong.
TEST_P(RepairPlanTest, GivesTheNotesAndTheBytes) {
    const PlanCase& c = GetParam();
    const InMemoryRepair r = repair_in_memory(c.input);
    EXPECT_EQ(r.plan.outcome, c.outcome);
    EXPECT_EQ(r.plan.notes, c.notes);
    EXPECT_EQ(r.plan.leading_patch, c.leading_patch);
    if (c.outcome == Outcome::Repaired) {
        // A repair changes bytes in place and never the length. A wrong length ends the test here,
        // before the contents are compared.
        ASSERT_EQ(r.copy.size(), c.input.size());
        EXPECT_EQ(r.copy, c.expected_copy);
    } else {
        // Holds even when the notes report a correction. In no_index_after_a_correction the ftyp
        // gets a note, yet the plan carries no bytes to write, because no file comes of it.
        EXPECT_TRUE(r.plan.overlays.empty());
    }
}

// The sizes are 16, 24 and 72, so the file is 112 bytes long. Many rows use these offsets as plain
// numbers in their expected notes.
const Bytes CLEAN = fixtures::clean_file();  // ftyp 0..16, moov 16..40, mdat 40..112
// The first box has a consistent size of 16 and leads straight to the ftyp; only its type is
// unknown. That is enough for the leading search to run and to cover bytes 0..16.
const Bytes UNKNOWN_FIRST = cat(box(16, "abcd"), CLEAN);
// A box of size 24 inside an mdat's payload, reached by the mdat's short size.
const Bytes NESTED_LANDING =
    cat(ftyp(), box(24, "moov"), box_declaring(16, "mdat", 16), box_declaring(24, "zzzz", 24));
// A `free` box whose size is broken, hiding an unconfirmed `moov` inside it.
const Bytes HIDDEN_MOOV = cat(ftyp(), box_declaring(3, "free", 8), box(24, "moov"), Bytes(8, 0xAB), box(16, "mdat"));

// Each moof/mdat pair takes 24 + 40 = 64 bytes after the 40 bytes of ftyp and moov, which is where
// the offset formula for moof i comes from. Changing either size breaks the rows that compute
// offsets with 64.
Bytes fragmented(std::size_t fragments) {
    Bytes out = cat(ftyp(), box(24, "moov"));
    for (std::size_t i = 0; i < fragments; ++i) out = cat(out, box(24, "moof"), box(40, "mdat"));
    return out;
}
// These constants are initialized from top to bottom when the program starts, so one built from
// another must stand below it.
const Bytes FRAGMENTED = fragmented(500);  // moof i at 40 + 64 i

// A camera recording: the index behind one large mdat, whose start and the
// ftyp before it were overwritten.
Bytes camera_recording() {
    // The frame bytes step by 7 and so repeat only every 256 bytes. A copy that shifted or
    // overwrote them by a few bytes would differ from the expected one, which a constant filler
    // could not show.
    Bytes frames(5000);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return cat(ftyp(), box_declaring(5008, "mdat", 8), frames, box(24, "moov"));
}
// Overwrites in place and keeps the length, so the offsets of everything behind the damage still
// hold. `count` must not exceed the size of `bytes`, as std::copy does not check it.
Bytes overwrite_start(Bytes bytes, std::size_t count) {
    const Bytes noise = garbage(count, 99);
    std::copy(noise.begin(), noise.end(), bytes.begin());
    return bytes;
}
// The expected result of damaging 40 bytes. The new ftyp and mdat header fill bytes 0..24; bytes
// 24..40 keep the noise, and from 40 on the original frames remain. The mdat's size, 5024 - 16 =
// 5008, makes it end exactly at the moov at 5024.
Bytes camera_repaired() {
    Bytes b = overwrite_start(camera_recording(), 40);
    const Bytes header = cat(ftyp(), box_declaring(5024 - 16, "mdat", 8));
    std::copy(header.begin(), header.end(), b.begin());
    return b;
}

// Where the box of `type` begins: four bytes before the first occurrence of its type.
std::size_t offset_of(const Bytes& bytes, std::string_view type) {
    // A plain byte search that does not walk the boxes, so `type` must occur in the input, and its
    // first occurrence must be the box that is meant. For an absent type the result would be the
    // size less 4, which is no box at all.
    const auto at = std::search(bytes.begin(), bytes.end(), type.begin(), type.end());
    return static_cast<std::size_t>(at - bytes.begin()) - 4;
}
// `count` must not exceed the size of `bytes`, since the iterator is advanced without a check.
Bytes first_bytes(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}
// Spells the sentence out here instead of asking the engine for it, so a change of its wording
// fails the rows. Only the grouping of the digits comes from the engine, and
// NumbersAreGroupedInThousands checks that.
std::string corrected_note(std::string_view type, std::size_t pos, std::size_t size) {
    return "Box '" + std::string(type) + "' at byte " + format_count(pos) +
           " had a broken size field -- corrected to " + format_count(size) + " byte(s).";
}

// One byte short, an mdat's end reads as '?moo' one byte before the moov: the
// last byte of the mdat, the moov's size (117, 'u' in its last byte) and its type.
const Bytes INDEX_BEHIND_MDAT = cat(ftyp(), box(40, "mdat"), box(117, "moov"));
// The same, with a free box where the moov was: the walk meets no index either way.
const Bytes FREE_BEHIND_MDAT = cat(ftyp(), box(40, "mdat"), box(117, "free"));

// An index as a muxer writes it: mvhd, one trak whose sample tables lie
// along mdia -> minf -> stbl, then udta. `filler` fills the udta's meta.
Bytes index_box(std::string_view sizes = "stsz", std::string_view offsets = "stco", std::uint8_t filler = 0xAB) {
    // The order matters to the cutting rows: sgpd and sbgp lie behind the sample sizes and chunk
    // offsets, so a cut in them leaves both of those tables whole. The type names are parameters
    // so that stz2 and co64 can take their places.
    const Bytes stbl = boxed("stbl", cat(box(40, "stsd"), box(24, "stts"), box(28, "stsc"), box(60, sizes),
                                         box(40, offsets), box(26, "sgpd"), box(28, "sbgp")));
    const Bytes mdia = boxed("mdia", cat(box(32, "mdhd"), box(45, "hdlr"), boxed("minf", cat(box(20, "vmhd"), stbl))));
    // The udta comes last and its meta ends it, so the final bytes of the index are `filler`. With
    // 'p' they read as a printable box type, which is what a moov that ends too early lands on.
    return boxed("moov", cat(box(108, "mvhd"), boxed("trak", cat(box(92, "tkhd"), mdia)),
                             boxed("udta", box(53, "meta", filler))));
}
// A camera recording: the index behind the frames.
const Bytes RECORDING = cat(ftyp(), box(1000, "mdat"), index_box());
// 16 bytes of ftyp and 1000 of mdat. Rows also use it to turn an offset in the file into a size
// counted from the moov.
const std::size_t RECORDING_MOOV = 1016;
// The recording cut inside the box of `type`, `into` bytes after its start.
Bytes cut_inside(const Bytes& file, std::string_view type, std::size_t into = 12) {
    // The default of 12 keeps the 8-byte header and 4 bytes of payload. With 0 the cut falls
    // exactly between two boxes, and with 4 only the size field of the box is left.
    return first_bytes(file, offset_of(file, type) + into);
}
// This takes the text from the engine itself, so the rows check only the position in it. The
// wording is checked by CutOffIndexNote.
std::string cut_off_note(std::size_t pos) { return index_cut_off_note(pos); }
// A small whole index in front of the frames, the recording's index behind them.
const Bytes SECOND_INDEX = cat(ftyp(), box(16, "moov"), box(1000, "mdat"), index_box());
// A QuickTime recording (wide, mdat, moov) whose moov size is 16 short: its
// end lands on printable bytes inside its own last child.
const Bytes MOV = cat(ftyp(), box(8, "wide"), box(40, "mdat"), index_box("stsz", "stco", 'p'));
// 16 + 8 + 40 bytes of ftyp, wide and mdat. The whole index follows, 644 bytes long, and ends the
// file at 708.
const std::size_t MOV_MOOV = 64;
// The moov's end on the header of a `free` box inside its own last child.
const Bytes MOV_LANDING_ON_FREE =
    cat(ftyp(), box(8, "wide"), box(40, "mdat"),
        boxed("moov", cat(box(108, "mvhd"), boxed("udta", cat(box(20, "meta"), box(16, "free"))))));

// A fragmented recording: the moov holds mvex; moof/mdat pairs follow.
Bytes fragment(std::uint8_t filler = 0xAB) {
    return cat(boxed("moof", cat(box(16, "mfhd"), boxed("traf", cat(box(36, "tfhd"), box(40, "trun", filler))))),
               box(64, "mdat"));
}
const Bytes FRAG_INDEX = boxed("moov", cat(box(108, "mvhd"), boxed("mvex", box(32, "trex"))));
const Bytes FRAG = cat(ftyp(), FRAG_INDEX, fragment(), fragment('p'), fragment());
const std::size_t FRAG_MOOF_1 = 16 + FRAG_INDEX.size() + fragment().size();
const Bytes FRAG_LAST_MDAT_ZEROED = with_sizes(FRAG, {{FRAG.size() - 64, 0}});
const std::size_t FRAG_MDAT_1 = FRAG_MOOF_1 - 64;

// Sizes that land on a child of an index: its boxes would tile on to the
// end of the file, the index's own header swallowed.
const Bytes INDEX_IN_FRONT = cat(ftyp(), box(8, "free"), index_box(), box(100, "mdat"));
std::uint32_t distance_to(const Bytes& file, std::string_view type, std::size_t from) {
    return static_cast<std::uint32_t>(offset_of(file, type) - from);
}

// A Motion JPEG 2000 file opens with its 12-byte signature box.
const Bytes MJ2 = cat(boxed("jP  ", Bytes{0x0D, 0x0A, 0x87, 0x0A}), CLEAN);

INSTANTIATE_TEST_SUITE_P(
    IndexRules, RepairPlanTest,
    ::testing::Values(
        // A size one byte short: the walk met no moov, so a stricter walk runs.
        PlanCase{"one_byte_short_mdat_no_longer_hides_the_index", with_sizes(INDEX_BEHIND_MDAT, {{16, 39}}),
                 Outcome::Repaired, {corrected_note("mdat", 16, 40)}, INDEX_BEHIND_MDAT},
        PlanCase{"without_an_index_the_first_walks_answer_stays", with_sizes(FREE_BEHIND_MDAT, {{16, 39}}),
                 Outcome::NoIndex, {corrected_note("ufre", 55, 118), s(NO_INDEX_NOTE)}, {}},
        // An index box whose end lands inside its own last child.
        PlanCase{"moov_shorter_than_its_last_child_is_corrected",
                 with_sizes(MOV, {{MOV_MOOV, MOV.size() - MOV_MOOV - 16}}), Outcome::Repaired,
                 {corrected_note("moov", MOV_MOOV, MOV.size() - MOV_MOOV)}, MOV},
        PlanCase{"moof_shorter_than_its_last_child_is_corrected",
                 with_sizes(FRAG, {{FRAG_MOOF_1, static_cast<std::uint32_t>(fragment().size() - 64 - 8)}}),
                 Outcome::Repaired, {corrected_note("moof", FRAG_MOOF_1, fragment().size() - 64)}, FRAG},
        PlanCase{"index_landing_on_a_known_type_is_trusted",
                 with_sizes(MOV_LANDING_ON_FREE, {{MOV_MOOV, MOV_LANDING_ON_FREE.size() - MOV_MOOV - 16}}),
                 Outcome::Repaired, {s(CLEAN_NOTE)},
                 with_sizes(MOV_LANDING_ON_FREE, {{MOV_MOOV, MOV_LANDING_ON_FREE.size() - MOV_MOOV - 16}})},
        PlanCase{"a_size_zero_child_stops_the_look_inside",
                 with_sizes(MOV, {{MOV_MOOV, MOV.size() - MOV_MOOV - 16}, {MOV_MOOV + 8, 0}}), Outcome::Repaired,
                 {corrected_note("pppp", MOV.size() - 16, 16)},
                 with_sizes(MOV, {{MOV_MOOV, MOV.size() - MOV_MOOV - 16}, {MOV_MOOV + 8, 0}, {MOV.size() - 16, 16}})},
        // Size 0 in a fragmented recording: the index holds mvex.
        PlanCase{"zeroed_fragment_is_corrected_to_the_next", with_sizes(FRAG, {{FRAG_MOOF_1, 0}}), Outcome::Repaired,
                 {corrected_note("moof", FRAG_MOOF_1, fragment().size() - 64)}, FRAG},
        PlanCase{"mdat_landing_on_the_index_hdlr_is_corrected",
                 with_sizes(RECORDING, {{16, distance_to(RECORDING, "hdlr", 16)}}), Outcome::Repaired,
                 {corrected_note("mdat", 16, 1000)}, RECORDING},
        PlanCase{"box_in_front_of_the_index_landing_on_its_hdlr_is_corrected",
                 with_sizes(INDEX_IN_FRONT, {{16, distance_to(INDEX_IN_FRONT, "hdlr", 16)}}), Outcome::Repaired,
                 {corrected_note("free", 16, 8)}, INDEX_IN_FRONT},
        PlanCase{"fragment_landing_on_the_next_mfhd_is_corrected",
                 with_sizes(FRAG, {{FRAG_MDAT_1, static_cast<std::uint32_t>(64 + 8)}}), Outcome::Repaired,
                 {corrected_note("mdat", FRAG_MDAT_1, 64)}, FRAG},
        PlanCase{"zeroed_index_holding_mvex_is_corrected", with_sizes(FRAG, {{16, 0}}), Outcome::Repaired,
                 {corrected_note("moov", 16, FRAG_INDEX.size())}, FRAG},
        PlanCase{"zeroed_last_fragment_with_nothing_after_is_believed", FRAG_LAST_MDAT_ZEROED, Outcome::Repaired,
                 {s(CLEAN_NOTE)}, FRAG_LAST_MDAT_ZEROED},
        // The end of the file cuts the first moov.
        PlanCase{"cut_inside_the_sample_sizes_is_cut_off", cut_inside(RECORDING, "stsz"), Outcome::IndexCutOff,
                 {cut_off_note(RECORDING_MOOV)}, {}},
        PlanCase{"cut_inside_the_chunk_offsets_is_cut_off", cut_inside(RECORDING, "stco"), Outcome::IndexCutOff,
                 {cut_off_note(RECORDING_MOOV)}, {}},
        PlanCase{"cut_between_two_tables_is_cut_off", cut_inside(RECORDING, "stco", 0), Outcome::IndexCutOff,
                 {cut_off_note(RECORDING_MOOV)}, {}},
        PlanCase{"cut_inside_mvhd_is_cut_off", cut_inside(RECORDING, "mvhd"), Outcome::IndexCutOff,
                 {cut_off_note(RECORDING_MOOV)}, {}},
        PlanCase{"cut_inside_udta_keeps_the_correction", cut_inside(RECORDING, "meta"), Outcome::Repaired,
                 {corrected_note("moov", RECORDING_MOOV, offset_of(RECORDING, "meta") + 12 - RECORDING_MOOV)},
                 with_sizes(cut_inside(RECORDING, "meta"),
                            {{RECORDING_MOOV, offset_of(RECORDING, "meta") + 12 - RECORDING_MOOV}})},
        PlanCase{"cut_after_the_chunk_offsets_keeps_the_correction", cut_inside(RECORDING, "sgpd"), Outcome::Repaired,
                 {corrected_note("moov", RECORDING_MOOV, offset_of(RECORDING, "sgpd") + 12 - RECORDING_MOOV)},
                 with_sizes(cut_inside(RECORDING, "sgpd"),
                            {{RECORDING_MOOV, offset_of(RECORDING, "sgpd") + 12 - RECORDING_MOOV}})},
        PlanCase{"stz2_and_co64_count_as_the_tables",
                 cut_inside(cat(ftyp(), box(1000, "mdat"), index_box("stz2", "co64")), "sgpd"), Outcome::Repaired,
                 {corrected_note("moov", RECORDING_MOOV, offset_of(RECORDING, "sgpd") + 12 - RECORDING_MOOV)},
                 with_sizes(cut_inside(cat(ftyp(), box(1000, "mdat"), index_box("stz2", "co64")), "sgpd"),
                            {{RECORDING_MOOV, offset_of(RECORDING, "sgpd") + 12 - RECORDING_MOOV}})},
        PlanCase{"a_child_header_cut_in_two_stops_the_look_inside", cut_inside(RECORDING, "trak", 4), Outcome::Repaired,
                 {corrected_note("moov", RECORDING_MOOV, 8 + 108 + 4)},
                 with_sizes(cut_inside(RECORDING, "trak", 4), {{RECORDING_MOOV, 8 + 108 + 4}})},
        PlanCase{"only_the_first_index_met_counts", cut_inside(SECOND_INDEX, "stsz"), Outcome::Repaired,
                 {corrected_note("moov", 1032, offset_of(RECORDING, "stsz") + 12 - RECORDING_MOOV)},
                 with_sizes(cut_inside(SECOND_INDEX, "stsz"),
                            {{1032, offset_of(RECORDING, "stsz") + 12 - RECORDING_MOOV}})}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Files, RepairPlanTest,
    ::testing::Values(
        PlanCase{"clean_file_is_copied_unchanged", CLEAN, Outcome::Repaired, {s(CLEAN_NOTE)}, CLEAN},
        PlanCase{"empty_file", {}, Outcome::NoStructure, {s(NO_STRUCTURE_NOTE)}, {}},
        PlanCase{"seven_bytes", Bytes(7, 1), Outcome::NoStructure, {s(NO_STRUCTURE_NOTE)}, {}},
        PlanCase{"unknown_first_box_becomes_a_placeholder", UNKNOWN_FIRST, Outcome::Repaired,
                 {leading_region_note(16)}, cat(fixtures::ftyp(), CLEAN), 16},
        PlanCase{"mj2_signature_is_a_known_first_box", MJ2, Outcome::Repaired, {s(CLEAN_NOTE)}, MJ2},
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

// TEST only borrows the suite's name here and does not use the parameterized class, so GetParam is
// not available. The rows run under IndexRules/RepairPlanTest and Files/RepairPlanTest, which
// keeps the names apart.
TEST(RepairPlanTest, LeadingSearchReachIsExact) {
    // The chain's first 8 bytes must lie below the cap.
    const Bytes input = cat(garbage(1000), CLEAN);
    // The intact ftyp begins at 1000 and its header ends at 1008, so this cap just admits it.
    EXPECT_EQ(repair_in_memory(input, 1008).plan.outcome, Outcome::Repaired);
    // One byte less cuts the last byte off that header, and the same file counts as having no
    // structure.
    EXPECT_EQ(repair_in_memory(input, 1007).plan.outcome, Outcome::NoStructure);
}

// The message tells the user that a possibly long search has begun, so it must not appear for
// files that are settled without one.
TEST(RepairPlanTest, LogReceivesTheSearchMessageOnlyWhenTheSearchRuns) {
    // Calls plan_repair directly because repair_in_memory passes no log receiver. Each call starts
    // with a new reader and an empty list, so no message carries over between inputs.
    const auto messages = [](const Bytes& input) {
        std::vector<std::string> got;
        MemoryReader reader(input);
        Progress progress;
        plan_repair(reader, input.size(), [&](const std::string& m) { got.push_back(m); }, DEFAULT_LEADING_SEARCH_CAP,
                     progress);
        return got;
    };
    EXPECT_EQ(messages(CLEAN), std::vector<std::string>{});
    // The size is broken but the type ftyp is known, so the box is corrected in place and no
    // search is needed.
    EXPECT_EQ(messages(with_sizes(CLEAN, {{0, 999}})), std::vector<std::string>{});
    EXPECT_EQ(messages(UNKNOWN_FIRST), std::vector<std::string>{s(SEARCH_MESSAGE)});
    // An empty file has no first box to accept, so the search is announced here too, although it
    // can find nothing.
    EXPECT_EQ(messages({}), std::vector<std::string>{s(SEARCH_MESSAGE)});
}

// An index box of millions of tiny children: the walks over them (for a
// fragment box, for a child that ends past the box, for the tables a cut-off
// index keeps) look at the cancel flag as they go, not only once they end.

// Raises the cancel flag once a read reaches `cancel_at` (from below: the
// look at the file's last bytes for a trailer comes first), and counts the
// bytes read after it.
class CancellingReader final : public Reader {
public:
    CancellingReader(const Bytes& bytes, std::uint64_t cancel_at, std::atomic<bool>& cancel)
        : inner_(bytes), cancel_at_(cancel_at), cancel_(cancel) {}

    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
        if (cancel_) read_after_cancel += length;
        if (offset < cancel_at_ && offset + length > cancel_at_) cancel_ = true;
        return inner_.read_at(offset, buffer, length);
    }

    std::uint64_t read_after_cancel = 0;

private:
    MemoryReader inner_;
    std::uint64_t cancel_at_;
    std::atomic<bool>& cancel_;
};

// Two million 8-byte boxes: 16 MB of children.
constexpr std::size_t TINY_CHILDREN = 2'000'000;
Bytes tiny_children() {
    Bytes b;
    b.reserve(TINY_CHILDREN * 8);
    for (std::size_t i = 0; i < TINY_CHILDREN; ++i) fixtures::append(b, box(8, "free"));
    return b;
}

struct TinyChildrenCase {
    const char* name;
    Bytes (*input)(const Bytes& children);
};

void PrintTo(const TinyChildrenCase& c, std::ostream* os) { *os << c.name; }

class IndexOfTinyChildren : public ::testing::TestWithParam<TinyChildrenCase> {};

TEST_P(IndexOfTinyChildren, ACancelStopsTheWalkOverThem) {
    const Bytes children = tiny_children();
    const Bytes input = GetParam().input(children);
    // Raised 4 MiB into the children, while a walk goes over them.
    const auto children_at = static_cast<std::uint64_t>(
        std::search(input.begin(), input.end(), children.begin(), children.begin() + 64) - input.begin());
    const std::uint64_t cancel_at = children_at + (4 << 20);
    std::atomic<bool> cancel{false};
    CancellingReader reader(input, cancel_at, cancel);
    RepairControl control;
    control.cancel = &cancel;
    Progress progress(control);
    EXPECT_THROW(plan_repair(reader, input.size(), {}, DEFAULT_LEADING_SEARCH_CAP, progress), RepairCancelled);
    EXPECT_TRUE(cancel.load());
    // No more than a few blocks of headers after the cancel came: a walk
    // that looked at the flag only at its end would read the 12 MB left.
    EXPECT_LT(reader.read_after_cancel, 2U << 20) << "bytes read after the cancel";
}

INSTANTIATE_TEST_SUITE_P(
    RepairPlanTest, IndexOfTinyChildren,
    ::testing::Values(
        // Every moov is walked for an mvex.
        TinyChildrenCase{"moov", [](const Bytes& c) { return cat(ftyp(), boxed("moov", c)); }},
        // A moof whose end lands on a box of no known type: is it shorter
        // than its own children?
        TinyChildrenCase{"moof_before_an_unknown_box",
                         [](const Bytes& c) { return cat(ftyp(), box(16, "moov"), boxed("moof", c), box(64, "zzzz")); }},
        // A moov that runs past the end of the file: is it cut off where
        // players need it?
        TinyChildrenCase{"moov_cut_off_by_the_end_of_the_file",
                         [](const Bytes& c) {
                             Bytes moov = boxed("moov", c);
                             fixtures::put_be32(moov, 0, static_cast<std::uint32_t>(moov.size() + 4096));
                             return cat(ftyp(), moov);
                         }}),
    [](const auto& row) { return std::string(row.param.name); });

// Sizes that only files of several GiB reach, analysed over a sparse input.
class LargeFileDecisionTest : public ::testing::Test {
protected:
    // Only the analysis runs. Rendering the copy would need several GiB of memory, so these tests
    // compare the notes and overlays instead.
    RepairPlan plan(fixtures::SparseReader& reader) {
        Progress progress;
        return plan_repair(reader, reader.size(), {}, DEFAULT_LEADING_SEARCH_CAP, progress);
    }
    static constexpr std::uint64_t POS = 40;  // after ftyp and moov
    // `size` is the length of the whole file, while `broken` holds only the few bytes to store at
    // POS. A size of POS + n therefore puts the end of the file n bytes behind the start of the
    // broken box.
    static fixtures::SparseReader file_with_broken_box(std::uint64_t size, const Bytes& broken) {
        fixtures::SparseReader r(size);
        r.place(0, cat(ftyp(), box(24, "moov")));
        r.place(POS, broken);
        return r;
    }
};

// The largest distance to the end that is still written as a number: 2^32 - 2, or FF FF FF FE in
// big-endian order.
TEST_F(LargeFileDecisionTest, ReachingTheEndWithin4294967294BytesWritesTheDistance) {
    // A declared size of 7 is less than the 8-byte header, so it can't be right, and with no box
    // behind it the end of the file is the only target left.
    auto reader = file_with_broken_box(POS + 4'294'967'294ULL, box_declaring(7, "mdat", 8));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "4,294,967,294 byte(s)."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS, {0xFF, 0xFF, 0xFF, 0xFE}}}));
}

// One byte further than the test above, the size becomes 0, which the format defines as reaching
// to the end of the file. The value 2^32 - 1 would still fit the field, but it is used only for a
// distance to a following box, as the next test shows.
TEST_F(LargeFileDecisionTest, ReachingTheEndBeyondThatWritesZero) {
    auto reader = file_with_broken_box(POS + 4'294'967'295ULL, box_declaring(7, "mdat", 8));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "\"extends to end of file\"."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS, {0, 0, 0, 0}}}));
}

// A distance to a box may use the whole range of the field, unlike a distance to the end of the
// file.
TEST_F(LargeFileDecisionTest, AShortHeaderReachesAsFarAsItsSizeFieldCanSay) {
    // The next confirmed box lies exactly 2^32 - 1 bytes behind the broken one.
    const std::uint64_t next = POS + 4'294'967'295ULL;
    // The file ends right behind the free box, 2^32 + 7 bytes from the broken one. Had the box
    // been missed, the note would speak of the end of the file instead.
    auto reader = file_with_broken_box(next + 8, box_declaring(3, "mdat", 8));
    reader.place(next, box(8, "free"));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "4,294,967,295 byte(s)."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS, {0xFF, 0xFF, 0xFF, 0xFF}}}));
}

// At 2^32 the distance no longer fits a 32-bit size field, so the free box can't be a target. The
// end lies beyond the limit as well, at 2^32 + 8, and the mdat is made to extend to it.
TEST_F(LargeFileDecisionTest, AConfirmedBoxBeyondThatReachIsNotFound) {
    const std::uint64_t next = POS + 4'294'967'296ULL;
    auto reader = file_with_broken_box(next + 8, box_declaring(3, "mdat", 8));
    reader.place(next, box(8, "free"));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "\"extends to end of file\"."});
}

// A box with a largesize has an 8-byte field behind its first 8 bytes, so the overlay goes to POS
// + 8 and leaves the short size field alone. The distance of 5 * 2^30 is 1 40 00 00 00 in
// hexadecimal, padded to 8 bytes. A distance that fits 32 bits goes into the short field instead,
// as in largesize_box_corrected_in_its_size_field.
TEST_F(LargeFileDecisionTest, ALargesizeBoxGetsADistanceBeyond32BitsInItsLargesize) {
    const std::uint64_t distance = 5ULL << 30;
    // The declared 2^40 bytes run far past the end of the file, which is what makes this size
    // broken.
    auto reader = file_with_broken_box(POS + distance + 8, large_box(1ULL << 40, "mdat", 16));
    reader.place(POS + distance, box(8, "free"));
    const RepairPlan p = plan(reader);
    ASSERT_EQ(p.outcome, Outcome::Repaired);
    EXPECT_EQ(p.notes, std::vector<std::string>{"Box 'mdat' at byte 40 had a broken size field -- corrected to "
                                                "5,368,709,120 byte(s)."});
    EXPECT_EQ(p.overlays, (std::vector<Overlay>{{POS + 8, {0, 0, 0, 1, 0x40, 0, 0, 0}}}));
}

// The wording changes at 24 bytes, the room that a 16-byte ftyp and an 8-byte mdat header take, as
// in camera_repaired. In a shorter stretch nothing can be kept behind such a header, so the note
// has to say that its content is lost.
TEST(NotesTest, LeadingRegionNoteSaysWhetherTheStretchIsKept) {
    EXPECT_EQ(leading_region_note(23),
              "The first 23 byte(s) don't look like valid video structure -- leaving that stretch as a placeholder "
              "(content in it, if any, is lost) and using the intact structure found starting at byte 23.");
    EXPECT_EQ(leading_region_note(4'976'640'036),
              "The first 4,976,640,036 byte(s) don't look like valid video structure -- covering the start of that "
              "stretch with a placeholder header (what it holds beyond that is kept, so intact frames in it still "
              "play) and using the intact structure found starting at byte 4,976,640,036.");
    // The first length that gets the second wording; 23 above is the last with the first.
    EXPECT_TRUE(leading_region_note(24).find("covering the start of that stretch") != std::string::npos);
}

// The rows for cut indexes build their expected note with this same function, so a change of
// wording would pass them unnoticed. The full text is therefore spelled out here.
TEST(NotesTest, CutOffIndexNote) {
    EXPECT_EQ(index_cut_off_note(190'734),
              "The index (moov) at byte 190,734 is cut off by the end of the file -- players can't use it. This "
              "can't be rebuilt without a known-good reference file from the same camera/software.");
}

// The expected notes built by corrected_note rely on this function, so it is checked against
// literals: zero, a number without a separator, the first with one, and the largest 64-bit value,
// whose leading group has only two digits.
TEST(NotesTest, NumbersAreGroupedInThousands) {
    EXPECT_EQ(format_count(0), "0");
    EXPECT_EQ(format_count(512), "512");
    EXPECT_EQ(format_count(1000), "1,000");
    EXPECT_EQ(format_count(1'048'576), "1,048,576");
    EXPECT_EQ(format_count(UINT64_MAX), "18,446,744,073,709,551,615");
}

}  // namespace
}  // namespace video_repair::detail
