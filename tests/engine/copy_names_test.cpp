// The names front ends give repaired copies: where "_repaired" and the
// number go, and which names count as taken on the real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/copy_names.h"
#include "engine/platform/text_encoding.h"
#include "engine/video_repair.h"
#include "tests/support/files.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;

// Checks the copy-name functions in two ways. The first test compares paths built purely from
// strings, so nothing has to exist on disk. The other two create entries in a temporary folder and
// ask which name or number is free. Number 1 means the wanted name itself without a suffix, and a
// search runs upwards from its starting number, which is itself a candidate.
TEST(CopyNamesTest, RepairedAndNumberedGoInFrontOfTheExtension) {
    struct Row {
        const char* input;
        const char* repaired;
        const char* numbered;  // the input's own name, number 2
    };
    // A leading dot or a dot in a folder's name starts no extension. The "..." row differs from
    // `fs::path::extension()`, which would split off the last dot.
    const std::vector<Row> rows{
        {"C:/v/clip.mp4", "C:/v/clip_repaired.mp4", "C:/v/clip (2).mp4"},
        {"C:/v/archive.tar.mov", "C:/v/archive.tar_repaired.mov", "C:/v/archive.tar (2).mov"},
        {"C:/v/clip", "C:/v/clip_repaired", "C:/v/clip (2)"},
        {"C:/v/.mp4", "C:/v/.mp4_repaired", "C:/v/.mp4 (2)"},
        {"C:/v.old/clip", "C:/v.old/clip_repaired", "C:/v.old/clip (2)"},
        {"/v/..clip.mp4", "/v/..clip_repaired.mp4", "/v/..clip (2).mp4"},
        {"/v/...", "/v/..._repaired", "/v/... (2)"},
        {"/v/clip.", "/v/clip_repaired.", "/v/clip (2)."},
        {"clip.3gp", "clip_repaired.3gp", "clip (2).3gp"},
        {"/v/", "/v/_repaired", "/v/ (2)"},
        {"Urlaub am Meer \xE2\x80\x93 \xC3\x86r\xC3\xB8.MP4", "Urlaub am Meer \xE2\x80\x93 \xC3\x86r\xC3\xB8_repaired.MP4",
         "Urlaub am Meer \xE2\x80\x93 \xC3\x86r\xC3\xB8 (2).MP4"},
    };
    for (const Row& row : rows) {
        const fs::path input = platform::path_from_utf8(row.input);
        EXPECT_EQ(repaired_copy_path(input), platform::path_from_utf8(row.repaired)) << row.input;
        EXPECT_EQ(numbered_copy_path(input, 2), platform::path_from_utf8(row.numbered)) << row.input;
        EXPECT_EQ(numbered_copy_path(input, 1), input) << row.input;
    }
    EXPECT_EQ(numbered_copy_path("clip_repaired.mp4", 12), fs::path("clip_repaired (12).mp4"));
}

TEST(CopyNamesTest, AnythingAtANameTakesIt) {
    const fixtures::TempFolder tmp;
    const fs::path wanted = tmp / "clip_repaired.mp4";
    EXPECT_EQ(free_copy_path(wanted), wanted);
    EXPECT_EQ(free_copy_number(wanted), 1);

    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // checks below.
    std::ofstream(wanted) << "an older copy";
    fs::create_directories(numbered_copy_path(wanted, 2));  // a folder
#ifndef _WIN32
    // `fs::exists` follows links and would report this name as free; the link itself has to be
    // looked at.
    fs::create_symlink(tmp / "nowhere", numbered_copy_path(wanted, 3));  // a link to nothing
#else
    std::ofstream(numbered_copy_path(wanted, 3)) << "x";
#endif
    EXPECT_TRUE(copy_path_taken(wanted));
    EXPECT_TRUE(copy_path_taken(numbered_copy_path(wanted, 3)));
    EXPECT_FALSE(copy_path_taken(numbered_copy_path(wanted, 4)));
    EXPECT_EQ(free_copy_path(wanted), numbered_copy_path(wanted, 4));
    // Number 4 is free too, but the search starts at 5 and does not look below it.
    EXPECT_EQ(free_copy_number(wanted, 5), 5);
    // Asked again past a name that was free but got taken meanwhile.
    std::ofstream(numbered_copy_path(wanted, 4)) << "taken meanwhile";
    EXPECT_EQ(free_copy_number(wanted, 4), 5);
}

TEST(CopyNamesTest, AFolderFullOfCopiesEndsWithAnError) {
    const fixtures::TempFolder tmp;
    const fs::path wanted = tmp / "c";
    // Numbers below the limit stay free, yet starting at the limit throws: the search neither
    // passes it nor wraps round.
    std::ofstream(numbered_copy_path(wanted, MAX_COPY_NAME_NUMBER)) << "the last one";
    EXPECT_THROW(free_copy_number(wanted, MAX_COPY_NAME_NUMBER), FileError);
}

}  // namespace
}  // namespace video_repair
