// What the repair accepts as its input and its output, and what it does
// when the input changes under it: on the real file system, with the odd
// file types a careless user or a hostile environment brings.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/platform/text_encoding.h"
#include "engine/video_repair.h"
#include "tests/support/box_builder.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::box;
using fixtures::cat;
using fixtures::TempFolder;

// Damaged at the start, so that the log callback runs during the analysis.
const Bytes DAMAGED = cat(box(16, "abcd"), fixtures::clean_file(100'000));
// Intact, so that the first progress report comes when the analysis is done.
const Bytes CLEAN = fixtures::clean_file(100'000);

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Outputs -------------------------------------------------------------

#ifndef _WIN32
// A unix-domain socket bound at `path`; the descriptor stays open for the test.
int bind_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// A character device like /dev/null. As root, a node of its own made with
// mknod: a fault that replaced it must not replace the system's /dev/null.
// Others cannot replace anything in /dev.
fs::path device_node(const TempFolder& folder) {
    const fs::path node = folder / "null";
    if (::geteuid() != 0) return "/dev/null";
    if (fs::is_character_file(node) || ::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return node;
    return "/dev/null";  // no device nodes may be made here
}

// A private copy of the mount table for this test process (the system's is
// never touched); false where the kernel or the container does not allow it.
bool private_mounts(std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}
#endif

struct BadOutput {
    const char* name;
    // Makes the output in `tmp` and returns its path as the user gives it.
    std::function<std::string(const TempFolder&)> make;
    std::string says;
};

class BadOutputTest : public ::testing::TestWithParam<BadOutput> {};

// Refused before a byte of the input is read, with an error naming the
// output; whatever is there stays what it was, and nothing is added.
TEST_P(BadOutputTest, IsRefusedBeforeAnythingIsRead) {
    TempFolder tmp;
    fixtures::write_file(tmp / "in.mp4", DAMAGED);
    const std::string output = GetParam().make(tmp);
    const std::vector<std::string> entries = tmp.entries();
    std::error_code ec;
    const fs::file_status before = fs::symlink_status(output, ec);

    RepairOptions options;
    int progress_calls = 0;
    options.control.progress = [&](std::uint64_t, std::uint64_t) { ++progress_calls; };
    const std::string error = error_of([&] { repair(tmp / "in.mp4", output, options); });
    EXPECT_TRUE(contains(error, "'" + output + "'")) << error;
    EXPECT_TRUE(contains(error, GetParam().says)) << error;
    EXPECT_EQ(progress_calls, 0) << "the input was read first";
    EXPECT_EQ(tmp.entries(), entries);
    EXPECT_EQ(fs::symlink_status(output, ec).type(), before.type());
    EXPECT_EQ(fixtures::read_file(tmp / "in.mp4"), DAMAGED);
}

std::vector<BadOutput> bad_outputs() {
    std::vector<BadOutput> cases = {
        {"empty", [](const TempFolder&) { return std::string(); }, "names no file"},
        {"root", [](const TempFolder&) { return fs::path("/").string(); }, "names a folder"},
        {"dot", [](const TempFolder& folder) { return (folder / ".").string(); }, "names a folder"},
        {"dot_dot", [](const TempFolder& folder) { return (folder / "..").string(); }, "names a folder"},
        {"trailing_separator", [](const TempFolder& folder) { return (folder / "out.mp4").string() + "/"; }, "names a folder"},
        {"existing_folder",
         [](const TempFolder& folder) {
             fs::create_directory(folder / "out.mp4");
             return (folder / "out.mp4").string();
         },
         "is a folder"},
    };
#ifndef _WIN32
    const std::vector<BadOutput> posix = {
        {"device", [](const TempFolder& folder) { return device_node(folder).string(); }, "is a device"},
        {"link_to_device",
         [](const TempFolder& folder) {
             fs::create_symlink(device_node(folder), folder / "out.mp4");
             return (folder / "out.mp4").string();
         },
         "is a link to a device"},
        {"named_pipe",
         [](const TempFolder& folder) {
             ::mkfifo((folder / "out.mp4").c_str(), 0600);
             return (folder / "out.mp4").string();
         },
         "is a named pipe"},
        {"socket",
         [](const TempFolder& folder) {
             bind_socket(folder / "out.sock");
             return (folder / "out.sock").string();
         },
         "is a socket"},
        {"link_to_nothing",
         [](const TempFolder& folder) {
             fs::create_symlink(folder / "gone.mp4", folder / "out.mp4");
             return (folder / "out.mp4").string();
         },
         "is a link to nothing"},
        {"folder_above_is_a_file",
         [](const TempFolder& folder) {
             fixtures::write_file(folder / "file", Bytes{1});
             return (folder / "file" / "sub" / "out.mp4").string();
         },
         "Not a directory"},
    };
    cases.insert(cases.end(), posix.begin(), posix.end());
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Outputs, BadOutputTest, ::testing::ValuesIn(bad_outputs()),
                         case_name<BadOutput>);

#ifndef _WIN32
TEST(OutputMountPoints, AFileMountedOverAnotherIsRefusedBeforeTheCopy) {
    TempFolder tmp;
    fixtures::write_file(tmp / "in.mp4", DAMAGED);
    fixtures::write_file(tmp / "out.mp4", Bytes{9, 9});
    fixtures::write_file(tmp / "other.mp4", Bytes{7});
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    if (::mount((tmp / "other.mp4").c_str(), (tmp / "out.mp4").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    // A tmpfs mounted on a folder: the folder is the mount point.
    fs::create_directory(tmp / "disk");
    const bool tmpfs = ::mount("tmpfs", (tmp / "disk").c_str(), "tmpfs", 0, "size=1m") == 0;

    const std::string file_error = error_of([&] { repair_mp4(tmp / "in.mp4", tmp / "out.mp4"); });
    EXPECT_TRUE(contains(file_error, "is a mount point")) << file_error;
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), Bytes{7});
    if (tmpfs) {
        const std::string folder_error = error_of([&] { repair_mp4(tmp / "in.mp4", tmp / "disk"); });
        EXPECT_TRUE(contains(folder_error, "is a folder")) << folder_error;
        EXPECT_TRUE(fs::is_empty(tmp / "disk"));
        ::umount2((tmp / "disk").c_str(), MNT_DETACH);
    }
    ::umount2((tmp / "out.mp4").c_str(), MNT_DETACH);
}

// As cp does: the link stays, and the file it leads to gets the copy.
TEST(OutputLinks, ALinkIsWrittenThroughToItsTarget) {
    TempFolder tmp;
    fixtures::write_file(tmp / "in.mp4", DAMAGED);
    fs::create_directory(tmp / "videos");
    fixtures::write_file(tmp / "videos" / "target.mp4", Bytes{1, 2, 3});
    fs::create_directory(tmp / "links");
    fs::create_symlink("../videos/target.mp4", tmp / "links" / "out.mp4");

    const RepairResult r = repair_mp4(tmp / "in.mp4", tmp / "links" / "out.mp4");
    EXPECT_TRUE(r.repaired);
    EXPECT_EQ(r.output_path, tmp / "links" / "out.mp4");
    EXPECT_TRUE(fs::is_symlink(tmp / "links" / "out.mp4"));
    EXPECT_EQ(fs::read_symlink(tmp / "links" / "out.mp4"), "../videos/target.mp4");
    const Bytes copy = fixtures::read_file(tmp / "videos" / "target.mp4");
    EXPECT_EQ(copy.size(), DAMAGED.size());
    EXPECT_NE(copy, DAMAGED);  // repaired
    EXPECT_EQ(fs::directory_iterator(tmp / "videos")->path().filename(), "target.mp4");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "videos"), fs::directory_iterator()), 1);
}

TEST(OutputLinks, ALinkToTheInputIsTheInput) {
    TempFolder tmp;
    fixtures::write_file(tmp / "in.mp4", DAMAGED);
    fs::create_directory(tmp / "sub");
    fs::create_symlink("../in.mp4", tmp / "sub" / "out.mp4");
    EXPECT_THROW(repair_mp4(tmp / "in.mp4", tmp / "sub" / "out.mp4"), RepairRefused);
    EXPECT_EQ(fixtures::read_file(tmp / "in.mp4"), DAMAGED);
}
#endif

// Folders made for the output are removed again when the repair fails
// after making them; a folder that was there before stays.
TEST(OutputFolders, AFailedRepairRemovesTheFoldersItCreated) {
    TempFolder tmp;
    const fs::path in = tmp / "in.mp4";
    fixtures::write_file(in, DAMAGED);
    fs::create_directory(tmp / "there");
    fixtures::write_file(in, CLEAN);
    RepairControl control;
    // The first report comes when the analysis is done, before the copy.
    bool shrunk = false;
    control.progress = [&](std::uint64_t, std::uint64_t) {
        if (!shrunk) fs::resize_file(in, 1000);
        shrunk = true;
    };
    const std::string error = error_of(
        [&] { repair_mp4(in, tmp / "there" / "new" / "deeper" / "out.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, control); });
    EXPECT_TRUE(contains(error, "changed during the repair")) << error;
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "there"}));
    EXPECT_TRUE(fs::is_empty(tmp / "there"));
}

// ---- The front end's check of the copy -------------------------------------

#ifndef _WIN32  // the Windows build has no playback check, and stages its copy unshared

// The check sees the finished copy, readable at the path it is handed, before
// anything is saved; a copy it finds does not open is never saved, neither the
// file nor the folders made for it, and a file already there stays.
TEST(CopyCheck, ACopyThatDoesNotOpenIsNeverSaved) {
    for (const bool ransomware : {false, true}) {
        SCOPED_TRACE(ransomware ? "ransomware mode" : "normal mode");
        TempFolder tmp;
        const fs::path in = tmp / "in.mp4";
        fixtures::write_file(in, DAMAGED);
        fs::create_directory(tmp / "there");
        fixtures::write_file(tmp / "there" / "kept.mp4", Bytes{1, 2, 3});
        RepairControl control;
        std::vector<Bytes> seen;
        control.check_copy = [&](const fs::path& copy) {
            seen.push_back(fixtures::read_file(copy));
            return CopyVerdict{false, "it holds no video or audio stream"};
        };
        for (const fs::path& out : {tmp / "there" / "new" / "out.mp4", tmp / "there" / "kept.mp4"}) {
            const RepairResult r = ransomware ? repair_ransomware_prefix(in, out, {}, RANSOMWARE_LEADING_SEARCH_CAP, control)
                                              : repair_mp4(in, out, {}, DEFAULT_LEADING_SEARCH_CAP, control);
            EXPECT_FALSE(r.repaired);
            EXPECT_FALSE(r.output_path.has_value());
            EXPECT_EQ(r.leading_bytes_patched, 0U);
            ASSERT_FALSE(r.notes.empty());
            EXPECT_EQ(r.notes.back(),
                      "The box structure could not be made to open: even after the repair, a player cannot open the "
                      "copy (it holds no video or audio stream), so no copy was saved.");
        }
        ASSERT_EQ(seen.size(), 2U);
        EXPECT_EQ(seen[0], cat(fixtures::ftyp(), CLEAN)) << "the check saw another copy than the repair wrote";
        EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"in.mp4", "there"}));
        EXPECT_EQ(fs::directory_iterator(tmp / "there")->path().filename(), "kept.mp4");
        EXPECT_EQ(fixtures::read_file(tmp / "there" / "kept.mp4"), (Bytes{1, 2, 3}));
    }
}

