// The Windows file layer and the repair on real Windows files: names beyond
// ASCII, offsets past 4 GiB, the staged copy's hygiene, and Windows' own
// words in every error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/file_io.h"
#include "engine/video_repair.h"
#include "tests/support/box_builder.h"

namespace {

namespace fs = std::filesystem;
using video_repair::FileError;
using video_repair::platform::InputFile;
using video_repair::platform::StagedOutputFile;
using namespace video_repair::fixtures;

constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// What Windows itself says for `code`, looked up independently of the code
// under test.
std::string windows_words(DWORD code) {
    wchar_t* buffer = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0,
                   nullptr);
    std::wstring text = buffer != nullptr ? std::wstring(buffer) : std::wstring();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    EXPECT_FALSE(text.empty()) << "Windows has no text for error " << code;
    return utf8(fs::path(text));
}

// The message of the FileError that `action` throws.
std::string file_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const FileError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no FileError was thrown";
    return {};
}

// A fresh folder with a non-ASCII name, removed with its content at the end.
class WindowsFolder {
public:
    WindowsFolder() {
        std::random_device random;
        path_ = fs::temp_directory_path() / (L"vr_windows_ä_" + std::to_wstring(random()) + std::to_wstring(random()));
        fs::create_directories(path_);
    }
    ~WindowsFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WindowsFolder(const WindowsFolder&) = delete;
    WindowsFolder& operator=(const WindowsFolder&) = delete;

