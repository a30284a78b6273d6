// Ransomware mode: files of which only a leading chunk was encrypted.
#include <gtest/gtest.h>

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

constexpr std::uint64_t MiB = 1'048'576;
const Bytes CLEAN = fixtures::clean_file();

// Turns a note constant into a std::string, so that it compares with the entries of
// RepairResult::notes.
std::string note(std::string_view text) { return std::string(text); }

// Each input goes to the same in.mp4, so a second call to input or zeros_then within a test
// replaces the file the first one made.
class RansomwareTest : public ::testing::Test {
protected:
    fs::path input(const Bytes& bytes) {
        fixtures::write_file(tmp / "in.mp4", bytes);
        return tmp / "in.mp4";
    }
    // Zeros (holes where the file system allows) for `zeros` bytes, then `tail`.
    fs::path zeros_then(std::uint64_t zeros, const Bytes& tail) {
        const fs::path p = tmp / "in.mp4";
        fixtures::write_file(p, {});
        fs::resize_file(p, zeros);
        // Append mode puts the tail right behind the zeros. The stream is closed when the function
        // returns, so the caller gets a complete file.
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        return p;
    }
    fs::path out() const { return tmp / "out.mp4"; }
    fixtures::TempFolder tmp;
};

TEST_F(RansomwareTest, AnIntactStartIsTurnedAway) {
    Bytes many = cat(ftyp(), box(24, "moov"));
    // A thousand further boxes, so that a long chain is also recognised as an intact start.
    for (int i = 0; i < 500; ++i) many = cat(many, box(24, "moof"), box(40, "mdat"));
    for (const Bytes& bytes : {CLEAN, many}) {
        int logged = 0;
        const RepairResult r = repair_ransomware_prefix(input(bytes), out(), [&](const std::string&) { ++logged; });
        EXPECT_FALSE(r.repaired);
        EXPECT_FALSE(r.output_path.has_value());
        EXPECT_EQ(r.notes, std::vector<std::string>{note(detail::INTACT_START_NOTE)});
        // No log line means that the search was never announced.
        EXPECT_EQ(logged, 0);
        EXPECT_FALSE(fs::exists(out()));
    }
}

TEST_F(RansomwareTest, ABrokenBoxFurtherOnIsRepairedAsTheNormalModeDoes) {
    // The mdat declares 5000 bytes but the file ends after 100 of them, so the start is intact and
    // the damage lies at the end.
    const Bytes bytes = cat(ftyp(), box(24, "moov"), box_declaring(5000, "mdat", 100));
    const RepairResult ransomware = repair_ransomware_prefix(input(bytes), out());
    const Bytes copy = fixtures::read_file(out());
    // Writes the same bytes to in.mp4 again and repairs them to a second path, so that the two
    // copies can be compared.
    const RepairResult normal = repair_mp4(input(bytes), tmp / "normal.mp4");
    EXPECT_TRUE(ransomware.repaired);
    EXPECT_EQ(ransomware.notes, normal.notes);
    EXPECT_EQ(ransomware.leading_bytes_patched, 0U);
    EXPECT_EQ(copy, fixtures::read_file(tmp / "normal.mp4"));
}

TEST_F(RansomwareTest, TooShortForAHeaderIsNoStructure) {
    // Nothing at all, and one byte less than the 8 of a box header.
    for (const Bytes& bytes : {Bytes{}, Bytes(7, 'a')}) {
        const RepairResult r = repair_ransomware_prefix(input(bytes), out());
        EXPECT_FALSE(r.repaired);
        EXPECT_EQ(r.notes, std::vector<std::string>{note(detail::NO_STRUCTURE_NOTE)});
    }
}

TEST_F(RansomwareTest, FindsTheIntactChainBeyondTheNormalReach) {
    const fs::path in = zeros_then(20 * MiB, CLEAN);
    // The normal mode gives up on the same file, which shows that the success below comes from the
    // longer search.
    EXPECT_EQ(repair_mp4(in, out()).notes, std::vector<std::string>{note(detail::NO_STRUCTURE_NOTE)});

    std::vector<std::string> logged;
    const RepairResult r = repair_ransomware_prefix(in, out(), [&](const std::string& m) { logged.push_back(m); });
    ASSERT_TRUE(r.repaired);
    EXPECT_EQ(r.leading_bytes_patched, 20 * MiB);
    EXPECT_EQ(r.notes, (std::vector<std::string>{note(detail::RANSOMWARE_NOTE), detail::leading_region_note(20 * MiB)}));
    EXPECT_EQ(logged, std::vector<std::string>{note(detail::SEARCH_MESSAGE)});
    const Bytes copy = fixtures::read_file(out());
    ASSERT_EQ(copy.size(), 20 * MiB + CLEAN.size());
    // The first 24 bytes are the 16-byte ftyp and an 8-byte mdat header. That mdat declares 20 MiB
    // - 16 = 20,971,504 bytes, so it ends at 20 MiB, exactly where the intact chain begins.
    EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 24), cat(ftyp(), box_declaring(20 * MiB - 16, "mdat", 8)));
    EXPECT_EQ(Bytes(copy.end() - static_cast<std::ptrdiff_t>(CLEAN.size()), copy.end()), CLEAN);
}

TEST_F(RansomwareTest, SearchesTheWholeFileUnlessToldOtherwise) {
    const fs::path in = zeros_then(100 * MiB, CLEAN);
    // The chain starts at 100 MiB, beyond the 64 MiB cap given here; the call below leaves the cap
    // out and reaches it.
    EXPECT_EQ(repair_ransomware_prefix(in, out(), {}, 64 * MiB).notes,
              std::vector<std::string>{note(detail::NO_STRUCTURE_NOTE)});
    const RepairResult r = repair_ransomware_prefix(in, out());
    EXPECT_TRUE(r.repaired);
    EXPECT_EQ(r.leading_bytes_patched, 100 * MiB);
}

TEST_F(RansomwareTest, AChainWithoutIndexIsNotRepairedAndGetsNoRansomwareNote) {
    // The chain after the 1000 zeros has an ftyp and an mdat but no moov. The leading region is
    // still reported, followed by the missing index, and no copy is written.
    const RepairResult r = repair_ransomware_prefix(zeros_then(1000, cat(ftyp(), box(40, "mdat"))), out());
    EXPECT_FALSE(r.repaired);
    EXPECT_EQ(r.notes, (std::vector<std::string>{detail::leading_region_note(1000), note(detail::NO_INDEX_NOTE)}));
    EXPECT_FALSE(fs::exists(out()));
}

}  // namespace
}  // namespace video_repair