TEST(CopyCheck, ACopyThatOpensIsSavedOnceChecked) {
    TempFolder tmp;
    const fs::path in = tmp / "in.mp4";
    fixtures::write_file(in, CLEAN);
    RepairControl control;
    int checks = 0;
    control.check_copy = [&](const fs::path& copy) {
        ++checks;
        EXPECT_FALSE(fs::exists(tmp / "out.mp4")) << "checked after it was saved";
        EXPECT_EQ(fixtures::read_file(copy), CLEAN);
        return CopyVerdict{};
    };
    const RepairResult r = repair_mp4(in, tmp / "out.mp4", {}, DEFAULT_LEADING_SEARCH_CAP, control);
    EXPECT_TRUE(r.repaired);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(fixtures::read_file(tmp / "out.mp4"), CLEAN);
}
#endif

// ---- Names ---------------------------------------------------------------

// The longest name a folder takes: 255 bytes on Linux, 85 CJK characters in
// UTF-8; 255 UTF-16 units on Windows, here in ASCII, since Wine keeps names
// in the host's file system, which counts bytes.
std::string longest_name() {
    std::string name;
#ifdef _WIN32
    name.assign(251, 'v');
#else
    for (int i = 0; i < 83; ++i) name += "\xe8\xa6\x96";  // 249 bytes
    name += "ab";
#endif
    return name + ".mp4";
}

