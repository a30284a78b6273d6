// video_repair_cli --output-dir DIR INPUT...: a card of damaged clips
// repaired in one go, through the real program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace cli_testing;
using fixtures::box;
using fixtures::cat;
using fixtures::ftyp;

// The tests run the command-line program in a temporary folder and compare its exit status, both
// output streams and the files it leaves. Inputs are put in place first, then cli() runs the
// program to its end; the signal test starts a Process itself so that it can act while the program
// works. Where possible the expected text comes from running the one-file form on the same input,
// so the two forms are held to the same result. The constants here cover the outcomes: CLEAN and
// DAMAGED_START give a copy, NO_INDEX gives none.
const Bytes CLEAN = fixtures::clean_file();
// Built from CLEAN, so it must stay below it: constants in one file are initialised in the order
// they are defined.
const Bytes DAMAGED_START = cat(fixtures::garbage(1000), CLEAN);
// There is media but no "moov" box to say where the samples are, so this input counts as "could
// not be repaired" and not as an error.
const Bytes NO_INDEX = cat(ftyp(), box(40, "mdat"));

// The path the program prints for `name` in `folder`, with the platform's separator.
std::string in_folder(const std::string& folder, const std::string& name) {
    return folder + (under_emulation() ? "\\" : "/") + name;
}

// Only text ended by a newline becomes a line: "a\n\nb" gives "a" and "", and the "b" is dropped.
// Empty text gives an empty list, so callers that index into the result check its size first or
// count on a summary line being there.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    return lines;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty text is found at every position and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class BatchTest : public CliTest {
protected:
    // A card of clips: two repairable, one without an index, and one that
    // vanished before the batch reached it, in the middle.
    std::vector<std::string> card() {
        // gone.mp4 is listed but never written, and two files follow it, so a batch that stopped
        // at the failure would show. The clean file counts as repaired too, which gives the
        // summary "3 repaired, 1 could not be repaired, 1 error".
        fs::create_directories(tmp / "card");
        put("card/start.mp4", DAMAGED_START);
        put("card/clean.mov", CLEAN);
        put("card/no_index.mp4", NO_INDEX);
        put("card/size.3gp", cat(ftyp(), fixtures::box_declaring(99, "moov", 24), box(72, "mdat")));
        return {"card/start.mp4", "card/clean.mov", "card/gone.mp4", "card/no_index.mp4", "card/size.3gp"};
    }

    // What the one-file form prints for `input` with the copy at `copy`.
    Outcome single(const std::vector<std::string>& options, const std::string& input, const std::string& copy) {
        std::vector<std::string> args = options;
        args.push_back(input);
        args.push_back(copy);
        return cli(args);
    }
};

