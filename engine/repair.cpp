// The engine's public operations: normal repair, ransomware mode, and the
// rebuild of a lost index from a reference recording.
#include <optional>

#include "engine/format/box_walk.h"
#include "engine/notes.h"
#include "engine/output_target.h"
#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/rebuild.h"
#include "engine/rebuild/rebuild_notes.h"
#include "engine/repair_plan.h"
#include "engine/staged_copy.h"
#include "engine/video_repair.h"

namespace video_repair {

namespace fs = std::filesystem;

namespace detail {

namespace {

RepairResult not_repaired(std::vector<std::string> notes, bool index_lost = false) {
    RepairResult result;
    result.repaired = false;
    result.notes = std::move(notes);
    result.index_lost = index_lost;
    return result;
}

// An ftyp larger than this is not one (a few dozen brands at the most).
constexpr std::uint64_t MAX_FTYP_PAYLOAD = 4096;

// Whether the file begins with the ftyp of a still image and holds no
// index: a picture, which a repair must not call a damaged video.
bool is_still_image(Reader& input, std::uint64_t size_on_disk) {
    ReaderHeaders headers(input);
    const BoxStep first = box_step_at(headers, 0, size_on_disk);
    if (first.found != BoxFound::Box || first.box.box_type != FTYP) return false;
    const std::uint64_t payload_at = first.box.offset + first.box.header_len;
    if (first.end - payload_at > MAX_FTYP_PAYLOAD) return false;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(first.end - payload_at));
    payload.resize(input.read_at(payload_at, payload.data(), payload.size()));
    return names_a_still_image(payload);
}

RepairResult still_image() {
    RepairResult result = not_repaired({std::string(STILL_IMAGE_NOTE)});
    result.not_a_video = true;
    return result;
}

// Plans the repair of the open input as `mode` asks, then writes the staged
// copy and commits it over the output when the plan repairs the file. The
// output has been checked.
RepairResult repair_in_mode(RepairMode mode, const fs::path& input_path, const OutputTarget& output,
                            const LogCallback& log, std::uint64_t leading_search_cap, const RepairControl& control) {
    platform::InputFile input(input_path);
    const std::uint64_t size_on_disk = input.size();
    Progress progress(control);
    const auto planner = mode == RepairMode::Ransomware ? plan_ransomware_repair : plan_repair;
    RepairPlan plan = planner(input, size_on_disk, log, leading_search_cap, progress, {});
    if (plan.outcome != RepairPlan::Outcome::Repaired) {
        const bool picture = plan.outcome == RepairPlan::Outcome::NoIndex && is_still_image(input, size_on_disk);
        // A verdict on a file that changed while it was judged is no verdict.
        input.check_unchanged();
        if (plan.outcome == RepairPlan::Outcome::IntactStart) return not_repaired(std::move(plan.notes));
        if (picture) return still_image();
        progress.finish();
        const bool index_lost =
            plan.outcome == RepairPlan::Outcome::NoIndex || plan.outcome == RepairPlan::Outcome::IndexCutOff;
        RepairResult result = not_repaired(std::move(plan.notes), index_lost);
        result.leading_search_cut_short = plan.leading_search_cut_short;
        return result;
    }

    StagedCopy staged(input, output);
    FillInPieces fill(input, staged, progress, progress.total() - size_on_disk);
    staged.write(plan, fill);
    std::optional<std::string> attributes_note;
    try {
        attributes_note = staged.commit(progress);
    } catch (const CopyDoesNotOpen& refused) {
        progress.finish();
        plan.notes.push_back(copy_does_not_open_note(refused.problem));
        return not_repaired(std::move(plan.notes));
    }
    progress.finish();

    RepairResult result;
    result.repaired = true;
    result.output_path = output.path;
    result.notes = std::move(plan.notes);
    if (attributes_note) result.notes.push_back(*attributes_note);
    result.leading_bytes_patched = plan.leading_patch;
    return result;
}

// Whether the file's own index is lost: none on the walk, or one cut off
// by the end of the file. Reads headers only.
bool index_lost(const fs::path& input_path, std::uint64_t leading_search_cap, const RepairControl& control) {
    platform::InputFile input(input_path);
    const std::uint64_t size_on_disk = input.size();
    Progress quiet(RepairControl{{}, control.cancel});
    const RepairPlan plan = plan_repair(input, size_on_disk, {}, leading_search_cap, quiet);
    const bool lost = !(plan.outcome == RepairPlan::Outcome::NoIndex && is_still_image(input, size_on_disk)) &&
                      (plan.outcome == RepairPlan::Outcome::NoIndex || plan.outcome == RepairPlan::Outcome::IndexCutOff ||
                       index_cut_off(input, analysed_size(input, size_on_disk)));
    // A verdict on a file that changed while it was judged is no verdict:
    // the rebuild would judge the changed file as the user's recording.
    input.check_unchanged();
    return lost;
}

}  // namespace

}  // namespace detail

RepairResult repair_mp4(const fs::path& input_path, const fs::path& output_path, const LogCallback& log,
                        std::uint64_t leading_search_cap, const RepairControl& control) {
    return detail::repair_in_mode(RepairMode::Normal, input_path,
                                  detail::check_output(output_path, input_path, std::nullopt, control), log,
                                  leading_search_cap, control);
}

RepairResult repair_ransomware_prefix(const fs::path& input_path, const fs::path& output_path,
                                      const LogCallback& log, std::uint64_t max_prefix_search,
                                      const RepairControl& control) {
    return detail::repair_in_mode(RepairMode::Ransomware, input_path,
                                  detail::check_output(output_path, input_path, std::nullopt, control), log,
                                  max_prefix_search, control);
}

std::uint64_t leading_search_cap_for(const RepairOptions& options) {
    if (options.leading_search_cap) return *options.leading_search_cap;
    return options.mode == RepairMode::Ransomware ? RANSOMWARE_LEADING_SEARCH_CAP : DEFAULT_LEADING_SEARCH_CAP;
}

bool rebuild_supports_aac() { return detail::aac_splitting_available(); }

RepairResult repair(const fs::path& input_path, const fs::path& output_path, const RepairOptions& options) {
    using namespace detail;
    // Checked once, against the reference too, whether or not it is needed.
    const OutputTarget output = check_output(output_path, input_path, options.reference, options.control);
    const std::uint64_t leading_search_cap = leading_search_cap_for(options);
    if (options.reference && index_lost(input_path, leading_search_cap, options.control)) {
        try {
            return rebuild_index(input_path, output, *options.reference, options.control);
        } catch (const CopyDoesNotOpen& refused) {
            // Another healthy recording may still rebuild an index that opens.
            return not_repaired({copy_does_not_open_note(refused.problem)}, true);
        }
    }
    // The mode's own operation, as repair_mp4 and repair_ransomware_prefix run it.
    RepairResult result = repair_in_mode(options.mode, input_path, output, options.log, leading_search_cap, options.control);
    if (options.reference && !result.not_a_video) result.notes.push_back(std::string(REFERENCE_NOT_NEEDED_NOTE));
    return result;
}

}  // namespace video_repair
