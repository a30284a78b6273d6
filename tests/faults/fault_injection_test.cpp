// Every operation of the file system fails in turn, in both modes and in the
// rebuild of a lost index, through
// the real path-based calls: each call must end with a clear error that
// names the file and the platform's reason (or, where the failure is
// harmless, with exactly the result of an undisturbed run), and leave no
// partial or temporary file, an existing output and the input unchanged,
// and no descriptor open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/video_repair.h"
#include "tests/faults/libc_faults.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using namespace video_repair::fixtures;
using faults::Effect;
using faults::Fault;
using faults::OpClass;

constexpr std::string_view TRAILER_MARKER = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";

struct Sample {
    const char* name;
    Bytes (*make)();
    // no_kernel_copy: copy through read and write, in 4 MiB blocks;
    // shares_blocks: whole blocks shared with the input, the ends copied.
    faults::Limits limits;
    // The reference recording the rebuild is run with, outside the watched
    // folder; none: the sample is repaired in both modes instead.
    const char* reference = nullptr;
};

Bytes damaged_start() { return cat(garbage(1000), box(24, "moov"), box(3000, "mdat")); }

Bytes broken_sizes() {
    return cat(ftyp(), box_declaring(90000, "free", 40), box(32, "moov"), box_declaring(5, "mdat", 2000),
               box(16, "skip"));
}

// Bytes 5 on encrypted, and the 334-byte ransomware trailer behind the file.
Bytes ransomware_trailer() {
    Bytes b = cat(ftyp(), box(600, "mdat"), box(40, "moov"));
    const Bytes noise = garbage(300, 3);
    std::copy(noise.begin(), noise.end(), b.begin() + 5);
    Bytes trailer(256, 0x5A);
    append(trailer, "0123456789ABCDEF0123456789ABCDEF01234567");
    append(trailer, TRAILER_MARKER);
    return cat(b, trailer);
}

Bytes no_index() { return cat(ftyp(), box(500, "mdat")); }

// Large enough for two blocks of the copy by read and write.
Bytes multi_block() { return cat(garbage(20), box(32, "moov"), box(4 * 1024 * 1024 + 512 * 1024, "mdat")); }

