// video_repair_cli through its command line: output, JSON, exit status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/box_builder.h"
#include "tests/support/process.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::box;
using fixtures::box_declaring;
using fixtures::cat;
using fixtures::ftyp;

const Bytes CLEAN = fixtures::clean_file();
const std::string CLEAN_NOTE = "No structural corruption found -- this file's box structure already looks valid.";
const std::string NO_INDEX_NOTE =
    "No index (moov) found anywhere in the file -- the structural information needed to play it back is "
    "completely gone. This can't be rebuilt without a known-good reference file from the same camera/software.";
const std::string INTACT_NOTE =
    "This file's start already looks like an intact, valid video structure -- it doesn't match the \"encrypted "
    "leading chunk\" pattern this mode targets. Try regular Video Repair instead.";

// The command that starts the program: VR_CLI_COMMAND's words, or the built program.
std::vector<std::string> program() {
    const char* command = std::getenv("VR_CLI_COMMAND");
    if (!command || !*command) return {VR_CLI_PATH};
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool under_emulation() {
    const char* command = std::getenv("VR_CLI_COMMAND");
    return command && *command;
}

using Outcome = test_support::ProcessResult;

// The program with `args`, started in `cwd`.
class Process : public test_support::Process {
public:
    Process(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture)
        : test_support::Process(with_program(args), capture, cwd) {}

private:
    static std::vector<std::string> with_program(const std::vector<std::string>& args) {
        std::vector<std::string> argv = program();
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

class CliTest : public ::testing::Test {
protected:
    Outcome cli(const std::vector<std::string>& args) { return Process(args, tmp.path(), capture()).wait(); }
    fs::path capture() const { return fs::temp_directory_path() / ("vr_cli_capture_" + std::to_string(::getpid())); }
    std::string put(const std::string& name, const Bytes& bytes) {
        fixtures::write_file(tmp / name, bytes);
        return (tmp / name).string();
    }
    fixtures::TempFolder tmp;
};

TEST_F(CliTest, PrintsTheNotesAndWhereTheCopyWent) {
    const std::string out = (tmp / "out.mp4").string();
    const Outcome r = cli({put("in.mp4", CLEAN), out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "- " + CLEAN_NOTE + "\n\nDone. Repaired copy saved to: " + out + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fixtures::read_file(out), CLEAN);
}

TEST_F(CliTest, SaysWhenItCouldNotRepair) {
    const Outcome r = cli({put("in.mp4", cat(ftyp(), box(40, "mdat"))), "out.mp4"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "- " + NO_INDEX_NOTE + "\n\nCould not repair this file.\n");
    EXPECT_FALSE(fs::exists(tmp / "out.mp4"));
}

TEST_F(CliTest, JsonCarriesTheWholeResult) {
    const Outcome repaired = cli({"--json", put("in.mp4", cat(box(16, "abcd"), CLEAN)), "sub/out.mp4"});
    EXPECT_EQ(repaired.exit_code, 0);
    EXPECT_EQ(repaired.out.rfind("{\"repaired\":true,\"output_path\":\"sub/out.mp4\",\"notes\":[", 0), 0U) << repaired.out;
    const auto doc = nlohmann::json::parse(repaired.out);
    EXPECT_EQ(doc["leading_bytes_patched"], 16);
    ASSERT_EQ(doc["notes"].size(), 1U);
    EXPECT_TRUE(fs::exists(tmp / "sub" / "out.mp4"));

    // Notes with double quotes, and a result that is not repaired.
    const Outcome refused = cli({"--json", "--ransomware", put("clean.mp4", CLEAN), "out2.mp4"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.out),
              nlohmann::json::parse(R"({"repaired": false, "output_path": null, "leading_bytes_patched": 0,
                                        "notes": [)" + nlohmann::json(INTACT_NOTE).dump() + "]}"));
    EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 1);
}

TEST_F(CliTest, LeadingSearchCapSetsTheReachInBothModes) {
    const std::string in = put("in.mp4", cat(fixtures::garbage(1000), CLEAN));
    EXPECT_EQ(cli({"--leading-search-cap", "1007", in, "a.mp4"}).exit_code, 1);
    EXPECT_EQ(cli({"--leading-search-cap", "1008", in, "b.mp4"}).exit_code, 0);
    EXPECT_EQ(cli({"--ransomware", "--leading-search-cap", "1007", in, "c.mp4"}).exit_code, 1);
    EXPECT_EQ(cli({"--ransomware", in, "d.mp4"}).exit_code, 0);
    EXPECT_EQ(fixtures::read_file(tmp / "b.mp4"), fixtures::read_file(tmp / "d.mp4"));
}

struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::string out_contains;
    std::string err_contains;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << "[";
    for (const auto& a : c.args) *os << " " << a;
    *os << " ]";
}

class CliUsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsageTest, AnswersWithTheRightStatus) {
    const Outcome r = cli(GetParam().args);
    EXPECT_EQ(r.exit_code, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.out.find(GetParam().out_contains), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(GetParam().err_contains), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliUsageTest,
    ::testing::Values(UsageCase{{}, 64, "", "error: "}, UsageCase{{"only_one.mp4"}, 64, "", "error: "},
                      UsageCase{{"a", "b", "c"}, 64, "", "error: "},
                      UsageCase{{"--frobnicate", "a", "b"}, 64, "", "error: "},
                      UsageCase{{"--leading-search-cap", "-5", "a", "b"}, 64, "", "--leading-search-cap"},
                      UsageCase{{"--leading-search-cap", "12k", "a", "b"}, 64, "", "--leading-search-cap"},
                      UsageCase{{"--help"}, 0, "Usage: video_repair_cli", ""},
                      UsageCase{{"--version"}, 0, "video_repair_cli ", ""},
                      UsageCase{{"missing.mp4", "out.mp4"}, 2, "", "error: Could not read 'missing.mp4'"}));

TEST_F(CliTest, RefusesToWriteOverItsInput) {
    const std::string in = put("in.mp4", cat(box(16, "abcd"), CLEAN));
    const Outcome r = cli({in, (tmp / "." / "in.mp4").string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0U);
    EXPECT_EQ(fixtures::read_file(tmp / "in.mp4"), cat(box(16, "abcd"), CLEAN));
}

TEST_F(CliTest, OutputWithoutFolderGoesToTheWorkingFolder) {
    put("in.mp4", CLEAN);
    EXPECT_EQ(cli({"in.mp4", "out.mp4"}).exit_code, 0);
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), CLEAN);
}

TEST_F(CliTest, NonAsciiFileNames) {
    const std::string in_name = "\xc3\x9cn\xc3\xaf\x63\xc3\xb8\x64\xc3\xa9 \xe8\xa6\x96\xe9\xa0\xbb.mp4";
    const std::string out_name = "\xe8\xa6\x96\xe9\xa0\xbb_repaired.mp4";
    put(in_name, CLEAN);
    const Outcome r = cli({"--json", in_name, out_name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["output_path"], out_name);
    EXPECT_EQ(fixtures::read_file(tmp / out_name), CLEAN);
}

TEST_F(CliTest, CtrlCStopsARepairAndLeavesNoOutput) {
    if (under_emulation()) GTEST_SKIP() << "signals are not delivered through the emulator";
    // 16 GiB of holes searched in ransomware mode: several seconds of work.
    const fs::path in = tmp / "big.mp4";
    fixtures::write_file(in, {});
    fs::resize_file(in, 16ULL << 30);
    Process p({"--ransomware", in.string(), (tmp / "out.mp4").string()}, tmp.path(), capture());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.interrupt();
    const Outcome r = p.wait();
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"big.mp4"});
}

}  // namespace
}  // namespace video_repair
