#include "engine/search/chain_search.h"

#include <algorithm>
#include <vector>

#include "engine/search/header_reads.h"

namespace video_repair::detail {

namespace {

// How often a long walk looks at the cancel flag.
constexpr std::uint64_t HOPS_BETWEEN_CANCEL_CHECKS = 1 << 16;

// One step of the chain test: a verdict, or the offset of the next box.
struct Step {
    enum Kind : std::uint8_t { Next, False, True };
    Kind kind;
    std::uint64_t next;

    bool is_verdict() const { return kind != Next; }
    bool verdict() const { return kind == True; }
};

// The step at `cur`; `file_size` is the view's analysed size, kept by the
// walk in a register. Returned by value, so that a walk keeps it there too.
inline Step judge_box(InputView& f, std::uint64_t cur, std::uint64_t file_size) {
    const BoxStep step = box_step_at(f, cur, file_size);
    // No header, a size below it, an end beyond the file or a type that is
    // none: the chain cannot reach the end of the file.
    if (step.found != BoxFound::Box || !is_valid_type(step.box.box_type)) return {Step::False, 0};
    // It lands on the end of the file, or (size 0) extends to it.
    if (step.end == file_size) return {Step::True, 0};
    return {Step::Next, step.end};
}

// Walks on from `cur` until a verdict, reporting each offset to the memory,
// which hands the verdict to every offset passed.
bool walk_and_remember(InputView& f, ChainVerdicts& verdicts, std::uint64_t cur, std::uint64_t file_size) {
    ChainVerdicts::Walk walk = verdicts.start_walk();
    bool verdict = false;
    for (std::uint64_t hops = 1;; ++hops) {
        if (const Known k = walk.pass(cur); k != Known::Unknown) {
            verdict = k == Known::True;
            break;
        }
        const Step step = judge_box(f, cur, file_size);
        if (step.is_verdict()) {
            verdict = step.verdict();
            break;
        }
        cur = step.next;  // always below file_size
        if (hops % HOPS_BETWEEN_CANCEL_CHECKS == 0) f.check_cancel();
    }
    std::uint64_t hops = 0;
    return walk.finish(verdict, [&](std::uint64_t at) -> std::optional<std::uint64_t> {
        if (++hops % HOPS_BETWEEN_CANCEL_CHECKS == 0) f.check_cancel();
        const Step step = judge_box(f, at, file_size);
        if (step.is_verdict()) return std::nullopt;
        return step.next;
    });
}

// Whether the candidate whose type begins at chunk[idx] fails at once on its
// 32-bit size: below the header's 8 bytes (and not the 0 or 1 that mean
// more), or reaching beyond the file. The same answer as its chain test
// would give, without touching the verdicts; in a dense run of candidates
// most fail so, their size field being the type before them.
bool fails_on_its_size(std::span<const std::uint8_t> chunk, std::size_t idx, std::uint64_t candidate,
                       std::uint64_t file_size) {
    if (idx < 4) return false;  // the size field lies in the window before
    return size_field_rules_out(load_be32(chunk.data() + idx - 4), candidate, file_size);
}

}  // namespace

bool ChainSearch::confirms_box_chain(std::uint64_t pos) {
    InputView& f = f_;
    ChainVerdicts& verdicts = verdicts_;
    const std::uint64_t file_size = f.analysed_size();
    if (pos >= file_size) return pos == file_size;  // an empty chain, or none
    if (const Known k = verdicts.get(pos); k != Known::Unknown) return k == Known::True;

    // Most false candidates fail at their own header, and cost nothing more.
    // Otherwise the chain from `pos` is the chain from its next box. The
    // start's own verdict is not remembered: every later search begins
    // beyond it, and a walk that reaches it finds the verdict one hop on.
    const Step first = judge_box(f, pos, file_size);
    if (first.is_verdict()) return first.verdict();
    if (const Known k = verdicts.get(first.next); k != Known::Unknown) return k == Known::True;
    return walk_and_remember(f, verdicts, first.next, file_size);
}

std::optional<std::uint64_t> ChainSearch::find_next_box_offset(std::uint64_t start, std::uint64_t search_limit) {
    InputView& f = f_;
    const std::uint64_t file_size = f.analysed_size();
    std::uint64_t pos = start;
    // Occurrences that begin below this offset were tried in an earlier window.
    std::uint64_t untried_from = start + 4;
    while (pos < search_limit) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(SEARCH_WINDOW, search_limit - pos));
        const auto chunk = f.load_window(pos, wanted);
        if (chunk.empty()) return std::nullopt;

        std::optional<std::uint64_t> found;
        const std::size_t first = untried_from > pos ? static_cast<std::size_t>(untried_from - pos) : 0;
        scan_for_search_types(chunk, first, [&](std::size_t idx) {
            const std::uint64_t candidate = pos + idx - 4;
            if (fails_on_its_size(chunk, idx, candidate, file_size)) return false;
            verdicts_.raise_floor(candidate);
            if (confirms_box_chain(candidate)) {
                found = candidate;
                return true;
            }
            return false;
        });
        if (found) return found;

        if (chunk.size() < wanted) return std::nullopt;  // the input ended early
        if (pos + chunk.size() >= search_limit) return std::nullopt;
        untried_from = pos + chunk.size() - 3;
        pos += chunk.size() - SEARCH_OVERLAP;
        f.analysed_up_to(pos);
    }
    return std::nullopt;
}

}  // namespace video_repair::detail
