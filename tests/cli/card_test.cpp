// Repairs on camera cards, as users make them: on exFAT and FAT32 mounted
// through FUSE (names looked up regardless of letter case, each spelling
// with an inode number of its own; FAT32 without chmod), beside a plain
// folder of the machine's own file system, through the real program and
// through the engine the desktop program shares.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/file_copy.h"
#include "engine/platform/file_io.h"
#include "engine/video_repair.h"
#include "tests/cli/card_volume.h"
#include "tests/cli/cli_run.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace cli_testing;
using fixtures::box;
using fixtures::cat;

const Bytes CLEAN = fixtures::clean_file();
const Bytes DAMAGED = cat(box(16, "abcd"), CLEAN);

class CardTest : public CliTest, public ::testing::WithParamInterface<CardKind> {
protected:
    void SetUp() override {
        if (under_emulation()) GTEST_SKIP() << "Wine's server, started outside, cannot see this test's own mounts";
        volume_.emplace(GetParam(), tmp.path());
        if (volume_->refused().empty()) return;
        // CI runs as root on Debian 12 with the packages installed: there a
        // card that cannot be mounted is a failure, not a skip.
        if (std::getenv("CI") != nullptr && ::geteuid() == 0) FAIL() << volume_->refused();
        GTEST_SKIP() << volume_->refused();
    }
    void TearDown() override { volume_.reset(); }

    const CardVolume& volume() const { return *volume_; }
    fs::path card() const { return volume_->path(); }
    // `name` on the card, as the program is given it.
    std::string on_card(const std::string& name) const { return (card() / name).string(); }
    std::vector<std::string> card_entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::optional<CardVolume> volume_;
};

// An output that only spells the input otherwise is the input, and is
// refused before anything is written: no copy over it, no part left.
TEST_P(CardTest, AnOutputSpelledOnlyOtherwiseIsTheInput) {
    fs::create_directories(card() / "DCIM");
    fixtures::write_file(card() / "DCIM" / "in.mp4", DAMAGED);
    fixtures::write_file(card() / "ref.mp4", CLEAN);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string refused_as;  // "the input file" or "the reference recording"
    };
    const std::vector<Row> rows{
        {"letter_case", {on_card("DCIM/in.mp4"), on_card("DCIM/IN.MP4")}, "the input file"},
        {"mixed_case", {on_card("DCIM/in.mp4"), on_card("DCIM/In.Mp4")}, "the input file"},
        {"folder_spelled_otherwise", {on_card("DCIM/in.mp4"), on_card("dcim/IN.mp4")}, "the input file"},
        {"ransomware_mode", {"--ransomware", on_card("DCIM/in.mp4"), on_card("DCIM/IN.MP4")}, "the input file"},
        {"onto_the_reference",
         {"--reference", on_card("ref.mp4"), on_card("DCIM/in.mp4"), on_card("REF.MP4")},
         "the reference recording"},
    };
    for (const Row& row : rows) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (json ? " --json" : ""));
            std::vector<std::string> args{"--no-check"};
            if (json) args.push_back("--json");
            args.insert(args.end(), row.args.begin(), row.args.end());
            const Outcome r = cli(args);
            if (!volume().folds_names()) {
                // Another file on a file system that tells case apart.
                EXPECT_NE(r.status, 2) << r.err;
                fs::remove_all(card() / "dcim");
                fs::remove(card() / "DCIM" / "IN.MP4");
                fs::remove(card() / "DCIM" / "In.Mp4");
                fs::remove(card() / "REF.MP4");
                continue;
            }
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("' is " + row.refused_as + " itself"), std::string::npos) << r.err;
            if (json) {
                EXPECT_NE(nlohmann::json::parse(r.out)["error"].get<std::string>().find("itself"), std::string::npos);
            }
            EXPECT_EQ(fixtures::read_file(card() / "DCIM" / "in.mp4"), DAMAGED);
            EXPECT_EQ(fixtures::read_file(card() / "ref.mp4"), CLEAN);
            EXPECT_EQ(card_entries(card() / "DCIM"), std::vector<std::string>{"in.mp4"});
        }
    }
    // The engine's own answer, which the desktop program asks too.
    EXPECT_EQ(platform::names_one_file(card() / "DCIM" / "in.mp4", card() / "DCIM" / "IN.MP4"),
              volume().folds_names());
    EXPECT_FALSE(platform::names_one_file(card() / "DCIM" / "in.mp4", card() / "ref.mp4"));
}

