// The public operation on real files: what is written where, and what never is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
using fixtures::TempFolder;

const Bytes CLEAN = fixtures::clean_file();

class RepairFilesTest : public ::testing::Test {
protected:
    fs::path input(const Bytes& bytes, std::string_view name = "in.mp4") {
        const fs::path p = tmp / name;
        fixtures::write_file(p, bytes);
        return p;
    }
    TempFolder tmp;
};

TEST_F(RepairFilesTest, CleanFileIsCopiedByteForByte) {
    const fs::path in = input(CLEAN);
    bool logged = false;
    const RepairResult r = repair_mp4(in, tmp / "out.mp4", [&](const std::string&) { logged = true; });
    EXPECT_TRUE(r.repaired);
    EXPECT_EQ(r.output_path, tmp / "out.mp4");
    EXPECT_EQ(r.notes, std::vector<std::string>{std::string(detail::CLEAN_NOTE)});
    EXPECT_EQ(r.leading_bytes_patched, 0U);
    EXPECT_FALSE(logged);
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), CLEAN);
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));  // nothing staged is left
}

TEST_F(RepairFilesTest, MissingFoldersOfTheOutputAreCreated) {
    const fs::path out = tmp / "a" / "b" / "c" / "out.mp4";
    EXPECT_TRUE(repair_mp4(input(CLEAN), out).repaired);
    EXPECT_EQ(fixtures::read_file(out), CLEAN);
}

TEST_F(RepairFilesTest, AnExistingOutputIsReplaced) {
    fixtures::write_file(tmp / "out.mp4", Bytes(5000, 1));
    EXPECT_TRUE(repair_mp4(input(CLEAN), tmp / "out.mp4").repaired);
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), CLEAN);
}

