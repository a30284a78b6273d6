// Runs the fuzz target's checks over files and folders of inputs, without
// libFuzzer: the committed corpus and every regression input, with any
// compiler and under any sanitizer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/repair_invariants.h"

namespace fs = std::filesystem;

namespace {

void replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::fprintf(stderr, "%s\n", file.string().c_str());
    video_repair::fuzzing::check_repair_invariants(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        if (!fs::exists(arg)) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
        std::vector<fs::path> files;
        if (fs::is_directory(arg)) {
            for (const auto& e : fs::recursive_directory_iterator(arg))
                if (e.is_regular_file() && e.path().filename().string().front() != '.') files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto& f : files) replay(f);
        count += files.size();
    }
    std::printf("%zu input(s) replayed, every property held\n", count);
    return 0;
}
