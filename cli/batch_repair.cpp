#include "cli/batch_repair.h"

#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "cli/copy_check.h"
#include "cli/exit_status.h"
#include "cli/result_output.h"
#include "engine/copy_names.h"
#include "engine/platform/file_io.h"

namespace video_repair_cli {
namespace {

namespace fs = std::filesystem;
using video_repair::platform::display_path;

// Repairs `input` into the first free name in the folder. The engine
// never replaces a file there: should another program take the name while
// the repair runs, the repair is refused and runs again under the next name.
struct RepairedCopy {
    video_repair::RepairResult result;
    fs::path path;
};

RepairedCopy repair_into_free_name(const BatchRequest& request, const fs::path& input,
                                   std::optional<CopyCheckReport>& check) {
    video_repair::RepairOptions options =
        request.checker ? request.checker->checking_before_saving(request.repair, check) : request.repair;
    options.control.keep_existing_output = true;
    const fs::path wanted = request.output_dir / video_repair::repaired_copy_path(input.filename());
    for (int number = video_repair::free_copy_number(wanted);;
         number = video_repair::free_copy_number(wanted, number + 1)) {
        const fs::path candidate = video_repair::numbered_copy_path(wanted, number);
        try {
            return {video_repair::repair(input, candidate, options), candidate};
        } catch (const video_repair::OutputExists&) {
            continue;
        }
    }
}

struct Tally {
    int repaired = 0;
    int not_repaired = 0;
    int errors = 0;
    int unreported = 0;   // files whose result could not be printed, counted above as well
    int stopped_at = -1;  // the index of the input a signal stopped, if any

    int finished() const { return repaired + not_repaired + errors; }
};

bool cancel_requested(const BatchRequest& request) {
    const std::atomic<bool>* cancel = request.repair.control.cancel;
    return cancel && cancel->load();
}

// A file that could not be read or written: its error, also as its JSON
// line. False when that line could not be printed.
bool report_error(const BatchRequest& request, const BatchInput& input, const std::string& message, Tally& tally) {
    std::cerr << "error: " << message << '\n';
    ++tally.errors;
    return !request.json || print_report(render_error_json(input.shown, message));
}

// Repairs one input and counts it; false when its result could not be
// printed. Throws RepairCancelled.
bool repair_one(const BatchRequest& request, const BatchInput& input, Tally& tally) {
    try {
        std::optional<CopyCheckReport> check;
        const RepairedCopy copy = repair_into_free_name(request, input.path, check);
        const video_repair::RepairResult& result = copy.result;
        check = PlaybackChecker::report_for(result, std::move(check));
        const bool printed = print_outcome({result, display_path(copy.path), check, input.shown}, request.json);
        explain_the_reach(result, request.repair);
        // Counted by what happened to the file; a result nobody could read
        // is counted apart, so that the exit status says that too.
        ++(result.repaired ? tally.repaired : tally.not_repaired);
        return printed;
    } catch (const video_repair::RepairCancelled&) {
        throw;
    } catch (const std::exception& e) {
        return report_error(request, input, e.what(), tally);
    }
}

std::string count_of(int count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// "12 repaired, 1 could not be repaired, 0 errors", then what went wrong
// with the report and what stopped the batch, where anything did.
std::string summary_line(const Tally& tally, std::size_t inputs, const BatchRequest& request) {
    std::string line = std::to_string(tally.repaired) + " repaired, " + std::to_string(tally.not_repaired) +
                       " could not be repaired, " + count_of(tally.errors, "error", "errors");
    if (tally.unreported > 0)
        line += "; the results of " + count_of(tally.unreported, "file", "files") + " could not be printed";
    if (tally.stopped_at >= 0) {
        line += "; stopped by " + request.stopped_by() + " with " +
                std::to_string(inputs - static_cast<std::size_t>(tally.finished())) + " of " +
                count_of(static_cast<int>(inputs), "file", "files") + " left";
    }
    return line;
}

int exit_status(const Tally& tally) {
    if (tally.stopped_at >= 0) return EXIT_CANCELLED;
    if (tally.errors > 0) return EXIT_ERROR;
    if (tally.unreported > 0) return EXIT_UNREPORTED;
    if (tally.not_repaired > 0) return EXIT_NOT_REPAIRED;
    return EXIT_REPAIRED;
}

}  // namespace

int repair_batch(const BatchRequest& request) {
    // A folder that cannot be made fails every file, each with its result.
    std::optional<std::string> folder_problem;
    try {
        video_repair::platform::create_folders(request.output_dir);
    } catch (const std::exception& e) {
        folder_problem = e.what();
    }
    Tally tally;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        if (cancel_requested(request)) {
            tally.stopped_at = static_cast<int>(i);
            break;
        }
        const BatchInput& input = request.inputs[i];
        bool printed = request.json || print_report((i > 0 ? "\nRepairing " : "Repairing ") + input.shown + " ...\n");
        try {
            const bool reported =
                folder_problem ? report_error(request, input, *folder_problem, tally) : repair_one(request, input, tally);
            printed = reported && printed;
        } catch (const video_repair::RepairCancelled& e) {
            std::cerr << "error: " << e.what() << '\n';
            tally.stopped_at = static_cast<int>(i);
            break;
        }
        if (!printed) ++tally.unreported;
    }
    std::cerr << summary_line(tally, request.inputs.size(), request) << '\n';
    return exit_status(tally);
}

}  // namespace video_repair_cli