TEST(LongNames, TheLongestNameTheFolderTakesIsWrittenAndReplaced) {
    TempFolder tmp;
    fixtures::write_file(tmp / "in.mp4", DAMAGED);
    const std::string name = longest_name();
    const fs::path file_name = video_repair::platform::path_from_utf8(name);
#ifdef _WIN32
    // A name this long makes the whole path longer than MAX_PATH, which only
    // Windows' extended-length form takes.
    const fs::path out = fs::path(L"\\\\?\\" + fs::absolute(tmp.path()).native()) / file_name;
#else
    const fs::path out = tmp.path() / file_name;
#endif
    for (const char* round : {"new", "replacing the first copy"}) {
        SCOPED_TRACE(round);
        const std::string error = error_of([&] { EXPECT_TRUE(repair_mp4(tmp / "in.mp4", out).repaired); });
        EXPECT_EQ(error, "");
        EXPECT_EQ(fixtures::read_file(out).size(), DAMAGED.size());
        EXPECT_EQ(tmp.entries().size(), 2U);
    }
}

// ---- Inputs --------------------------------------------------------------

#ifndef _WIN32
struct BadInput {
    const char* name;
    std::function<fs::path(const TempFolder&)> make;
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

// Refused at once, without waiting for a writer or reading a device, with
// an error saying that it is not a regular file; nothing is written.
TEST_P(BadInputTest, IsRefusedAtOnce) {
    TempFolder tmp;
    const fs::path input = GetParam().make(tmp);
    const std::vector<std::string> entries = tmp.entries();
    ::alarm(20);  // a blocked open would otherwise hang the test for good
    const std::string error = error_of([&] { repair(input, tmp / "out.mp4"); });
    ::alarm(0);
    EXPECT_TRUE(contains(error, "'" + input.string() + "': it is not a regular file")) << error;
    EXPECT_EQ(tmp.entries(), entries);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadInput{"named_pipe",
                 [](const TempFolder& folder) {
                     ::mkfifo((folder / "in.mp4").c_str(), 0600);
                     return folder / "in.mp4";
                 }},
        BadInput{"link_to_a_named_pipe",
                 [](const TempFolder& folder) {
                     ::mkfifo((folder / "pipe").c_str(), 0600);
                     fs::create_symlink(folder / "pipe", folder / "in.mp4");
                     return folder / "in.mp4";
                 }},
        BadInput{"device", [](const TempFolder&) { return fs::path("/dev/zero"); }},
        BadInput{"kernel_file", [](const TempFolder&) { return fs::path("/proc/self/status"); }},
        BadInput{"socket",
                 [](const TempFolder& folder) {
                     bind_socket(folder / "in.sock");
                     return folder / "in.sock";
                 }}),
    case_name<BadInput>);
