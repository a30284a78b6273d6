/*
 * Builds the benchmark's files chunk by chunk, drawing random bytes from fixed or offset-derived
 * seeds so that they repeat from run to run. For a damaged input, pick a shape from
 * hostile_shapes, compute its layout with damaged_layout and pass both to write_damaged_file. The
 * layout must come from that same shape, because the far-jump callbacks derive absolute file
 * offsets from it. The writers take FileWriter's byte count as the current file offset and loop
 * until it reaches the planned length.
 */
#include "bench/bench_inputs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/hostile_shapes.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t WRITE_CHUNK = 4 * 1024 * 1024;
constexpr std::uint64_t DEFAULT_PAYLOAD = 8 * 1024 * 1024;
constexpr std::uint64_t MOOV_SIZE = 108;
constexpr std::uint64_t CHAIN_HEADERS = 16 + MOOV_SIZE + 8;  // ftyp, moov, mdat header
// Far enough that a jump from anywhere in the region lands outside the span
// of offsets the verdict bitmaps cover.
constexpr std::uint64_t FAR_JUMP = (std::uint64_t{1} << 26) + (1 << 20);
// The run is this much longer than the region, so even the last candidate lands with 16 MiB, about
// two million 8-byte boxes, still to walk.
constexpr std::uint64_t FAR_RUN_BEYOND_REGION = 16 * 1024 * 1024;

constexpr std::array<const char*, 9> SEARCH_TYPES = {"ftyp", "moov", "mdat", "free", "skip",
                                                     "wide", "moof", "styp", "sidx"};

namespace hostile = video_repair::hostile;
using hostile::damage_start;
using hostile::put_header;

void put_type(std::uint8_t* p, const char* type) { std::memcpy(p, type, 4); }

bool is_search_type(const std::uint8_t* p) {
    return std::any_of(SEARCH_TYPES.begin(), SEARCH_TYPES.end(),
                       [p](const char* t) { return std::memcmp(p, t, 4) == 0; });
}

class FileWriter {
public:
    explicit FileWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot create " + path.string());
    }
    void write(std::span<const std::uint8_t> bytes) {
        out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out_) throw std::runtime_error("cannot write a benchmark input");
        written_ += bytes.size();
    }
    std::uint64_t written() const { return written_; }

private:
    std::ofstream out_;
    std::uint64_t written_ = 0;
};

// The genuine chain's headers at the end of the region: `ftyp`, `moov`, and
// an `mdat` that reaches the end of the file.
std::vector<std::uint8_t> chain_headers(std::uint64_t mdat_size) {
    std::vector<std::uint8_t> bytes(CHAIN_HEADERS, 0);
    put_header(bytes.data(), 16, "ftyp");
    put_type(bytes.data() + 8, "isom");
    put_header(bytes.data() + 16, MOOV_SIZE, "moov");
    put_header(bytes.data() + 16 + MOOV_SIZE, mdat_size, "mdat");
    return bytes;
}

std::uint64_t far_run_start(const DamagedLayout& layout) { return layout.region_length + FAR_JUMP; }
std::uint64_t far_run_length(const DamagedLayout& layout) { return layout.region_length + FAR_RUN_BEYOND_REGION; }

void fill_far_jumps(std::span<std::uint8_t> region, const DamagedLayout& layout) {
    std::fill(region.begin(), region.end(), std::uint8_t{0});
    damage_start(region);
    // Every candidate jumps the same distance, so consecutive candidates land
    // on consecutive boxes of the run, each far beyond the candidate.
    const std::uint64_t jump = far_run_start(layout);
    // Starts at 8 to keep what damage_start left in the first eight bytes. A candidate at offset
    // 16 lands at run + 16, a box boundary because both sides step by 8.
    for (std::size_t at = 8; at + 8 <= region.size(); at += 8) put_header(region.data() + at, jump, "free");
}

// Fills the chunk that begins at file offset `at`: random bytes first, then whatever part of the
// run overlaps it. The region length must be a multiple of 8, or no box ends exactly at run_end
// and the broken last box is missing.
void fill_far_run_payload(std::span<std::uint8_t> bytes, std::uint64_t at, const DamagedLayout& layout) {
    SplitMix64(at).fill(bytes);
    const std::uint64_t run = far_run_start(layout);
    const std::uint64_t run_end = run + far_run_length(layout);
    // Payload chunks start 132 bytes past the region plus a multiple of 4 MiB, so a chunk edge
    // inside the run cuts a box in half: four bytes go into one chunk and four into the next.
    const std::uint64_t lo = std::max(run, at);
    const std::uint64_t hi = std::min(run_end, at + bytes.size());
    // Boxes may straddle the chunk's edges: write the bytes that fall inside.
    for (std::uint64_t box = lo < hi ? run + (lo - run) / 8 * 8 : hi; box < hi; box += 8) {
        std::uint8_t header[8];
        // A size of 7 is less than the 8-byte header itself, so a chain can walk the whole run and
        // fails only at its last box.
        put_header(header, box + 8 == run_end ? 7 : 8, "free");
        for (std::uint64_t o = std::max(box, at); o < std::min(box + 8, at + bytes.size()); ++o)
            bytes[static_cast<std::size_t>(o - at)] = header[o - box];
    }
}

}  // namespace

