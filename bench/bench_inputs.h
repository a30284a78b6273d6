// The benchmark's inputs, generated into its temporary folder.
//
// Every damaged input is a leading region followed by a genuine top-level
// chain (`ftyp`, `moov`, then an `mdat` reaching the end of the file). The
// region is either random bytes holding no search type anywhere, or one of
// the hostile shapes: densely packed search-type occurrences whose chains
// run long and then fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace bench {

// A fast, seeded generator; the benchmark needs volume, not quality.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    void fill(std::span<std::uint8_t> bytes);

private:
    std::uint64_t state_;
};

// Overwrites every occurrence of a search type in `bytes` so that none is left.
void scrub_search_types(std::span<std::uint8_t> bytes);

// A clean file of `length` bytes: `ftyp`, `moov`, and an `mdat` to its end.
void write_clean_file(const std::filesystem::path& path, std::uint64_t length);

// `length` random bytes without a single search-type occurrence.
void write_random_file(const std::filesystem::path& path, std::uint64_t length);

// Where the pieces of a damaged input lie.
struct DamagedLayout {
    std::uint64_t region_length = 0;   // the genuine chain begins here
    std::uint64_t payload_offset = 0;  // the first byte of the `mdat` payload
    std::uint64_t file_length = 0;
};

// One way of filling the leading region densely with false candidates.
struct HostileShape {
    std::string name;
    std::string description;
    // Bytes of the `mdat` payload beyond the default, for shapes that aim
    // their chains into it.
    std::uint64_t extra_payload = 0;
    // Fills the region [0, region.size()), whatever the layout: one of the
    // shapes the tests use too.
    void (*fill_common)(std::span<std::uint8_t> region) = nullptr;
    // Otherwise fills the region of a file laid out as `layout`.
    void (*fill_region)(std::span<std::uint8_t> region, const DamagedLayout& layout) = nullptr;
    // Fills payload bytes at file offsets [at, at + bytes.size()); null for random.
    void (*fill_payload)(std::span<std::uint8_t> bytes, std::uint64_t at, const DamagedLayout& layout) = nullptr;
};

const std::vector<HostileShape>& hostile_shapes();

// The layout of a damaged input with a region of `region_length` bytes.
DamagedLayout damaged_layout(const HostileShape& shape, std::uint64_t region_length);

// Writes the damaged input: the shape's region when `hostile`, otherwise
// random bytes without search types; the same chain and payload either way.
void write_damaged_file(const std::filesystem::path& path, const HostileShape& shape, const DamagedLayout& layout,
                        bool hostile);

}  // namespace bench
