// Runs the fuzz target's checks over files and folders of inputs, without
// libFuzzer: the committed corpus and every regression input, with any
// compiler and under any sanitizer.
//
//   fuzz_replay [--with-damage] PATH...
//
// With --with-damage each file is also checked in the ways users meet
// damage: its start overwritten, every bit of every top-level size field
// flipped in turn, each size field zeroed, the file cut short (also a few
// bytes before its end, where the index of most recordings lies), and stray
// bytes behind it and in front of it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/repair_invariants.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

// The offsets of the top-level boxes, as far as their sizes lead.
std::vector<std::size_t> top_level_offsets(const Bytes& file) {
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    while (file.size() - at >= 8) {
        offsets.push_back(at);
        std::uint64_t size = be32(file, at);
        if (size == 1 && file.size() - at >= 16)
            size = (std::uint64_t{be32(file, at + 8)} << 32) | be32(file, at + 12);  // largesize
        if (size < 8 || size > file.size() - at) break;
        at += static_cast<std::size_t>(size);
    }
    return offsets;
}

std::size_t check_damaged_variants(const Bytes& file) {
    std::size_t checked = 0;
    const auto check = [&checked](const Bytes& variant) {
        video_repair::fuzzing::check_repair_invariants(variant);
        ++checked;
    };
    std::mt19937 rng(static_cast<std::uint32_t>(file.size()));
    for (const std::size_t length : std::initializer_list<std::size_t>{4, 8, 23, 24, 100, 1000, file.size() / 3}) {
        Bytes v = file;
        for (std::size_t i = 0; i < std::min(length, v.size()); ++i) v[i] = static_cast<std::uint8_t>(rng());
        check(v);
    }
    for (const std::size_t at : top_level_offsets(file)) {
        for (int bit = 0; bit < 32; ++bit) {
            Bytes v = file;
            v[at + static_cast<std::size_t>(3 - bit / 8)] ^= static_cast<std::uint8_t>(1U << (bit % 8));
            check(v);
        }
        Bytes zeroed = file;
        std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
        check(zeroed);
    }
    for (std::size_t tenths = 1; tenths < 10; ++tenths)
        check(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * tenths / 10)));
    for (const std::size_t short_by : std::initializer_list<std::size_t>{30, 100, 1000, 2500}) {
        if (short_by < file.size())
            check(Bytes(file.begin(), file.end() - static_cast<std::ptrdiff_t>(short_by)));
    }
    for (const std::size_t stray : std::initializer_list<std::size_t>{1, 7, 8, 100}) {
        Bytes v = file;
        for (std::size_t i = 0; i < stray; ++i) v.push_back(static_cast<std::uint8_t>(rng()));
        check(v);
    }
    for (const std::size_t stray : std::initializer_list<std::size_t>{1, 4, 7, 8, 12, 24}) {
        Bytes v(stray, 0);
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        v.insert(v.end(), file.begin(), file.end());
        check(v);
    }
    return checked;
}

std::size_t replay(const fs::path& file, bool with_damage) {
    std::ifstream in(file, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    std::fprintf(stderr, "%s\n", file.string().c_str());
    video_repair::fuzzing::check_repair_invariants(bytes);
    return 1 + (with_damage ? check_damaged_variants(bytes) : 0);
}

}  // namespace

int main(int argc, char** argv) {
    bool with_damage = false;
    std::size_t files = 0;
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--with-damage") == 0) {
            with_damage = true;
            continue;
        }
        const fs::path arg(argv[i]);
        if (!fs::exists(arg)) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
        std::vector<fs::path> paths;
        if (fs::is_directory(arg)) {
            for (const auto& e : fs::recursive_directory_iterator(arg))
                if (e.is_regular_file() && e.path().filename().string().front() != '.') paths.push_back(e.path());
            std::sort(paths.begin(), paths.end());
        } else {
            paths.push_back(arg);
        }
        for (const auto& p : paths) inputs += replay(p, with_damage);
        files += paths.size();
    }
    std::printf("%zu file(s), %zu input(s) checked, every property held\n", files, inputs);
    return 0;
}
