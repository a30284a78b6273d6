// Files left by ransomware that appends a 334-byte trailer behind the video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/internal.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::cat;
using fixtures::ftyp;

// 112 bytes long: a 16-byte `ftyp`, a 24-byte `moov`, then a 72-byte `mdat` at byte 40. The box
// positions and sizes expected further down follow from these.
const Bytes CLEAN = fixtures::clean_file();
// The 16 bytes in front are as long as an `ftyp`, so a copy that puts an `ftyp` in their place
// leaves every later byte at its offset.
const Bytes HEAD_DAMAGED = cat(box(16, "abcd"), CLEAN);
const std::string MARKER = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";

// An encrypted key block, a 40-character ID and the marker.
Bytes trailer(std::string_view marker = MARKER) {
    // 256 + 40 + 38 marker characters make the 334 bytes; a change to one part shifts the sizes
    // expected below.
    Bytes t = fixtures::garbage(256, 5);
    for (auto& b : t) b = static_cast<std::uint8_t>(b ^ 0xC5);  // key bytes of every value
    fixtures::append(t, std::string(40, 'K'));
    fixtures::append(t, marker);
    return t;
}

// The copy keeps the trailer inside a `free` box.
Bytes kept_trailer() {
    Bytes t = trailer();
    const Bytes header = box_declaring(334, "free", 8);
    // The header overwrites the first 8 key bytes instead of being inserted, so the length stays
    // 334. The copy therefore no longer holds the whole key block; only the input does.
    std::copy(header.begin(), header.end(), t.begin());
    return t;
}

// A std::string is not built implicitly from a string_view, so the lists of expected notes need
// this explicit step.
std::string note(std::string_view text) { return std::string(text); }

enum class Mode { Normal, Ransomware };