TEST_F(BatchTest, EveryFileGetsTheOneFileResultAndTheBatchGoesOnPastAFailure) {
    const std::vector<std::string> inputs = card();
    // Not every build has the playback check. With --no-check the expected output is the same for
    // all of them.
    std::vector<std::string> args{"--no-check", "--output-dir", "fixed"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Outcome r = cli(args);

    EXPECT_EQ(r.status, 2) << r.err;
    std::string want;
    // Runs parallel to inputs. The empty entry marks the vanished file; no_index.mp4 has a name
    // although no copy comes of it, because the one-file run needs a path to be given.
    const std::vector<std::string> copies{"start_repaired.mp4", "clean_repaired.mov", "", "no_index_repaired.mp4",
                                          "size_repaired.3gp"};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The empty line stands between files, so it goes in front of each one but the first.
        want += (i ? "\n" : "") + ("Repairing " + inputs[i] + " ...\n");
        if (copies[i].empty()) continue;  // the vanished file: its error goes to standard error
        // The one-file run writes to another folder. Once its path is swapped for the batch's, the
        // two outputs have to agree to the letter.
        const Outcome alone = single({"--no-check"}, inputs[i], "alone/" + copies[i]);
        want += replace_all(alone.out, "alone/" + copies[i], in_folder("fixed", copies[i]));
        // Without a successful repair there is no copy on either side to compare.
        if (alone.status == 0) {
            EXPECT_EQ(fixtures::read_file(tmp / "fixed" / copies[i]), fixtures::read_file(tmp / "alone" / copies[i]))
                << copies[i];
        }
    }
    EXPECT_EQ(r.out, want);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2U) << r.err;
    // Only the beginning is compared; the reason that may follow is left open.
    EXPECT_EQ(err[0].rfind("error: Could not read 'card/gone.mp4'", 0), 0U) << err[0];
    EXPECT_EQ(err[1], "3 repaired, 1 could not be repaired, 1 error");

    // Nothing for the two files without a copy; the card untouched.
    std::vector<std::string> fixed;
    // Directory entries come in no fixed order, hence the sort before comparing.
    for (const auto& e : fs::directory_iterator(tmp / "fixed")) fixed.push_back(e.path().filename().string());
    std::sort(fixed.begin(), fixed.end());
    EXPECT_EQ(fixed, (std::vector<std::string>{"clean_repaired.mov", "size_repaired.3gp", "start_repaired.mp4"}));
    EXPECT_EQ(fixtures::read_file(tmp / "card" / "start.mp4"), DAMAGED_START);
}

TEST_F(BatchTest, JsonPrintsOneObjectALineInInputOrder) {
    const std::vector<std::string> inputs = card();
    std::vector<std::string> args{"--json", "--no-check", "--output-dir", "fixed"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Outcome r = cli(args);
    EXPECT_EQ(r.status, 2);

    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), inputs.size()) << r.out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        // ordered_json keeps the keys as they were printed. The plain json type would sort them
        // and hide a change of order.
        const auto doc = nlohmann::ordered_json::parse(lines[i]);
        std::vector<std::string> keys;
        for (const auto& item : doc.items()) keys.push_back(item.key());
        EXPECT_EQ(doc["input"], inputs[i]);
        // A file that failed with an error has "error" as its last key, where the others have
        // "index_rebuilt".
        if (inputs[i] == "card/gone.mp4") {
            EXPECT_EQ(keys, (std::vector<std::string>{"repaired", "output_path", "notes", "leading_bytes_patched",
                                                      "input", "error"}));
            EXPECT_EQ(doc["repaired"], false);
            EXPECT_TRUE(doc["output_path"].is_null());
            EXPECT_NE(doc["error"].get<std::string>().find("card/gone.mp4"), std::string::npos);
            continue;
        }
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"repaired", "output_path", "notes", "leading_bytes_patched", "input",
                                            "index_rebuilt"}));
        // The same object the one-file form prints, but for the copy's path.
        auto alone = nlohmann::ordered_json::parse(single({"--json", "--no-check"}, inputs[i], "alone.mp4").out);
        // Two differences are expected: the path of the copy, aligned here, and "input", erased
        // below. For an input that was not repaired the path is left alone, so there it must
        // already be equal.
        if (alone["repaired"] == true) alone["output_path"] = doc["output_path"];
        auto without_input = doc;
        without_input.erase("input");
        EXPECT_EQ(without_input, alone);
    }
    EXPECT_EQ(lines_of(r.err).back(), "3 repaired, 1 could not be repaired, 1 error");
}

