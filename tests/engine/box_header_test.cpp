/*
 * Pins down what the engine accepts as one box header, before any walk over several boxes. The
 * type tests check which four bytes can be a type and how the lists of known, searched and
 * nested-only types relate. The header tests put hand-made bytes behind a reader and a view, whose
 * length sets the analysed end, and compare the fields read with those stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/internal.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using fixtures::Bytes;

struct TypeCase {
    std::string type;
    bool valid;
};

class ValidTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ValidTypeTest, AcceptsExactlyFourPrintableBytes) {
    const std::string& t = GetParam().type;
    // The check must stop the test here, since the next line indexes all four bytes.
    ASSERT_EQ(t.size(), 4U);
    EXPECT_EQ(is_valid_type(FourCC{t[0], t[1], t[2], t[3]}), GetParam().valid) << t;
}

// The explicit length 4 keeps the row that starts with a zero byte whole; built from the bare
// literal, that string would be empty.
INSTANTIATE_TEST_SUITE_P(Types, ValidTypeTest,
                         ::testing::Values(TypeCase{"moov", true}, TypeCase{"abc ", true}, TypeCase{"~~~~", true},
                                           TypeCase{"    ", true}, TypeCase{"MOOV", true},
                                           TypeCase{std::string("mo\x1fv", 4), false},
                                           TypeCase{std::string("moo\x7f", 4), false},
                                           TypeCase{std::string("moo\xc3", 4), false},
                                           TypeCase{std::string("\0moo", 4), false},
                                           TypeCase{std::string("\xff\xff\xff\xff", 4), false},
                                           TypeCase{std::string("\x80 ~\x1f", 4), false}));

// The test looks at all four bytes at once: every byte value in every
// position, the others printable, gives the answer of the byte alone.
TEST(ValidTypeTest, EveryByteInEveryPositionIsJudgedAlone) {
    for (std::size_t at = 0; at < 4; ++at) {
        for (int value = 0; value < 256; ++value) {
            // The neighbours include `~` (126) and a space (32), the two ends of the printable
            // range, so a carry or borrow from the changed byte into one of them would show.
            FourCC type = fourcc("m~ v");
            type[at] = static_cast<char>(value);
            EXPECT_EQ(is_valid_type(type), value >= 32 && value <= 126) << "byte " << value << " at " << at;
        }
    }
}

TEST(KnownTypesTest, ListsAreTheFormatsTopLevelTypes) {
    EXPECT_EQ(KNOWN_BOX_TYPES.size(), 16U);
    EXPECT_EQ(TOP_LEVEL_SEARCH_TYPES.size(), 9U);
    for (const FourCC& t : TOP_LEVEL_SEARCH_TYPES) EXPECT_TRUE(is_known_type(t));
    EXPECT_TRUE(is_known_type(fourcc("pnot")));
    EXPECT_FALSE(is_known_type(fourcc("FTYP")));  // matched byte for byte
    EXPECT_FALSE(is_known_type(fourcc("abcd")));
    for (const FourCC& t : TOP_LEVEL_SEARCH_TYPES) EXPECT_TRUE(is_search_type(t));
    // `pnot` is known but not searched for, so the two predicates cannot share one list.
    EXPECT_FALSE(is_search_type(fourcc("pnot")));
}

TEST(KnownTypesTest, NestedOnlyTypesAreNeverTopLevelOnes) {
    EXPECT_EQ(NESTED_ONLY_TYPES.size(), 30U);
    for (const FourCC& t : NESTED_ONLY_TYPES) {
        EXPECT_TRUE(is_valid_type(t));
        // A type in both lists would be judged top-level and nested-only at once, so the lists
        // must stay disjoint.
        EXPECT_FALSE(is_known_type(t)) << std::string(t.begin(), t.end());
    }
    EXPECT_TRUE(is_nested_only_type(fourcc("trak")));
    EXPECT_TRUE(is_nested_only_type(fourcc("stz2")));
    EXPECT_FALSE(is_nested_only_type(fourcc("moov")));
    EXPECT_FALSE(is_nested_only_type(fourcc("TRAK")));
}

// `pos` is also the offset expected back. Rows with `present` false carry 0 for the size and
// header length, which are then not compared.
struct HeaderCase {
    const char* name;
    Bytes file;
    std::uint64_t pos;
    bool present;
    std::uint64_t size;
    std::uint8_t header_len;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ReadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeaderTest, ReadsWhatIsStored) {
    const HeaderCase& c = GetParam();
    MemoryReader reader(c.file);
    InputView f(reader, c.file.size());
    const auto box = read_box_header(f, c.pos);
    ASSERT_EQ(box.has_value(), c.present);
    // A row without a header ends here, because the optional holds nothing to compare.
    if (!box) return;
    EXPECT_EQ(box->offset, c.pos);
    EXPECT_EQ(box->size, c.size);
    EXPECT_EQ(box->header_len, c.header_len);
}

// Reading judges neither size nor type: 999 comes back from an 8-byte file, and byte 8 of a
// zero-filled box gives size 0. What counts is room for the header: from byte 9 of 16 only 7 bytes
// remain, and a largesize needs 16, so 15 give no header at all.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadHeaderTest,
    ::testing::Values(
        HeaderCase{"plain", fixtures::box(12, "moov"), 0, true, 12, 8},
        HeaderCase{"size_as_stored_even_if_too_large", fixtures::box_declaring(999, "mdat", 8), 0, true, 999, 8},
        HeaderCase{"size_zero", fixtures::box_declaring(0, "mdat", 8), 0, true, 0, 8},
        HeaderCase{"largesize", fixtures::large_box(20, "mdat", 20), 0, true, 20, 16},
        HeaderCase{"largesize_zero", fixtures::large_box(0, "mdat", 16), 0, true, 0, 16},
        HeaderCase{"largesize_cut_off", fixtures::large_box(20, "mdat", 15), 0, false, 0, 0},
        HeaderCase{"seven_bytes", Bytes{0, 0, 0, 8, 'f', 'r', 'e'}, 0, false, 0, 0},
        HeaderCase{"empty", Bytes{}, 0, false, 0, 0},
        HeaderCase{"at_offset", fixtures::cat(Bytes(5, 0), fixtures::box(9, "free")), 5, true, 9, 8},
        HeaderCase{"eight_bytes_before_end", fixtures::box(16, "free", 0), 8, true, 0, 8},
        HeaderCase{"seven_bytes_before_end", fixtures::box(16, "free"), 9, false, 0, 0},
        HeaderCase{"beyond_end", fixtures::box(16, "free"), 17, false, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ReadHeaderTest, NeverReadsPastTheAnalysedEnd) {
    // A largesize header whose last bytes lie beyond the analysed end is not
    // read whole, although the bytes exist in the input.
    const Bytes file = fixtures::large_box(16, "mdat", 16);
    MemoryReader reader(file);
    // The first 8 bytes fit below 12, but the largesize takes bytes 8 to 15, so only the view's
    // end can make this read fail.
    InputView f(reader, 12);
    EXPECT_FALSE(read_box_header(f, 0).has_value());
}

}  // namespace
}  // namespace video_repair::detail