struct TrailerCase {
    const char* name;
    Mode mode;
    Bytes input;
    bool repaired;
    std::vector<std::string> notes;
    // Left empty when `repaired` is false, since no copy may exist then.
    Bytes expected_copy;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of TrailerCase;
// without it a failure would dump the raw bytes of the struct.
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

class TrailerTest : public ::testing::TestWithParam<TrailerCase> {
protected:
    fixtures::TempFolder tmp;
};

TEST_P(TrailerTest, IsKeptOutOfTheAnalysisAndInsideTheCopy) {
    const TrailerCase& c = GetParam();
    const fs::path in = tmp / "in.mp4";
    const fs::path out = tmp / "out.mp4";
    fixtures::write_file(in, c.input);
    const RepairResult r = c.mode == Mode::Normal ? repair_mp4(in, out) : repair_ransomware_prefix(in, out);
    EXPECT_EQ(r.repaired, c.repaired);
    // Compares order as well as text: the ransomware note comes first, then the damage, and the
    // trailer note last.
    EXPECT_EQ(r.notes, c.notes);
    EXPECT_EQ(fixtures::read_file(in), c.input);  // the decryptor still needs it
    if (c.repaired)
        EXPECT_EQ(fixtures::read_file(out), c.expected_copy);
    else
        EXPECT_FALSE(fs::exists(out));
}

// Keeps the length at 334, so only the comparison of the last character can tell it from a real
// trailer.
Bytes off_by_one_marker() {
    std::string m = MARKER;
    m.back() = ')';
    return cat(CLEAN, trailer(m));
}

// The corrected `mdat` sizes show where the analysis ends. With a trailer, 5 stray bytes give 72 +
// 5 = 77, the trailer left out; with the marker off by one, the 334 bytes count as media and give
// 72 + 334 = 406.
INSTANTIATE_TEST_SUITE_P(
    Files, TrailerTest,
    ::testing::Values(
        TrailerCase{"intact_file_normal_mode", Mode::Normal, cat(CLEAN, trailer()), true, {note(detail::TRAILER_NOTE)},
                    cat(CLEAN, kept_trailer())},
        TrailerCase{"intact_file_ransomware_mode", Mode::Ransomware, cat(CLEAN, trailer()), false,
                    {note(detail::INTACT_START_NOTE)}, {}},
        TrailerCase{"head_damage_normal_mode", Mode::Normal, cat(HEAD_DAMAGED, trailer()), true,
                    {detail::leading_region_note(16), note(detail::TRAILER_NOTE)},
                    cat(fixtures::ftyp(), CLEAN, kept_trailer())},
        TrailerCase{"head_damage_ransomware_mode", Mode::Ransomware, cat(HEAD_DAMAGED, trailer()), true,
                    {note(detail::RANSOMWARE_NOTE), detail::leading_region_note(16), note(detail::TRAILER_NOTE)},
                    cat(fixtures::ftyp(), CLEAN, kept_trailer())},
        TrailerCase{"stray_bytes_before_the_trailer", Mode::Normal, cat(CLEAN, Bytes(5, 0x11), trailer()), true,
                    {"Box 'mdat' at byte 40 had a broken size field -- corrected to 77 byte(s).",
                     note(detail::TRAILER_NOTE)},
                    cat(ftyp(), box(24, "moov"), box_declaring(77, "mdat", 72), Bytes(5, 0x11), kept_trailer())},
        TrailerCase{"not_repaired_keeps_its_own_notes", Mode::Normal, cat(ftyp(), box(40, "mdat"), trailer()), false,
                    {note(detail::NO_INDEX_NOTE)}, {}},
        TrailerCase{"a_file_that_is_only_a_trailer", Mode::Normal, trailer(), false, {note(detail::NO_STRUCTURE_NOTE)},
                    {}},
        TrailerCase{"a_file_that_is_only_a_trailer_ransomware_mode", Mode::Ransomware, trailer(), false,
                    {note(detail::NO_STRUCTURE_NOTE)}, {}},
        TrailerCase{"marker_one_byte_off_is_no_trailer", Mode::Ransomware, off_by_one_marker(), true,
                    {"Box 'mdat' at byte 40 had a broken size field -- corrected to 406 byte(s)."},
                    [] {
                        Bytes b = off_by_one_marker();
                        // The size field at byte 40 is the sole difference from the input; the
                        // unrecognised trailer stays as it was, without a `free` header.
                        fixtures::put_be32(b, 40, 406);
                        return b;
                    }()}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TrailerDetectionTest, OnlyTheMarkerAtTheVeryEndCounts) {
    const auto has = [](const Bytes& b) {
        MemoryReader r(b);
        return detail::has_ransomware_trailer(r, b.size());
    };
    EXPECT_TRUE(has(trailer()));
    EXPECT_TRUE(has(cat(CLEAN, trailer())));
    EXPECT_FALSE(has(cat(CLEAN, trailer(), Bytes{0})));
    EXPECT_FALSE(has(Bytes(MARKER.begin(), MARKER.end())));  // shorter than a trailer
    EXPECT_FALSE(has(cat(Bytes(295, 0), Bytes(MARKER.begin(), MARKER.end()))));  // 333 bytes
    // 296 + 38 = 334. Zeros in place of the key block and ID still pass, so only length and marker
    // decide.
    EXPECT_TRUE(has(cat(Bytes(296, 0), Bytes(MARKER.begin(), MARKER.end()))));   // exactly 334
    std::string lower = MARKER;
    // Index 1 is the '3' behind the brace: a mismatch near the marker's front, where
    // off_by_one_marker() has one at its end.
    lower[1] = 'a';
    EXPECT_FALSE(has(cat(CLEAN, trailer(lower))));
}

// A read that comes back short: the input ended early (it shrank since its
// size was taken). The buffer still holds the marker, as after an earlier
// read; only the bytes the read returned may count.
class ShortTailReader final : public Reader {
public:
    // Keeps a reference, so `bytes` must outlive the reader.
    ShortTailReader(const Bytes& bytes, std::size_t missing) : bytes_(bytes), missing_(missing) {}

    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
        // `offset` must not lie past the end, or the subtraction wraps around.
        const std::size_t n = std::min<std::size_t>(length, bytes_.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, bytes_.data() + offset, n);
        // The buffer was filled with all `n` bytes, yet fewer are reported, and never less than 0.
        return n > missing_ ? n - missing_ : 0;
    }

private:
    const Bytes& bytes_;
    std::size_t missing_;
};

TEST(TrailerDetectionTest, AShortReadOfTheMarkerIsNoTrailer) {
    const Bytes file = cat(CLEAN, trailer());
    // For a read of just the 38 marker bytes, these report 37, 18 and 0 bytes.
    for (const std::size_t missing : {std::size_t{1}, std::size_t{20}, MARKER.size()}) {
        ShortTailReader r(file, missing);
        EXPECT_FALSE(detail::has_ransomware_trailer(r, file.size())) << missing << " byte(s) short";
    }
}

}  // namespace
}  // namespace video_repair
