// video_repair_cli through its command line: output, JSON, exit status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::cat;
using fixtures::ftyp;

// Hand-made boxes: their index holds no stream a player could open, so the
// tests of anything but the playback check pass --no-check.
const Bytes CLEAN = fixtures::clean_file();
// Comes with status 0 and a byte-for-byte copy: a file with nothing to mend still counts as
// repaired.
const std::string CLEAN_NOTE = "No structural corruption found -- this file's box structure already looks valid.";
const std::string NO_INDEX_NOTE =
    "No index (moov) found anywhere in the file -- the structural information needed to play it back is "
    "completely gone. This can't be rebuilt without a known-good reference file from the same camera/software.";
// Holds double quotes, which makes it the test for escaping in the JSON output.
const std::string INTACT_NOTE =
    "This file's start already looks like an intact, valid video structure -- it doesn't match the \"encrypted "
    "leading chunk\" pattern this mode targets. Try regular Video Repair instead.";

using namespace cli_testing;

TEST_F(CliTest, PrintsTheNotesAndWhereTheCopyWent) {
    const std::string out = (tmp / "out.mp4").string();
    const Outcome r = cli({"--no-check", put("in.mp4", CLEAN), out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "- " + CLEAN_NOTE + "\n\nDone. Repaired copy saved to: " + out + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fixtures::read_file(out), CLEAN);

    // Checked, the copy of these boxes does not open: no repair, and no copy.
    const Outcome checked = cli({"in.mp4", "checked.mp4"});
    if (!program_checks_copies()) {
        EXPECT_EQ(checked.status, 0) << checked.err;
        EXPECT_EQ(fixtures::read_file(tmp / "checked.mp4"), CLEAN);
        return;
    }
    EXPECT_EQ(checked.status, 1) << checked.err;
    EXPECT_EQ(checked.out, "- " + CLEAN_NOTE +
                               "\n- The box structure could not be made to open: even after the repair, a player "
                               "cannot open the copy (it holds no video or audio stream), so no copy was saved.\n"
                               "\nCould not repair this file.\n");
    EXPECT_FALSE(fs::exists(tmp / "checked.mp4"));
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
    // A file that was there stays as it was.
    put("checked.mp4", Bytes{1, 2, 3});
    EXPECT_EQ(cli({"--json", "in.mp4", "checked.mp4"}).status, 1);
    EXPECT_EQ(fixtures::read_file(tmp / "checked.mp4"), (Bytes{1, 2, 3}));
}

TEST_F(CliTest, SaysWhenItCouldNotRepair) {
    const Outcome r = cli({put("in.mp4", cat(ftyp(), box(40, "mdat"))), "out.mp4"});
    EXPECT_EQ(r.status, 1);
    // Needs no --no-check: there is no copy, so no build has a check line to print.
    EXPECT_EQ(r.out, "- " + NO_INDEX_NOTE + "\n\nCould not repair this file.\n");
    EXPECT_FALSE(fs::exists(tmp / "out.mp4"));
}

TEST_F(CliTest, JsonCarriesTheWholeResult) {
    const Outcome repaired = cli({"--json", "--no-check", put("in.mp4", cat(box(16, "abcd"), CLEAN)), "sub/out.mp4"});
    EXPECT_EQ(repaired.status, 0);
    EXPECT_EQ(repaired.out.rfind("{\"repaired\":true,\"output_path\":\"sub/out.mp4\",\"notes\":[", 0), 0U) << repaired.out;
    const auto doc = nlohmann::json::parse(repaired.out);
    EXPECT_EQ(doc["leading_bytes_patched"], 16);
    ASSERT_EQ(doc["notes"].size(), 1U);
    EXPECT_TRUE(fs::exists(tmp / "sub" / "out.mp4"));

    // Notes with double quotes, and a result that is not repaired.
    const Outcome refused = cli({"--json", "--ransomware", put("clean.mp4", CLEAN), "out2.mp4"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.out),
              nlohmann::json::parse(R"({"repaired": false, "output_path": null, "leading_bytes_patched": 0,
                                        "index_rebuilt": false, "notes": [)" + nlohmann::json(INTACT_NOTE).dump() + "]}"));
    EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 1);
}

