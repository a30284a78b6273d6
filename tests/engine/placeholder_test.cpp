/*
 * Pins down the exact bytes placeholder_overlay returns for a region of a given length. One test
 * sweeps the small lengths and checks properties of the result: its size, and a first box that
 * spans the region. A parameterized test compares chosen lengths, most of them at the edges where
 * the layout changes, with byte sequences built by the fixtures or spelled out through hex.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/internal.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;

// Each byte takes three characters, two digits and a separator, so "00 08" is read at 0 and 3; the
// last pair needs no separator after it.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes free_box(std::uint32_t n) { return fixtures::box_declaring(n, "free", n, 0); }

// Regions too small to wrap are replaced whole, by boxes that tile them.
TEST(PlaceholderOverlayTest, EverySmallRegionIsExactAndItsBoxTilesIt) {
    for (std::uint64_t length = 0; length < 24; ++length) {
        const Bytes region = placeholder_overlay(length);
        ASSERT_EQ(region.size(), length);
        // A box header takes 8 bytes, so shorter regions can only be zeros; leaving here also
        // keeps be32_at off regions shorter than its four bytes.
        if (length < 8) {
            EXPECT_EQ(region, Bytes(length, 0));
            continue;
        }
        EXPECT_EQ(fixtures::be32_at(region, 0), length);
    }
}

struct OverlayCase {
    std::uint64_t length;
    Bytes expected;
};

class PlaceholderOverlayTest : public ::testing::TestWithParam<OverlayCase> {};

// From 24 bytes on only the header of an `mdat` that wraps the region's own
// bytes is written; below that the whole region, in the worked layouts.
TEST_P(PlaceholderOverlayTest, WrapsTheRegionInAnMdatFrom24Bytes) {
    EXPECT_EQ(placeholder_overlay(GetParam().length), GetParam().expected);
}

// The last two lengths straddle the 32-bit size field: after the 16-byte ftyp, 4,294,967,295 still
// fits it, and one byte more needs the 16-byte large header.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PlaceholderOverlayTest,
    ::testing::Values(OverlayCase{0, {}}, OverlayCase{1, Bytes(1, 0)}, OverlayCase{7, Bytes(7, 0)},
                      OverlayCase{8, hex("00 00 00 08 66 72 65 65")}, OverlayCase{12, free_box(12)},
                      OverlayCase{15, free_box(15)},
                      OverlayCase{16, hex("00 00 00 10 66 74 79 70 69 73 6F 6D 00 00 00 00")},
                      OverlayCase{17, free_box(17)},
                      OverlayCase{20, hex("00 00 00 14 66 74 79 70 69 73 6F 6D 00 00 00 00 6D 70 34 32")},
                      OverlayCase{23, free_box(23)},
                      OverlayCase{24, fixtures::cat(fixtures::ftyp(), fixtures::box(8, "mdat"))},
                      OverlayCase{1'000'016, fixtures::cat(fixtures::ftyp(), fixtures::box_declaring(1'000'000, "mdat", 8))},
                      OverlayCase{16 + 4'294'967'295ULL,
                                  fixtures::cat(fixtures::ftyp(), fixtures::box_declaring(4'294'967'295U, "mdat", 8))},
                      OverlayCase{16 + 4'294'967'296ULL,
                                  fixtures::cat(fixtures::ftyp(), fixtures::large_box(4'294'967'296ULL, "mdat", 16))}));

}  // namespace
}  // namespace video_repair::detail
