// Recordings (ftyp, mdat, then moov) with one more H.264 NAL unit in their
// media data, their index moved to match: pictures and NAL units of exactly
// the sizes a test needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/format/box_header.h"

namespace video_repair::fixtures {

// A user-data SEI NAL unit of exactly `length` bytes: its header, payload
// type 5, the payload's size in bytes of 255 and a last one, a 16-byte id and
// filler, the stop bit.
inline std::vector<std::uint8_t> user_data_sei(std::uint64_t length) {
    std::uint64_t payload = length - 3 - (length - 3) / 256;
    while (2 + (payload / 255 + 1) + payload + 1 > length) --payload;
    while (2 + (payload / 255 + 1) + payload + 1 < length) ++payload;
    if (2 + (payload / 255 + 1) + payload + 1 != length) throw std::runtime_error("no SEI of that length");
    std::vector<std::uint8_t> b = {0x06, 0x05};
    b.insert(b.end(), static_cast<std::size_t>(payload / 255), 0xFF);
    b.push_back(static_cast<std::uint8_t>(payload % 255));
    b.insert(b.end(), static_cast<std::size_t>(payload), 'U');
    b.push_back(0x80);
    return b;
}

namespace in_boxes {

inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::uint64_t at) { return detail::load_be32(b.data() + at); }

struct Box {
    std::uint64_t at = 0, size = 0;
    std::uint64_t end() const { return at + size; }
};

// The box of `type` among the boxes laid end to end in [from, to).
inline Box child(const std::vector<std::uint8_t>& b, std::uint64_t from, std::uint64_t to, const std::string& type) {
    for (std::uint64_t p = from; p + 8 <= to;) {
        const std::uint64_t size = be32(b, p);
        if (size < 8) break;
        if (std::equal(type.begin(), type.end(), b.begin() + static_cast<std::ptrdiff_t>(p + 4))) return {p, size};
        p += size;
    }
    throw std::runtime_error("no '" + type + "' box");
}
inline Box child(const std::vector<std::uint8_t>& b, const Box& parent, const std::string& type) {
    return child(b, parent.at + 8, parent.end(), type);
}

}  // namespace in_boxes

// `file` (ftyp, mdat, then moov) with `nal` behind a 4-byte length put into
// its media data at `at`, where a video sample begins: the mdat grows, the
// chunks behind `at` move on, and with `grown`, that sample of the first
// track (by its index) holds the unit.
inline std::vector<std::uint8_t> with_nal_at(const std::vector<std::uint8_t>& file, std::uint64_t at,
                                             const std::vector<std::uint8_t>& nal,
                                             std::optional<std::uint32_t> grown = {}) {
    using namespace in_boxes;
    std::vector<std::uint8_t> unit(4);
    detail::store_be32(unit.data(), static_cast<std::uint32_t>(nal.size()));
    unit.insert(unit.end(), nal.begin(), nal.end());
    std::vector<std::uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    const Box mdat = child(out, 0, out.size(), "mdat");
    detail::store_be32(out.data() + mdat.at, static_cast<std::uint32_t>(mdat.size + unit.size()));
    const Box moov = child(out, 0, out.size(), "moov");
    int track = 0;
    for (std::uint64_t p = moov.at + 8; p < moov.end(); p += be32(out, p)) {
        if (!std::equal(out.begin() + static_cast<std::ptrdiff_t>(p + 4), out.begin() + static_cast<std::ptrdiff_t>(p + 8), "trak"))
            continue;
        const Box stbl = child(out, child(out, child(out, Box{p, be32(out, p)}, "mdia"), "minf"), "stbl");
        const Box stco = child(out, stbl, "stco");
        for (std::uint32_t c = 0; c < be32(out, stco.at + 12); ++c) {
            std::uint8_t* entry = out.data() + stco.at + 16 + 4 * c;
            if (detail::load_be32(entry) > at)
                detail::store_be32(entry, static_cast<std::uint32_t>(detail::load_be32(entry) + unit.size()));
        }
        if (grown && track == 0) {
            std::uint8_t* entry = out.data() + child(out, stbl, "stsz").at + 20 + 4 * *grown;
            detail::store_be32(entry, static_cast<std::uint32_t>(detail::load_be32(entry) + unit.size()));
        }
        ++track;
    }
    return out;
}

// The size of the first sample of the first track, as its stsz gives it.
inline std::uint64_t first_sample_size(const std::vector<std::uint8_t>& file) {
    using namespace in_boxes;
    Box box = child(file, 0, file.size(), "moov");
    for (const char* inner : {"trak", "mdia", "minf", "stbl", "stsz"}) box = child(file, box, inner);
    const std::uint32_t constant = be32(file, box.at + 12);
    return constant != 0 ? constant : be32(file, box.at + 20);
}

// `file` with its first picture grown to `size` bytes by a user-data SEI
// in front of its own units.
inline std::vector<std::uint8_t> with_first_picture_of(const std::vector<std::uint8_t>& file, std::uint64_t size) {
    const in_boxes::Box mdat = in_boxes::child(file, 0, file.size(), "mdat");
    return with_nal_at(file, mdat.at + 8, user_data_sei(size - first_sample_size(file) - 4), 0);
}

}  // namespace video_repair::fixtures
