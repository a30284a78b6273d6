// The engine's public operations: normal repair, ransomware mode, and the
// rebuild of a lost index from a reference recording.
#include <system_error>

#include "engine/notes.h"
#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/rebuild.h"
#include "engine/rebuild/rebuild_notes.h"
#include "engine/repair_plan.h"
#include "engine/staged_copy.h"
#include "engine/video_repair.h"

namespace video_repair {

namespace fs = std::filesystem;

namespace detail {

namespace {

// Writing the copy over the input while reading it would destroy the input,
// so an output that names the input in any spelling is refused up front.
void refuse_output_onto_input(const fs::path& input_path, const fs::path& output_path) {
    std::error_code ec;
    const fs::path in_abs = fs::absolute(input_path, ec).lexically_normal();
    const fs::path out_abs = fs::absolute(output_path, ec).lexically_normal();
    bool same = !ec && in_abs == out_abs;
    if (!same && fs::exists(output_path, ec) && fs::exists(input_path, ec)) same = fs::equivalent(input_path, output_path, ec);
    if (same) {
        throw RepairRefused("The output '" + platform::display_path(output_path) +
                            "' is the input file itself -- choose a different name for the repaired copy; the "
                            "original is never overwritten.");
    }
}

RepairResult not_repaired(std::vector<std::string> notes, bool index_lost = false) {
    RepairResult result;
    result.repaired = false;
    result.notes = std::move(notes);
    result.index_lost = index_lost;
    return result;
}

// Refuses an output that cannot take the copy, before the input is opened:
// the file the copy will replace or create.
fs::path checked_output(const fs::path& input_path, const fs::path& output_path, const RepairControl& control) {
    refuse_output_onto_input(input_path, output_path);
    // Refused before a byte is read; the commit refuses again, in one step
    // with the move, should the name be taken in the meantime.
    std::error_code ignored;
    if (control.keep_existing_output && fs::symlink_status(output_path, ignored).type() != fs::file_type::not_found)
        throw OutputExists("'" + platform::display_path(output_path) +
                           "' already exists; the repaired copy was not saved over it.");
    const fs::path destination = platform::resolve_output(output_path);
    // A link that leads to the input is the input too.
    if (destination != output_path) refuse_output_onto_input(input_path, destination);
    return destination;
}

using Planner = RepairPlan (*)(Reader&, std::uint64_t, const LogCallback&, std::uint64_t, Progress&, VerdictLimits);

// Plans the repair of the open input with `planner`, then writes the staged
// copy and commits it over the output when the plan repairs the file.
RepairResult repair_with(Planner planner, const fs::path& input_path, const fs::path& output_path,
                         const LogCallback& log, std::uint64_t leading_search_cap, const RepairControl& control) {
    const fs::path destination = checked_output(input_path, output_path, control);

    platform::InputFile input(input_path);
    const std::uint64_t size_on_disk = input.size();
    Progress progress(control);
    RepairPlan plan = planner(input, size_on_disk, log, leading_search_cap, progress, {});
    if (plan.outcome != RepairPlan::Outcome::Repaired) {
        // A verdict on a file that changed while it was judged is no verdict.
        input.check_unchanged();
        if (plan.outcome == RepairPlan::Outcome::IntactStart) return not_repaired(std::move(plan.notes));
        progress.finish();
        const bool index_lost =
            plan.outcome == RepairPlan::Outcome::NoIndex || plan.outcome == RepairPlan::Outcome::IndexCutOff;
        RepairResult result = not_repaired(std::move(plan.notes), index_lost);
        result.leading_search_cut_short = plan.leading_search_cut_short;
        return result;
    }

    const auto refused = write_staged_copy(input, plan, destination, progress, progress.total() - size_on_disk,
                                           control.keep_existing_output, control.check_copy);
    progress.finish();
    if (refused) {
        plan.notes.push_back(copy_does_not_open_note(refused->problem));
        return not_repaired(std::move(plan.notes));
    }

    RepairResult result;
    result.repaired = true;
    result.output_path = output_path;
    result.notes = std::move(plan.notes);
    result.leading_bytes_patched = plan.leading_patch;
    return result;
}

}  // namespace

}  // namespace detail

RepairResult repair_mp4(const fs::path& input_path, const fs::path& output_path, const LogCallback& log,
                        std::uint64_t leading_search_cap, const RepairControl& control) {
    return detail::repair_with(detail::plan_repair, input_path, output_path, log, leading_search_cap, control);
}

RepairResult repair_ransomware_prefix(const fs::path& input_path, const fs::path& output_path,
                                      const LogCallback& log, std::uint64_t max_prefix_search,
                                      const RepairControl& control) {
    return detail::repair_with(detail::plan_ransomware_repair, input_path, output_path, log, max_prefix_search,
                               control);
}

std::uint64_t leading_search_cap_for(const RepairOptions& options) {
    if (options.leading_search_cap) return *options.leading_search_cap;
    return options.mode == RepairMode::Ransomware ? RANSOMWARE_LEADING_SEARCH_CAP : DEFAULT_LEADING_SEARCH_CAP;
}

bool rebuild_supports_aac() { return detail::aac_splitting_available(); }

namespace detail {
namespace {

// Whether the file's own index is lost: none on the walk, or one cut off
// by the end of the file. Reads headers only.
bool index_lost(const fs::path& input_path, std::uint64_t leading_search_cap, const RepairControl& control) {
    platform::InputFile input(input_path);
    const std::uint64_t size_on_disk = input.size();
    Progress quiet(RepairControl{{}, control.cancel});
    const RepairPlan plan = plan_repair(input, size_on_disk, {}, leading_search_cap, quiet);
    return plan.outcome == RepairPlan::Outcome::NoIndex || plan.outcome == RepairPlan::Outcome::IndexCutOff ||
           index_cut_off(input, analysed_size(input, size_on_disk));
}

RepairResult repair_as_asked(const fs::path& input_path, const fs::path& output_path, const RepairOptions& options) {
    const std::uint64_t leading_search_cap = leading_search_cap_for(options);
    return options.mode == RepairMode::Ransomware
               ? repair_ransomware_prefix(input_path, output_path, options.log, leading_search_cap, options.control)
               : repair_mp4(input_path, output_path, options.log, leading_search_cap, options.control);
}

}  // namespace
}  // namespace detail

RepairResult repair(const fs::path& input_path, const fs::path& output_path, const RepairOptions& options) {
    using namespace detail;
    if (!options.reference) return repair_as_asked(input_path, output_path, options);
    const fs::path destination = checked_output(input_path, output_path, options.control);
    refuse_output_onto_reference(*options.reference, output_path, destination);
    if (index_lost(input_path, leading_search_cap_for(options), options.control))
        return rebuild_index(input_path, output_path, destination, *options.reference, options.control);
    RepairResult result = repair_as_asked(input_path, output_path, options);
    result.notes.push_back(std::string(REFERENCE_NOT_NEEDED_NOTE));
    return result;
}

}  // namespace video_repair