// Blocks shared with the input behind a placeholder's header, in a file
// that ends inside a block.
Bytes sharing_blocks() { return cat(garbage(4200), box(32, "moov"), box(900'001, "mdat")); }

// A camera's recording that lost its index: the sample recording cut in
// the middle of its media data. Rebuilt from the sample itself, or refused
// with a recording of another picture size.
constexpr const char* SAME_RECORDING = "moov_at_end.mp4";
constexpr const char* OTHER_PICTURE_SIZE = "reference_pairs/misfit_320x240_reference.mp4";

Bytes lost_index() {
    const Bytes whole = read_file(fs::path(VR_SAMPLES_DIR) / SAME_RECORDING);
    for (std::size_t p = 0; p + 8 <= whole.size();) {
        const std::size_t size = (std::size_t{whole[p]} << 24) | (std::size_t{whole[p + 1]} << 16) |
                                 (std::size_t{whole[p + 2]} << 8) | whole[p + 3];
        if (std::equal(whole.begin() + static_cast<std::ptrdiff_t>(p + 4), whole.begin() + static_cast<std::ptrdiff_t>(p + 8), "mdat"))
            return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(p + size * 6 / 10));
        if (size < 8) break;
        p += size;
    }
    throw std::runtime_error("the sample recording has no mdat");
}

const Sample SAMPLES[] = {
    {"clean", [] { return clean_file(4000); }, {}},
    {"damaged_start", damaged_start, {}},
    {"broken_sizes", broken_sizes, {}},
    {"ransomware_trailer", ransomware_trailer, {}},
    {"no_index", no_index, {}},
    {"multi_block_by_read_and_write", multi_block, {.no_kernel_copy = true}},
    // Where the file system has no unnamed files, the copy is staged under a
    // hidden name beside the output.
    {"damaged_start_staged_by_name", damaged_start, {.unnamed_file_error = EOPNOTSUPP}},
    {"sharing_blocks", sharing_blocks, {.shares_blocks = true}},
    {"lost_index", lost_index, {}, SAME_RECORDING},
    {"lost_index_other_reference", lost_index, {}, OTHER_PICTURE_SIZE},
};

struct FaultKind {
    const char* name;
    Fault fault;
    // Retried or absorbed by the file layer: the run must give exactly the
    // undisturbed result, never an error.
    bool harmless = false;
};

const FaultKind FAULT_KINDS[] = {
    {"open_denied", {OpClass::Open, Effect::Error, EACCES}},
    {"open_interrupted", {OpClass::Open, Effect::Error, EINTR}, true},
    {"too_many_open_files", {OpClass::Open, Effect::Error, EMFILE}},
    {"size_unreadable", {OpClass::Stat, Effect::Error, EACCES}},
    {"read_error", {OpClass::Read, Effect::Error, EIO}},
    {"short_reads", {OpClass::Read, Effect::ShortRead, 0}, true},
    {"input_shrinks", {OpClass::Read, Effect::Shrink, 0}},
    {"input_shrinks_after_the_read", {OpClass::Read, Effect::ShrinkAfter, 0}},
    {"write_error", {OpClass::Write, Effect::Error, EIO}},
    {"short_writes", {OpClass::Write, Effect::ShortWrite, 0}, true},
    {"disk_full", {OpClass::Write, Effect::FillDisk, 0}},
    {"quota_exceeded", {OpClass::Write, Effect::Error, EDQUOT}},
    {"fsync_error", {OpClass::Sync, Effect::Error, EIO}},
    {"close_error", {OpClass::Close, Effect::Error, EIO}},
    {"rename_denied", {OpClass::Rename, Effect::Error, EACCES}},
    {"folder_not_creatable", {OpClass::MakeDir, Effect::Error, EACCES}},
};

enum class Mode { Normal, Ransomware, Rebuild };

// Where the output goes: beside an older copy, alone, or into folders that
// do not exist yet.
enum class Destination { ReplacesOldCopy, NewFile, NewFolders };

struct Outcome {
    std::optional<RepairResult> result;
    std::string error;
    bool file_error = false;  // the failure came as the engine's FileError
};

Outcome run(Mode mode, const fs::path& in, const fs::path& out, const char* reference = nullptr) {
    Outcome o;
    try {
        RepairOptions rebuild;
        if (reference) rebuild.reference = fs::path(VR_SAMPLES_DIR) / reference;
        o.result = mode == Mode::Normal ? repair_mp4(in, out)
                   : mode == Mode::Rebuild ? repair(in, out, rebuild)
                                           : repair_ransomware_prefix(in, out);
    } catch (const FileError& e) {
        o.error = e.what();
        o.file_error = true;
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

std::set<std::string> open_descriptors() {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fds.insert(e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string());
    }
    return fds;
}

// Every file and folder under `root` but `input` (compared on its own),
// with its bytes; a folder's are empty.
std::map<fs::path, Bytes> files_under(const fs::path& root, const fs::path& input) {
    std::map<fs::path, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory()) files[e.path()] = {};
        if (e.is_regular_file() && e.path() != input) files[e.path()] = read_file(e.path());
    }
    return files;
}

std::string errno_text(int error) { return std::strerror(error); }

using Param = std::tuple<int, Mode, Destination, int>;  // sample, mode, destination, fault kind

class FaultMatrix : public ::testing::TestWithParam<Param> {};

TEST_P(FaultMatrix, EveryOperationFailsInTurnWithoutHarm) {
    const auto [sample_index, mode, destination, kind_index] = GetParam();
    const Sample& sample = SAMPLES[sample_index];
    const FaultKind& kind = FAULT_KINDS[kind_index];

    TempFolder tmp;
    const fs::path input = tmp / "in.mp4";
    write_file(input, sample.make());
    const Bytes input_bytes = read_file(input);
    const fs::path out_folder = destination == Destination::NewFolders ? tmp / "new" / "folders" : tmp.path();
    const fs::path output = out_folder / "out.mp4";
    const Bytes old_copy = cat(ftyp(), box(64, "free", 0x11));

    // The undisturbed run gives the only acceptable result.
    if (destination == Destination::ReplacesOldCopy) write_file(output, old_copy);
    const Outcome reference = run(mode, input, output, sample.reference);
    ASSERT_TRUE(reference.result) << reference.error;
    const std::optional<Bytes> reference_copy =
        reference.result->repaired ? std::optional<Bytes>(read_file(output)) : std::nullopt;

    int errors = 0;
    int same_results = 0;
    int n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 1000) << "the operations never run out";
        std::error_code ec;
        fs::remove_all(tmp / "new", ec);
        fs::remove(output, ec);
        if (destination == Destination::ReplacesOldCopy) write_file(output, old_copy);
        const auto files_before = files_under(tmp.path(), input);
        const auto fds_before = open_descriptors();

        Fault fault = kind.fault;
        fault.at = n;
        faults::arm(tmp.path(), fault, sample.limits);
        const Outcome got = run(mode, input, output, sample.reference);
        faults::disarm();
        if (!faults::fired()) break;

        SCOPED_TRACE(std::string(kind.name) + " at operation " + std::to_string(n));
        EXPECT_EQ(open_descriptors(), fds_before);
        EXPECT_EQ(read_file(input), input_bytes) << "the input changed";

        const bool shrinks = kind.fault.effect == Effect::Shrink || kind.fault.effect == Effect::ShrinkAfter;
        if (kind.harmless) {
            EXPECT_TRUE(got.result) << "a failure the file layer absorbs ended the repair: " << got.error;
        }
        if (!got.result) {
            ++errors;
            EXPECT_TRUE(got.file_error) << "not a FileError: " << got.error;
            // The message names the file and says what went wrong.
            const auto names = [&got](const fs::path& p) {
                return got.error.find("'" + p.string() + "'") != std::string::npos;
            };
            const bool names_file = names(input) || names(output) || names(out_folder);
            EXPECT_TRUE(names_file) << got.error;
            const auto says = [&got](const std::string& reason) { return got.error.find(reason) != std::string::npos; };
            if (shrinks) {
                EXPECT_TRUE(says("changed during the repair")) << got.error;
            } else if (kind.fault.effect == Effect::FillDisk) {
                EXPECT_TRUE(says(errno_text(ENOSPC))) << got.error;
            } else if (kind.fault.op == OpClass::Stat) {
                // A folder whose parent cannot be looked at is then created
                // without it, and that is the failure the platform reports.
                EXPECT_TRUE(says(errno_text(kind.fault.error)) || says(errno_text(ENOENT))) << got.error;
            } else {
                EXPECT_TRUE(says(errno_text(kind.fault.error))) << got.error;
            }
            EXPECT_EQ(files_under(tmp.path(), input), files_before) << "a partial or temporary file was left";
            continue;
        }
        // A shorter file read as if it ended there would give a false verdict.
        EXPECT_FALSE(shrinks) << "a shrinking input was judged, not refused";
        // A harmless failure (an ignored close or folder sync, an interrupted
        // open, a short read or write):
        // the result and the copy are exactly those of the undisturbed run.
        ++same_results;
        EXPECT_EQ(got.result->repaired, reference.result->repaired) << got.error;
        EXPECT_EQ(got.result->notes, reference.result->notes);
        EXPECT_EQ(got.result->leading_bytes_patched, reference.result->leading_bytes_patched);
        if (reference_copy) {
            EXPECT_EQ(read_file(output), *reference_copy) << "a wrong copy was reported as repaired";
        } else {
            EXPECT_EQ(files_under(tmp.path(), input), files_before);
        }
    }
    RecordProperty("operations", n - 1);
    RecordProperty("errors", errors);
    RecordProperty("same_results", same_results);
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    const auto [sample, mode, destination, kind] = info.param;
    static const char* destinations[] = {"replaces_old_copy", "new_file", "new_folders"};
    static const char* modes[] = {"_normal_", "_ransomware_", "_rebuild_"};
    return std::string(SAMPLES[sample].name) + modes[static_cast<int>(mode)] +
           destinations[static_cast<int>(destination)] + "_" + FAULT_KINDS[kind].name;
}

