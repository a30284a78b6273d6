// Whether two spellings lead to one file, on made-up volumes whose driver
// folds names by a rule of the test's own and, like exFAT and FAT through
// FUSE, gives every spelling an inode number of its own: the answer must
// come from the names a folder holds, not from the numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/same_file.h"

namespace video_repair {
namespace {

namespace fs = std::filesystem;
using platform::FileFacts;

constexpr std::uint32_t FOLDER = 1;
constexpr std::uint32_t REGULAR = 2;

using Fold = std::function<std::u8string(std::u8string)>;

std::u8string ascii_lower(std::u8string name) {
    for (char8_t& c : name)
        if (c >= u8'A' && c <= u8'Z') c = static_cast<char8_t>(c - u8'A' + u8'a');
    return name;
}

std::u8string replace_all(std::u8string text, const std::u8string& from, const std::u8string& to) {
    for (std::size_t at = text.find(from); at != std::u8string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// exFAT's and FAT's way, for the letters these tests use: upper and lower
// case are one, ASCII or not.
std::u8string fold_case(std::u8string name) { return replace_all(ascii_lower(std::move(name)), u8"\u00c9", u8"\u00e9"); }

// APFS's and ext4-casefold's way besides: "e" followed by a combining acute
// is the one letter "\u00e9".
std::u8string fold_case_and_form(std::u8string name) { return fold_case(replace_all(std::move(name), u8"e\u0301", u8"\u00e9")); }

std::u8string no_fold(std::u8string name) { return name; }

struct FakeFile {
    std::uint32_t type = REGULAR;
    std::uint64_t size = 0;
    std::int64_t time = 0;
};

// A volume of folders and files under "/", looked up through its folding
// rule. Every spelling that resolves gets an inode number of its own, as
// from a driver that numbers names, not files; `stable_ids` numbers files
// instead, as ext4 does.
class FakeVolume final : public platform::NameLookup {
public:
    FakeVolume(Fold fold, bool stable_ids = false) : fold_(std::move(fold)), stable_ids_(stable_ids) {
        stored_[u8"/"] = {FOLDER, 4096, 1};
    }

    void add(const std::u8string& stored_path, FakeFile file) { stored_[stored_path] = file; }
    // A second name for the file stored at `target` (a hard link).
    void link(const std::u8string& stored_path, const std::u8string& target) {
        stored_[stored_path] = stored_.at(target);
        links_[stored_path] = target;
    }
    void lock(const std::u8string& folder) { unlistable_.insert(folder); }

    std::optional<FileFacts> facts(const fs::path& path) override {
        const std::optional<std::u8string> stored = resolve(path);
        if (!stored) return std::nullopt;
        const FakeFile& file = stored_.at(*stored);
        const auto link = links_.find(*stored);
        const std::u8string file_key = link == links_.end() ? *stored : link->second;
        const std::u8string key = stable_ids_ ? file_key : path.generic_u8string();
        const auto [id, fresh] = ids_.try_emplace(key, ids_.size() + 100);
        return FileFacts{7, id->second, file.type, file.size, file.time};
    }

    std::optional<std::vector<fs::path>> names_in(const fs::path& folder) override {
        const std::optional<std::u8string> stored = resolve(folder);
        if (!stored || unlistable_.count(*stored) != 0) return std::nullopt;
        std::vector<fs::path> names{fs::path(u8"."), fs::path(u8"..")};
        for (const auto& [path, file] : stored_)
            if (path != u8"/" && fs::path(path).parent_path().generic_u8string() == *stored)
                names.push_back(fs::path(path).filename());
        return names;
    }

private:
    // The stored spelling that `path` reaches, one component at a time.
    std::optional<std::u8string> resolve(const fs::path& path) const {
        std::u8string at = u8"/";
        for (const fs::path& part : path.relative_path()) {
            std::optional<std::u8string> found;
            for (const auto& [stored, file] : stored_) {
                const fs::path candidate(stored);
                if (stored == u8"/" || candidate.parent_path().generic_u8string() != at) continue;
                if (fold_(candidate.filename().u8string()) == fold_(part.u8string())) found = stored;
            }
            if (!found) return std::nullopt;
            at = *found;
        }
        return at;
    }

    Fold fold_;
    bool stable_ids_;
    std::map<std::u8string, FakeFile> stored_;
    std::map<std::u8string, std::u8string> links_;
    std::set<std::u8string> unlistable_;
    std::map<std::u8string, std::uint64_t> ids_;
};

// A card as a camera and earlier repairs leave it.
void fill_card(FakeVolume& volume) {
    volume.add(u8"/card", {FOLDER, 4096, 5});
    volume.add(u8"/card/in.mp4", {REGULAR, 288, 1000});
    // An earlier copy: the input's length and, taken over from it, its time.
    volume.add(u8"/card/In_Repaired.mp4", {REGULAR, 288, 1000});
    volume.add(u8"/card/clip.mp4", {REGULAR, 288, 2000});
    volume.add(u8"/card/\u00e9t\u00e9.mp4", {REGULAR, 100, 3000});
    volume.add(u8"/card/DCIM", {FOLDER, 4096, 6});
    volume.add(u8"/card/DCIM/x.mp4", {REGULAR, 50, 4000});
    volume.add(u8"/locked", {FOLDER, 4096, 7});
    volume.add(u8"/locked/a.mp4", {REGULAR, 10, 5000});
    volume.lock(u8"/locked");
}

enum class Volume { FoldsCase, FoldsCaseAndForm, CaseSensitive };

struct SpellingCase {
    const char* name;
    Volume volume;
    std::u8string a;
    std::u8string b;
    bool one;
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

const SpellingCase CASES[] = {
    {"letter_case_alone", Volume::FoldsCase, u8"/card/in.mp4", u8"/card/IN.MP4", true},
    {"neither_spelling_as_stored", Volume::FoldsCase, u8"/card/IN.MP4", u8"/card/In.Mp4", true},
    {"folder_spelled_otherwise", Volume::FoldsCase, u8"/card/DCIM/x.mp4", u8"/card/dcim/x.mp4", true},
    {"folder_and_name_spelled_otherwise", Volume::FoldsCase, u8"/card/DCIM/x.mp4", u8"/card/dcim/X.MP4", true},
    // Folded into another entry alike in length and time: an earlier copy.
    {"folds_into_an_earlier_copy", Volume::FoldsCase, u8"/card/in.mp4", u8"/card/in_repaired.mp4", false},
    {"the_earlier_copy_as_stored", Volume::FoldsCase, u8"/card/in.mp4", u8"/card/In_Repaired.mp4", false},
    {"another_file_of_the_same_length", Volume::FoldsCase, u8"/card/in.mp4", u8"/card/CLIP.MP4", false},
    {"a_new_name", Volume::FoldsCase, u8"/card/in.mp4", u8"/card/new.mp4", false},
    {"beyond_ascii_case", Volume::FoldsCase, u8"/card/\u00e9t\u00e9.mp4", u8"/card/\u00c9T\u00c9.MP4", true},
    {"another_unicode_form", Volume::FoldsCaseAndForm, u8"/card/\u00e9t\u00e9.mp4", u8"/card/e\u0301te\u0301.mp4",
     true},
    {"another_form_on_a_volume_that_keeps_forms", Volume::FoldsCase, u8"/card/\u00e9t\u00e9.mp4",
     u8"/card/e\u0301te\u0301.mp4", false},
    // A folder that cannot be listed cannot tell: taken as one file.
    {"unlistable_folder", Volume::FoldsCase, u8"/locked/a.mp4", u8"/locked/A.MP4", true},
    {"case_sensitive_volume_new_name", Volume::CaseSensitive, u8"/card/in.mp4", u8"/card/IN.MP4", false},
    {"case_sensitive_volume_earlier_copy", Volume::CaseSensitive, u8"/card/in.mp4", u8"/card/In_Repaired.mp4",
     false},
};

class SameFileTest : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(SameFileTest, TellsOneFileFromTwo) {
    const SpellingCase& c = GetParam();
    const Fold fold = c.volume == Volume::FoldsCase          ? Fold(fold_case)
                      : c.volume == Volume::FoldsCaseAndForm ? Fold(fold_case_and_form)
                                                             : Fold(no_fold);
    FakeVolume volume(fold);
    fill_card(volume);
    EXPECT_EQ(platform::one_file(fs::path(c.a), fs::path(c.b), volume), c.one);
    EXPECT_EQ(platform::one_file(fs::path(c.b), fs::path(c.a), volume), c.one) << "not the same answer both ways";
}

INSTANTIATE_TEST_SUITE_P(Spellings, SameFileTest, ::testing::ValuesIn(CASES),
                         [](const auto& row) { return std::string(row.param.name); });

// Where the numbers belong to files, as on ext4, they settle it: two names
// of one file (a hard link) are one, two files alike in all else are two.
TEST(SameFileIds, StableNumbersSettleIt) {
    FakeVolume volume(no_fold, true);
    fill_card(volume);
    volume.link(u8"/card/DCIM/in.mp4", u8"/card/in.mp4");
    EXPECT_TRUE(platform::one_file(fs::path(u8"/card/in.mp4"), fs::path(u8"/card/DCIM/in.mp4"), volume));
    EXPECT_FALSE(platform::one_file(fs::path(u8"/card/in.mp4"), fs::path(u8"/card/In_Repaired.mp4"), volume));
    // In a folder that cannot be listed, two files of one length are two
    // where their times differ; where they do not, nothing tells them apart.
    volume.add(u8"/locked/b.mp4", {REGULAR, 10, 5001});
    EXPECT_FALSE(platform::one_file(fs::path(u8"/locked/a.mp4"), fs::path(u8"/locked/b.mp4"), volume));
    volume.add(u8"/locked/c.mp4", {REGULAR, 10, 5000});
    EXPECT_TRUE(platform::one_file(fs::path(u8"/locked/a.mp4"), fs::path(u8"/locked/c.mp4"), volume));
}

}  // namespace
}  // namespace video_repair
