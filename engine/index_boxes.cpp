#include "engine/index_boxes.h"

#include <initializer_list>
#include <optional>

namespace video_repair::detail {

namespace {

// How often a walk over a box's children looks at the cancel flag: an index
// box can hold millions of tiny children.
constexpr std::uint64_t CHILDREN_BETWEEN_CANCEL_CHECKS = 1 << 16;

// One child box and where it ends. An end beyond 64 bits is held as
// UINT64_MAX, which lies past every file.
struct Child {
    BoxInfo box;
    std::uint64_t end = 0;
};

// Hands `visit` each child that begins in [first, parent_end) and within the
// file, in order, while it returns true; a child of size 0 reaches the
// parent's end. These walks judge whether the parent's own size is right, so
// a child's header is read as the file holds it, also where the parent's
// declared end falls inside it: that child then ends past the parent. The
// walk stops at a child header that cannot be read whole, at one whose size
// is below its header length, and after a child that ends past the parent
// or past the end of the file.
template <class Visit>
void for_each_child(InputView& f, std::uint64_t first, std::uint64_t parent_end, Visit&& visit) {
    BoxWalk walk(f, first, parent_end, {.header_reads = WalkRules::HeaderReads::AcrossRangeEnd});
    for (std::uint64_t children = 1;; ++children) {
        const BoxStep step = walk.next();
        if (step.found != BoxFound::Box && step.found != BoxFound::PastRangeEnd) return;
        if (!visit(Child{step.box, step.end}) || step.found == BoxFound::PastRangeEnd) return;
        if (children % CHILDREN_BETWEEN_CANCEL_CHECKS == 0) f.check_cancel();
    }
}

template <class Visit>
void for_each_child_of(InputView& f, const Child& parent, Visit&& visit) {
    for_each_child(f, parent.box.offset + parent.box.header_len, parent.end, visit);
}

// The first child of `parent` with the type `type`, whole or not.
std::optional<Child> first_child(InputView& f, const Child& parent, const FourCC& type) {
    std::optional<Child> found;
    for_each_child_of(f, parent, [&](const Child& c) {
        if (c.box.box_type == type) found = c;
        return !found;
    });
    return found;
}

// Whether `parent` holds a child of one of `types` that lies wholly within the file.
bool holds_whole(InputView& f, const std::optional<Child>& parent, std::initializer_list<FourCC> types,
                 std::uint64_t file_size) {
    if (!parent) return false;
    bool found = false;
    for_each_child_of(f, *parent, [&](const Child& c) {
        for (const FourCC& type : types) found = found || (c.box.box_type == type && c.end <= file_size);
        return !found;
    });
    return found;
}

// Whether a `trak` that the end of the file cuts still holds whole every
// table a player needs to find its samples, along its mdia -> minf -> stbl path.
bool keeps_its_sample_tables(InputView& f, const Child& trak, std::uint64_t file_size) {
    if (!holds_whole(f, trak, {TKHD}, file_size)) return false;
    const auto mdia = first_child(f, trak, MDIA);
    if (!holds_whole(f, mdia, {MDHD}, file_size) || !holds_whole(f, mdia, {HDLR}, file_size)) return false;
    const auto minf = first_child(f, *mdia, MINF);
    if (!minf) return false;
    const auto stbl = first_child(f, *minf, STBL);
    return holds_whole(f, stbl, {STSD}, file_size) && holds_whole(f, stbl, {STTS}, file_size) &&
           holds_whole(f, stbl, {STSC}, file_size) && holds_whole(f, stbl, {STSZ, STZ2}, file_size) &&
           holds_whole(f, stbl, {STCO, CO64}, file_size);
}

}  // namespace

bool holds_mvex(InputView& f, const BoxInfo& moov) {
    const std::uint64_t file_size = f.analysed_size();
    const std::uint64_t end = moov.size == 0 ? file_size : box_end(moov.offset, moov.size);
    bool found = false;
    for_each_child(f, moov.offset + moov.header_len, end, [&](const Child& c) {
        found = c.box.box_type == MVEX;
        return !found;
    });
    return found;
}

bool is_shorter_than_its_children(InputView& f, const BoxInfo& box) {
    const std::uint64_t file_size = f.analysed_size();
    const std::uint64_t declared_end = box_end(box.offset, box.size);
    bool shorter = false;
    for_each_child(f, box.offset + box.header_len, declared_end, [&](const Child& c) {
        if (c.end <= declared_end) return true;
        shorter = c.end <= file_size;
        return false;
    });
    return shorter;
}

bool index_is_cut_off(InputView& f, const BoxInfo& moov) {
    const std::uint64_t file_size = f.analysed_size();
    bool cut_off = false;
    for_each_child(f, moov.offset + moov.header_len, box_end(moov.offset, moov.size), [&](const Child& c) {
        if (c.end <= file_size) return true;
        // The end of the file falls inside this child.
        if (c.box.box_type == MVHD) cut_off = true;
        if (c.box.box_type == TRAK) cut_off = !keeps_its_sample_tables(f, c, file_size);
        return false;
    });
    return cut_off;
}

}  // namespace video_repair::detail
