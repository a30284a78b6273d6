#include "engine/repair_plan.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/format/box_header.h"
#include "engine/index/index_edits.h"
#include "engine/index_boxes.h"
#include "engine/notes.h"
#include "engine/placeholder.h"
#include "engine/search/chain_search.h"
#include "engine/search/header_reads.h"
#include "engine/search/input_view.h"

namespace video_repair::detail {

namespace {

// A size that reaches the end of the file is written as 0 ("extends to end of
// file") once it no longer fits this bound; 2^32 - 1 itself counts as too large.
constexpr std::uint64_t MAX_WRITTEN_END_OF_FILE_SIZE = 4'294'967'294;

void send_to_log(const LogCallback& log, std::string_view message) {
    if (log) log(std::string(message));
}

Overlay size_field_overlay(std::uint64_t offset, std::uint32_t value) {
    Overlay o{offset, std::vector<std::uint8_t>(4)};
    store_be32(o.bytes.data(), value);
    return o;
}

// How a walk judges a declared end short of the end of the file.
enum class Plausibility {
    // A header with a valid type there is enough.
    ValidType,
    // The header there must have a known top-level type or begin a chain that
    // the chain test confirms. One flipped bit can make a size land on bytes
    // that merely read as printable, such as 'umoo' one byte before a `moov`.
    KnownTypeOrConfirmedChain,
};

// Where a walk ended, and what it would change.
struct WalkResult {
    enum class End { NoIndex, IndexCutOff, IndexMet };

    End end = End::NoIndex;
    std::uint64_t cut_off_index = 0;  // the offset of the `moov` the end of the file cuts off
    std::vector<Overlay> overlays;
    std::vector<std::string> notes;
    // The size of the first box walked, when the walk took it as it stands.
    std::optional<std::uint64_t> first_size;
    // The first `moov` met, when the walk took its size (not 0) as it stands.
    std::optional<BoxInfo> index;
};

// The top-level walk over the boxes that begin at `start`, collecting the
// size corrections.
class TopLevelWalk {
public:
    TopLevelWalk(InputView& f, ChainSearch& search, Plausibility plausibility)
        : f_(f), search_(search), file_size_(f.analysed_size()), plausibility_(plausibility) {}

    WalkResult run(std::uint64_t start) {
        bool moov_found = false;
        // A `moov` holding `mvex` was met: more top-level boxes follow the
        // index by design.
        bool fragmented = false;
        std::uint64_t pos = start;
        while (pos < file_size_) {
            f_.analysed_up_to(pos);
            const BoxStep step = top_level_step(f_, pos);
            if (!step.has_header() || !is_valid_type(step.box.box_type)) break;
            const BoxInfo& box = step.box;
            const bool first_moov = box.box_type == MOOV && !moov_found;
            if (box.box_type == MOOV) {
                moov_found = true;  // before its size is judged
                fragmented = fragmented || holds_mvex(f_, box);
            }

            if (box.size == 0 && pos + box.header_len < file_size_) {
                // Extends to the end of the file. Before the index has been
                // met, or anywhere in a fragmented recording, a zeroed size
                // is more likely damage hiding the rest of the file: believe
                // it only when nothing confirmed follows.
                if (moov_found && !fragmented) break;
                const auto next = search_behind(box);
                if (!next) break;
                correct_to(box, *next - pos);
                pos = *next;
                continue;
            }
            if (is_plausible(step)) {
                if (pos == start) result_.first_size = box.size;
                if (first_moov) result_.index = box;
                pos = step.end;
                continue;
            }
            if (const auto next = search_behind(box)) {
                correct_to(box, *next - pos);
                pos = *next;
                continue;
            }
            if (first_moov && step.found == BoxFound::PastRangeEnd && index_is_cut_off(f_, box)) {
                // Stretching it to the end of the file would give players an
                // index they cannot read.
                result_.end = WalkResult::End::IndexCutOff;
                result_.cut_off_index = pos;
                return std::move(result_);
            }
            const std::uint64_t to_end = file_size_ - pos;
            if (to_end <= MAX_WRITTEN_END_OF_FILE_SIZE) {
                correct_to(box, to_end);
            } else {
                result_.overlays.push_back(size_field_overlay(pos, 0));
                result_.notes.push_back(end_of_file_correction_note(box.box_type, pos));
            }
            break;
        }
        result_.end = moov_found ? WalkResult::End::IndexMet : WalkResult::End::NoIndex;
        return std::move(result_);
    }

private:
    // A box is plausible when it ends exactly at the end of the file, or
    // where a header with a valid type can be read (see Plausibility) that
    // can stand at the top level. A size-0 box here is one whose header ends
    // exactly at the end of the file.
    bool is_plausible(const BoxStep& step) {
        // A size below the header, an end beyond the file, or size 0.
        if (step.found != BoxFound::Box || step.box.size == 0) return false;
        if (step.end == file_size_) return true;
        const BoxStep next = top_level_step(f_, step.end);
        if (!next.has_header() || !is_valid_type(next.box.box_type)) return false;
        // One flipped bit can make a size land exactly on a child of the
        // index that follows (its `hdlr`, say), whose own boxes then tile on
        // to the end of the file and hide the index's header.
        if (is_nested_only_type(next.box.box_type)) return false;
        if (is_known_type(next.box.box_type)) return true;
        const bool strict = plausibility_ == Plausibility::KnownTypeOrConfirmedChain;
        if (strict && !search_.confirms_box_chain(step.end)) return false;
        // An index box that ends inside its own last child, on bytes that
        // merely read as a type, had its size cut short.
        const BoxInfo& box = step.box;
        const bool index_box = box.box_type == MOOV || box.box_type == MOOF;
        return !(index_box && is_shorter_than_its_children(f_, box));
    }

