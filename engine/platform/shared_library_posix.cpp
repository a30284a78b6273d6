/*
 * Loads modules through the dynamic linker and finds them from the running executable's folder,
 * read from the link /proc/self/exe.
 */
#include <dlfcn.h>

#include <string>
#include <system_error>

#include "engine/platform/file_io.h"
#include "engine/platform/shared_library.h"
#include "engine/video_repair.h"

namespace video_repair::platform {

namespace fs = std::filesystem;

// RTLD_NOW resolves every undefined function during the load, so a missing one throws here and
// does not surface at a later call.
SharedLibrary::SharedLibrary(const fs::path& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        const char* reason = ::dlerror();
        throw FileError("Could not load '" + display_path(path) + "': " + (reason ? reason : "unknown error"));
    }
}

// A constructor that throws runs no destructor, so the handle is never null here.
SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::function(const char* name) const { return ::dlsym(handle_, name); }

fs::path program_folder() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw FileError("Could not find the program's own folder: " + error.message());
    return self.parent_path();
}

fs::path module_path(std::string_view name) {
    return program_folder() / VR_MODULE_DIR_FROM_PROGRAM / (std::string(name) + ".so");
}

}  // namespace video_repair::platform
