// What a copy takes over from its original is a courtesy: where the file
// system refuses the permission bits or the times (FAT through FUSE has no
// chmod; a share may keep no times), the repair and the desktop program's
// copy keep the copy and say so in one note. A step of the commit that does
// fail names its call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/file_copy.h"
#include "engine/video_repair.h"
#include "tests/faults/libc_faults.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace video_repair::fixtures;

struct RefusalCase {
    const char* name;
    faults::Limits limits;
    const char* note;  // what the note says behind "The repaired copy was saved without the original's "
};

const RefusalCase REFUSALS[] = {
    {"no_chmod_on_fat_through_fuse", {.chmod_error = ENOSYS},
     "permission bits: the file system of its folder refused them (fchmod: Function not implemented)."},
    {"chmod_not_permitted", {.chmod_error = EPERM},
     "permission bits: the file system of its folder refused them (fchmod: Operation not permitted)."},
    {"times_not_permitted", {.times_error = EPERM},
     "times: the file system of its folder refused them (futimens: Operation not permitted)."},
    {"neither", {.chmod_error = ENOSYS, .times_error = EOPNOTSUPP},
     "permission bits and times: the file system of its folder refused them (fchmod: Function not "
     "implemented; futimens: Operation not supported)."},
    {"neither_and_no_unnamed_files", {.unnamed_file_error = EOPNOTSUPP, .chmod_error = ENOSYS, .times_error = ENOSYS},
     "permission bits and times: the file system of its folder refused them (fchmod: Function not "
     "implemented; futimens: Function not implemented)."},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

class RefusedAttributes : public ::testing::TestWithParam<RefusalCase> {
protected:
    RefusedAttributes() {
        fs::create_directories(tmp / "in");
        fs::create_directories(tmp / "out");
        write_file(input, cat(garbage(1000), box(32, "moov"), box(5000, "mdat")));
        fs::permissions(input, fs::perms(0644));
        fs::last_write_time(input, fs::last_write_time(input) - std::chrono::hours(24 * 400));
    }

    // The permission bits and the modification time the copy at `copy` got.
    void expect_attributes(const fs::path& copy) const {
        const faults::Limits& limits = GetParam().limits;
        const struct stat in = stat_of(input);
        const struct stat out = stat_of(copy);
        // Refused, the copy stays private to its owner, as it was staged.
        EXPECT_EQ(out.st_mode & 0777, limits.chmod_error != 0 ? 0600U : (0644U & ~current_umask()));
        const bool same_time = out.st_mtim.tv_sec == in.st_mtim.tv_sec && out.st_mtim.tv_nsec == in.st_mtim.tv_nsec;
        EXPECT_EQ(same_time, limits.times_error == 0);
    }

    static mode_t current_umask() {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return mask;
    }

    TempFolder tmp;
    const fs::path input = tmp / "in" / "in.mp4";
};

TEST_P(RefusedAttributes, TheRepairKeepsTheCopyWithOneNote) {
    for (const bool ransomware : {false, true}) {
        SCOPED_TRACE(ransomware ? "ransomware mode" : "normal mode");
        const fs::path undisturbed = tmp / "out" / "undisturbed.mp4";
        const fs::path output = tmp / "out" / "out.mp4";
        const auto repair = [&](const fs::path& out) {
            return ransomware ? repair_ransomware_prefix(input, out) : repair_mp4(input, out);
        };
        const RepairResult expected = repair(undisturbed);

        faults::arm(tmp / "out", {faults::OpClass::Open, faults::Effect::Error, 0, 1 << 30}, GetParam().limits);
        std::optional<RepairResult> got;
        std::string error;
        try {
            got = repair(output);
        } catch (const std::exception& e) {
            error = e.what();
        }
        faults::disarm();
        ASSERT_TRUE(got) << error;
        EXPECT_TRUE(got->repaired);
        std::vector<std::string> notes = expected.notes;
        notes.push_back(std::string("The repaired copy was saved without the original's ") + GetParam().note);
        EXPECT_EQ(got->notes, notes);
        EXPECT_EQ(read_file(output), read_file(undisturbed));
        expect_attributes(output);
        EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in", "out"}));
        fs::remove(output);
        fs::remove(undisturbed);
        EXPECT_TRUE(fs::is_empty(tmp / "out")) << "a staged file was left";
    }
}

// The desktop program saves a finished copy to its destination through the
// same commit: onto a card it is saved all the same.
TEST_P(RefusedAttributes, TheDesktopsCopyToTheDestinationIsSaved) {
    const fs::path target = tmp / "out" / "copy.mp4";
    faults::arm(tmp / "out", {faults::OpClass::Open, faults::Effect::Error, 0, 1 << 30}, GetParam().limits);
    std::string error;
    try {
        platform::copy_file(input, target, {});
    } catch (const std::exception& e) {
        error = e.what();
    }
    faults::disarm();
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_file(target), read_file(input));
    expect_attributes(target);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(tmp / "out")) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{target});
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedAttributes, ::testing::ValuesIn(REFUSALS),
                         [](const auto& row) { return std::string(row.param.name); });

// A step of the commit after the whole copy was written, failing: the error
// names the call, since "Could not write" alone would not explain it.
struct CommitStepCase {
    const char* name;
    faults::OpClass op;
    faults::Limits limits;
    const char* call;
};

const CommitStepCase COMMIT_STEPS[] = {
    {"flush", faults::OpClass::Sync, {}, "fsync"},
    {"close_of_a_named_staged_file", faults::OpClass::Close, {.unnamed_file_error = EOPNOTSUPP}, "close"},
};

void PrintTo(const CommitStepCase& c, std::ostream* os) { *os << c.name; }

class CommitSteps : public ::testing::TestWithParam<CommitStepCase> {};

TEST_P(CommitSteps, AFailingStepIsNamed) {
    TempFolder tmp;
    const fs::path input = tmp / "in.mp4";
    const fs::path output = tmp / "out.mp4";
    write_file(input, cat(garbage(100), box(32, "moov"), box(500, "mdat")));
    faults::arm(tmp.path(), {GetParam().op, faults::Effect::Error, EIO, 1, 1}, GetParam().limits);
    std::string error;
    try {
        repair_mp4(input, output);
    } catch (const FileError& e) {
        error = e.what();
    }
    faults::disarm();
    EXPECT_EQ(error, "Could not write '" + output.string() + "' (" + GetParam().call + "): " + std::strerror(EIO));
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitSteps, ::testing::ValuesIn(COMMIT_STEPS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace video_repair
