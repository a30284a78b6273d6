// The copy that shares whole file-system blocks with the input (FICLONERANGE,
// a reflink): the bytes it reports, the bytes it leaves, and its failure.
// ext4 and tmpfs refuse the call, so the fault layer answers it the way XFS
// and btrfs do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform/file_io.h"
#include "engine/video_repair.h"
#include "tests/faults/libc_faults.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace video_repair::fixtures;
using faults::Copying;
using faults::Effect;
using faults::Fault;
using faults::OpClass;

// A fault that never fires: the layer only watches and shares blocks.
constexpr Fault NO_FAULT{OpClass::Rename, Effect::Error, EIO, 1 << 30};

std::uint64_t block_size_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blksize);
}

// Ranges in blocks of the staged file (plus bytes), over a source of five
// blocks and 100 bytes.
struct RangeCase {
    const char* name;
    std::uint64_t offset_blocks, offset_bytes;
    std::uint64_t length_blocks, length_bytes;
    std::uint64_t copied_blocks, copied_bytes;  // what copy_range_from returns
    std::uint64_t shared_blocks;
};

const RangeCase RANGES[] = {
    {"whole_blocks", 0, 0, 4, 0, 4, 0, 4},
    {"both_ends_inside_blocks", 0, 100, 3, 0, 3, 0, 2},
    {"inside_one_block", 0, 10, 0, 100, 0, 100, 0},
    {"up_to_the_source_end", 1, 0, 4, 100, 4, 100, 4},
    {"beyond_the_source_end", 2, 0, 10, 0, 3, 100, 0},
};

class SharedBlocksRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SharedBlocksRange, CopiesTheRangeAndSharesItsWholeBlocks) {
    const RangeCase& c = GetParam();
    TempFolder tmp;
    const fs::path source_path = tmp / "in.mp4";
    write_file(source_path, Bytes(1, 0));
    const std::uint64_t b = block_size_of(source_path);
    const Bytes source_bytes = garbage(static_cast<std::size_t>(5 * b + 100), 11);
    write_file(source_path, source_bytes);

    faults::arm(tmp.path(), NO_FAULT, Copying::SharedBlocks);
    std::uint64_t copied = 0;
    Bytes staged_bytes;
    {
        platform::InputFile source(source_path);
        platform::StagedOutputFile staged(tmp / "out.mp4");
        ASSERT_EQ(block_size_of(staged.temporary_path()), b);
        copied = staged.copy_range_from(source, c.offset_blocks * b + c.offset_bytes,
                                        c.length_blocks * b + c.length_bytes);
        staged_bytes = read_file(staged.temporary_path());
    }
    const std::uint64_t shared = faults::shared_bytes();
    faults::disarm();

    EXPECT_EQ(copied, c.copied_blocks * b + c.copied_bytes);
    EXPECT_EQ(shared, c.shared_blocks * b);
    const auto from = static_cast<std::ptrdiff_t>(c.offset_blocks * b + c.offset_bytes);
    const auto to = from + static_cast<std::ptrdiff_t>(copied);
    ASSERT_EQ(staged_bytes.size(), static_cast<std::size_t>(to));
    EXPECT_EQ(Bytes(staged_bytes.begin() + from, staged_bytes.end()),
              Bytes(source_bytes.begin() + from, source_bytes.begin() + to));
    EXPECT_EQ(Bytes(staged_bytes.begin(), staged_bytes.begin() + from), Bytes(static_cast<std::size_t>(from), 0))
        << "bytes in front of the range were written";
}

INSTANTIATE_TEST_SUITE_P(Ranges, SharedBlocksRange, ::testing::ValuesIn(RANGES),
                         [](const auto& row) { return std::string(row.param.name); });

// A repair that writes a placeholder's header over the first block: every
// whole block behind it is shared, the rest copied, and the copy is that of
// a file system that cannot share.
TEST(SharedBlocksRepair, SharesEveryWholeBlockBehindThePlaceholderHeader) {
    TempFolder tmp;
    const fs::path input = tmp / "in.mp4";
    write_file(input, cat(garbage(4200), box(32, "moov"), box(3'000'001, "mdat")));
    const std::uint64_t b = block_size_of(input);
    const std::uint64_t size = fs::file_size(input);
    ASSERT_TRUE(repair_mp4(input, tmp / "plain.mp4").repaired);

    faults::arm(tmp.path(), NO_FAULT, Copying::SharedBlocks);
    const RepairResult shared_run = repair_mp4(input, tmp / "shared.mp4");
    const std::uint64_t shared = faults::shared_bytes();
    faults::disarm();

    ASSERT_TRUE(shared_run.repaired);
    EXPECT_EQ(read_file(tmp / "shared.mp4"), read_file(tmp / "plain.mp4"));
    EXPECT_EQ(shared, size / b * b - b);
}

// An I/O error while sharing: the kernel does not say which file failed, so
// the error names both; nothing is left beside the old copy.
TEST(SharedBlocksRepair, AnIoErrorWhileSharingNamesBothFiles) {
    TempFolder tmp;
    const fs::path input = tmp / "in.mp4";
    const fs::path output = tmp / "out.mp4";
    write_file(input, clean_file(100'000));  // no overlay: the first write is the sharing
    write_file(output, Bytes{1, 2, 3});

    faults::arm(tmp.path(), {OpClass::Write, Effect::Error, EIO, 1}, Copying::SharedBlocks);
    std::string error;
    try {
        repair_mp4(input, output);
    } catch (const FileError& e) {
        error = e.what();
    }
    const std::uint64_t shared = faults::shared_bytes();
    faults::disarm();

    EXPECT_EQ(error, "Could not copy '" + input.string() + "' into '" + output.string() + "': " + std::strerror(EIO));
    EXPECT_EQ(shared, 0U);
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
    EXPECT_EQ(read_file(output), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace video_repair