void SplitMix64::fill(std::span<std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t v = next();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    for (; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(next());
}

// One pass is enough: no search type contains a zero byte, so clearing a match's first byte cannot
// form another. A type cut off by the span's end is not seen, which leaves joins between spans to
// the caller.
void scrub_search_types(std::span<std::uint8_t> bytes) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (is_search_type(bytes.data() + i)) bytes[i] = 0;
}

// `length` must be at least CHAIN_HEADERS (132), as the `mdat` size comes from an unsigned
// subtraction. For 1000 bytes it is 876: an 8-byte header and 868 bytes of payload.
void write_clean_file(const fs::path& path, std::uint64_t length) {
    FileWriter out(path);
    out.write(chain_headers(length - 16 - MOOV_SIZE));
    std::vector<std::uint8_t> chunk(WRITE_CHUNK);
    SplitMix64 random(1);
    while (out.written() < length) {
        random.fill(chunk);
        out.write({chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - out.written()))});
    }
}

void write_random_file(const fs::path& path, std::uint64_t length) {
    FileWriter out(path);
    std::vector<std::uint8_t> chunk(WRITE_CHUNK + 3);
    SplitMix64 random(2);
    while (out.written() < length) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(WRITE_CHUNK, length - out.written()));
        random.fill({chunk.data(), n});
        scrub_search_types({chunk.data(), n});
        // No type may straddle two chunks either.
        std::fill_n(chunk.begin(), 3, std::uint8_t{0});
        out.write({chunk.data(), n});
    }
}

// Built on first use and kept until the program ends. An entry without fill_common must set
// fill_region, which write_damaged_file then calls unchecked.
const std::vector<HostileShape>& hostile_shapes() {
    static const std::vector<HostileShape> shapes = [] {
        std::vector<HostileShape> all;
        for (const hostile::Shape& common : hostile::shapes())
            all.push_back({common.name, common.description, 0, common.fill, nullptr, nullptr});
        // Chains that leave the span the verdict memory covers, which only a
        // file of this size can hold.
        all.push_back({"far_jumps",
                       "8-byte 'free' candidates each jumping 65 MiB ahead into one long run of 8-byte boxes in the "
                       "'mdat' payload, which ends broken",
                       FAR_JUMP + FAR_RUN_BEYOND_REGION, nullptr, fill_far_jumps, fill_far_run_payload});
        return all;
    }();
    return shapes;
}

// With a 64 MiB region, far_jumps gets 8 + 81 + 64 = 153 MiB of payload. Its run spans 129 to 209
// MiB in the file, which ends just past 217 MiB, so the whole run fits.
DamagedLayout damaged_layout(const HostileShape& shape, std::uint64_t region_length) {
    DamagedLayout layout;
    layout.region_length = region_length;
    layout.payload_offset = region_length + CHAIN_HEADERS;
    std::uint64_t payload = DEFAULT_PAYLOAD;
    if (shape.extra_payload != 0) payload += shape.extra_payload + region_length;
    layout.file_length = layout.payload_offset + payload;
    return layout;
}

void write_damaged_file(const fs::path& path, const HostileShape& shape, const DamagedLayout& layout, bool hostile) {
    FileWriter out(path);
    std::vector<std::uint8_t> region(static_cast<std::size_t>(layout.region_length));
    if (hostile && shape.fill_common) {
        shape.fill_common(region);
    } else if (hostile) {
        shape.fill_region(region, layout);
    } else {
        SplitMix64(3).fill(region);
        scrub_search_types(region);
        damage_start(region);
    }
    out.write(region);
    out.write(chain_headers(layout.file_length - layout.region_length - 16 - MOOV_SIZE));

    // The payload callback runs even when `hostile` is false, and random chunks are seeded by
    // their file offset, so both variants of a layout differ only in the region.
    std::vector<std::uint8_t> chunk(WRITE_CHUNK);
    while (out.written() < layout.file_length) {
        const std::uint64_t at = out.written();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), layout.file_length - at));
        const std::span<std::uint8_t> bytes(chunk.data(), n);
        if (shape.fill_payload)
            shape.fill_payload(bytes, at, layout);
        else
            SplitMix64(at).fill(bytes);
        out.write(bytes);
    }
}

}  // namespace bench