#endif

// The input is changed while it is judged, or after it was judged and before
// it is copied: the call ends with the "changed during the repair" error and
// writes nothing, whatever the change.
struct Change {
    const char* name;
    bool after_analysis;  // else during it
    std::uint64_t shrink_to;
    std::uint64_t then_grow_to;  // 0: left as it is
};

class ChangedInputTest : public ::testing::TestWithParam<Change> {};

TEST_P(ChangedInputTest, EndsWithTheChangedError) {
    const Change& change = GetParam();
    TempFolder tmp;
    const fs::path in = tmp / "in.mp4";
    const Bytes& bytes = change.after_analysis ? CLEAN : DAMAGED;
    fixtures::write_file(in, bytes);
    bool changed = false;
    const auto apply = [&] {
        if (changed) return;
        changed = true;
        fs::resize_file(in, change.shrink_to);
        if (change.then_grow_to != 0) fs::resize_file(in, change.then_grow_to);
    };
    RepairOptions options;
    // The log line comes just before the search for the real start of a
    // damaged file; the first progress report on an intact one when its
    // analysis is done.
    if (!change.after_analysis) options.log = [&](const std::string&) { apply(); };
    options.control.progress = [&](std::uint64_t, std::uint64_t) {
        if (change.after_analysis) apply();
    };
    const std::string error = error_of([&] { repair(in, tmp / "out.mp4", options); });
    EXPECT_TRUE(changed);
    EXPECT_TRUE(contains(error, "'" + in.string() + "' changed during the repair")) << error;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"in.mp4"});
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedInputTest,
    ::testing::Values(Change{"shrinks_during_analysis", false, 50'000, 0},
                      Change{"shrinks_and_regrows_during_analysis", false, 50'000, DAMAGED.size()},
                      Change{"shrinks_before_the_copy", true, 50'000, 0},
                      Change{"shrinks_and_regrows_before_the_copy", true, 50'000, CLEAN.size()},
                      Change{"grows_before_the_copy", true, CLEAN.size(), 2 * CLEAN.size()}),
    case_name<Change>);

// ---- The copy's attributes -----------------------------------------------

#ifndef _WIN32
struct ModeCase {
    mode_t input;
    mode_t umask;
    mode_t copy;
};

class CopyModeTest : public ::testing::TestWithParam<ModeCase> {};

// The input's permission bits, as cp gives them: never wider than the
// umask allows; and the input's modification time.
TEST_P(CopyModeTest, TakesTheInputsBitsWithinTheUmaskAndItsTime) {
    TempFolder tmp;
    const fs::path in = tmp / "in.mp4";
    fixtures::write_file(in, DAMAGED);
    ::chmod(in.c_str(), GetParam().input);
    const struct timespec times[2] = {{1'600'000'000, 123'456'789}, {1'500'000'000, 987'654'321}};
    ::utimensat(AT_FDCWD, in.c_str(), times, 0);
    const mode_t old_umask = ::umask(GetParam().umask);
    const bool repaired = repair_mp4(in, tmp / "out.mp4").repaired;
    ::umask(old_umask);
    ASSERT_TRUE(repaired);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "out.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, GetParam().copy) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyModeTest,
                         ::testing::Values(ModeCase{0600, 022, 0600}, ModeCase{0644, 077, 0600},
                                           ModeCase{0640, 002, 0640}, ModeCase{0755, 022, 0755},
                                           ModeCase{04755, 022, 0755}));

// ---- Sparse inputs -------------------------------------------------------

TEST(SparseInputs, HolesAreCopiedAsHoles) {
    TempFolder tmp;
    const fs::path in = tmp / "in.mp4";
    constexpr std::uint64_t GiB = 1ULL << 30;
    // ftyp, moov, then an mdat of 1 GiB of which only the last bytes are written.
    const Bytes head = cat(box(16, "abcd"), fixtures::ftyp(), box(64, "moov"));
    Bytes mdat_header;
    fixtures::append_be32(mdat_header, static_cast<std::uint32_t>(GiB));
    fixtures::append(mdat_header, "mdat");
    fixtures::write_file(in, cat(head, mdat_header));
    fs::resize_file(in, head.size() + GiB - 4096);
    {
        std::FILE* f = std::fopen(in.c_str(), "ab");
        const Bytes tail(4096, 0x5C);
        std::fwrite(tail.data(), 1, tail.size(), f);
        std::fclose(f);
    }
    struct stat st {};
    ::stat(in.c_str(), &st);
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 > 64 * 1024 * 1024)
        GTEST_SKIP() << "the file system here keeps no holes";

    ASSERT_TRUE(repair_mp4(in, tmp / "out.mp4").repaired);
    ASSERT_EQ(::stat((tmp / "out.mp4").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), head.size() + GiB);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 16ULL * 1024 * 1024) << "the holes were filled";
    std::FILE* f = std::fopen((tmp / "out.mp4").c_str(), "rb");
    Bytes tail(4096);
    std::fseek(f, static_cast<long>(head.size() + GiB - 4096), SEEK_SET);
    EXPECT_EQ(std::fread(tail.data(), 1, tail.size(), f), tail.size());
    std::fclose(f);
    EXPECT_EQ(tail, Bytes(4096, 0x5C));
}
#endif

}  // namespace
}  // namespace video_repair
