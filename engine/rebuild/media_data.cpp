#include "engine/rebuild/media_data.h"

#include <algorithm>

#include "engine/box_header.h"

namespace video_repair::detail {

namespace {

const FourCC WIDE = fourcc("wide"), SKIP = fourcc("skip");

// Boxes that may stand right behind a media data box whose size is right.
bool follows_media_data(const FourCC& type) { return is_valid_type(type) && is_known_type(type); }

struct Header {
    FourCC type{};
    std::uint64_t size = 0;
    std::uint8_t length = 8;
};

std::optional<Header> header_at(Reader& input, std::uint64_t pos, std::uint64_t file_size) {
    std::uint8_t h[16];
    if (pos >= file_size) return std::nullopt;
    const std::size_t got = input.read_at(pos, h, static_cast<std::size_t>(std::min<std::uint64_t>(16, file_size - pos)));
    if (got < SHORT_HEADER_LEN) return std::nullopt;
    Header out;
    std::copy_n(h + 4, 4, out.type.begin());
    out.size = load_be32(h);
    if (out.size == 1) {
        if (got < LARGE_HEADER_LEN) return std::nullopt;
        out.size = load_be64(h + 8);
        out.length = LARGE_HEADER_LEN;
    }
    return out;
}

}  // namespace

std::optional<MediaData> find_media_data(Reader& input, std::uint64_t file_size) {
    std::uint64_t pos = 0;
    while (pos < file_size) {
        const auto h = header_at(input, pos, file_size);
        if (!h || !is_valid_type(h->type)) return std::nullopt;
        if (h->type == MDAT) {
            MediaData m;
            m.offset = pos;
            m.header_len = h->length;
            m.scan_from = pos + h->length;
            m.scan_to = file_size;
            // A size that lands on a real box is believed; 0, too small or
            // past the end (a recording cut short) leaves the whole rest.
            if (h->size >= h->length && h->size < file_size - pos) {
                const auto next = header_at(input, pos + h->size, file_size);
                if (next && follows_media_data(next->type)) m.scan_to = pos + h->size;
            }
            return m;
        }
        if (h->size < h->length || h->size > file_size - pos) return std::nullopt;
        pos += h->size;
    }
    return std::nullopt;
}

bool index_cut_off(Reader& input, std::uint64_t file_size) {
    std::uint64_t pos = 0;
    while (pos < file_size) {
        const auto h = header_at(input, pos, file_size);
        if (!h || !is_valid_type(h->type) || h->size == 0 || h->size < h->length) return false;
        if (h->size > file_size - pos) return h->type == MOOV;
        pos += h->size;
    }
    return false;
}

std::optional<RepairPlan> rebuild_plan(Reader& input, const MediaData& mdat, std::uint64_t data_end) {
    RepairPlan plan;
    plan.outcome = RepairPlan::Outcome::Repaired;
    plan.copy_length = data_end;
    const std::uint64_t size = data_end - mdat.offset;
    if (mdat.header_len == LARGE_HEADER_LEN) {
        Overlay o{mdat.offset + 8, std::vector<std::uint8_t>(8)};
        store_be64(o.bytes.data(), size);
        plan.overlays.push_back(std::move(o));
    } else if (size <= UINT32_MAX) {
        Overlay o{mdat.offset, std::vector<std::uint8_t>(4)};
        store_be32(o.bytes.data(), static_cast<std::uint32_t>(size));
        plan.overlays.push_back(std::move(o));
    } else {
        // An 8-byte free/wide/skip box right before the header is the room
        // writers leave for this: the two headers become one 16-byte header.
        if (mdat.offset < SHORT_HEADER_LEN) return std::nullopt;
        const auto before = header_at(input, mdat.offset - SHORT_HEADER_LEN, mdat.offset + SHORT_HEADER_LEN);
        if (!before || before->size != SHORT_HEADER_LEN || !(before->type == FREE || before->type == WIDE || before->type == SKIP))
            return std::nullopt;
        Overlay o{mdat.offset - SHORT_HEADER_LEN, std::vector<std::uint8_t>(LARGE_HEADER_LEN)};
        store_be32(o.bytes.data(), 1);
        std::copy(MDAT.begin(), MDAT.end(), o.bytes.begin() + 4);
        store_be64(o.bytes.data() + 8, size + SHORT_HEADER_LEN);
        plan.overlays.push_back(std::move(o));
    }
    return plan;
}

}  // namespace video_repair::detail
