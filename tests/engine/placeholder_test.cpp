#include <gtest/gtest.h>

#include <string>

#include "engine/internal.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using testing::Bytes;

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

struct RegionCase {
    std::uint64_t length;
    Bytes expected;
};

class PlaceholderRegionTest : public ::testing::TestWithParam<RegionCase> {};

TEST_P(PlaceholderRegionTest, MatchesTheWorkedLayout) {
    EXPECT_EQ(_make_placeholder_region(GetParam().length), GetParam().expected);
}

Bytes free_box(std::uint32_t n) { return testing::box_declaring(n, "free", n, 0); }
Bytes ftyp_with_brands(std::uint32_t n) {
    Bytes b = testing::ftyp();
    testing::put_be32(b, 0, n);
    while (b.size() < n) testing::append(b, "mp42");
    return b;
}
Bytes ftyp_then_free(std::uint32_t n) { return testing::cat(testing::ftyp(), free_box(n - 16)); }

INSTANTIATE_TEST_SUITE_P(
    WorkedLengths, PlaceholderRegionTest,
    ::testing::Values(RegionCase{0, {}}, RegionCase{1, Bytes(1, 0)}, RegionCase{7, Bytes(7, 0)},
                      RegionCase{8, hex("00 00 00 08 66 72 65 65")}, RegionCase{12, free_box(12)},
                      RegionCase{15, free_box(15)},
                      RegionCase{16, hex("00 00 00 10 66 74 79 70 69 73 6F 6D 00 00 00 00")},
                      RegionCase{17, free_box(17)},
                      RegionCase{20, hex("00 00 00 14 66 74 79 70 69 73 6F 6D 00 00 00 00 6D 70 34 32")},
                      RegionCase{23, free_box(23)}, RegionCase{24, ftyp_with_brands(24)},
                      RegionCase{25, hex("00 00 00 10 66 74 79 70 69 73 6F 6D 00 00 00 00 00 00 00 09 66 72 65 "
                                         "65 00")},
                      RegionCase{27, ftyp_then_free(27)}, RegionCase{28, ftyp_with_brands(28)},
                      RegionCase{29, ftyp_then_free(29)}, RegionCase{100, ftyp_with_brands(100)},
                      RegionCase{101, ftyp_then_free(101)}));

TEST(PlaceholderRegionTest, EveryLengthIsExactAndItsBoxesTileIt) {
    for (std::uint64_t length = 0; length <= 300; ++length) {
        const Bytes region = _make_placeholder_region(length);
        ASSERT_EQ(region.size(), length);
        if (length < 8) continue;
        std::uint64_t at = 0;
        int boxes = 0;
        while (at < length) {
            const std::uint32_t size = testing::be32_at(region, static_cast<std::size_t>(at));
            ASSERT_GE(size, 8U) << "length " << length;
            at += size;
            ++boxes;
        }
        EXPECT_EQ(at, length);
        EXPECT_LE(boxes, 2);
    }
}

TEST(PlaceholderRegionTest, RefusesLengthsBeyondThirtyTwoBits) {
    EXPECT_THROW(_make_placeholder_region(std::uint64_t{1} << 32), std::length_error);
}

struct OverlayCase {
    std::uint64_t length;
    Bytes expected;
};

class PlaceholderOverlayTest : public ::testing::TestWithParam<OverlayCase> {};

// From 24 bytes on only the header of an `mdat` that wraps the region's own
// bytes is written; below that the whole region.
TEST_P(PlaceholderOverlayTest, WrapsTheRegionInAnMdatFrom24Bytes) {
    EXPECT_EQ(_placeholder_overlay(GetParam().length), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PlaceholderOverlayTest,
    ::testing::Values(OverlayCase{1, Bytes(1, 0)}, OverlayCase{20, ftyp_with_brands(20)},
                      OverlayCase{23, free_box(23)},
                      OverlayCase{24, testing::cat(testing::ftyp(), testing::box(8, "mdat"))},
                      OverlayCase{1'000'016, testing::cat(testing::ftyp(), testing::box_declaring(1'000'000, "mdat", 8))},
                      OverlayCase{16 + 4'294'967'295ULL,
                                  testing::cat(testing::ftyp(), testing::box_declaring(4'294'967'295U, "mdat", 8))},
                      OverlayCase{16 + 4'294'967'296ULL,
                                  testing::cat(testing::ftyp(), testing::large_box(4'294'967'296ULL, "mdat", 16))}));

}  // namespace
}  // namespace video_repair::detail
