#include "bench/rebuild_inputs.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

namespace fs = std::filesystem;

// The repetitions go out in writes of about this size: few system calls,
// little memory.
constexpr std::uint64_t WRITE_BATCH = 32 * 1024 * 1024;
constexpr std::uint64_t LARGE_HEADER = 16;

struct Box {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t header = 8;
    std::string type;
};

std::uint64_t be(const std::vector<std::uint8_t>& bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
    return value;
}

void put_be(std::uint8_t* p, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The top-level boxes of an intact recording; throws when they do not tile it.
std::vector<Box> top_level_boxes(const std::vector<std::uint8_t>& bytes, const fs::path& path) {
    std::vector<Box> boxes;
    for (std::uint64_t at = 0; at < bytes.size();) {
        if (bytes.size() - at < 8) throw std::runtime_error(path.string() + " ends inside a box header");
        Box b{at, be(bytes, at, 4), 8, std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4)};
        if (b.size == 1) {
            b.size = be(bytes, at + 8, 8);
            b.header = LARGE_HEADER;
        }
        if (b.size == 0) b.size = bytes.size() - at;
        if (b.size < b.header || b.size > bytes.size() - at)
            throw std::runtime_error(path.string() + " is not an intact recording");
        boxes.push_back(b);
        at += b.size;
    }
    return boxes;
}

const Box& find_box(const std::vector<Box>& boxes, const std::string& type, const fs::path& path) {
    const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) { return b.type == type; });
    if (found == boxes.end()) throw std::runtime_error(path.string() + " has no '" + type + "' box");
    return *found;
}

}  // namespace

RepeatedRecording write_repeated_recording(const fs::path& recording, const fs::path& out, std::uint64_t length) {
    std::ifstream in(recording, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + recording.string());
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<Box> boxes = top_level_boxes(bytes, recording);
    const Box& ftyp = find_box(boxes, "ftyp", recording);
    const Box& mdat = find_box(boxes, "mdat", recording);
    const auto payload_begin = bytes.begin() + static_cast<std::ptrdiff_t>(mdat.offset + mdat.header);
    const std::vector<std::uint8_t> payload(payload_begin, payload_begin + static_cast<std::ptrdiff_t>(mdat.size - mdat.header));
    if (payload.empty()) throw std::runtime_error(recording.string() + " has no media data");

    const std::uint64_t headers = ftyp.size + LARGE_HEADER;
    RepeatedRecording made;
    made.repetitions = length > headers ? (length - headers + payload.size() - 1) / payload.size() : 1;
    made.file_length = headers + made.repetitions * payload.size();

    std::vector<std::uint8_t> head(bytes.begin() + static_cast<std::ptrdiff_t>(ftyp.offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(ftyp.offset + ftyp.size));
    std::uint8_t mdat_header[LARGE_HEADER];
    put_be(mdat_header, 1, 4);
    std::memcpy(mdat_header + 4, "mdat", 4);
    put_be(mdat_header + 8, made.file_length - ftyp.size, 8);
    head.insert(head.end(), std::begin(mdat_header), std::end(mdat_header));

    const std::uint64_t per_batch = std::max<std::uint64_t>(1, WRITE_BATCH / payload.size());
    std::vector<std::uint8_t> batch;
    batch.reserve(static_cast<std::size_t>(per_batch * payload.size()));
    for (std::uint64_t i = 0; i < per_batch; ++i) batch.insert(batch.end(), payload.begin(), payload.end());

    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot create " + out.string());
    file.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    for (std::uint64_t left = made.repetitions; left > 0;) {
        const std::uint64_t n = std::min(left, per_batch);
        file.write(reinterpret_cast<const char*>(batch.data()), static_cast<std::streamsize>(n * payload.size()));
        left -= n;
    }
    file.close();
    if (!file) throw std::runtime_error("cannot write " + out.string());
    return made;
}

}  // namespace bench
