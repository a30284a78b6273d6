/*
 * Loads modules with LoadLibraryW and finds them from the running executable's folder; an address
 * from function() must not be used once its SharedLibrary is destroyed, since that may unload the
 * module.
 */
#include "engine/platform/windows_api.h"

#include <string>

#include "engine/platform/file_io.h"
#include "engine/platform/shared_library.h"
#include "engine/video_repair.h"

namespace video_repair::platform {

namespace fs = std::filesystem;

SharedLibrary::SharedLibrary(const fs::path& path) : handle_(LoadLibraryW(path.c_str())) {
    if (!handle_) throw_file_error("Could not load", path, static_cast<int>(GetLastError()));
}

SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::function(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

fs::path program_folder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) throw FileError("Could not find the program's own folder");
        // A path that does not fit is cut short and the length returned equals the buffer's size,
        // so only a smaller length proves it whole; otherwise the buffer doubles, 260 to 520 and
        // on.
        if (length < name.size()) {
            name.resize(length);
            return fs::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

fs::path module_path(std::string_view name) {
    return program_folder() / VR_MODULE_DIR_FROM_PROGRAM / (std::string(name) + ".dll");
}

}  // namespace video_repair::platform
