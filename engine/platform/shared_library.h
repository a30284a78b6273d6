// Code loaded while the program runs: for a feature whose libraries take
// long to load, so that only the runs that use it pay for them.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace video_repair::platform
