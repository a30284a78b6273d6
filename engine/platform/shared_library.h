// Code loaded while the program runs: for a feature whose libraries take
// long to load, so that only the runs that use it pay for them.
#pragma once

#include <filesystem>
#include <string_view>

namespace video_repair::platform {

class SharedLibrary {
public:
    // Loads the library at `path`; throws FileError when it cannot.
    explicit SharedLibrary(const std::filesystem::path& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of the exported function `name`, or null when there is none.
    void* function(const char* name) const;

private:
    void* handle_;
};

// The folder that holds the running program's executable.
std::filesystem::path program_folder();

// The module `name` (without the platform's suffix) where the program's
// modules are installed, found from the running program's own folder: the
// build tree keeps the installed layout.
std::filesystem::path module_path(std::string_view name);

}  // namespace video_repair::platform