TEST_F(CliTest, LeadingSearchCapSetsTheReachInBothModes) {
    const std::string in = put("in.mp4", cat(fixtures::garbage(1000), CLEAN));
    EXPECT_EQ(cli({"--no-check", "--leading-search-cap", "1007", in, "a.mp4"}).status, 1);
    EXPECT_EQ(cli({"--no-check", "--leading-search-cap", "1008", in, "b.mp4"}).status, 0);
    EXPECT_EQ(cli({"--no-check", "--ransomware", "--leading-search-cap", "1007", in, "c.mp4"}).status, 1);
    EXPECT_EQ(cli({"--no-check", "--ransomware", in, "d.mp4"}).status, 0);
    EXPECT_EQ(fixtures::read_file(tmp / "b.mp4"), fixtures::read_file(tmp / "d.mp4"));
}

// An empty expectation demands nothing, because an empty string is found in any text; the cases
// use it for the stream they make no claim about.
struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::string out_contains;
    std::string err_contains;
};

// GoogleTest finds this by argument-dependent lookup and prints the arguments with a failed case
// instead of the struct's raw bytes. It therefore has to stay in the same namespace as UsageCase.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << "[";
    for (const auto& a : c.args) *os << " " << a;
    *os << " ]";
}

class CliUsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

// One run per case. Both streams are added to the status message, since a wrong status is hard to
// explain without them.
TEST_P(CliUsageTest, AnswersWithTheRightStatus) {
    const Outcome r = cli(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.out.find(GetParam().out_contains), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(GetParam().err_contains), std::string::npos) << r.err;
}

// No case puts a file into the folder, so a 64 for names such as "a" and "b" also shows that the
// arguments are judged before a file is opened. missing.mp4 has well-formed arguments and so gets
// as far as the read error, status 2.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CliUsageTest,
    ::testing::Values(UsageCase{{}, 64, "", "error: "}, UsageCase{{"only_one.mp4"}, 64, "", "error: "},
                      UsageCase{{"a", "b", "c"}, 64, "", "error: "},
                      UsageCase{{"--frobnicate", "a", "b"}, 64, "", "error: "},
                      UsageCase{{"--leading-search-cap", "-5", "a", "b"}, 64, "", "--leading-search-cap"},
                      UsageCase{{"--leading-search-cap", "12k", "a", "b"}, 64, "", "--leading-search-cap"},
                      UsageCase{{"--help"}, 0, "Usage: video_repair_cli", ""},
                      UsageCase{{"--version"}, 0, "video_repair_cli ", ""},
                      UsageCase{{"--output-dir", "out"}, 64, "", "error: "},
                      UsageCase{{"--output-dir", "", "a.mp4"}, 64, "", "--output-dir"},
                      UsageCase{{"--no-check=1", "a", "b"}, 64, "", "--no-check takes no value"},
                      UsageCase{{"--output-dir", "out", "-dash.mp4"}, 64, "", "unknown option '-dash.mp4'"},
                      UsageCase{{"missing.mp4", "out.mp4"}, 2, "", "error: Could not read 'missing.mp4'"},
                      // An output that begins with '-' is named as an option, with the way out.
                      UsageCase{{"in.mp4", "-dash.mp4"}, 64, "", "unknown option '-dash.mp4'"},
                      UsageCase{{"in.mp4", "-dash.mp4"}, 64, "", "goes after '--'"},
                      UsageCase{{"--json=1", "a", "b"}, 64, "", "--json takes no value"},
                      UsageCase{{"--ransomware=true", "a", "b"}, 64, "", "--ransomware takes no value"},
                      UsageCase{{"--leading-search-cap=12k", "a", "b"}, 64, "", "--leading-search-cap"}));