// A copy whose name folds into another file's replaces that file as the
// same name would: a batch never replaces it, a named output replaces it
// whole, and an earlier copy of the input is no input.
TEST_P(CardTest, ANameThatFoldsIntoAnotherFileIsThatFile) {
    fixtures::write_file(card() / "clip.mp4", DAMAGED);
    const Bytes keep{'k', 'e', 'e', 'p'};
    fixtures::write_file(card() / "CLIP_REPAIRED.MP4", keep);
    const Outcome batch = cli({"--no-check", "--json", "--output-dir", card().string(), on_card("clip.mp4")});
    EXPECT_EQ(batch.status, 0) << batch.err;
    const std::string copy = volume().folds_names() ? "clip_repaired (2).mp4" : "clip_repaired.mp4";
    EXPECT_EQ(nlohmann::json::parse(batch.out)["output_path"], on_card(copy));
    EXPECT_EQ(fixtures::read_file(card() / "CLIP_REPAIRED.MP4"), keep);
    const Bytes repaired = fixtures::read_file(card() / copy);
    EXPECT_EQ(repaired.size(), DAMAGED.size());

    // The engine keeps what is there when asked to, under any spelling.
    RepairOptions keep_existing;
    keep_existing.control.keep_existing_output = true;
    if (volume().folds_names()) {
        EXPECT_THROW(repair(card() / "clip.mp4", card() / "Clip_Repaired.mp4", keep_existing), OutputExists);
        EXPECT_EQ(fixtures::read_file(card() / "CLIP_REPAIRED.MP4"), keep);
    }

    // Named as the output, the file is replaced whole, once the copy is done.
    // (Read back under the name just written: a FUSE driver that numbers
    // names lets the kernel keep the old spelling's pages for a moment.)
    const Outcome named = cli({"--no-check", on_card("clip.mp4"), on_card("clip_repaired.mp4")});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(fixtures::read_file(card() / "clip_repaired.mp4"), repaired);
    if (volume().folds_names()) {
        EXPECT_EQ(card_entries(card()).size(), 3U) << "a second file under the folded name";
    }

    // A repair of the copy into a name that folds into the original: the
    // copy has the original's length and time, yet is another file.
    const Outcome again = cli({"--no-check", on_card(copy), on_card("CLIP.mp4")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fixtures::read_file(card() / "CLIP.mp4"), repaired);
    EXPECT_EQ(fixtures::read_file(card() / copy), repaired);
    EXPECT_EQ(card_entries(card()).size(), volume().folds_names() ? 3U : 4U);
}

// Where the file system keeps no permission bits (fusefat answers chmod
// with ENOSYS), the copy is saved and one note says so; the engine's copy
// that the desktop program saves with is saved there too.
TEST_P(CardTest, ACopyIsSavedWhereNoPermissionBitsAreKept) {
    fixtures::write_file(card() / "in.mp4", DAMAGED);
    const Outcome r = cli({"--no-check", "--json", on_card("in.mp4"), on_card("out.mp4")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<std::string> notes = doc["notes"];
    ASSERT_FALSE(notes.empty());
    const std::string note =
        "The repaired copy was saved without the original's permission bits: the file system of its folder "
        "refused them (fchmod: Function not implemented).";
    EXPECT_EQ(notes.back() == note, !volume().keeps_permission_bits()) << notes.back();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), note), volume().keeps_permission_bits() ? 0 : 1);
    EXPECT_EQ(fixtures::read_file(card() / "out.mp4").size(), DAMAGED.size());
    EXPECT_EQ(fixtures::read_file(card() / "in.mp4"), DAMAGED);

    platform::copy_file(card() / "out.mp4", card() / "saved.mp4", {});
    EXPECT_EQ(fixtures::read_file(card() / "saved.mp4"), fixtures::read_file(card() / "out.mp4"));
    EXPECT_EQ(card_entries(card()), (std::vector<std::string>{"in.mp4", "out.mp4", "saved.mp4"}));
}

// Errors on the card are as anywhere: a folder before ".." that is not
// there is refused with nothing made, and a batch whose folder cannot be
// made gives every file its result.
TEST_P(CardTest, ErrorsLeaveTheCardAsItWas) {
    fixtures::write_file(card() / "in.mp4", DAMAGED);
    const Outcome dot_dot = cli({"--no-check", on_card("in.mp4"), on_card("newdir/../out.mp4")});
    EXPECT_EQ(dot_dot.status, 2);
    EXPECT_NE(dot_dot.err.find("No such file or directory"), std::string::npos) << dot_dot.err;

    const Outcome batch =
        cli({"--no-check", "--json", "--output-dir", on_card("in.mp4"), on_card("in.mp4"), on_card("gone.mp4")});
    EXPECT_EQ(batch.status, 2);
    EXPECT_EQ(std::count(batch.out.begin(), batch.out.end(), '\n'), 2) << batch.out;
    EXPECT_NE(batch.err.find("0 repaired, 0 could not be repaired, 2 errors"), std::string::npos) << batch.err;
    EXPECT_EQ(card_entries(card()), std::vector<std::string>{"in.mp4"});
    EXPECT_EQ(fixtures::read_file(card() / "in.mp4"), DAMAGED);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardTest,
                         ::testing::Values(CardKind::PlainFolder, CardKind::Exfat, CardKind::Fat32),
                         [](const auto& row) { return std::string(card_kind_name(row.param)); });

}  // namespace
}  // namespace video_repair
