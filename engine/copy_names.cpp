#include "engine/copy_names.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "engine/platform/text_encoding.h"
#include "engine/video_repair.h"

namespace video_repair {

namespace fs = std::filesystem;

namespace {

using Native = fs::path::string_type;

// Where the extension of `name` starts: its last dot, when something other
// than a dot comes before it; otherwise the end of the name.
Native::size_type extension_start(const Native& name) {
    const auto dot_char = static_cast<fs::path::value_type>('.');
    const auto dot = name.find_last_of(dot_char);
    if (dot == Native::npos || dot == 0) return name.size();
    return name.find_first_not_of(dot_char) < dot ? dot : name.size();
}

// `path` with `text` put in front of its last component's extension. Only
// the last component changes, so the folder part keeps its separators.
fs::path insert_before_extension(const fs::path& path, const fs::path& text) {
    const Native name = path.filename().native();
    const auto at = extension_start(name);
    fs::path renamed(name.substr(0, at));
    renamed += text;
    renamed += fs::path(name.substr(at));
    fs::path result = path;
    result.replace_filename(renamed);
    return result;
}

}  // namespace

fs::path repaired_copy_path(const fs::path& input) { return insert_before_extension(input, "_repaired"); }

fs::path numbered_copy_path(const fs::path& path, int number) {
    if (number <= 1) return path;
    return insert_before_extension(path, " (" + std::to_string(number) + ")");
}

bool copy_path_taken(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

int free_copy_number(const fs::path& wanted, int first_number) {
    for (int number = std::max(first_number, 1); number <= MAX_COPY_NAME_NUMBER; ++number) {
        if (!copy_path_taken(numbered_copy_path(wanted, number))) return number;
    }
    throw FileError("Could not find a free name for '" + platform::display_path(wanted) + "': '" +
                    platform::display_path(numbered_copy_path(wanted, MAX_COPY_NAME_NUMBER)) +
                    "' and every name before it are taken.");
}

fs::path free_copy_path(const fs::path& wanted) { return numbered_copy_path(wanted, free_copy_number(wanted)); }

}  // namespace video_repair