// The output names the same file in another spelling, with "/./" in the path, so comparing the two
// strings would not catch it.
TEST_F(CliTest, RefusesToWriteOverItsInput) {
    const std::string in = put("in.mp4", cat(box(16, "abcd"), CLEAN));
    const Outcome r = cli({in, (tmp / "." / "in.mp4").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0U);
    // The input is one that needs patching, so a repair written over it would show up as changed
    // bytes.
    EXPECT_EQ(fixtures::read_file(tmp / "in.mp4"), cat(box(16, "abcd"), CLEAN));
}

TEST_F(CliTest, OutputWithoutFolderGoesToTheWorkingFolder) {
    put("in.mp4", CLEAN);
    EXPECT_EQ(cli({"--no-check", "in.mp4", "out.mp4"}).status, 0);
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), CLEAN);
}

TEST_F(CliTest, NonAsciiFileNames) {
    const std::string in_name = "\xc3\x9cn\xc3\xaf\x63\xc3\xb8\x64\xc3\xa9 \xe8\xa6\x96\xe9\xa0\xbb.mp4";
    const std::string out_name = "\xe8\xa6\x96\xe9\xa0\xbb_repaired.mp4";
    put(in_name, CLEAN);
    const Outcome r = cli({"--json", "--no-check", in_name, out_name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["output_path"], out_name);
    EXPECT_EQ(fixtures::read_file(tmp / out_name), CLEAN);
}

// With --json, every outcome after the arguments parse is one JSON object
// on standard output, the error's message under "error" (as on standard
// error), with its exit status; usage errors stay text.
TEST_F(CliTest, JsonErrorsOfOneFilesRunAreJson) {
    const Bytes damaged = cat(box(16, "abcd"), CLEAN);
    const std::string in = put("in.mp4", damaged);
    fs::create_directories(tmp / "folder");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;  // in the error
        bool linux_only = false;
    };
    const std::vector<Row> rows{
        {"input_missing", {"missing.mp4", "out.mp4"}, 2, "Could not read 'missing.mp4'"},
        {"output_is_the_input", {"in.mp4", "./in.mp4"}, 2, "is the input file itself"},
        {"output_is_a_folder", {"in.mp4", "folder"}, 2, "is a folder"},
        {"output_through_a_missing_folder", {"in.mp4", "nowhere/../out.mp4"}, 2, "nowhere/..", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.linux_only && under_emulation()) continue;
        std::vector<std::string> args{"--json", "--no-check"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome r = cli(args);
        EXPECT_EQ(r.status, row.status) << r.err;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const auto doc = nlohmann::ordered_json::parse(r.out);
        std::vector<std::string> keys;
        for (const auto& item : doc.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"repaired", "output_path", "notes", "leading_bytes_patched", "error"}));
        EXPECT_EQ(doc["repaired"], false);
        EXPECT_TRUE(doc["output_path"].is_null());
        EXPECT_NE(doc["error"].get<std::string>().find(row.says), std::string::npos) << doc["error"];
        EXPECT_EQ(r.err, "error: " + doc["error"].get<std::string>() + "\n");
    }
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"folder", "in.mp4"}));
    EXPECT_EQ(fixtures::read_file(in), damaged);

    // Usage errors are text, on standard error only.
    const Outcome usage = cli({"--json", "only_one.mp4"});
    EXPECT_EQ(usage.status, 64);
    EXPECT_EQ(usage.out, "");
}

