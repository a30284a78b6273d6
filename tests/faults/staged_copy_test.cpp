// The staged copy itself, with and without unnamed files on the output's
// file system: private until the commit, never refused for a long name the
// folder takes, staged by name wherever the kernel refuses an unnamed file,
// and flushed to disk before it takes the output's name, the folder after.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
                         ::testing::Values(Staging{"unnamed", {}}, Staging{"by_name", {.unnamed_file_error = EOPNOTSUPP}}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The staged file's name, where it needs one: beside an output whose name
// leaves little or no room in the folder's longest name.

// The length of the UTF-8 sequence that `lead` begins; 0 for a byte that
// begins none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Whether `text` is whole UTF-8 sequences only.
bool whole_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A name of exactly `length` bytes ending in ".mp4": ASCII letters, then
// characters of `character` (one UTF-8 sequence), so that over the lengths
// the cut of a staged name meets every byte of a sequence.
std::string name_of_length(std::size_t length, const std::string& character) {
    const std::size_t body = length - 4;
    std::string name(body % character.size(), 'x');
    while (name.size() < body) name += character;
    return name + ".mp4";
}

// Checks a staged name against the output's: hidden, no longer than the
// folder takes, whole UTF-8 sequences, and holding the start of the output's
// name right after its dot, as much of it as the folder's limit allows (one
// more character of it would not have fitted).
void expect_recognisable(const std::string& staged, const std::string& output, std::size_t limit) {
    SCOPED_TRACE("staged as '" + staged + "' (" + std::to_string(staged.size()) + " bytes)");
    EXPECT_LE(staged.size(), limit);
    ASSERT_FALSE(staged.empty());
    EXPECT_EQ(staged[0], '.') << "not hidden";
    EXPECT_TRUE(whole_utf8(staged)) << "a UTF-8 sequence was split";
    const auto differ = std::mismatch(staged.begin() + 1, staged.end(), output.begin(), output.end());
    const std::size_t kept = static_cast<std::size_t>(differ.second - output.begin());
    if (kept == output.size()) return;
    const std::size_t next = sequence_length(static_cast<unsigned char>(output[kept]));
    EXPECT_GT(staged.size() + next, limit) << "kept only " << kept << " bytes of the output's name";
}

// Characters of every UTF-8 length: the cut falls on each byte of each.
const char* const CHARACTERS[] = {"a", "\xc3\xa9", "\xe8\xa6\x96", "\xf0\x9f\x98\x80"};

TEST(StagedNameTest, KeepsAsMuchOfTheOutputsNameAsFitsWithoutSplittingACharacter) {
    TempFolder tmp;
    const std::size_t limit = static_cast<std::size_t>(::pathconf(tmp.path().c_str(), _PC_NAME_MAX));
    ASSERT_GE(limit, 255U) << "the temporary folder's file system takes shorter names";
    for (const std::string character : CHARACTERS) {
        for (std::size_t length = 230; length <= limit; ++length) {
            const std::string name = name_of_length(length, character);
            SCOPED_TRACE(std::to_string(character.size()) + "-byte characters, " + std::to_string(length) + " bytes");
            // A folder without unnamed files: the copy is staged by name at once.
            faults::arm(tmp.path(), {faults::OpClass::Open, faults::Effect::Error, 0, 1'000'000},
                        {.unnamed_file_error = EOPNOTSUPP});
            {
                platform::StagedOutputFile staged(tmp / name);
                expect_recognisable(staged.temporary_path().filename().string(), name, limit);
            }
            faults::disarm();
            // With unnamed files, a copy that replaces a file is linked under a
            // hidden name first, then renamed over it.
            write_file(tmp / name, Bytes{1, 2, 3});
            faults::arm(tmp.path(), {faults::OpClass::Open, faults::Effect::Error, 0, 1'000'000});
            {
                platform::StagedOutputFile staged(tmp / name);
                staged.write_at(0, Bytes{4, 5}.data(), 2);
                staged.commit();
            }
            const std::vector<faults::Call> calls = faults::calls();
            faults::disarm();
            const auto first_name = std::find_if(calls.begin(), calls.end(),
                                                 [](const faults::Call& c) { return c.kind == faults::Call::Name; });
            ASSERT_NE(first_name, calls.end());
            expect_recognisable(first_name->path.filename().string(), name, limit);
            EXPECT_EQ(tmp.entries(), std::vector<std::string>{name});
            fs::remove(tmp / name);
            if (HasFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// What the kernel answers when it cannot make an unnamed file: the ways it
// says "not here" lead to a file staged by name; any other answer is the
// folder's own refusal, and the repair ends with it.

struct UnnamedRefusal {
    const char* name;
    int error;
    bool staged_by_name;  // else the repair fails with the error
};

void PrintTo(const UnnamedRefusal& c, std::ostream* os) { *os << c.name; }

class UnnamedRefusalTest : public ::testing::TestWithParam<UnnamedRefusal> {};

TEST_P(UnnamedRefusalTest, StagesByNameWhereTheKernelCannotMakeAnUnnamedFile) {
    const UnnamedRefusal& c = GetParam();
    TempFolder tmp;
    const fs::path input = tmp / "in.mp4";
    const fs::path output = tmp / "out.mp4";
    const Bytes file = cat(garbage(100), box(32, "moov"), box(5000, "mdat"));
    write_file(input, file);
    faults::arm(tmp.path(), {faults::OpClass::Open, faults::Effect::Error, 0, 1'000'000}, {.unnamed_file_error = c.error});
    std::optional<RepairResult> result;
    std::string error;
    try {
        result = repair_mp4(input, output);
    } catch (const FileError& e) {
        error = e.what();
    }
    const std::vector<faults::Call> calls = faults::calls();
    faults::disarm();
    if (!c.staged_by_name) {
        EXPECT_EQ(error, "Could not create '" + output.string() + "': " + std::strerror(c.error));
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
        return;
    }
    ASSERT_EQ(error, "");
    ASSERT_TRUE(result && result->repaired);
    // Created under a hidden name in the output's folder, then given its name.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().kind, faults::Call::Create);
    EXPECT_EQ(calls.front().path.parent_path(), tmp.path());
    EXPECT_EQ(calls.front().path.filename().string().rfind(".out.mp4.", 0), 0U) << calls.front().path;
    EXPECT_EQ(read_file(output).size(), file.size());
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, UnnamedRefusalTest,
                         ::testing::Values(UnnamedRefusal{"not_supported_by_the_file_system", EOPNOTSUPP, true},
                                           UnnamedRefusal{"kernel_older_than_unnamed_files", EISDIR, true},
                                           UnnamedRefusal{"flag_unknown", EINVAL, true},
                                           UnnamedRefusal{"folder_not_writable", EACCES, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// The order of the commit: the copy reaches the disk before it takes the
// output's name, and the folder, which holds the name, after; otherwise a
// crash could leave the output's name on a half-written copy, or on nothing.

struct CommitCase {
    const char* name;
    faults::Limits limits;
    bool old_copy;        // a file is at the output already, and is replaced
    bool keep_existing;   // RepairControl::keep_existing_output
};

void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class CommitOrderTest : public ::testing::TestWithParam<CommitCase> {};

TEST_P(CommitOrderTest, FlushesTheCopyBeforeItsNameAndTheFolderAfter) {
    const CommitCase& c = GetParam();
    TempFolder tmp;
    const fs::path input = tmp / "in.mp4";
    const fs::path output = tmp / "out.mp4";
    write_file(input, cat(garbage(100), box(32, "moov"), box(5000, "mdat")));
    if (c.old_copy) write_file(output, Bytes(10, 7));
    faults::arm(tmp.path(), {faults::OpClass::Open, faults::Effect::Error, 0, 1'000'000}, c.limits);
    RepairControl control;
    control.keep_existing_output = c.keep_existing;
    EXPECT_TRUE(repair_mp4(input, output, {}, DEFAULT_LEADING_SEARCH_CAP, control).repaired);
    const std::vector<faults::Call> calls = faults::calls();
    faults::disarm();

    const auto is = [](faults::Call::Kind kind, const fs::path& path) {
        return [=](const faults::Call& call) { return call.kind == kind && call.path == path; };
    };
    const auto named = std::find_if(calls.begin(), calls.end(), is(faults::Call::Name, output));
    ASSERT_NE(named, calls.end()) << "the output was never given its name";
    EXPECT_TRUE(std::any_of(calls.begin(), named, [](const faults::Call& call) { return call.kind == faults::Call::FlushFile; }))
        << "the copy took the output's name before it was flushed";
    EXPECT_TRUE(std::any_of(named + 1, calls.end(), is(faults::Call::FlushFolder, tmp.path())))
        << "the folder was not flushed after the rename";
}

INSTANTIATE_TEST_SUITE_P(
    Commits, CommitOrderTest,
    ::testing::Values(CommitCase{"unnamed_new", {}, false, false}, CommitCase{"unnamed_replacing", {}, true, false},
                      CommitCase{"unnamed_never_replacing", {}, false, true},
                      CommitCase{"by_name_new", {.unnamed_file_error = EOPNOTSUPP}, false, false},
                      CommitCase{"by_name_replacing", {.unnamed_file_error = EOPNOTSUPP}, true, false},
                      CommitCase{"by_name_never_replacing", {.unnamed_file_error = EOPNOTSUPP}, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace video_repair