TEST_F(BatchTest, NeverReplacesAFileAndNumbersTheNextFreeName) {
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    fs::create_directories(tmp / "fixed" / "clip_repaired (2).mp4");  // a folder takes a name too
    // The plain name is taken by this file and number 2 by the folder above, so the first free
    // name is number 3.
    put("fixed/clip_repaired.mp4", {'k', 'e', 'e', 'p'});
    put("a/clip.mp4", DAMAGED_START);
    put("b/clip.mp4", CLEAN);
    put("clip.mp4", CLEAN);
    // Three inputs from different folders share one file name. Each copy made in this run takes a
    // name as well, so the numbers go 3, 4, 5 in input order.
    const Outcome r = cli({"--json", "--no-check", "--output-dir", "fixed", "a/clip.mp4", "b/clip.mp4", "clip.mp4"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3U) << r.out;
    const std::vector<std::string> names{"clip_repaired (3).mp4", "clip_repaired (4).mp4", "clip_repaired (5).mp4"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(nlohmann::json::parse(lines[i])["output_path"], in_folder("fixed", names[i]));
    EXPECT_EQ(fixtures::read_file(tmp / "fixed" / "clip_repaired.mp4"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_directory(tmp / "fixed" / "clip_repaired (2).mp4"));
    // The second input, b/clip.mp4, was the clean one, so number 4 must hold exactly its bytes.
    // This ties the numbers to the inputs and not just to the count.
    EXPECT_EQ(fixtures::read_file(tmp / "fixed" / names[1]), CLEAN);
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"3 repaired, 0 could not be repaired, 0 errors"});
}

TEST_F(BatchTest, RepairedGoesInFrontOfTheExtensionAsInTheDesktopProgram) {
    struct Name {
        std::string input;
        std::string copy;
    };
    // Only the last dot of the file name counts, and only if something other than dots stands
    // before it: "archive.tar.mov" splits before ".mov", while ".mp4" and "..mp4" have no
    // extension and get the word at the end. A dot in the folder, as in "v.old", plays no part.
    // The last name goes beyond ASCII and checks that the extension keeps its capitals.
    const std::vector<Name> names{
        {"archive.tar.mov", "archive.tar_repaired.mov"},
        {"clip", "clip_repaired"},
        {".mp4", ".mp4_repaired"},
        {"..mp4", "..mp4_repaired"},
        {"v.old/take", "take_repaired"},
        {"Urlaub am Meer \xE2\x80\x93 \xC3\x86r\xC3\xB8.MP4", "Urlaub am Meer \xE2\x80\x93 \xC3\x86r\xC3\xB8_repaired.MP4"},
    };
    fs::create_directories(tmp / "v.old");
    std::vector<std::string> args{"--no-check", "--output-dir", "fixed"};
    std::vector<std::string> want;
    for (const Name& n : names) {
        put(n.input, CLEAN);
        args.push_back(n.input);
        want.push_back(n.copy);
    }
    const Outcome r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(tmp / "fixed")) made.push_back(e.path().filename().string());
    // The directory listing has no fixed order and want is in table order, so both are sorted.
    std::sort(made.begin(), made.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(made, want);
}

TEST_F(BatchTest, ExitStatusTellsTheWorstOutcome) {
    struct Row {
        std::vector<std::string> inputs;
        int status;
        std::string summary;
    };
    put("clean.mp4", CLEAN);
    put("start.mp4", DAMAGED_START);
    put("no_index.mp4", NO_INDEX);
    // The status is 0 if every file was repaired, 1 if some could not be, and 2 as soon as one had
    // an error, whatever became of the others. The rows also cover the wording "1 error" against
    // "0 errors" and "2 errors".
    const std::vector<Row> rows{
        {{"clean.mp4", "start.mp4"}, 0, "2 repaired, 0 could not be repaired, 0 errors"},
        {{"clean.mp4", "no_index.mp4"}, 1, "1 repaired, 1 could not be repaired, 0 errors"},
        {{"no_index.mp4", "gone.mp4", "clean.mp4"}, 2, "1 repaired, 1 could not be repaired, 1 error"},
        {{"gone.mp4", "also_gone.mp4"}, 2, "0 repaired, 0 could not be repaired, 2 errors"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].summary);
        // Each row gets its own output folder, so copies from an earlier row do not take the
        // names.
        std::vector<std::string> args{"--no-check", "--output-dir", "run" + std::to_string(i)};
        args.insert(args.end(), rows[i].inputs.begin(), rows[i].inputs.end());
        const Outcome r = cli(args);
        EXPECT_EQ(r.status, rows[i].status);
        // Errors of single files come first on standard error, so the summary is the last line.
        EXPECT_EQ(lines_of(r.err).back(), rows[i].summary);
    }
}

