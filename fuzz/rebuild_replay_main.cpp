// Runs the rebuild fuzz target's checks over files and folders of inputs,
// without libFuzzer, with any compiler:
//
//   fuzz_rebuild_replay PATH...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/rebuild_invariants.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::size_t checked = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        // A folder is walked with its subfolders; any other path is taken as a file.
        if (fs::is_directory(argv[i])) {
            for (const auto& entry : fs::recursive_directory_iterator(argv[i]))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration.
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A broken invariant aborts here, so the count below is printed only if every input
            // passed.
            video_repair::fuzzing::check_rebuild_invariants(bytes);
            ++checked;
        }
    }
    std::printf("checked %zu input(s)\n", checked);
    // Checking nothing counts as failure, so an empty folder can't pass for success.
    return checked > 0 ? 0 : 1;
}