    // The next confirmed box behind the header of `box`, as far as its size
    // field could reach it: 2^32 - 1 bytes for a 32-bit size, the whole file
    // for a 64-bit one.
    std::optional<std::uint64_t> search_behind(const BoxInfo& box) {
        const std::uint64_t from = box.offset + box.header_len;
        std::uint64_t limit = file_size_;
        if (box.header_len == SHORT_HEADER_LEN && file_size_ - from > UINT32_MAX) limit = from + UINT32_MAX;
        return search_.find_next_box_offset(from, limit);
    }

    // Rewrites the size of `box` to `size`: in its 32-bit field when it fits,
    // otherwise in the 64-bit largesize behind its type, leaving the 1 in place.
    void correct_to(const BoxInfo& box, std::uint64_t size) {
        if (size <= UINT32_MAX) {
            result_.overlays.push_back(size_field_overlay(box.offset, static_cast<std::uint32_t>(size)));
        } else {
            Overlay o{box.offset + 8, std::vector<std::uint8_t>(8)};
            store_be64(o.bytes.data(), size);
            result_.overlays.push_back(std::move(o));
        }
        result_.notes.push_back(correction_note(box.box_type, box.offset, size));
    }

    InputView& f_;
    ChainSearch& search_;
    std::uint64_t file_size_;
    Plausibility plausibility_;
    WalkResult result_;
};

// The walk from `start`, searching with `search`. One that meets no `moov`
// is walked once more with the stricter plausibility test, whose answer
// counts when it meets one.
WalkResult walk_top_level(InputView& f, ChainSearch& search, std::uint64_t start) {
    WalkResult lenient = TopLevelWalk(f, search, Plausibility::ValidType).run(start);
    if (lenient.end != WalkResult::End::NoIndex) return lenient;
    // The second walk searches again from below the first one's searches,
    // where the verdict memory no longer keeps what it learns.
    search.start_over();
    WalkResult strict = TopLevelWalk(f, search, Plausibility::KnownTypeOrConfirmedChain).run(start);
    return strict.end != WalkResult::End::NoIndex ? std::move(strict) : std::move(lenient);
}

}  // namespace

bool has_ransomware_trailer(Reader& input, std::uint64_t size_on_disk) {
    if (size_on_disk < RANSOMWARE_TRAILER_LEN) return false;
    const std::size_t marker_len = RANSOMWARE_TRAILER_MARKER.size();
    std::uint8_t tail[64];
    if (input.read_at(size_on_disk - marker_len, tail, marker_len) != marker_len) return false;
    return std::equal(tail, tail + marker_len, RANSOMWARE_TRAILER_MARKER.begin(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

std::uint64_t analysed_size(Reader& input, std::uint64_t size_on_disk) {
    return has_ransomware_trailer(input, size_on_disk) ? size_on_disk - RANSOMWARE_TRAILER_LEN : size_on_disk;
}

bool start_is_intact(Reader& input, std::uint64_t size_on_disk) {
    const std::uint64_t file_size = analysed_size(input, size_on_disk);
    InputView f(input, file_size);
    const auto first = read_box_header(f, 0);
    return first && is_valid_type(first->box_type) && is_known_type(first->box_type) &&
           ChainSearch(f).confirms_box_chain(0);
}

RepairPlan plan_repair(Reader& input, std::uint64_t size_on_disk, const LogCallback& log,
                        std::uint64_t leading_search_cap, Progress& progress, VerdictLimits limits) {
    RepairPlan plan;
    plan.copy_length = size_on_disk;
    const bool trailer = has_ransomware_trailer(input, size_on_disk);
    const std::uint64_t file_size = trailer ? size_on_disk - RANSOMWARE_TRAILER_LEN : size_on_disk;
    progress.set_total(file_size + size_on_disk);
    InputView f(input, file_size, &progress);
    ChainSearch search(f, limits);

    std::uint64_t start = 0;
    const auto first = read_box_header(f, 0);
    if (!first || !is_valid_type(first->box_type) || !is_known_type(first->box_type)) {
        send_to_log(log, SEARCH_MESSAGE);
        const auto found = search.find_next_box_offset(0, std::min(file_size, leading_search_cap));
        if (!found || *found == 0) {
            plan.outcome = RepairPlan::Outcome::NoStructure;
            plan.notes = {std::string(NO_STRUCTURE_NOTE)};
            plan.leading_search_cut_short = leading_search_cap < file_size;
            return plan;
        }
        start = *found;
        plan.leading_patch = start;
        plan.notes.push_back(leading_region_note(start));
        plan.overlays.push_back({0, placeholder_overlay(start)});
    }

    WalkResult walk = walk_top_level(f, search, start);
    if (walk.end != WalkResult::End::IndexMet) {
        plan.outcome = walk.end == WalkResult::End::NoIndex ? RepairPlan::Outcome::NoIndex
                                                            : RepairPlan::Outcome::IndexCutOff;
        plan.notes.insert(plan.notes.end(), walk.notes.begin(), walk.notes.end());
        plan.notes.push_back(walk.end == WalkResult::End::NoIndex ? std::string(NO_INDEX_NOTE)
                                                                  : index_cut_off_note(walk.cut_off_index));
        plan.overlays.clear();
        plan.leading_patch = 0;
        return plan;
    }

    IndexEditInput walked;
    walked.leading_region = start;
    if (start > 0) walked.first_type = read_box_header(f, start)->box_type;
    walked.first_size = walk.first_size;
    walked.index = walk.index;
    IndexEdits edits = plan_index_edits(f, walked);
    if (edits.stop_note) {
        plan.outcome = RepairPlan::Outcome::IndexCannotMove;
        plan.notes = std::move(walk.notes);
        plan.notes.push_back(*edits.stop_note);
        plan.overlays.clear();
        plan.leading_patch = 0;
        return plan;
    }
    if (edits.placeholder > 0) {
        // The stray bytes' note and placeholder take the leading region's place.
        plan.leading_patch = edits.placeholder;
        plan.notes.front() = *edits.stray_bytes_note;
        plan.overlays.front() = {0, placeholder_overlay(edits.placeholder)};
    }
    plan.notes.insert(plan.notes.end(), walk.notes.begin(), walk.notes.end());
    if (edits.trim_note) plan.notes.push_back(*edits.trim_note);
    plan.overlays.insert(plan.overlays.end(), walk.overlays.begin(), walk.overlays.end());
    plan.overlays.insert(plan.overlays.end(), edits.overlays.begin(), edits.overlays.end());
    std::stable_sort(plan.overlays.begin(), plan.overlays.end(),
                     [](const Overlay& a, const Overlay& b) { return a.offset < b.offset; });
    progress.update(file_size);

    plan.outcome = RepairPlan::Outcome::Repaired;
    if (trailer) {
        // The trailer becomes a `free` box, so the copy's top-level chain ends
        // exactly at its last byte.
        Overlay free_header{file_size, std::vector<std::uint8_t>(8)};
        store_be32(free_header.bytes.data(), static_cast<std::uint32_t>(RANSOMWARE_TRAILER_LEN));
        std::copy(FREE.begin(), FREE.end(), free_header.bytes.begin() + 4);
        plan.overlays.push_back(std::move(free_header));
        plan.notes.push_back(std::string(TRAILER_NOTE));
    } else if (plan.notes.empty()) {
        plan.notes.push_back(std::string(CLEAN_NOTE));
    }
    return plan;
}

RepairPlan plan_ransomware_repair(Reader& input, std::uint64_t size_on_disk, const LogCallback& log,
                                  std::uint64_t leading_search_cap, Progress& progress, VerdictLimits limits) {
    if (start_is_intact(input, size_on_disk)) {
        RepairPlan refused;
        refused.outcome = RepairPlan::Outcome::IntactStart;
        refused.notes = {std::string(INTACT_START_NOTE)};
        refused.copy_length = size_on_disk;
        return refused;
    }
    RepairPlan plan = plan_repair(input, size_on_disk, log, leading_search_cap, progress, limits);
    if (plan.outcome == RepairPlan::Outcome::Repaired && plan.leading_patch != 0)
        plan.notes.insert(plan.notes.begin(), std::string(RANSOMWARE_NOTE));
    return plan;
}

}  // namespace video_repair::detail
