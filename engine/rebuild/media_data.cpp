#include "engine/rebuild/media_data.h"

#include <algorithm>

#include "engine/format/box_walk.h"

namespace video_repair::detail {

namespace {

// Boxes that may stand right behind a media data box whose size is right.
bool follows_media_data(const FourCC& type) { return is_valid_type(type) && is_known_type(type); }

}  // namespace

std::optional<MediaData> find_media_data(Reader& input, std::uint64_t file_size) {
    ReaderHeaders headers(input);
    BoxWalk walk(headers, 0, file_size);
    for (;;) {
        const BoxStep step = walk.next();
        if (!step.has_header() || !is_valid_type(step.box.box_type)) return std::nullopt;
        if (step.box.box_type == MDAT) {
            MediaData m;
            m.offset = step.box.offset;
            m.header_len = step.box.header_len;
            m.scan_from = m.offset + m.header_len;
            m.scan_to = file_size;
            // A size that lands on a real box is believed; 0, too small or
            // past the end (a recording cut short) leaves the whole rest.
            if (step.found == BoxFound::Box && step.box.size != 0 && step.end < file_size) {
                const BoxStep next = box_step_at(headers, step.end, file_size);
                if (next.has_header() && follows_media_data(next.box.box_type)) m.scan_to = step.end;
            }
            return m;
        }
        if (step.found != BoxFound::Box) return std::nullopt;
    }
}

bool index_cut_off(Reader& input, std::uint64_t file_size) {
    ReaderHeaders headers(input);
    BoxWalk walk(headers, 0, file_size);
    for (;;) {
        const BoxStep step = walk.next();
        if (!step.has_header() || !is_valid_type(step.box.box_type)) return false;
        if (step.found == BoxFound::PastRangeEnd) return step.box.box_type == MOOV;
        // A size-0 box reaches the end of the file, so nothing behind it is cut off.
        if (step.found != BoxFound::Box) return false;
    }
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
        ReaderHeaders headers(input);
        const BoxStep before = box_step_at(headers, mdat.offset - SHORT_HEADER_LEN, mdat.offset);
        const FourCC& type = before.box.box_type;
        if (before.found != BoxFound::Box || before.box.size != SHORT_HEADER_LEN ||
            !(type == FREE || type == WIDE || type == SKIP))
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