    fs::path operator/(const fs::path& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

    // Every name in the folder, hidden ones included, as Windows spells them.
    std::vector<std::wstring> names() const {
        std::vector<std::wstring> found;
        for (const auto& entry : fs::directory_iterator(path_)) found.push_back(entry.path().filename().native());
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    fs::path path_;
};

// The file held open by "another program" that shares nothing with anyone.
class ExclusiveHandle {
public:
    explicit ExclusiveHandle(const fs::path& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "cannot hold " << utf8(path);
    }
    ~ExclusiveHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    ExclusiveHandle(const ExclusiveHandle&) = delete;
    ExclusiveHandle& operator=(const ExclusiveHandle&) = delete;

private:
    HANDLE handle_;
};

// ftyp, moov, an mdat whose size field overshoots, and the free box that
// really follows it: the repair rewrites the mdat's size to 72.
constexpr std::size_t MDAT_OFFSET = 40;
constexpr std::uint32_t MDAT_REAL_SIZE = 72;

Bytes broken_file() { return cat(ftyp(), box(24, "moov"), box_declaring(999, "mdat", MDAT_REAL_SIZE), box(16, "free")); }

Bytes repaired_file() {
    Bytes expected = broken_file();
    put_be32(expected, MDAT_OFFSET, MDAT_REAL_SIZE);
    return expected;
}

// --- Names beyond ASCII -------------------------------------------------------

struct NameCase {
    const char* label;
    const wchar_t* input;
    const wchar_t* output;  // may name folders that do not exist yet
};

void PrintTo(const NameCase& name_case, std::ostream* out) { *out << name_case.label; }

class UnicodeNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(UnicodeNames, RepairReadsAndWritesTheExactNames) {
    const WindowsFolder folder;
    const fs::path input = folder / GetParam().input;
    const fs::path output = folder / GetParam().output;
    write_file(input, broken_file());

    const video_repair::RepairResult result = video_repair::repair_mp4(input, output);

    ASSERT_TRUE(result.repaired);
    EXPECT_EQ(result.output_path, output);
    EXPECT_EQ(read_file(output), repaired_file());
    EXPECT_EQ(read_file(input), broken_file());
    // The copy is where the user asked, under that exact name, and nothing
    // else was left beside it.
    const DWORD attributes = GetFileAttributesW(output.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    std::vector<std::wstring> beside;
    for (const auto& entry : fs::directory_iterator(output.parent_path()))
        beside.push_back(entry.path().filename().native());
    std::vector<std::wstring> expected = {output.filename().native()};
    if (output.parent_path() == input.parent_path()) expected.push_back(input.filename().native());
    std::sort(beside.begin(), beside.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(beside, expected);
}

TEST_P(UnicodeNames, ErrorsNameTheFileInUtf8) {
    const WindowsFolder folder;
    const fs::path missing = folder / GetParam().input;
    const std::string message = file_error_of([&] { video_repair::repair_mp4(missing, folder / L"out.mp4"); });
    EXPECT_EQ(message, "Could not read '" + utf8(missing) + "': " + windows_words(ERROR_FILE_NOT_FOUND));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, UnicodeNames,
    ::testing::Values(NameCase{"Latin_and_Chinese", L"Ünïcødé 視頻.mp4", L"Ünïcødé 視頻_repaired.mp4"},
                      // U+1F3AC needs a surrogate pair in UTF-16.
                      NameCase{"Astral_plane", L"\U0001F3AC clip.mov", L"\U0001F3AC clip (fixed).mov"},
                      NameCase{"New_nested_folders", L"файл.m4v", L"Ελληνικά\\каталог\\файл.m4v"}),
    [](const ::testing::TestParamInfo<NameCase>& param_info) { return std::string(param_info.param.label); });

// --- Offsets past 4 GiB -------------------------------------------------------

// Reads and writes that straddle and pass the 4 GiB mark, where a 32-bit
// offset or length anywhere would wrap. Under Wine the two files are sparse;
// on NTFS they take 4 GiB each while the test runs.
TEST(Beyond4GiB, PositionedReadsWritesAndCopiesKeepTheirOffsets) {
    const WindowsFolder folder;
    const fs::path big = folder / L"big.bin";
    const std::uint64_t size = FOUR_GIB + 4096;
    const Bytes straddling = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes tail = {0xE1, 0xE2, 0xE3};
    {
        StagedOutputFile out(big);
        out.set_length(size);
        out.write_at(FOUR_GIB - 4, straddling.data(), straddling.size());
        out.write_at(size - tail.size(), tail.data(), tail.size());
        out.commit();
    }
    EXPECT_EQ(video_repair::platform::file_size(big), size);

    InputFile in(big);
    EXPECT_EQ(in.current_size(), size);
    Bytes got(16, 0xFF);
    ASSERT_EQ(in.read_at(FOUR_GIB - 4, got.data(), straddling.size()), straddling.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), straddling);
    // The low 32 bits of these offsets are those of the file's first bytes,
    // which are zeros: a wrapped offset shows.
    ASSERT_EQ(in.read_at(FOUR_GIB, got.data(), 4), 4u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(in.read_at(size - tail.size(), got.data(), got.size()), tail.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), tail);
    EXPECT_EQ(in.read_at(size, got.data(), got.size()), 0u);
    EXPECT_EQ(in.read_at(2 * FOUR_GIB + 1, got.data(), got.size()), 0u);

    const fs::path copy = folder / L"copy.bin";
    {
        StagedOutputFile out(copy);
        EXPECT_EQ(out.copy_range_from(in, FOUR_GIB - 8, 16), 16u);
        EXPECT_EQ(out.copy_range_from(in, size - 2, 100), 2u);
        out.commit();
    }
    InputFile copied(copy);
    EXPECT_EQ(copied.current_size(), size);
    ASSERT_EQ(copied.read_at(FOUR_GIB - 8, got.data(), 16), 16u);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
    ASSERT_EQ(copied.read_at(size - 2, got.data(), 2), 2u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), (Bytes{0xE2, 0xE3}));
}

// --- The staged copy ----------------------------------------------------------

TEST(StagedCopy, IsHiddenUntilCommittedAndThenReplacesTheDestination) {
    const WindowsFolder folder;
    const fs::path destination = folder / L"out.mp4";
    write_file(destination, Bytes{'o', 'l', 'd'});
    const Bytes fresh = {'n', 'e', 'w', '!'};
    {
        StagedOutputFile out(destination);
        out.write_at(0, fresh.data(), fresh.size());
        EXPECT_EQ(out.temporary_path().parent_path(), folder.path());
        const DWORD staged = GetFileAttributesW(out.temporary_path().c_str());
        ASSERT_NE(staged, INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(staged & FILE_ATTRIBUTE_HIDDEN, 0u);
        EXPECT_EQ(read_file(destination), (Bytes{'o', 'l', 'd'}));
        out.commit();
    }
    EXPECT_EQ(read_file(destination), fresh);
    EXPECT_EQ(GetFileAttributesW(destination.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(folder.names(), std::vector<std::wstring>{L"out.mp4"});
}

TEST(StagedCopy, NotCommittedLeavesNothingBehind) {
    const WindowsFolder folder;
    {
        StagedOutputFile out(folder / L"out.mp4");
        const Bytes some(100, 7);
        out.write_at(0, some.data(), some.size());
    }
    EXPECT_TRUE(folder.names().empty());
}

// --- Another spelling of the input -----------------------------------------------

// Windows looks names up regardless of letter case and drops trailing dots
// and spaces: each of these names the input, and is refused before
// anything is written.
struct SpellingCase {
    const char* label;
    const wchar_t* output;  // beside the input, in.mp4 in the folder "Clips"
};

void PrintTo(const SpellingCase& spelling, std::ostream* out) { *out << spelling.label; }

class OtherSpellings : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(OtherSpellings, OfTheInputAreRefused) {
    const WindowsFolder folder;
    fs::create_directories(folder / L"Clips");
    const fs::path input = folder / L"Clips" / L"in.mp4";
    write_file(input, broken_file());
    const fs::path output = folder / GetParam().output;

    EXPECT_TRUE(video_repair::platform::names_one_file(input, output));
    std::string refusal;
    try {
        video_repair::repair_mp4(input, output);
    } catch (const video_repair::RepairRefused& e) {
        refusal = e.what();
    }
    EXPECT_NE(refusal.find("is the input file itself"), std::string::npos) << refusal;
    EXPECT_EQ(read_file(input), broken_file());
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder / L"Clips")) names.push_back(entry.path().filename().native());
    EXPECT_EQ(names, std::vector<std::wstring>{L"in.mp4"});
}

INSTANTIATE_TEST_SUITE_P(
    Windows, OtherSpellings,
    ::testing::Values(SpellingCase{"Letter_case", L"Clips\\IN.MP4"}, SpellingCase{"Mixed_case", L"Clips\\In.Mp4"},
                      SpellingCase{"Folder_in_other_case", L"CLIPS\\in.MP4"},
                      SpellingCase{"Forward_slash", L"clips/IN.mp4"},
                      SpellingCase{"Trailing_dot", L"Clips\\in.mp4."},
                      SpellingCase{"Trailing_space", L"Clips\\IN.mp4 "}),
    [](const ::testing::TestParamInfo<SpellingCase>& param_info) { return std::string(param_info.param.label); });

TEST(OtherFiles, AreNotTheInput) {
    const WindowsFolder folder;
    const fs::path input = folder / L"in.mp4";
    write_file(input, broken_file());
    write_file(folder / L"in_repaired.mp4", broken_file());
    EXPECT_FALSE(video_repair::platform::names_one_file(input, folder / L"IN_REPAIRED.mp4"));
    EXPECT_FALSE(video_repair::platform::names_one_file(input, folder / L"new.mp4"));
    EXPECT_TRUE(video_repair::repair_mp4(input, folder / L"In_Repaired.MP4").repaired);
    EXPECT_EQ(read_file(input), broken_file());
    EXPECT_EQ(read_file(folder / L"in_repaired.mp4"), repaired_file());
}

// --- Windows' own words -------------------------------------------------------

class WindowsErrors : public ::testing::Test {
protected:
    void SetUp() override { write_file(input_, broken_file()); }

    WindowsFolder folder_;
    const fs::path input_ = folder_ / L"in.mp4";
};

TEST_F(WindowsErrors, MissingFolder) {
    const fs::path missing = folder_ / L"no such folder" / L"in.mp4";
    // Looked at before it is opened, as a device must not be opened at all.
    EXPECT_EQ(file_error_of([&] { InputFile file(missing); }),
              "Could not read '" + utf8(missing) + "': " + windows_words(ERROR_PATH_NOT_FOUND));
}

TEST_F(WindowsErrors, InputHeldOpenByAnotherProgram) {
    const ExclusiveHandle other(input_);
    EXPECT_EQ(file_error_of([&] { video_repair::repair_mp4(input_, folder_ / L"out.mp4"); }),
              "Could not open '" + utf8(input_) + "': " + windows_words(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(folder_.names(), std::vector<std::wstring>{L"in.mp4"});
}

// A player that has the file open, even for writing, does not stop the
// repair: the engine shares the input with everyone.
TEST_F(WindowsErrors, InputOpenElsewhereWithSharingIsRead) {
    const HANDLE player = CreateFileW(input_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(player, INVALID_HANDLE_VALUE);
    const video_repair::RepairResult result = video_repair::repair_mp4(input_, folder_ / L"out.mp4");
    CloseHandle(player);
    EXPECT_TRUE(result.repaired);
    EXPECT_EQ(read_file(folder_ / L"out.mp4"), repaired_file());
}

// Windows refuses to replace a file that another program has open; which of
// its two refusals it gives depends on the volume.
TEST_F(WindowsErrors, DestinationHeldOpenIsLeftAsItWas) {
    const fs::path destination = folder_ / L"out.mp4";
    write_file(destination, Bytes{'o', 'l', 'd'});
    {
        const ExclusiveHandle other(destination);
        const std::string message = file_error_of([&] { video_repair::repair_mp4(input_, destination); });
        const std::string prefix = "Could not save '" + utf8(destination) + "': ";
        EXPECT_TRUE(message == prefix + windows_words(ERROR_ACCESS_DENIED) ||
                    message == prefix + windows_words(ERROR_SHARING_VIOLATION))
            << message;
    }
    EXPECT_EQ(read_file(destination), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder_.names(), (std::vector<std::wstring>{L"in.mp4", L"out.mp4"}));
}

TEST_F(WindowsErrors, OutputFolderBlockedByAFile) {
    write_file(folder_ / L"taken", Bytes{1});
    const std::string message =
        file_error_of([&] { video_repair::repair_mp4(input_, folder_ / L"taken" / L"deeper" / L"out.mp4"); });
    EXPECT_EQ(message, "Could not create the folder '" + utf8(folder_ / L"taken") + "': " +
                           windows_words(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(folder_.names(), (std::vector<std::wstring>{L"in.mp4", L"taken"}));
}

// A full volume needs a folder on one; scripts/test_windows.sh mounts a tiny
// file system and names it in VR_FULL_DISK_FOLDER.
TEST_F(WindowsErrors, FullDiskLeavesNoPartialCopy) {
    const char* full = std::getenv("VR_FULL_DISK_FOLDER");
    if (full == nullptr || *full == '\0') GTEST_SKIP() << "VR_FULL_DISK_FOLDER names no folder on a full volume";
    const fs::path folder = fs::path(std::u8string(full, full + std::char_traits<char>::length(full)));
    // Far more than the volume holds, so the copy cannot fit.
    const Bytes big = cat(ftyp(), box(24, "moov"), box_declaring(999, "mdat", 8 * 1024 * 1024), box(16, "free"));
    write_file(input_, big);
    const fs::path destination = folder / L"out.mp4";

    EXPECT_EQ(file_error_of([&] { video_repair::repair_mp4(input_, destination); }),
              "Could not write '" + utf8(destination) + "': " + windows_words(ERROR_DISK_FULL));
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
