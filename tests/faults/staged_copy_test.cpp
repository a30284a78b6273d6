// The staged copy itself, with and without unnamed files on the output's
// file system: private until the commit, and never refused for a long name
// the folder takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/video_repair.h"
#include "tests/faults/libc_faults.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace video_repair::fixtures;

struct Staging {
    const char* name;
    faults::Limits limits;
};

class StagedCopyTest : public ::testing::TestWithParam<Staging> {};

// 85 CJK characters: 255 bytes, the longest name ext4, XFS, btrfs and tmpfs take.
std::string longest_name() {
    std::string name;
    for (int i = 0; i < 83; ++i) name += "\xe8\xa6\x96";
    return name + "ab.mp4";
}

TEST_P(StagedCopyTest, IsPrivateAndTakesTheLongestName) {
    TempFolder tmp;
    const fs::path input = tmp / "in.mp4";
    write_file(input, cat(garbage(100), box(32, "moov"), box(5000, "mdat")));
    const fs::path output = tmp / longest_name();
    for (const char* round : {"new", "replacing the first copy"}) {
        SCOPED_TRACE(round);
        // A fault that never comes: only the file system's limits apply.
        faults::arm(tmp.path(), {faults::OpClass::Open, faults::Effect::Error, 0, 1'000'000}, GetParam().limits);
        std::string error;
        try {
            EXPECT_TRUE(repair_mp4(input, output).repaired);
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::vector<unsigned> modes = faults::created_modes();
        faults::disarm();
        EXPECT_EQ(error, "");
        ASSERT_EQ(modes.size(), 1U);
        EXPECT_EQ(modes[0] & 077, 0U) << "others could open the staged copy: " << std::oct << modes[0];
        EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", longest_name()}));
    }
}

INSTANTIATE_TEST_SUITE_P(Staging, StagedCopyTest,
                         ::testing::Values(Staging{"unnamed", {}}, Staging{"by_name", {.no_unnamed_files = true}}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace video_repair