TEST_F(RepairFilesTest, KeepingExistingOutputsNeverReplacesOneNotEvenATakenName) {
    const Bytes theirs(5000, 1);
    RepairControl keep;
    keep.keep_existing_output = true;
    // Taken before the repair: refused before anything is read.
    fixtures::write_file(tmp / "taken.mp4", theirs);
    std::vector<std::string> names{"taken.mp4"};
    std::error_code no_links;  // Windows without the right to make links (and Wine) has none
    fs::create_symlink(tmp / "nowhere.mp4", tmp / "dangling.mp4", no_links);
    if (!no_links) names.emplace_back("dangling.mp4");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_THROW(repair_mp4(input(CLEAN), tmp / name, {}, DEFAULT_LEADING_SEARCH_CAP, keep), OutputExists);
    }
    EXPECT_EQ(fixtures::read_file(tmp / "taken.mp4"), theirs);
    if (!no_links) {
        EXPECT_TRUE(fs::is_symlink(tmp / "dangling.mp4"));
    }

    // Taken by someone else while the repair runs: the copy is not moved
    // over it, and nothing staged is left.
    for (const std::string& name : names) fs::remove(tmp / name);
    bool taken = false;
    keep.progress = [&](std::uint64_t, std::uint64_t) {
        if (!std::exchange(taken, true)) fixtures::write_file(tmp / "raced.mp4", theirs);
    };
    EXPECT_THROW(repair_mp4(input(CLEAN), tmp / "raced.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, keep), OutputExists);
    EXPECT_TRUE(taken);
    EXPECT_EQ(fixtures::read_file(tmp / "raced.mp4"), theirs);
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "raced.mp4"}));

    // A free name is written as usual.
    keep.progress = {};
    EXPECT_TRUE(repair_mp4(input(CLEAN), tmp / "free.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, keep).repaired);
    EXPECT_EQ(fixtures::read_file(tmp / "free.mp4"), CLEAN);
}

TEST_F(RepairFilesTest, NotRepairedWritesNoFileAndNoFolder) {
    for (const Bytes& bytes : {Bytes{}, Bytes(5, 0), cat(ftyp(), box(40, "mdat"))}) {
        const fs::path out = tmp / "new_folder" / "out.mp4";
        const RepairResult r = repair_mp4(input(bytes), out);
        EXPECT_FALSE(r.repaired);
        EXPECT_FALSE(r.output_path.has_value());
        EXPECT_EQ(r.leading_bytes_patched, 0U);
        EXPECT_FALSE(fs::exists(tmp / "new_folder"));
    }
}

// The flag a rebuild from a reference recording is offered on: set for the
// two results whose index is lost, in either mode, and for no other.
TEST_F(RepairFilesTest, IndexLostMarksExactlyTheLostIndexResults) {
    const Bytes index = fixtures::boxed("moov", cat(box(108, "mvhd"), fixtures::boxed("trak", box(92, "tkhd"))));
    const Bytes cut_index = cat(ftyp(), box(100, "mdat"), Bytes(index.begin(), index.end() - 40));
    const Bytes damaged_start_no_index = cat(fixtures::garbage(100), ftyp(), box(40, "mdat"));
    struct Case {
        const char* name;
        Bytes bytes;
        RepairMode mode;
        bool repaired;
        bool index_lost;
    };
    const Case cases[] = {
        {"no moov", cat(ftyp(), box(40, "mdat")), RepairMode::Normal, false, true},
        {"moov cut off", cut_index, RepairMode::Normal, false, true},
        {"no moov after a damaged start, ransomware mode", damaged_start_no_index, RepairMode::Ransomware, false, true},
        {"no structure", fixtures::garbage(500), RepairMode::Normal, false, false},
        {"intact start refused by ransomware mode", CLEAN, RepairMode::Ransomware, false, false},
        {"repaired", CLEAN, RepairMode::Normal, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepairOptions options;
        options.mode = c.mode;
        const RepairResult r = repair(input(c.bytes), tmp / "out" / "out.mp4", options);
        EXPECT_EQ(r.repaired, c.repaired);
        EXPECT_EQ(r.index_lost, c.index_lost);
        EXPECT_EQ(fs::exists(tmp / "out"), c.repaired);
        fs::remove_all(tmp / "out");
    }
}

TEST_F(RepairFilesTest, MissingInputIsAFileErrorNamingIt) {
    try {
        repair_mp4(tmp / "missing.mp4", tmp / "out.mp4");
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.mp4"), std::string::npos) << e.what();
#ifndef _WIN32  // Windows' own words are checked in tests/windows.
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
#endif
    }
    EXPECT_FALSE(fs::exists(tmp / "out.mp4"));
}

TEST_F(RepairFilesTest, AFolderAsInputIsRefused) {
    fs::create_directory(tmp / "folder.mp4");
    EXPECT_THROW(repair_mp4(tmp / "folder.mp4", tmp / "out.mp4"), RepairRefused);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"folder.mp4"});
}

// Every spelling of the input as the output is refused before anything is
// opened, and the input stays as it was.
class OutputOntoInputTest : public RepairFilesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OutputOntoInputTest, IsRefused) {
    const Bytes damaged = cat(box(16, "abcd"), CLEAN);
    const fs::path in = input(damaged, "clip.mp4");
    fs::create_directory(tmp / "sub");
    fs::create_hard_link(in, tmp / "hard.mp4");
    const std::string spelling = GetParam();
    std::vector<std::string> entries = {"clip.mp4", "hard.mp4", "soft.mp4", "sub"};
    std::error_code no_symlink;
    fs::create_symlink(in, tmp / "soft.mp4", no_symlink);
    if (no_symlink) {
        // Windows lets only administrators and developer mode make symbolic
        // links, and Wine not at all.
        if (spelling == "soft.mp4") GTEST_SKIP() << "no symbolic links here: " << no_symlink.message();
        entries.erase(std::find(entries.begin(), entries.end(), "soft.mp4"));
    }
    const fs::path out = spelling == "relative" ? fs::relative(in) : tmp / spelling;
    // On Windows the temporary folder may be on another drive than the working folder.
    if (out.empty()) GTEST_SKIP() << "no relative path leads to " << in;
    EXPECT_THROW(repair_mp4(in, out), RepairRefused);
    EXPECT_THROW(repair_ransomware_prefix(in, out), RepairRefused);
    EXPECT_EQ(fixtures::read_file(in), damaged);
    EXPECT_EQ(tmp.entries(), entries);
}