// A folder that cannot be made fails every file as a folder that cannot be
// written to does: each gets its result, and the summary comes.
TEST_F(BatchTest, AnOutputFolderThatCannotBeMadeFailsEveryFileWithItsResult) {
    struct Row {
        std::string folder;
        std::string says;  // in every file's error
    };
    put("clean.mp4", CLEAN);
    put("start.mp4", DAMAGED_START);
    // A plain file with the folder's name: neither "taken" nor anything below it can be made as a
    // folder.
    put("taken", {'x'});
    std::vector<Row> rows{{"taken", "taken"}, {"taken/sub", "taken"}};
    // Nothing to create through a folder that is not there; Windows takes
    // such a path apart by its words alone, so there the folder is "fixed".
    if (!under_emulation()) rows.push_back({"missing/../fixed", "missing"});
    for (const Row& row : rows) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(row.folder + (json ? " with --json" : ""));
            std::vector<std::string> args{"--no-check", "--output-dir", row.folder, "clean.mp4", "start.mp4"};
            if (json) args.insert(args.begin(), "--json");
            const Outcome r = cli(args);
            EXPECT_EQ(r.status, 2);
            const std::vector<std::string> err = lines_of(r.err);
            // One error for each input and then the summary. The assertion stops the test before
            // the lines are indexed.
            ASSERT_EQ(err.size(), 3U) << r.err;
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(err[i].rfind("error: Could not create the folder '", 0), 0U) << err[i];
                EXPECT_NE(err[i].find(row.says), std::string::npos) << err[i];
            }
            EXPECT_EQ(err[2], "0 repaired, 0 could not be repaired, 2 errors");
            const std::vector<std::string> out = lines_of(r.out);
            if (!json) {
                // Standard output only announces the files, with the empty line between them; the
                // failures themselves go to standard error.
                EXPECT_EQ(out, (std::vector<std::string>{"Repairing clean.mp4 ...", "", "Repairing start.mp4 ..."}));
                continue;
            }
            ASSERT_EQ(out.size(), 2U) << r.out;
            for (std::size_t i = 0; i < 2; ++i) {
                const auto doc = nlohmann::ordered_json::parse(out[i]);
                EXPECT_EQ(doc["input"], i == 0 ? "clean.mp4" : "start.mp4");
                EXPECT_EQ(doc["repaired"], false);
                // Both places carry the same message, standard error with "error: " in front.
                EXPECT_EQ("error: " + doc["error"].get<std::string>(), err[i]);
            }
        }
    }
    // After all the runs the file in the way is unchanged, and the failed attempts left no folder
    // behind.
    EXPECT_EQ(fixtures::read_file(tmp / "taken"), Bytes{'x'});
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    EXPECT_FALSE(fs::exists(tmp / "fixed"));
}

struct StopCase {
    int signal;
    // The wording differs from the signal's own name for SIGINT, which the summary calls "Ctrl+C".
    std::string named;  // in the summary
};

// sigabbrev_np, from the GNU C library, gives the name without its prefix: "INT" for SIGINT. The
// same text serves as the test's name below.
void PrintTo(const StopCase& c, std::ostream* os) { *os << sigabbrev_np(c.signal); }

// BatchTest is an ordinary fixture, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class BatchStopTest : public BatchTest, public ::testing::WithParamInterface<StopCase> {};