// A failure in the middle of the copy, and a stop, are JSON too.
TEST_F(CliTest, JsonErrorsMidCopyAndStopsAreJson) {
    if (under_emulation()) GTEST_SKIP() << "no file-size limit or signals through the emulator";
    const std::string in = put("in.mp4", cat(ftyp(), box(64, "moov"), box(2 << 20, "mdat")));
    const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -f 1024 && exec \"$@\"", "sh"};
    const Outcome too_large =
        Process({"--json", "--no-check", in, "out.mp4"}, tmp.path(), capture(), Output::Captured, limited).wait();
    EXPECT_EQ(too_large.status, 2) << too_large.err;
    const auto doc = nlohmann::json::parse(too_large.out);
    EXPECT_NE(doc["error"].get<std::string>().find("'out.mp4': File too large"), std::string::npos) << doc;
    EXPECT_EQ(too_large.err, "error: " + doc["error"].get<std::string>() + "\n");

    const fs::path big = tmp / "big.mp4";
    fixtures::write_file(big, {});
    fs::resize_file(big, 16ULL << 30);
    Process p({"--json", "--ransomware", big.string(), "stopped.mp4"}, tmp.path(), capture());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.send(SIGTERM);
    const Outcome stopped = p.wait();
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    const auto stop = nlohmann::json::parse(stopped.out);
    EXPECT_EQ(stop["repaired"], false);
    EXPECT_NE(stop["error"].get<std::string>().find("cancelled"), std::string::npos) << stop;
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"big.mp4", "in.mp4"}));
}