// Every file and fault in both modes, replacing an older copy and writing a
// new one. New folders matter only to the faults of making and finding
// folders and opening files in them; the copy by read and write only to
// reads and writes.
std::vector<Param> all_cases() {
    std::vector<Param> cases;
    for (int sample = 0; sample < static_cast<int>(std::size(SAMPLES)); ++sample) {
        for (int kind = 0; kind < static_cast<int>(std::size(FAULT_KINDS)); ++kind) {
            const OpClass op = FAULT_KINDS[kind].fault.op;
            const faults::Limits& limits = SAMPLES[sample].limits;
            const bool copy_only = limits.no_kernel_copy || limits.shares_blocks;  // matters to reads and writes
            if (copy_only && op != OpClass::Read && op != OpClass::Write) continue;
            for (const Mode mode : {Mode::Normal, Mode::Ransomware, Mode::Rebuild}) {
                // The rebuild, with the copy it writes beside its scan, on
                // the recording that lost its index.
                if ((mode == Mode::Rebuild) != (SAMPLES[sample].reference != nullptr)) continue;
                for (const Destination destination :
                     {Destination::ReplacesOldCopy, Destination::NewFile, Destination::NewFolders}) {
                    const bool folder_fault = op == OpClass::MakeDir || op == OpClass::Stat || op == OpClass::Open;
                    if (destination == Destination::NewFolders && !folder_fault) continue;
                    if (destination != Destination::NewFolders && op == OpClass::MakeDir) continue;
                    cases.emplace_back(sample, mode, destination, kind);
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllFiles, FaultMatrix, ::testing::ValuesIn(all_cases()), param_name);

// A failure that lasts far longer than any retry would: the file layer
// gives up by itself, with its error for the file, and leaves nothing.
struct LastingCase {
    const char* name;
    OpClass op;
    int error;
    bool on_input;  // the input's folder is watched, else the output's only
    faults::Limits limits;
    const char* words;  // the error's first words
};

const LastingCase LASTING_CASES[] = {
    {"input_never_opens", OpClass::Open, EACCES, true, {}, "Could not open"},
    {"every_staged_name_taken", OpClass::Open, EEXIST, false, {.unnamed_file_error = EOPNOTSUPP}, "Could not create"},
    {"every_name_for_the_commit_taken", OpClass::Rename, EEXIST, false, {}, "Could not save"},
};

void PrintTo(const LastingCase& c, std::ostream* os) { *os << c.name; }

class LastingFault : public ::testing::TestWithParam<LastingCase> {};

TEST_P(LastingFault, EndsInAnErrorForTheFileWithoutLooping) {
    const LastingCase& c = GetParam();
    constexpr int LASTS_FOR = 5000;  // operations, far more than any retry loop should try
    TempFolder tmp;
    fs::create_directories(tmp / "in");
    fs::create_directories(tmp / "out");
    const fs::path input = tmp / "in" / "in.mp4";
    const fs::path output = tmp / "out" / "out.mp4";
    write_file(input, damaged_start());

    faults::arm(c.on_input ? tmp / "in" : tmp / "out", {c.op, Effect::Error, c.error, 1, LASTS_FOR}, c.limits);
    const Outcome got = run(Mode::Normal, input, output);
    const int tries = faults::disarm();

    EXPECT_LT(tries, LASTS_FOR) << "the tries went on until the fault ended";
    ASSERT_FALSE(got.result) << "repaired although every try failed";
    EXPECT_TRUE(got.file_error) << got.error;
    EXPECT_EQ(got.error, std::string(c.words) + " '" + (c.on_input ? input : output).string() + "': " +
                             errno_text(c.error));
    EXPECT_TRUE(fs::is_empty(tmp / "out")) << "a file was left beside the output";
}

INSTANTIATE_TEST_SUITE_P(Faults, LastingFault, ::testing::ValuesIn(LASTING_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace video_repair