// Ctrl+C and the other signals that stop a run alike; the summary names
// the one that came.
TEST_P(BatchStopTest, StopsAfterCleaningUpTheFileInProgress) {
    if (under_emulation()) GTEST_SKIP() << "signals are not delivered through the emulator";
    put("first.mp4", DAMAGED_START);
    // 16 GiB of holes searched in ransomware mode: several seconds of work.
    fixtures::write_file(tmp / "big.mp4", {});
    // Growing an empty file leaves it sparse: it reports 17,179,869,184 bytes but takes up hardly
    // any disk space. The ULL keeps the shift from overflowing an int.
    fs::resize_file(tmp / "big.mp4", 16ULL << 30);
    put("last.mp4", DAMAGED_START);
    // Started directly and not through cli(), which returns only when the program has ended; the
    // signal has to arrive while it runs.
    Process p({"--ransomware", "--no-check", "--output-dir", "fixed", "first.mp4", "big.mp4", "last.mp4"}, tmp.path(),
              capture());
    // The program names each file as it begins with it.
    const fs::path printed = capture().string() + ".out";
    // Reads the captured output afresh on each call. This works only while the program writes out
    // each "Repairing" line at once and does not hold it back in a buffer.
    const auto started_big = [&] {
        const Bytes out = fixtures::read_file(printed);
        return std::string(out.begin(), out.end()).find("Repairing big.mp4 ...") != std::string::npos;
    };
    // The limit keeps the test from hanging if the line never comes. The steady clock is not moved
    // by changes to the system time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started_big() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked once more because the loop also ends when time runs out. The answer is asserted only
    // after wait(), so that a failure does not leave the program running.
    const bool reached_big = started_big();
    // The name is printed before the work on the file begins. The pause lets the search get under
    // way, so the signal meets a repair in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p.send(GetParam().signal);
    const Outcome r = p.wait();
    ASSERT_TRUE(reached_big) << "the batch never reached big.mp4: " << r.out << r.err;

    // 130 is 128 plus 2, the shell's convention for a program ended by SIGINT. The program returns
    // it for all four signals.
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2U) << r.err;
    EXPECT_NE(err[0].find("cancelled"), std::string::npos) << err[0];
    // The interrupted file is neither an error nor a failed repair. It counts as left, together
    // with last.mp4, which makes 2 of 3.
    EXPECT_EQ(err[1], "1 repaired, 0 could not be repaired, 0 errors; stopped by " + GetParam().named +
                          " with 2 of 3 files left");
    // The finished copy stays; of the stopped one nothing, not even a hidden part.
    std::vector<std::string> fixed;
    for (const auto& e : fs::directory_iterator(tmp / "fixed")) fixed.push_back(e.path().filename().string());
    // The iterator lists hidden files too, so a leftover partial file would appear here.
    EXPECT_EQ(fixed, std::vector<std::string>{"first_repaired.mp4"});
    EXPECT_EQ(r.out.find("last.mp4"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchStopTest,
                         ::testing::Values(StopCase{SIGINT, "Ctrl+C"}, StopCase{SIGTERM, "SIGTERM"},
                                           StopCase{SIGHUP, "SIGHUP"}, StopCase{SIGQUIT, "SIGQUIT"}),
                         [](const auto& row) { return std::string(sigabbrev_np(row.param.signal)); });

// With the check: each repaired copy's line and "check" object, real
// recordings and a copy that ends early side by side.
TEST_F(BatchTest, ChecksEachRepairedCopy) {
    if (!program_checks_copies()) GTEST_SKIP() << "this build of the program has no playback check";
    const Bytes whole = fixtures::read_file(fs::path(VR_SAMPLES_DIR) / "moov_at_front.mp4");
    put("whole.mp4", whole);
    // A fragmented recording whose last fragment the end of the file cuts:
    // its index still lists the samples past 45,000 bytes.
    const Bytes fragmented = fixtures::read_file(fs::path(VR_SAMPLES_DIR) / "fragmented.mp4");
    put("cut.mp4", Bytes(fragmented.begin(), fragmented.begin() + 45'000));
    put("no_index.mp4", NO_INDEX);

    const Outcome json = cli({"--json", "--output-dir", "fixed", "whole.mp4", "cut.mp4", "no_index.mp4"});
    // The 1 comes from no_index.mp4 alone. A copy that ends early still counts as repaired and
    // does not raise the status.
    EXPECT_EQ(json.status, 1) << json.err;
    const std::vector<std::string> lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), 3U) << json.out;
    const auto plays = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& item : plays.items()) keys.push_back(item.key());
    // With the check switched on, its object comes last, after the keys known from the runs
    // without it.
    EXPECT_EQ(keys, (std::vector<std::string>{"repaired", "output_path", "notes", "leading_bytes_patched", "input",
                                              "index_rebuilt", "check"}));
    EXPECT_EQ(plays["check"]["plays"], true);
    EXPECT_EQ(plays["check"]["message"],
              "The repaired copy plays: 1 video stream (H.264, 160x120, 4 s) and 1 audio stream (AAC, 22.05 kHz)");
    const auto cut = nlohmann::ordered_json::parse(lines[1]);
    // Repair and check are judged apart: the copy was made, and the warning about it stands only
    // in "check".
    EXPECT_EQ(cut["repaired"], true);
    EXPECT_EQ(cut["check"]["plays"], false);
    EXPECT_EQ(cut["check"]["verdict"], "ends_early");
    // Where no copy was made there is nothing to check, so the key is missing altogether and not
    // null.
    EXPECT_FALSE(nlohmann::ordered_json::parse(lines[2]).contains("check"));

    // As text, the line stands between the notes and the empty line.
    const Outcome text = cli({"--output-dir", "text", "cut.mp4"});
    const std::vector<std::string> text_lines = lines_of(text.out);
    // The five lines are the "Repairing" line, one note, the check's line, an empty line and the
    // closing "Done." line.
    ASSERT_EQ(text_lines.size(), 5U) << text.out;
    EXPECT_EQ(text_lines[1].rfind("- Box 'mdat'", 0), 0U);
    // Text and JSON must give the same sentence. The other run's message can be used here because
    // it does not name the copy's path.
    EXPECT_EQ(text_lines[2], cut["check"]["message"].get<std::string>());
    EXPECT_EQ(text_lines[3], "");
    EXPECT_EQ(text_lines[4], "Done. Repaired copy saved to: " + in_folder("text", "cut_repaired.mp4"));
    EXPECT_EQ(fixtures::read_file(tmp / "whole.mp4"), whole);
}

