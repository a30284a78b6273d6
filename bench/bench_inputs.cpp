#include "bench/bench_inputs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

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
constexpr std::uint64_t FAR_RUN_BEYOND_REGION = 16 * 1024 * 1024;

constexpr std::array<const char*, 9> SEARCH_TYPES = {"ftyp", "moov", "mdat", "free", "skip",
                                                     "wide", "moof", "styp", "sidx"};

void put_be32(std::uint8_t* p, std::uint64_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void put_type(std::uint8_t* p, const char* type) { std::memcpy(p, type, 4); }

void put_header(std::uint8_t* p, std::uint64_t size, const char* type) {
    put_be32(p, size);
    put_type(p + 4, type);
}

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

// The start of every region: 8 bytes that are no valid header, so that the
// repair searches for the real start.
void damage_start(std::span<std::uint8_t> region) { std::fill_n(region.begin(), std::min<std::size_t>(8, region.size()), 0xff); }

// Fills [8, end) with boxes of `box_len` bytes made by `put_box(p, index)`,
// and makes the last whole box a broken one (a size below its header).
template <class PutBox>
void tile_boxes(std::span<std::uint8_t> region, std::size_t box_len, PutBox put_box) {
    std::size_t at = 8;
    std::size_t index = 0;
    while (at + 2 * box_len <= region.size()) put_box(region.data() + (at += box_len) - box_len, index++);
    put_header(region.data() + at, 7, "free");
}

void fill_free_run(std::span<std::uint8_t> region, const DamagedLayout&) {
    std::fill(region.begin(), region.end(), 0);
    damage_start(region);
    tile_boxes(region, 8, [](std::uint8_t* p, std::size_t) { put_header(p, 8, "free"); });
}

void fill_moov_every_4(std::span<std::uint8_t> region, const DamagedLayout&) {
    for (std::size_t at = 0; at + 4 <= region.size(); at += 4) put_type(region.data() + at, "moov");
    damage_start(region);
}

void fill_alternating_12_8(std::span<std::uint8_t> region, const DamagedLayout&) {
    std::fill(region.begin(), region.end(), 0);
    damage_start(region);
    tile_boxes(region, 20, [](std::uint8_t* p, std::size_t) {
        put_header(p, 12, "skip");
        put_type(p + 8, "mdat");  // a second candidate, whose size field is "skip"
        put_header(p + 12, 8, "wide");
    });
}

void fill_large_header_run(std::span<std::uint8_t> region, const DamagedLayout&) {
    std::fill(region.begin(), region.end(), 0);
    damage_start(region);
    tile_boxes(region, 16, [](std::uint8_t* p, std::size_t) {
        put_header(p, 1, "moof");
        put_be32(p + 12, 16);  // largesize 16
    });
}

void fill_all_types_run(std::span<std::uint8_t> region, const DamagedLayout&) {
    std::fill(region.begin(), region.end(), 0);
    damage_start(region);
    tile_boxes(region, 8, [](std::uint8_t* p, std::size_t index) { put_header(p, 8, SEARCH_TYPES[index % 9]); });
}

std::uint64_t far_run_start(const DamagedLayout& layout) { return layout.region_length + FAR_JUMP; }
std::uint64_t far_run_length(const DamagedLayout& layout) { return layout.region_length + FAR_RUN_BEYOND_REGION; }

void fill_far_jumps(std::span<std::uint8_t> region, const DamagedLayout& layout) {
    std::fill(region.begin(), region.end(), 0);
    damage_start(region);
    // Every candidate jumps the same distance, so consecutive candidates land
    // on consecutive boxes of the run, each far beyond the candidate.
    const std::uint64_t jump = far_run_start(layout);
    for (std::size_t at = 8; at + 8 <= region.size(); at += 8) put_header(region.data() + at, jump, "free");
}

void fill_far_run_payload(std::span<std::uint8_t> bytes, std::uint64_t at, const DamagedLayout& layout) {
    SplitMix64(at).fill(bytes);
    const std::uint64_t run = far_run_start(layout);
    const std::uint64_t run_end = run + far_run_length(layout);
    const std::uint64_t lo = std::max(run, at);
    const std::uint64_t hi = std::min(run_end, at + bytes.size());
    // Boxes may straddle the chunk's edges: write the bytes that fall inside.
    for (std::uint64_t box = lo < hi ? run + (lo - run) / 8 * 8 : hi; box < hi; box += 8) {
        std::uint8_t header[8];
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

void scrub_search_types(std::span<std::uint8_t> bytes) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (is_search_type(bytes.data() + i)) bytes[i] = 0;
}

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

const std::vector<HostileShape>& hostile_shapes() {
    static const std::vector<HostileShape> shapes = {
        {"free_run", "8-byte 'free' boxes tiled to the region's end, the last one broken", 0, fill_free_run, nullptr},
        {"moov_every_4", "'moov' repeated every 4 bytes: every size field is the previous type", 0, fill_moov_every_4,
         nullptr},
        {"alternating_12_8", "12-byte 'skip' boxes holding 'mdat', then 8-byte 'wide' boxes; the last broken", 0,
         fill_alternating_12_8, nullptr},
        {"large_header_run", "16-byte 'moof' boxes with 64-bit headers (size field 1); the last broken", 0,
         fill_large_header_run, nullptr},
        {"all_types_run", "8-byte boxes cycling through all nine search types; the last broken", 0, fill_all_types_run,
         nullptr},
        {"far_jumps", "8-byte 'free' candidates each jumping 65 MiB ahead into one long run of 8-byte boxes in the "
                      "'mdat' payload, which ends broken",
         FAR_JUMP + FAR_RUN_BEYOND_REGION, fill_far_jumps, fill_far_run_payload},
    };
    return shapes;
}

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
    if (hostile) {
        shape.fill_region(region, layout);
    } else {
        SplitMix64(3).fill(region);
        scrub_search_types(region);
        damage_start(region);
    }
    out.write(region);
    out.write(chain_headers(layout.file_length - layout.region_length - 16 - MOOV_SIZE));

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
