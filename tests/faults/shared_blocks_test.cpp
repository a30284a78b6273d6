// The copy that shares whole file-system blocks with the input (FICLONERANGE,
// a reflink): the bytes it reports, the bytes it leaves, and its failure.
// ext4 and tmpfs refuse the call, so the fault layer answers it the way XFS
// and btrfs do; where the machine lets a test mount one, the same copy runs
// on a real XFS too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/file_io.h"
#include "engine/video_repair.h"
#include "tests/faults/libc_faults.h"
#include "tests/support/box_builder.h"
#include "tests/support/process.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace video_repair::fixtures;
using faults::Effect;
using faults::Fault;
using faults::OpClass;

// A fault that never fires: the layer only watches and shares blocks.
constexpr Fault NO_FAULT{OpClass::Rename, Effect::Error, EIO, 1 << 30};
constexpr faults::Limits SHARES_BLOCKS{.shares_blocks = true};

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

// The bytes of the file at `path` in extents it shares with another file,
// as the file system reports them.
std::uint64_t bytes_in_shared_extents(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    constexpr unsigned MAX_EXTENTS = 64;
    std::vector<std::uint8_t> request(sizeof(fiemap) + MAX_EXTENTS * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(request.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = MAX_EXTENTS;
    EXPECT_EQ(::ioctl(fd, FS_IOC_FIEMAP, map), 0) << std::strerror(errno);
    ::close(fd);
    std::uint64_t shared = 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += map->fm_extents[i].fe_length;
    return shared;
}

// Where the copy goes: into the fault layer's sharing, or onto a real XFS.
enum class Sharing { Layer, Xfs };

void PrintTo(Sharing sharing, std::ostream* os) { *os << (sharing == Sharing::Layer ? "fault layer" : "real XFS"); }

// An XFS file system in a sparse image file, mounted in a mount namespace of
// this test's own: its mounts vanish with the process, whatever happens.
// Needs root, mkfs.xfs and loop devices; `refused()` says why not otherwise.
class XfsImage {
public:
    explicit XfsImage(const fs::path& folder) : mount_point_(folder / "xfs"), refused_(mount(folder)) {}
    ~XfsImage() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);  // the loop device goes with it
    }
    XfsImage(const XfsImage&) = delete;
    XfsImage& operator=(const XfsImage&) = delete;

    const std::string& refused() const { return refused_; }
    const fs::path& path() const { return mount_point_; }

private:
    static constexpr std::uintmax_t IMAGE_SIZE = 320ULL << 20;  // the smallest XFS is 300 MB

    // Empty once mounted, else why not.
    std::string mount(const fs::path& folder) {
        if (::geteuid() != 0) return "mounting an XFS image needs root";
        if (!test_support::find_on_path("mkfs.xfs")) return "no mkfs.xfs (Debian package xfsprogs)";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts not private: ") + std::strerror(errno);
        const fs::path image = folder / "xfs.img";
        write_file(image, {});
        fs::resize_file(image, IMAGE_SIZE);
        fs::create_directories(mount_point_);
        const auto made = test_support::run_program({"mkfs.xfs", "-q", image.string()}, folder);
        if (made.exit_code != 0) return "mkfs.xfs failed: " + made.err;
        const auto mounted =
            test_support::run_program({"mount", "-o", "loop", image.string(), mount_point_.string()}, folder);
        if (mounted.exit_code != 0) return "could not mount the XFS image: " + mounted.err;
        mounted_ = true;
        return {};
    }

    fs::path mount_point_;
    bool mounted_ = false;
    std::string refused_;
};

// Copies one range of a source of five blocks and 100 bytes in `folder`.
void check_range(const fs::path& folder, const RangeCase& c, Sharing sharing) {
    const bool real = sharing == Sharing::Xfs;
    const fs::path source_path = folder / "in.mp4";
    write_file(source_path, Bytes(1, 0));
    const std::uint64_t b = block_size_of(source_path);
    const Bytes source_bytes = garbage(static_cast<std::size_t>(5 * b + 100), 11);
    write_file(source_path, source_bytes);

    if (!real) faults::arm(folder, NO_FAULT, SHARES_BLOCKS);
    std::uint64_t copied = 0;
    {
        platform::InputFile source(source_path);
        platform::StagedOutputFile staged(folder / "out.mp4");
        copied = staged.copy_range_from(source, c.offset_blocks * b + c.offset_bytes,
                                        c.length_blocks * b + c.length_bytes);
        staged.commit();
    }
    const std::uint64_t shared = real ? bytes_in_shared_extents(folder / "out.mp4") : faults::shared_bytes();
    if (!real) faults::disarm();
    const Bytes staged_bytes = read_file(folder / "out.mp4");

    EXPECT_EQ(copied, c.copied_blocks * b + c.copied_bytes);
    if (real) {
        // XFS's copy_file_range shares what it can too, the partial block at
        // the source's end included: at least the whole blocks are shared.
        EXPECT_GE(shared, c.shared_blocks * b);
    } else {
        EXPECT_EQ(shared, c.shared_blocks * b);
    }
    const auto from = static_cast<std::ptrdiff_t>(c.offset_blocks * b + c.offset_bytes);
    const auto to = from + static_cast<std::ptrdiff_t>(copied);
    ASSERT_EQ(staged_bytes.size(), static_cast<std::size_t>(to));
    EXPECT_EQ(Bytes(staged_bytes.begin() + from, staged_bytes.end()),
              Bytes(source_bytes.begin() + from, source_bytes.begin() + to));
    EXPECT_EQ(Bytes(staged_bytes.begin(), staged_bytes.begin() + from), Bytes(static_cast<std::size_t>(from), 0))
        << "bytes in front of the range were written";
}

class SharedBlocksRange : public ::testing::TestWithParam<Sharing> {};

TEST_P(SharedBlocksRange, CopiesTheRangeAndSharesItsWholeBlocks) {
    TempFolder tmp;
    std::optional<XfsImage> xfs;
    fs::path folder = tmp.path();
    if (GetParam() == Sharing::Xfs) {
        xfs.emplace(tmp.path());
        if (!xfs->refused().empty()) GTEST_SKIP() << xfs->refused();
        folder = xfs->path();
    }
    for (const RangeCase& c : RANGES) {
        SCOPED_TRACE(c.name);
        check_range(folder, c, GetParam());
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SharedBlocksRange, ::testing::Values(Sharing::Layer, Sharing::Xfs),
                         [](const auto& row) { return row.param == Sharing::Layer ? "fault_layer" : "real_xfs"; });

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

    faults::arm(tmp.path(), NO_FAULT, SHARES_BLOCKS);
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

    faults::arm(tmp.path(), {OpClass::Write, Effect::Error, EIO, 1}, SHARES_BLOCKS);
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