TEST_F(BatchTest, AProgramWithoutItsCheckModuleStillRepairsAndSaysTheCopyWasNotChecked) {
    if (!program_checks_copies() || under_emulation()) GTEST_SKIP() << "only a build with the check loads its module";
    // The program alone, away from the module it finds beside itself.
    fs::create_directories(tmp / "bin");
    fs::copy_file(VR_CLI_PATH, tmp / "bin" / "video_repair_cli");
    put("clean.mp4", CLEAN);
    // The last argument starts the copied program in place of the usual one.
    const Outcome r =
        Process({"--json", "--output-dir", "fixed", "clean.mp4"}, tmp.path(), capture(), Output::Captured, {},
                {(tmp / "bin" / "video_repair_cli").string()})
            .wait();
    // A check that could not run is no failure of the repair, so the status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(doc["check"]["verdict"], "not_checked");
    // Null sets this apart from false: nothing is known about whether the copy plays.
    EXPECT_TRUE(doc["check"]["plays"].is_null());
    const std::string message = doc["check"]["message"];
    // The message goes on with the module's path and the loader's reason, which depend on the
    // system, so only its beginning is compared.
    EXPECT_EQ(message.rfind("Warning: the repaired copy was not checked: Could not load '", 0), 0U) << message;
    EXPECT_EQ(fixtures::read_file(tmp / "fixed" / "clean_repaired.mp4"), CLEAN);
}

}  // namespace
}  // namespace video_repair