// A name need not be UTF-8 on Linux. JSON shows it with its odd bytes
// replaced, and gives its exact bytes percent-encoded beside it; a name
// that is UTF-8 gets no such twin.
TEST_F(CliTest, NamesThatAreNotUtf8KeepTheirBytesInJson) {
    if (under_emulation()) GTEST_SKIP() << "Windows names are UTF-16";
    const std::string first = "\xff\xfe.mp4";
    const std::string second = "\xfd\xfe.mp4";
    put(first, CLEAN);
    put(second, CLEAN);
    const Outcome batch = cli({"--json", "--no-check", "--output-dir", "fixed", first, second, "\xfcgone.mp4"});
    EXPECT_EQ(batch.status, 2) << batch.err;
    std::vector<nlohmann::json> docs;
    for (std::size_t at = 0, end; (end = batch.out.find('\n', at)) != std::string::npos; at = end + 1)
        docs.push_back(nlohmann::json::parse(batch.out.substr(at, end - at)));
    ASSERT_EQ(docs.size(), 3U) << batch.out;
    EXPECT_EQ(docs[0]["input"], docs[1]["input"]) << "the shown names are alike";
    EXPECT_EQ(docs[0]["input_escaped"], "%FF%FE.mp4");
    EXPECT_EQ(docs[1]["input_escaped"], "%FD%FE.mp4");
    EXPECT_EQ(docs[0]["output_path_escaped"], "fixed/%FF%FE_repaired.mp4");
    EXPECT_EQ(docs[1]["output_path_escaped"], "fixed/%FD%FE_repaired.mp4");
    EXPECT_EQ(docs[2]["input_escaped"], "%FCgone.mp4");
    EXPECT_TRUE(fs::exists(tmp / "fixed" / "\xff\xfe_repaired.mp4"));
    EXPECT_TRUE(fs::exists(tmp / "fixed" / "\xfd\xfe_repaired.mp4"));

    const Outcome one = cli({"--json", "--no-check", first, "100%\xe9.mp4"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(nlohmann::json::parse(one.out)["output_path_escaped"], "100%25%E9.mp4");
    const Outcome utf8 = cli({"--json", "--no-check", first, "caf\xc3\xa9.mp4"});
    EXPECT_FALSE(nlohmann::json::parse(utf8.out).contains("output_path_escaped")) << utf8.out;
}

TEST_F(CliTest, OptionsAfterDoubleDashAreFileNamesAndTheLastCapCounts) {
    const std::string in = put("in.mp4", cat(fixtures::garbage(1000), CLEAN));
    const Outcome dash = cli({"--no-check", "--", in, "-dash.mp4"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(fixtures::read_file(tmp / "-dash.mp4").size(), 1000 + CLEAN.size());
    EXPECT_EQ(cli({"--no-check", "--leading-search-cap", "1008", "--leading-search-cap", "1007", in, "a.mp4"}).status, 1);
    EXPECT_EQ(cli({"--no-check", "--leading-search-cap", "1007", "--leading-search-cap=1008", in, "b.mp4"}).status, 0);
}

// When the search's reach, not the file, is why nothing was found, standard
// error says so; the notes and the JSON stay as they are.
TEST_F(CliTest, SaysWhenTheSearchStoppedShortOfTheDamage) {
    const std::string in = put("in.mp4", cat(fixtures::garbage(1000), CLEAN));
    // The cap of 500 ends the search inside the 1000 bytes of garbage, before the clean file
    // begins.
    const Outcome capped = cli({"--json", "--leading-search-cap", "500", in, "a.mp4"});
    EXPECT_EQ(capped.status, 1);
    // Still a single note: the hint about the reach goes to standard error and not into the JSON.
    EXPECT_EQ(nlohmann::json::parse(capped.out)["notes"].size(), 1U);
    EXPECT_NE(capped.err.find("stopped after the first 500 bytes (--leading-search-cap)"), std::string::npos)
        << capped.err;
    EXPECT_NE(capped.err.find("the damage may reach further than the search did"), std::string::npos);
    EXPECT_NE(capped.err.find("--ransomware searches the whole file"), std::string::npos);

    // The default reach, 8 MiB, on a file that is longer.
    const fs::path long_garbage = tmp / "long.mp4";
    // 9 MiB is 9,437,184 bytes, more than the default reach of 8,388,608, so the search stops
    // before the end of the file.
    fixtures::write_file(long_garbage, fixtures::garbage(9 * 1024 * 1024));
    const Outcome by_default = cli({long_garbage.string(), "b.mp4"});
    EXPECT_EQ(by_default.status, 1);
    EXPECT_NE(by_default.err.find("8388608 bytes (the default reach)"), std::string::npos) << by_default.err;

    // A file searched to its end: nothing more to say.
    const Outcome whole = cli({"--ransomware", put("short.mp4", fixtures::garbage(5000)), "c.mp4"});
    EXPECT_EQ(whole.status, 1);
    // 5000 bytes are searched completely, so a longer reach could not help and the hint would
    // mislead.
    EXPECT_EQ(whole.err, "");
}

// What happens to the report itself: a failed write is never a silent
// success, and a reader that went away does not kill the program. The exit
// status still says what happened to the copy: 3 where it was saved but its
// report was not printed, 2 where nothing was written, in one file's run as
// in a batch.
struct ReportCase {
    const char* name;
    Output stdout_to;
    // What standard error must contain besides "error: ".
    std::string says;
};

// Runs the same repair once for each way in which standard output can fail.
class CliReportTest : public CliTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(CliReportTest, AFailedReportIsSaidAndTheStatusTellsWhatHappenedToTheCopy) {
    if (under_emulation() && GetParam().stdout_to == Output::BrokenPipe)
        GTEST_SKIP() << "Windows has no SIGPIPE";
    // Linux refuses a closed standard output before it repairs anything;
    // Windows finds out only when it prints.
    const bool refused_up_front = GetParam().stdout_to == Output::Closed && !under_emulation();
    const Bytes damaged = cat(box(16, "abcd"), CLEAN);
    const std::string in = put("in.mp4", damaged);
    put("no_index.mp4", cat(ftyp(), box(40, "mdat")));
    struct Run {
        std::vector<std::string> args;
        std::vector<std::string> copies;  // what the run saves
        std::string summary;              // the batch's last line on standard error
    };
    const std::vector<Run> runs{
        {{"--json", "in.mp4", "out.mp4"}, {"out.mp4"}, ""},
        {{"--ransomware", "in.mp4", "out.mp4"}, {"out.mp4"}, ""},
        {{"no_index.mp4", "out.mp4"}, {}, ""},
        {{"--output-dir", "fixed", "in.mp4", "no_index.mp4"},
         {"fixed/in_repaired.mp4"},
         "1 repaired, 1 could not be repaired, 0 errors; the results of 2 files could not be printed"},
        {{"--json", "--output-dir", "fixed", "in.mp4"},
         {"fixed/in_repaired.mp4"},
         "1 repaired, 0 could not be repaired, 0 errors; the results of 1 file could not be printed"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args[0] + " " + run.args[1]);
        fs::remove_all(tmp / "out.mp4");
        fs::remove_all(tmp / "fixed");
        std::vector<std::string> args{"--no-check"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        const Outcome r = Process(args, tmp.path(), capture(), GetParam().stdout_to).wait();
        EXPECT_EQ(r.killed_by, 0);
        EXPECT_EQ(r.status, refused_up_front ? 2 : 3) << r.err;
        EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << r.err;
        EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
        if (!refused_up_front && !run.summary.empty()) {
            const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
            EXPECT_EQ(last, run.summary + "\n");
        }
        for (const std::string& copy : run.copies) EXPECT_EQ(fs::exists(tmp / copy), !refused_up_front) << copy;
        if (run.copies.empty()) {
            EXPECT_FALSE(fs::exists(tmp / "out.mp4"));
        }
    }
    EXPECT_EQ(fixtures::read_file(in), damaged);
}

// The first write of the report fails (EIO, injected by strace into the
// writes to standard output alone), the rest go through: a batch counts
// the file whose result was lost, and its status says so.
TEST_F(CliTest, AReportWriteThatFailsOnceInABatchIsCounted) {
    if (under_emulation()) GTEST_SKIP() << "strace follows the Linux program only";
    // LeakSanitizer cannot work under a tracer: a sanitized build leaves it out.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> strace = {
        "strace", "-f", "-qq", "-o", "/dev/null", "-E", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
    std::vector<std::string> probe = strace;
    probe.push_back("true");
    if (Process({}, tmp.path(), capture(), Output::Captured, {}, probe).wait().status != 0)
        GTEST_SKIP() << "no strace that can trace here (Debian package strace)";
    put("a.mp4", CLEAN);
    put("b.mp4", cat(box(16, "abcd"), CLEAN));
    std::vector<std::string> failing_once = strace;
    failing_once.insert(failing_once.end(), {"-P", capture().string() + ".out", "-e", "trace=write", "-e",
                                             "inject=write:error=EIO:when=1"});
    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        std::vector<std::string> args{"--no-check", "--output-dir", std::string("fixed") + json, "a.mp4", "b.mp4"};
        if (*json) args.insert(args.begin(), json);
        const Outcome r = Process(args, tmp.path(), capture(), Output::Captured, failing_once).wait();
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("error: Could not print the result to standard output: Input/output error\n"),
                  std::string::npos)
            << r.err;
        const std::string summary = "2 repaired, 0 could not be repaired, 0 errors; the results of 1 file could not be printed\n";
        ASSERT_GE(r.err.size(), summary.size());
        EXPECT_EQ(r.err.substr(r.err.size() - summary.size()), summary);
        EXPECT_TRUE(fs::exists(tmp / (std::string("fixed") + json) / "a_repaired.mp4"));
        EXPECT_TRUE(fs::exists(tmp / (std::string("fixed") + json) / "b_repaired.mp4"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, CliReportTest,
    ::testing::Values(ReportCase{"full_disk", Output::FullDevice, "No space left on device"},
                      // Refused up front on Linux; Windows finds out at the write.
                      ReportCase{"closed", Output::Closed, "standard output"},
                      ReportCase{"broken_pipe", Output::BrokenPipe, "Broken pipe"}),
    [](const auto& param) { return std::string(param.param.name); });

// The parameter is the signal to send.
class CliSignalTest : public CliTest, public ::testing::WithParamInterface<int> {};

// Ctrl+C, SIGTERM, a closed terminal (SIGHUP) and Ctrl+\ (SIGQUIT) stop a
// repair alike, and nothing is left behind.
TEST_P(CliSignalTest, StopsARepairAndLeavesNoOutput) {
    if (under_emulation()) GTEST_SKIP() << "signals are not delivered through the emulator";
    // 16 GiB of holes searched in ransomware mode: several seconds of work.
    const fs::path in = tmp / "big.mp4";
    fixtures::write_file(in, {});
    fs::resize_file(in, 16ULL << 30);
    Process p({"--ransomware", in.string(), (tmp / "out.mp4").string()}, tmp.path(), capture());
    // Time for the program to start and get into its search; the input is large enough to keep it
    // busy well beyond that.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.send(GetParam());
    const Outcome r = p.wait();
    // The same 130 for all four signals, not 128 plus the signal's number, which would be 143 for
    // SIGTERM.
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
    // The capture files lie outside this folder, so the input is all that may be left in it.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"big.mp4"});
}

// sigabbrev_np, a glibc function, gives "INT", "TERM" and so on, which makes readable test names.
INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// A recording with 256 MiB of real bytes: a copy that takes a while.
fs::path large_recording(const fixtures::TempFolder& tmp) {
    const fs::path in = tmp / "in.mp4";
    Bytes b = cat(ftyp(), box(64, "moov"));
    // 256u << 20 is 268,435,456 and fits the 32-bit size field, so no extended box size is needed.
    const std::uint32_t mdat = 256u << 20;
    fixtures::append_be32(b, mdat);
    fixtures::append(b, "mdat");
    // The declared size includes the 8 header bytes just appended. They are taken off first so
    // that the box ends exactly at the end of the file.
    b.resize(b.size() - 8 + mdat, 0x3C);
    fixtures::write_file(in, b);
    return in;
}

// Even a process killed outright (SIGKILL, the OOM killer, a power cut)
// leaves no staged copy: it has no name until the commit.
TEST_F(CliTest, AKilledRepairLeavesNothingBehind) {
    // Beyond the signal, the test reads /proc for the program's open files, which needs the
    // program itself to be the child process.
    if (under_emulation()) GTEST_SKIP() << "signals are not delivered through the emulator";
    const fs::path in = large_recording(tmp);
    Process p({in.string(), (tmp / "out.mp4").string()}, tmp.path(), capture());
    // Killed as soon as it has the staged copy open.
    const fs::path fds = fs::path("/proc") / std::to_string(p.pid()) / "fd";
    bool staging = false;
    // At most 20,000 looks with 500 microseconds between them, so about ten seconds before giving
    // up.
    for (int i = 0; i < 20'000 && !staging; ++i) {
        std::error_code ec;
        // The error_code forms are needed because the program opens and closes files during the
        // walk. A link that has gone gives an empty target, which matches nothing; a failed open
        // or step ends this pass, and the next one starts afresh.
        for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string target = fs::read_symlink(it->path(), ec).string();
            // An open file below the temporary folder that is not the input must be the staged
            // copy. Linux shows a path below its folder even for a file without a name.
            if (target.rfind(tmp.path().string(), 0) == 0 && target != in.string()) staging = true;
        }
        if (!staging) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Sent even if no staging was seen, so that wait() returns soon; the ASSERT comes after it and
    // leaves no process behind.
    p.send(SIGKILL);
    const Outcome r = p.wait();
    ASSERT_TRUE(staging) << "the copy was never seen being staged: " << r.err;
    // Proves that the kill came in time: a repair that had already finished would have exited by
    // itself.
    EXPECT_EQ(r.killed_by, SIGKILL);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
}

// A file-size limit (ulimit -f) is an error that names the copy, not a
// signal that kills the program and leaves the partial copy.
TEST_F(CliTest, AFileSizeLimitIsAnErrorAndLeavesNothing) {
    if (under_emulation()) GTEST_SKIP() << "Windows has no file-size limit";
    const std::string in = put("in.mp4", cat(ftyp(), box(64, "moov"), box(2 << 20, "mdat")));
    const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -f 1024 && exec \"$@\"", "sh"};
    const Outcome r = Process({in, "out.mp4"}, tmp.path(), capture(), Output::Captured, limited).wait();
    EXPECT_EQ(r.killed_by, 0);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("'out.mp4': File too large"), std::string::npos) << r.err;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
}

// "newdir/../out.mp4" without a newdir: Linux looks newdir up and finds
// nothing, so the output is refused; Windows takes the name apart by its
// words alone and writes out.mp4. Neither leaves a newdir behind.
TEST_F(CliTest, AMissingFolderBeforeDotDotIsNeverCreated) {
    const std::string in = put("in.mp4", CLEAN);
    for (const char* output : {"newdir/../out.mp4", "newdir/deeper/../../out.mp4"}) {
        SCOPED_TRACE(output);
        const Outcome r = cli({"--no-check", in, output});
        if (under_emulation()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), CLEAN);
            fs::remove(tmp / "out.mp4");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "error: Could not create the folder '" + fs::path(output).parent_path().string() +
                                 "': No such file or directory\n");
        }
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
    }
    // A folder that is there may be passed through.
    fs::create_directories(tmp / "there");
    EXPECT_EQ(cli({"--no-check", in, "there/../new/out.mp4"}).status, 0);
    EXPECT_EQ(fixtures::read_file(tmp / "new" / "out.mp4"), CLEAN);
}

// What the program prints is its own, also where memory is short (ulimit
// -v): the libraries the playback check loads print nothing. Looked for
// around the least memory with which the check runs, where a library's
// start-up is the first to run short.
TEST_F(CliTest, WhatItPrintsUnderAMemoryLimitIsItsOwn) {
    if (under_emulation()) GTEST_SKIP() << "ulimit is a Linux matter here";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit";
#else
    if (!program_checks_copies()) GTEST_SKIP() << "this build of the program has no playback check";
    const std::string in = put("in.mp4", CLEAN);
    const auto limited = [&](long kib) {
        const std::vector<std::string> shell = {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$@\"",
                                                "sh"};
        return Process({in, "limited.mp4"}, tmp.path(), capture(), Output::Captured, shell).wait();
    };
    const auto checked = [](const Outcome& r) {
        return r.status == 0 && r.out.find("Warning: the repaired copy does not open") != std::string::npos;
    };
    constexpr long STEP = 1000;  // KiB
    long low = 20'000;
    long high = 4'000'000;
    if (!checked(limited(high))) GTEST_SKIP() << "the check does not run within " << high << " KiB";
    while (high - low > STEP) {
        const long middle = (low + high) / 2;
        (checked(limited(middle)) ? high : low) = middle;
    }
    for (long kib = high; kib <= high + 10 * STEP; kib += STEP) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kib));
        const Outcome r = limited(kib);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
#endif
}

// An ordinary user, without root's right to link a descriptor by itself:
// the copy is still named at the commit, private while staged, and gets the
// input's permission bits.
TEST_F(CliTest, AnUnprivilegedUserRepairs) {
    if (under_emulation()) GTEST_SKIP() << "users are a Linux matter here";
    std::vector<std::string> as_user;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to become an ordinary user";
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        fs::permissions(tmp.path(), fs::perms::all);
    }
    const std::string in = put("in.mp4", cat(box(16, "abcd"), CLEAN));
    fs::permissions(in, fs::perms(0604));
    fs::create_directory(tmp / "mine");
    if (::geteuid() == 0 && ::chown((tmp / "mine").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown";
    for (const char* round : {"new", "replacing the first copy"}) {
        SCOPED_TRACE(round);
        const Outcome r =
            Process({"--no-check", in, "mine/out.mp4"}, tmp.path(), capture(), Output::Captured, as_user).wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fixtures::read_file(tmp / "mine" / "out.mp4").size(), 16 + CLEAN.size());
        EXPECT_EQ(fs::status(tmp / "mine" / "out.mp4").permissions(), fs::perms(0604));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp / "mine")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"out.mp4"});
    }
}

}  // namespace
}  // namespace video_repair
