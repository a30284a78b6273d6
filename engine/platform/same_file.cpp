#include "engine/platform/same_file.h"

#include <algorithm>

namespace video_repair::platform {

namespace fs = std::filesystem;

namespace {

// Alike in what a spelling cannot change. The kernel may have cached a
// spelling's times apart from another's, so only the kind and the length
// are asked before the folder is listed.
bool alike(const FileFacts& a, const FileFacts& b) {
    return a.device == b.device && a.type == b.type && a.size == b.size;
}

fs::path folder_of(const fs::path& path) {
    const fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Equal but for the letter case of ASCII letters, which every file system
// that folds names folds.
bool equal_but_ascii_case(const fs::path::string_type& a, const fs::path::string_type& b) {
    const auto lower = [](fs::path::value_type c) {
        return c >= 'A' && c <= 'Z' ? static_cast<fs::path::value_type>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](auto x, auto y) { return lower(x) == lower(y); });
}

// The entry of `names` that the spelling `name`, which resolved to a file
// with `facts`, reaches; none when more than one could be it.
std::optional<fs::path> entry_reached(const fs::path& folder, const fs::path& name, const FileFacts& facts,
                                      const std::vector<fs::path>& names, NameLookup& lookup) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return name;
    // Not an entry of its own: the file system folded it into one. A folder
    // of such a file system holds at most one name equal to it but for
    // ASCII case.
    for (const fs::path& entry : names)
        if (equal_but_ascii_case(entry.native(), name.native())) return entry;
    // Folded beyond ASCII (another script's letter case, a Unicode form):
    // the one entry alike to it, times included, if only one is.
    std::optional<fs::path> found;
    for (const fs::path& entry : names) {
        const std::optional<FileFacts> other = lookup.facts(folder / entry);
        if (!other || !alike(*other, facts) || other->modification_time != facts.modification_time) continue;
        if (found) return std::nullopt;
        found = entry;
    }
    return found;
}

}  // namespace

bool one_file(const fs::path& a, const fs::path& b, NameLookup& lookup) {
    if (a == b) return true;
    const std::optional<FileFacts> fa = lookup.facts(a);
    const std::optional<FileFacts> fb = lookup.facts(b);
    if (!fa || !fb) return false;
    if (fa->device == fb->device && fa->file_id == fb->file_id) return true;
    if (!alike(*fa, *fb)) return false;
    // Two identities for what may be one file: it is one only where both
    // spellings reach one entry of one folder.
    const fs::path folder_a = folder_of(a);
    const fs::path folder_b = folder_of(b);
    if (folder_a == a || folder_b == b) return false;  // two roots
    if (!one_file(folder_a, folder_b, lookup)) return false;
    if (a.filename() == b.filename()) return true;
    const std::optional<std::vector<fs::path>> names = lookup.names_in(folder_a);
    if (!names)
        return equal_but_ascii_case(a.filename().native(), b.filename().native()) ||
               fa->modification_time == fb->modification_time;
    const std::optional<fs::path> entry_a = entry_reached(folder_a, a.filename(), *fa, *names, lookup);
    const std::optional<fs::path> entry_b = entry_reached(folder_a, b.filename(), *fb, *names, lookup);
    return !entry_a || !entry_b || *entry_a == *entry_b;
}

}  // namespace video_repair::platform
