// Text between the platform's own encoding and UTF-8, the engine's: paths
// in messages and reports, and a command line's arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace video_repair::platform {

// A character of the platform's own text: wchar_t (UTF-16) on Windows, char elsewhere.
using NativeChar = std::filesystem::path::value_type;

// `text` in the platform's own encoding as UTF-8. On Windows an unpaired
// surrogate, which names may hold, becomes U+FFFD; elsewhere the bytes are
// kept as they are. Throws nothing but std::bad_alloc: it also builds the
// messages of other errors.
std::string utf8_from_native(std::basic_string_view<NativeChar> text);

// `path` as UTF-8 text, for messages and reports.
inline std::string display_path(const std::filesystem::path& path) { return utf8_from_native(path.native()); }

// The path that UTF-8 `text` names, the inverse of display_path: converted
// to UTF-16 on Windows, its bytes kept as they are elsewhere.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace video_repair::platform
