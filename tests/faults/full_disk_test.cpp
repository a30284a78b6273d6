// A real full disk: the output's folder is a 1 MiB tmpfs, and the copy does
// not fit. Needs root and a kernel that lets the test mount; skipped with a
// message elsewhere.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "engine/video_repair.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace video_repair::fixtures;

// One name per open descriptor, including the one the iterator itself holds while listing. Two
// calls compare equal when nothing leaked between them: with 0, 1 and 2 open both give 0 to 3,
// while a leaked 3 would give 0 to 4.
std::set<std::string> open_descriptors() {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) fds.insert(e.path().filename().string());
    return fds;
}

class SmallDisk {
public:
    // A failed mount does not throw. The errno text is kept instead, and an empty error_ also
    // tells the destructor that there is a mount to undo.
    explicit SmallDisk(const fs::path& mount_point) : path_(mount_point) {
        fs::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
            error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree at once, even if a descriptor on it is still
        // open after a failed test.
        if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& error() const { return error_; }

private:
    fs::path path_;
    std::string error_;
};

enum class Mode { Normal, Ransomware };

// Damaged at the start, so that ransomware mode repairs it too.
Bytes damaged_recording(std::uint32_t mdat_size) {
    Bytes b = garbage(100);
    append(b, box(32, "moov"));
    append(b, box(mdat_size, "mdat"));
    return b;
}

class FullDisk : public ::testing::TestWithParam<Mode> {};

TEST_P(FullDisk, CopyThatDoesNotFitLeavesTheOldCopyAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a 1 MiB tmpfs for a real full disk needs root";
    TempFolder tmp;
    // Declared after tmp, so that the unmount runs before tmp is destroyed.
    SmallDisk disk(tmp / "small_disk");
    if (!disk.error().empty()) GTEST_SKIP() << "could not mount a 1 MiB tmpfs here: " << disk.error();

    const fs::path input = tmp / "in.mp4";
    write_file(input, damaged_recording(3 * 1024 * 1024));
    const Bytes input_bytes = read_file(input);
    const fs::path output = tmp / "small_disk" / "out.mp4";
    Bytes old_copy = ftyp();
    append(old_copy, box(4096, "free", 0x22));
    write_file(output, old_copy);
    // Taken once the setup has finished, so that a difference at the end comes from the repair.
    const auto fds_before = open_descriptors();

    // Stays empty if the repair throws nothing, and then both searches below fail as well.
    std::string error;
    try {
        if (GetParam() == Mode::Normal)
            repair_mp4(input, output);
        else
            repair_ransomware_prefix(input, output);
    } catch (const FileError& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("'" + output.string() + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;

    std::vector<std::string> left;
    // The iterator lists names that start with a dot too, so a hidden staging file would show up
    // here.
    for (const auto& e : fs::directory_iterator(tmp / "small_disk")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"out.mp4"}) << "a partial or temporary file was left";
    EXPECT_EQ(read_file(output), old_copy);
    EXPECT_EQ(read_file(input), input_bytes);
    EXPECT_EQ(open_descriptors(), fds_before);

    // The same disk takes a copy that fits, in place of the old one.
    const fs::path small_input = tmp / "small.mp4";
    // 200 KiB fits in 1 MiB beside the 4 KiB old copy, but only if the failed run gave its space
    // back.
    write_file(small_input, damaged_recording(200 * 1024));
    const RepairResult fits = GetParam() == Mode::Normal ? repair_mp4(small_input, output)
                                                          : repair_ransomware_prefix(small_input, output);
    EXPECT_TRUE(fits.repaired);
    EXPECT_EQ(fs::file_size(output), fs::file_size(small_input));
}

INSTANTIATE_TEST_SUITE_P(BothModes, FullDisk, ::testing::Values(Mode::Normal, Mode::Ransomware),
                         [](const auto& p) { return p.param == Mode::Normal ? "normal" : "ransomware"; });

}  // namespace
}  // namespace video_repair
