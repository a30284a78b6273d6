// Small hand-made files for the tests: boxes, damage, temporary folders.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reader.h"
#include "tests/support/files.h"

namespace video_repair::fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void append_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void append_be64(Bytes& out, std::uint64_t v) {
    append_be32(out, static_cast<std::uint32_t>(v >> 32));
    append_be32(out, static_cast<std::uint32_t>(v));
}
inline void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A box of `total` bytes (header included) whose payload is `fill`.
inline Bytes box(std::uint32_t total, std::string_view type, std::uint8_t fill = 0xAB) {
    Bytes b;
    append_be32(b, total);
    append(b, type);
    if (total > 8) b.resize(total, fill);
    return b;
}

// A box with a declared size that need not match its `actual` byte count.
inline Bytes box_declaring(std::uint32_t declared, std::string_view type, std::size_t actual, std::uint8_t fill = 0xAB) {
    Bytes b;
    append_be32(b, declared);
    append(b, type);
    b.resize(actual, fill);
    return b;
}

// A box with a 16-byte header: size field 1 and a 64-bit largesize.
inline Bytes large_box(std::uint64_t declared, std::string_view type, std::size_t actual, std::uint8_t fill = 0xAB) {
    Bytes b;
    append_be32(b, 1);
    append(b, type);
    append_be64(b, declared);
    b.resize(actual, fill);
    return b;
}

// A box of `type` around `payload`; its size counts both.
inline Bytes boxed(std::string_view type, const Bytes& payload) {
    Bytes b;
    append_be32(b, static_cast<std::uint32_t>(8 + payload.size()));
    append(b, type);
    append(b, payload);
    return b;
}

inline Bytes ftyp() {
    Bytes b;
    append_be32(b, 16);
    append(b, "ftypisom");
    append_be32(b, 0);
    return b;
}

template <class... Parts>
Bytes cat(const Parts&... parts) {
    Bytes out;
    (append(out, parts), ...);
    return out;
}

// Bytes that hold no search type anywhere: values below 'a' only.
inline Bytes garbage(std::size_t length, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    Bytes b(length);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng() % 0x60);
    return b;
}

// A clean file: ftyp, moov, mdat, tiled exactly to its end.
inline Bytes clean_file(std::size_t mdat_payload = 64) {
    return cat(ftyp(), box(24, "moov"), box(static_cast<std::uint32_t>(8 + mdat_payload), "mdat"));
}

inline std::uint32_t be32_at(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

inline void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}


// A large input that is zero everywhere except where bytes are placed: for
// files of several GiB that are only ever analysed, never copied.
class SparseReader final : public Reader {
public:
    explicit SparseReader(std::uint64_t size) : size_(size) {}

    void place(std::uint64_t offset, const Bytes& bytes) { pieces_[offset] = bytes; }
    std::uint64_t size() const { return size_; }

    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
        if (offset >= size_) return 0;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        std::memset(buffer, 0, n);
        for (const auto& [at, bytes] : pieces_) {
            const std::uint64_t end = at + bytes.size();
            if (end <= offset || at >= offset + n) continue;
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(end, offset + n);
            std::memcpy(buffer + (from - offset), bytes.data() + (from - at), static_cast<std::size_t>(to - from));
        }
        return n;
    }

private:
    std::uint64_t size_;
    std::map<std::uint64_t, Bytes> pieces_;
};

}  // namespace video_repair::fixtures
