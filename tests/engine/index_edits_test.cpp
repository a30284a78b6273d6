// The repair's edits inside an index it found: every chunk offset moved past
// stray bytes in front of the file, and the sample tables of a recording cut
// short cut back to the samples the file still holds. On small hand-made
// recordings whose index lists real samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "engine/index/index_trim.h"
#include "engine/internal.h"
#include "tests/support/box_builder.h"
#include "tests/support/recording_builder.h"
#include "tests/support/reference_rules.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;
using fixtures::Recording;
using fixtures::RecordingLayout;
using fixtures::TrackLayout;
using fixtures::cat;
using Outcome = RepairPlan::Outcome;

struct Repaired {
    RepairPlan plan;
    Bytes copy;
};

Repaired repair_in_memory(const Bytes& input) {
    MemoryReader reader(input);
    Progress progress;
    Repaired r{plan_repair(reader, input.size(), {}, DEFAULT_LEADING_SEARCH_CAP, progress), {}};
    if (r.plan.outcome == Outcome::Repaired) r.copy = render_repaired_copy(reader, r.plan);
    return r;
}

Bytes first_bytes(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// The bytes with every entry of every chunk offset table inside
// [from, to) moved by `by`, found by their type alone.
Bytes with_chunk_offsets_moved(Bytes b, std::size_t from, std::size_t to, std::uint64_t by) {
    for (std::size_t at = from + 4; at + 8 <= to; ++at) {
        const bool narrow = std::equal(b.begin() + static_cast<std::ptrdiff_t>(at),
                                       b.begin() + static_cast<std::ptrdiff_t>(at + 4), "stco");
        const bool wide = std::equal(b.begin() + static_cast<std::ptrdiff_t>(at),
                                     b.begin() + static_cast<std::ptrdiff_t>(at + 4), "co64");
        if (!narrow && !wide) continue;
        const std::uint32_t count = fixtures::be32_at(b, at + 8);
        for (std::uint32_t c = 0; c < count; ++c) {
            const std::size_t entry = at + 12 + (wide ? 8 : 4) * c;
            if (wide) {
                const std::uint64_t v = (std::uint64_t{fixtures::be32_at(b, entry)} << 32 | fixtures::be32_at(b, entry + 4)) + by;
                fixtures::put_be32(b, entry, static_cast<std::uint32_t>(v >> 32));
                fixtures::put_be32(b, entry + 4, static_cast<std::uint32_t>(v));
            } else {
                fixtures::put_be32(b, entry, static_cast<std::uint32_t>(fixtures::be32_at(b, entry) + by));
            }
        }
    }
    return b;
}

// The copy the repair must write for a recording behind `stray` stray
// bytes: the placeholder over the stray bytes and the first box (its
// header bytes only, from 24 bytes on), the chunk offsets moved.
Bytes expected_after_stray_bytes(const Bytes& damaged, std::size_t moov_at, std::size_t moov_size,
                                 std::uint64_t placeholder, std::uint64_t stray) {
    Bytes expected = with_chunk_offsets_moved(damaged, moov_at, moov_at + moov_size, stray);
    const Bytes header = reference::placeholder(placeholder);
    std::copy(header.begin(), header.end(), expected.begin());
    return expected;
}

Bytes with_stray_bytes(const Bytes& b, std::size_t count, std::uint8_t value = 0) {
    return cat(Bytes(count, value), b);
}

const TrackLayout VIDEO{};
TrackLayout audio() {
    TrackLayout t;
    t.codec = "mp4a";
    t.sample_sizes = std::vector<std::uint32_t>(20, 24);
    t.samples_per_chunk = 5;
    t.timescale = 22'050;
    t.sample_delta = 1'024;
    return t;
}
TrackLayout named_audio() {
    TrackLayout t = audio();
    t.encoder_named = true;
    return t;
}
TrackLayout hevc() {
    TrackLayout t;
    t.codec = "hvc1";
    t.composition_offsets = true;
    t.sync_samples = true;
    return t;
}
TrackLayout pcm() {
    TrackLayout t;
    t.codec = "sowt";
    t.sample_sizes = std::vector<std::uint32_t>(400, 2);
    t.samples_per_chunk = 100;
    t.one_size = true;
    t.timescale = 8'000;
    t.sample_delta = 1;
    return t;
}

TrackLayout wide_offsets() {
    TrackLayout t;
    t.wide_offsets = true;
    return t;
}

RecordingLayout with_tracks(std::vector<TrackLayout> tracks, bool index_first = true) {
    RecordingLayout layout;
    layout.tracks = std::move(tracks);
    layout.index_first = index_first;
    return layout;
}

// ---------------------------------------------------------------------------
// Stray bytes in front.

struct StrayCase {
    const char* name;
    RecordingLayout layout;
    std::size_t stray;
    bool covers_ftyp;  // the placeholder covers the ftyp too; else the stray bytes alone
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class StrayBytesTest : public ::testing::TestWithParam<StrayCase> {};

TEST_P(StrayBytesTest, MovesEveryChunkOffsetByTheStrayBytes) {
    const StrayCase& c = GetParam();
    const Recording rec = fixtures::make_recording(c.layout);
    const Bytes damaged = with_stray_bytes(rec.bytes, c.stray, 0x5C);
    const std::size_t moov_at = rec.moov_at + c.stray;
    const std::size_t moov_size = fixtures::be32_at(rec.bytes, rec.moov_at);
    const std::uint64_t placeholder = c.covers_ftyp ? c.stray + 24 : c.stray;

    const Repaired r = repair_in_memory(damaged);
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    EXPECT_EQ(r.plan.notes, std::vector<std::string>{stray_bytes_note(c.stray, FTYP, placeholder, moov_at)});
    EXPECT_EQ(r.plan.leading_patch, placeholder);
    EXPECT_EQ(r.copy, expected_after_stray_bytes(damaged, moov_at, moov_size, placeholder, c.stray));
    // Nothing is left to do on the copy.
    EXPECT_EQ(repair_in_memory(r.copy).plan.notes, std::vector<std::string>{std::string(CLEAN_NOTE)});
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, StrayBytesTest,
    ::testing::Values(StrayCase{"four_before_an_index_in_front", with_tracks({VIDEO, audio()}), 4, true},
                      StrayCase{"four_before_an_index_behind", with_tracks({VIDEO, audio()}, false), 4, true},
                      StrayCase{"one", with_tracks({VIDEO}), 1, true},
                      StrayCase{"seven", with_tracks({audio()}), 7, true},
                      StrayCase{"twelve", with_tracks({hevc(), audio()}), 12, true},
                      StrayCase{"a_track_no_test_can_read_beside_one_that_can", with_tracks({pcm(), VIDEO}), 4, true},
                      // FFmpeg's AAC encoder names itself in a fill element in front of the first frame's channel.
                      StrayCase{"aac_whose_first_frame_names_its_encoder", with_tracks({named_audio()}), 4, true},
                      StrayCase{"wide_chunk_offsets", with_tracks({wide_offsets()}), 4, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StrayBytesTest, AloneInFrontOfAnIndexTheyAreCoveredAloneFromEightBytesOn) {
    // No ftyp: the recording opens with its moov, which players need.
    const Recording rec = fixtures::make_recording(with_tracks({VIDEO, audio()}));
    const Bytes bare(rec.bytes.begin() + 24, rec.bytes.end());
    const Bytes bare_with_offsets = with_chunk_offsets_moved(bare, 0, bare.size(), UINT64_MAX - 23);  // minus 24
    for (const std::size_t stray : {std::size_t{4}, std::size_t{12}}) {
        SCOPED_TRACE(stray);
        const Bytes damaged = with_stray_bytes(bare_with_offsets, stray, 0x5C);
        const Repaired r = repair_in_memory(damaged);
        ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
        if (stray < 8) {
            // No box fits in 4 bytes: today's placeholder of zeros, and the
            // playback check is left to say the copy does not open.
            EXPECT_EQ(r.plan.notes, std::vector<std::string>{leading_region_note(stray)});
            continue;
        }
        EXPECT_EQ(r.plan.notes, std::vector<std::string>{stray_bytes_note(stray, MOOV, stray, stray)});
        const std::size_t moov_size = fixtures::be32_at(bare, 0);
        EXPECT_EQ(r.copy, expected_after_stray_bytes(damaged, stray, moov_size, stray, stray));
    }
}

TEST(StrayBytesTest, ADamagedStartWhoseOffsetsAreRightKeepsThem) {
    // The first bytes were overwritten, not pushed back: the samples read
    // where the offsets say, so nothing moves.
    const Recording rec = fixtures::make_recording(with_tracks({VIDEO, audio()}, false));
    Bytes damaged = rec.bytes;
    std::fill(damaged.begin(), damaged.begin() + 30, 0x11);  // the ftyp and the mdat's header
    const Repaired r = repair_in_memory(damaged);
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    EXPECT_EQ(r.plan.notes, std::vector<std::string>{leading_region_note(rec.moov_at)});
    EXPECT_EQ(r.plan.leading_patch, rec.moov_at);
}

TEST(StrayBytesTest, SamplesThatReadNowhereMoveNothing) {
    // The samples' bytes are noise: neither offset can be verified.
    RecordingLayout layout = with_tracks({pcm()});
    const Recording rec = fixtures::make_recording(layout);
    const Repaired r = repair_in_memory(with_stray_bytes(rec.bytes, 4));
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    EXPECT_EQ(r.plan.notes, std::vector<std::string>{leading_region_note(4)});
}

TEST(StrayBytesTest, AChunkOffsetThatWouldPassItsTableStopsTheRepair) {
    // A later chunk's offset lies 2 bytes short of the largest a 32-bit
    // table holds: moving it by 4 would need a 64-bit table, and a longer file.
    RecordingLayout layout = with_tracks({VIDEO});
    Recording rec = fixtures::make_recording(layout);
    const auto stco = std::search(rec.bytes.begin(), rec.bytes.end(), std::begin("stco"), std::end("stco") - 1);
    const std::size_t last_entry = static_cast<std::size_t>(stco - rec.bytes.begin()) + 12 + 4 * 3;
    fixtures::put_be32(rec.bytes, last_entry, 0xFFFF'FFFD);
    const Repaired r = repair_in_memory(with_stray_bytes(rec.bytes, 4));
    EXPECT_EQ(r.plan.outcome, Outcome::IndexCannotMove);
    EXPECT_EQ(r.plan.notes, std::vector<std::string>{offsets_overflow_note(4, 28, STCO, 0xFFFF'FFFD, UINT32_MAX)});
    EXPECT_TRUE(r.plan.overlays.empty());
}

// ---------------------------------------------------------------------------
// A recording cut short.

// The index a muxer would have written for the first `kept[i]` samples of
// each track, at the same offsets, with the free space behind it.
Bytes trimmed_index_payload(RecordingLayout layout, const Recording& rec, const std::vector<std::size_t>& kept) {
    std::vector<std::vector<std::uint64_t>> chunks = rec.chunk_at;
    for (std::size_t i = 0; i < layout.tracks.size(); ++i) {
        TrackLayout& t = layout.tracks[i];
        t.sample_sizes.resize(kept[i]);
        chunks[i].resize((kept[i] + t.samples_per_chunk - 1) / t.samples_per_chunk);
    }
    const Bytes moov = fixtures::make_index(layout, chunks);
    const std::size_t old_size = fixtures::be32_at(rec.bytes, rec.moov_at);
    Bytes payload(moov.begin() + 8, moov.end());
    const std::size_t left = old_size - moov.size();
    if (left >= 8) payload = cat(payload, fixtures::box(static_cast<std::uint32_t>(left), "free", 0));
    payload.resize(old_size - 8, 0);
    return payload;
}

// How many samples of each track end at or before `end`.
std::vector<std::size_t> samples_before(const RecordingLayout& layout, const Recording& rec, std::size_t end) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < layout.tracks.size(); ++i) {
        std::size_t n = 0;
        while (n < rec.sample_at[i].size() && rec.sample_at[i][n] + layout.tracks[i].sample_sizes[n] <= end) ++n;
        kept.push_back(n);
    }
    return kept;
}

struct CutCase {
    const char* name;
    RecordingLayout layout;
    // Where the file ends: inside this sample of this track, or right after it.
    std::size_t track;
    std::size_t sample;
    bool after_it;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutShortTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShortTest, ListsOnlyTheSamplesTheFileStillHolds) {
    const CutCase& c = GetParam();
    const Recording rec = fixtures::make_recording(c.layout);
    const std::size_t sample_at = rec.sample_at[c.track][c.sample];
    const std::size_t end = sample_at + (c.after_it ? c.layout.tracks[c.track].sample_sizes[c.sample] : 5);
    const Bytes cut = first_bytes(rec.bytes, end);

    const Repaired r = repair_in_memory(cut);
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    ASSERT_EQ(r.plan.notes.size(), 2U);
    EXPECT_EQ(r.plan.notes[0], correction_note(MDAT, rec.mdat_at, end - rec.mdat_at));
    EXPECT_TRUE(r.plan.notes[1].starts_with("The recording was cut short: its media data ends at byte " +
                                            format_count(end) + ", but the index (moov) at byte 24 lists samples"))
        << r.plan.notes[1];
    const std::vector<std::size_t> kept = samples_before(c.layout, rec, end);
    const Bytes payload = trimmed_index_payload(c.layout, rec, kept);
    Bytes expected = cut;
    std::copy(payload.begin(), payload.end(), expected.begin() + static_cast<std::ptrdiff_t>(rec.moov_at + 8));
    fixtures::put_be32(expected, rec.mdat_at, static_cast<std::uint32_t>(end - rec.mdat_at));
    EXPECT_EQ(r.copy, expected);
    EXPECT_EQ(repair_in_memory(r.copy).plan.notes, std::vector<std::string>{std::string(CLEAN_NOTE)});
}

RecordingLayout every_table() {
    TrackLayout v = hevc();
    v.dependencies = true;
    v.edit_list = true;
    v.sample_sizes = std::vector<std::uint32_t>(14, 60);
    TrackLayout a = audio();
    a.edit_list = true;
    return with_tracks({v, a});
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, CutShortTest,
    ::testing::Values(CutCase{"inside_a_video_sample", with_tracks({VIDEO, audio()}), 0, 7, false},
                      CutCase{"inside_an_audio_sample", with_tracks({VIDEO, audio()}), 1, 9, false},
                      CutCase{"between_chunks", with_tracks({VIDEO, audio()}), 1, 9, true},
                      CutCase{"inside_the_last_chunk", with_tracks({VIDEO, audio()}), 1, 17, false},
                      CutCase{"inside_the_first_sample", with_tracks({VIDEO, audio()}), 0, 0, false},
                      CutCase{"every_table_and_edit_lists", every_table(), 0, 8, false},
                      CutCase{"pcm_of_one_size", with_tracks({VIDEO, pcm()}), 1, 150, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CutShortTest, AllSamplesInsideTouchNothing) {
    const Recording rec = fixtures::make_recording(with_tracks({VIDEO, audio()}));
    const Repaired r = repair_in_memory(rec.bytes);
    EXPECT_EQ(r.plan.notes, std::vector<std::string>{std::string(CLEAN_NOTE)});
    EXPECT_TRUE(r.plan.overlays.empty());
    // Stray bytes behind the media data: the mdat is stretched over them, the index stays.
    const Repaired more = repair_in_memory(cat(rec.bytes, Bytes(5, 0)));
    EXPECT_EQ(more.plan.notes.size(), 1U);
    EXPECT_EQ(more.plan.overlays.size(), 1U);
}

TEST(CutShortTest, TheNoteGivesMinutesAndSecondsOfTheWhole) {
    TrackLayout long_video;
    long_video.sample_sizes = std::vector<std::uint32_t>(300, 20);
    long_video.samples_per_chunk = 10;
    long_video.sample_delta = 90'000;  // a second each: five minutes
    const RecordingLayout layout = with_tracks({long_video});
    const Recording rec = fixtures::make_recording(layout);
    const std::size_t end = rec.sample_at[0][125] + 3;
    const Repaired r = repair_in_memory(first_bytes(rec.bytes, end));
    ASSERT_EQ(r.plan.notes.size(), 2U);
    EXPECT_EQ(r.plan.notes[1], trimmed_index_note(end, 24, "2:05", "5:00"));
    EXPECT_EQ(minutes_and_seconds(0), "0:00");
    EXPECT_EQ(minutes_and_seconds(3'725), "62:05");
}

TEST(CutShortTest, AChunkThatWouldCostTheIndexMoreRoomThanItHasIsLeftOut) {
    // One size for every sample (no table to shrink), one entry for every
    // chunk: keeping part of the last chunk needs an entry of its own,
    // 12 bytes the index does not have; the chunk's kept samples go too.
    TrackLayout t = pcm();
    const RecordingLayout layout = with_tracks({t});
    const Recording rec = fixtures::make_recording(layout);
    const std::size_t end = rec.sample_at[0][350];  // half of the last chunk
    const Repaired r = repair_in_memory(first_bytes(rec.bytes, end));
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    const Bytes payload = trimmed_index_payload(layout, rec, {300});
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), r.copy.begin() + static_cast<std::ptrdiff_t>(rec.moov_at + 8)));
}

TEST(CutShortTest, LessThanABoxHeaderOfRoomLeftIsZeroFilled) {
    // One size for every sample and a chunk each: dropping the last sample
    // frees its chunk offset's 4 bytes, where no `free` box fits.
    TrackLayout t;
    t.samples_per_chunk = 1;
    t.one_size = true;
    const RecordingLayout layout = with_tracks({t});
    const Recording rec = fixtures::make_recording(layout);
    const std::size_t end = rec.sample_at[0][11] + 10;
    const Repaired r = repair_in_memory(first_bytes(rec.bytes, end));
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    const Bytes payload = trimmed_index_payload(layout, rec, {11});
    EXPECT_EQ(Bytes(payload.end() - 4, payload.end()), Bytes(4, 0));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), r.copy.begin() + static_cast<std::ptrdiff_t>(rec.moov_at + 8)));
}

TEST(CutShortTest, AFragmentedRecordingIsNotTrimmed) {
    // An mvex in the index: the recording's samples follow in fragments.
    const Recording rec = fixtures::make_recording(with_tracks({VIDEO, audio()}));
    const std::size_t moov_size = fixtures::be32_at(rec.bytes, rec.moov_at);
    Bytes fragmented = rec.bytes;
    const Bytes mvex = fixtures::box(8, "mvex");
    fragmented.insert(fragmented.begin() + static_cast<std::ptrdiff_t>(rec.moov_at + moov_size), mvex.begin(),
                      mvex.end());
    fixtures::put_be32(fragmented, rec.moov_at, static_cast<std::uint32_t>(moov_size + 8));
    fragmented = with_chunk_offsets_moved(fragmented, rec.moov_at, rec.moov_at + moov_size + 8, 8);
    const std::size_t end = rec.sample_at[0][6] + 8 + 8;
    const Repaired r = repair_in_memory(first_bytes(fragmented, end));
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    EXPECT_EQ(r.plan.notes, std::vector<std::string>{correction_note(MDAT, rec.mdat_at + 8, end - rec.mdat_at - 8)});
}

TEST(CutShortTest, StrayBytesAndACutTogether) {
    // An mdat of size 0, as a recorder writes it until it knows the size:
    // a file cut short still ends in a confirmed chain, so the stray bytes
    // in front are found.
    const RecordingLayout layout = with_tracks({VIDEO, audio()});
    Recording rec = fixtures::make_recording(layout);
    fixtures::put_be32(rec.bytes, rec.mdat_at, 0);
    const std::size_t end = rec.sample_at[1][12] + 3;
    const Bytes damaged = with_stray_bytes(first_bytes(rec.bytes, end), 4, 0x5C);
    const Repaired r = repair_in_memory(damaged);
    ASSERT_EQ(r.plan.outcome, Outcome::Repaired);
    ASSERT_EQ(r.plan.notes.size(), 2U);
    EXPECT_EQ(r.plan.notes[0], stray_bytes_note(4, FTYP, 28, 28));
    EXPECT_EQ(r.plan.notes[1], trimmed_index_note(end + 4, 28, "0:00", "0:00"));
    // The trimmed index, its offsets moved by the stray bytes.
    Bytes payload = trimmed_index_payload(layout, rec, samples_before(layout, rec, end));
    const Bytes moved = with_chunk_offsets_moved(cat(Bytes(8, 0), payload), 0, payload.size() + 8, 4);
    EXPECT_TRUE(std::equal(moved.begin() + 8, moved.end(), r.copy.begin() + 28 + 8));
    EXPECT_EQ(repair_in_memory(r.copy).plan.notes, std::vector<std::string>{std::string(CLEAN_NOTE)});
}

// ---------------------------------------------------------------------------
// The engine against the plain reading of the rules, on recordings of many
// shapes and damage.

RecordingLayout random_layout(std::mt19937_64& rng) {
    RecordingLayout layout;
    layout.tracks.clear();
    layout.index_first = rng() % 3 != 0;
    layout.free_behind_index = rng() % 4 == 0 ? 8 + static_cast<std::uint32_t>(rng() % 40) : 0;
    const std::size_t tracks = 1 + rng() % 3;
    const char* const codecs[] = {"avc1", "hvc1", "mp4a", "sowt"};
    for (std::size_t i = 0; i < tracks; ++i) {
        TrackLayout t;
        t.codec = codecs[rng() % 4];
        t.sample_sizes.resize(1 + rng() % 40);
        const std::uint32_t base = 6 + static_cast<std::uint32_t>(rng() % 60);
        for (auto& s : t.sample_sizes) s = base + static_cast<std::uint32_t>(rng() % 30);
        t.samples_per_chunk = 1 + static_cast<std::uint32_t>(rng() % 8);
        t.sample_delta = 1 + static_cast<std::uint32_t>(rng() % 5000);
        t.timescale = 1 + static_cast<std::uint32_t>(rng() % 96'000);
        t.composition_offsets = rng() % 3 == 0;
        t.sync_samples = rng() % 3 == 0;
        t.dependencies = rng() % 4 == 0;
        t.edit_list = rng() % 3 == 0;
        t.wide_offsets = rng() % 5 == 0;
        t.one_size = rng() % 5 == 0;
        t.encoder_named = rng() % 3 == 0;
        layout.tracks.push_back(t);
    }
    return layout;
}

// Damage as files meet it: stray bytes in front, a cut, bytes of the index
// changed, or several of these.
Bytes damaged(const Recording& rec, std::mt19937_64& rng) {
    Bytes b = rec.bytes;
    const auto kind = rng() % 6;
    if (kind == 0 || kind == 3 || kind == 5) b.resize(rec.mdat_at + rng() % (b.size() - rec.mdat_at + 1));
    if (kind == 1 || kind == 3) b = with_stray_bytes(b, 1 + rng() % 24, static_cast<std::uint8_t>(rng()));
    if (kind == 2 || kind == 5) {
        const std::size_t moov_size = fixtures::be32_at(rec.bytes, rec.moov_at);
        for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i)
            b[rec.moov_at + 8 + rng() % (moov_size - 8)] = static_cast<std::uint8_t>(rng());
    }
    if (kind == 4) std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(rng() % 40), 0x33);
    return b;
}

TEST(IndexEditsAgainstTheReference, SameAnswersOnGeneratedRecordings) {
    for (std::uint64_t seed = 0; seed < 3000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const Recording rec = fixtures::make_recording(random_layout(rng));
        const Bytes file = damaged(rec, rng);
        MemoryReader reader(file);
        Progress progress;
        const RepairPlan got = plan_repair(reader, file.size(), {}, DEFAULT_LEADING_SEARCH_CAP, progress);
        const reference::Plan want = reference::plan(file, DEFAULT_LEADING_SEARCH_CAP);
        ASSERT_EQ(got.notes, want.notes);
        ASSERT_EQ(got.leading_patch, want.leading_patch);
        if (got.outcome == Outcome::Repaired) {
            ASSERT_EQ(render_repaired_copy(reader, got), reference::render(file, want));
        }
    }
}

// The sample recordings ffmpeg wrote, with stray bytes in front, cut short,
// and both.
TEST(IndexEditsAgainstTheReference, SameAnswersOnTheSampleRecordings) {
    for (const char* name : {"moov_at_front.mp4", "moov_at_end.mp4", "quicktime.mov", "itunes.m4v", "phone.3gp",
                             "fragmented.mp4"}) {
        const Bytes sample = fixtures::read_file(std::filesystem::path(VR_SAMPLES_DIR) / name);
        std::vector<Bytes> variants;
        for (std::size_t stray = 1; stray <= 16; ++stray) variants.push_back(with_stray_bytes(sample, stray, 0x5C));
        for (std::size_t cut = 1; cut < 24; ++cut) variants.push_back(first_bytes(sample, sample.size() * cut / 24));
        for (const Bytes& file : variants) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(file.size()) + " bytes");
            MemoryReader reader(file);
            Progress progress;
            const RepairPlan got = plan_repair(reader, file.size(), {}, DEFAULT_LEADING_SEARCH_CAP, progress);
            const reference::Plan want = reference::plan(file, DEFAULT_LEADING_SEARCH_CAP);
            ASSERT_EQ(got.notes, want.notes);
            if (got.outcome == Outcome::Repaired) {
                ASSERT_EQ(render_repaired_copy(reader, got), reference::render(file, want));
            }
        }
    }
}

}  // namespace
}  // namespace video_repair::detail