INSTANTIATE_TEST_SUITE_P(Spellings, OutputOntoInputTest,
                         ::testing::Values("clip.mp4", "./clip.mp4", "sub/../clip.mp4", "sub//..//clip.mp4",
                                           "hard.mp4", "soft.mp4", "relative"));

TEST_F(RepairFilesTest, AFolderAsOutputIsRefusedAndKeptAsItWas) {
    fs::create_directory(tmp / "out.mp4");
    fixtures::write_file(tmp / "out.mp4" / "keep.txt", Bytes{1, 2, 3});
    EXPECT_THROW(repair_mp4(input(CLEAN), tmp / "out.mp4"), RepairRefused);
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4" / "keep.txt"), (Bytes{1, 2, 3}));
}

TEST_F(RepairFilesTest, AnOutputFolderThatCannotBeMadeIsAFileError) {
    fixtures::write_file(tmp / "file", Bytes{1});
    EXPECT_THROW(repair_mp4(input(CLEAN), tmp / "file" / "out.mp4"), FileError);
}

TEST_F(RepairFilesTest, AnInputThatShrinksDuringTheRepairLeavesNoOutput) {
    const Bytes bytes = fixtures::clean_file(100'000);
    const fs::path in = input(bytes);
    RepairControl control;
    // The first progress report comes when the analysis is done, before the copy.
    control.progress = [&](std::uint64_t, std::uint64_t) { fs::resize_file(in, 50'000); };
    try {
        repair_mp4(in, tmp / "out.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, control);
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("changed during the repair"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
}

// Cut after its last piece was copied, before the copy is saved: the copy
// holds bytes the file no longer has. The copy reports its progress after
// each piece; a receiver slower than the reports' interval sees each one, so
// the report of the whole total is the copy's last piece.
TEST_F(RepairFilesTest, AnInputCutAfterItsLastPieceWasCopiedLeavesNoOutput) {
    const fs::path in = input(fixtures::clean_file(100'000));
    RepairControl control;
    control.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (done == total)
            fs::resize_file(in, 50'000);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    };
    std::string error;
    try {
        repair_mp4(in, tmp / "out.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, control);
    } catch (const FileError& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("changed during the repair"), std::string::npos) << error;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
}

TEST_F(RepairFilesTest, CorrectionsAcrossCopyPiecesReachTheCopyWhole) {
    // Size fields that straddle the 4 MiB and 32 MiB offsets, boundaries of
    // copy blocks and of kernel copy pieces. Zeroed sizes in front of the
    // index are corrected to the next confirmed box.
    constexpr std::uint32_t MiB = 1'048'576;
    const std::uint32_t first_at = 4 * MiB - 2;
    const std::uint32_t second_at = 32 * MiB - 2;
    const std::uint32_t moov_at = second_at + 3 * MiB;
    Bytes file = cat(box_declaring(5, "ftyp", 16), box(first_at - 16, "free"),
                     box_declaring(0, "mdat", second_at - first_at), box_declaring(0, "mdat", 3 * MiB), box(24, "moov"));
    const RepairResult r = repair_mp4(input(file), tmp / "out.mp4");
    ASSERT_TRUE(r.repaired);
    EXPECT_EQ(r.notes, (std::vector<std::string>{
                           "Box 'ftyp' at byte 0 had a broken size field -- corrected to 16 byte(s).",
                           "Box 'mdat' at byte 4,194,302 had a broken size field -- corrected to 29,360,128 byte(s).",
                           "Box 'mdat' at byte 33,554,430 had a broken size field -- corrected to 3,145,728 byte(s)."}));
    fixtures::put_be32(file, 0, 16);
    fixtures::put_be32(file, first_at, second_at - first_at);
    fixtures::put_be32(file, second_at, moov_at - second_at);
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), file);
}

TEST_F(RepairFilesTest, ProgressRisesToItsTotal) {
    const fs::path in = input(fixtures::clean_file(3'000'000));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    RepairControl control;
    control.progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
    ASSERT_TRUE(repair_mp4(in, tmp / "out.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, control).repaired);
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first, reports[i - 1].first);
        EXPECT_EQ(reports[i].second, reports[0].second);
    }
    EXPECT_EQ(reports.back().first, reports.back().second);
}

// The copy reports its own progress: after the analysed bytes, before the
// total. The copy goes in pieces of 32 MiB, so a file of 70 MiB has reports
// inside the copy. Reports come at most a few times a second; a receiver
// that takes longer than that over each sees every one until the copy's first.
TEST_F(RepairFilesTest, ProgressDuringTheCopyLiesBetweenTheAnalysisAndTheTotal) {
    constexpr std::uint64_t SIZE = 70 * 1'048'576;
    const fs::path in = input(cat(ftyp(), box(24, "moov"), box_declaring(SIZE - 40, "mdat", 8)));
    fs::resize_file(in, SIZE);  // the rest of the mdat: a hole, read as zeros
    std::vector<std::uint64_t> done_reports;
    std::uint64_t total = 0;
    RepairControl control;
    control.progress = [&](std::uint64_t done, std::uint64_t of) {
        done_reports.push_back(done);
        total = of;
        if (done <= SIZE) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    };
    ASSERT_TRUE(repair_mp4(in, tmp / "out.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, control).repaired);
    ASSERT_EQ(total, 2 * SIZE);  // the analysis, then the copy
    EXPECT_TRUE(std::any_of(done_reports.begin(), done_reports.end(),
                            [&](std::uint64_t done) { return done > SIZE && done < total; }))
        << ::testing::PrintToString(done_reports);
}

TEST_F(RepairFilesTest, CancelStopsTheRepairAndLeavesNoOutput) {
    const fs::path in = input(fixtures::clean_file(3'000'000));
    std::atomic<bool> cancel{true};
    RepairControl control;
    control.cancel = &cancel;
    EXPECT_THROW(repair_mp4(in, tmp / "out.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, control), RepairCancelled);
    const fs::path damaged = input(cat(box(16, "abcd"), fixtures::clean_file(3'000'000)), "damaged.mp4");
    EXPECT_THROW(repair_ransomware_prefix(damaged, tmp / "out.mp4", {}, RANSOMWARE_LEADING_SEARCH_CAP, control), RepairCancelled);
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"damaged.mp4", "in.mp4"}));
}

// The cancel asked for at the first progress report, while the walk goes
// over an index of two million 8-byte children: the repair ends cancelled
// and writes nothing; uncancelled, the same file is repaired.
TEST_F(RepairFilesTest, ACancelWhileTheIndexIsWalkedLeavesNoOutput) {
    Bytes moov_payload;
    moov_payload.reserve(16'000'000);
    for (int i = 0; i < 2'000'000; ++i) fixtures::append(moov_payload, box(8, "free"));
    // The mdat's size short of its data: a copy is due.
    const fs::path in = input(cat(ftyp(), fixtures::boxed("moov", moov_payload), box_declaring(100, "mdat", 4096)));
    std::atomic<bool> cancel{false};
    RepairOptions o;
    o.control.cancel = &cancel;
    int reports = 0;
    o.control.progress = [&](std::uint64_t, std::uint64_t) {
        ++reports;
        cancel = true;
    };
    EXPECT_THROW(repair(in, tmp / "out" / "cancelled.mp4", o), RepairCancelled);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"}) << "a copy, a staged file or a folder was left";

    cancel = false;
    o.control.progress = {};
    EXPECT_TRUE(repair(in, tmp / "out" / "repaired.mp4", o).repaired);
}

TEST_F(RepairFilesTest, NonAsciiNamesWork) {
    const fs::path in = input(CLEAN, "\xc3\x9cn\xc3\xaf\x63\xc3\xb8\x64\xc3\xa9 \xe8\xa6\x96\xe9\xa0\xbb.mp4");
    const fs::path out = tmp / "\xe8\xa6\x96\xe9\xa0\xbb" / "r\xc3\xa9par\xc3\xa9.mp4";
    EXPECT_TRUE(repair_mp4(in, out).repaired);
    EXPECT_EQ(fixtures::read_file(out), CLEAN);
}

}  // namespace
}  // namespace video_repair
