#include "cli/batch_repair.h"

#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "cli/copy_check.h"
#include "cli/exit_status.h"
#include "cli/result_output.h"
#include "engine/platform/file_io.h"

namespace video_repair_cli {
namespace {

namespace fs = std::filesystem;
using video_repair::platform::display_path;

// A folder that already holds this many copies of one file's name is not
// going to free one up; stop looking rather than loop for ever.
constexpr int MAX_NAME_ATTEMPTS = 10'000;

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
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS; ++attempt) {
        const fs::path candidate = request.output_dir / repaired_file_name(input, attempt);
        std::error_code ignored;
        if (fs::symlink_status(candidate, ignored).type() != fs::file_type::not_found) continue;
        try {
            return {video_repair::repair(input, candidate, options), candidate};
        } catch (const video_repair::OutputExists&) {
            continue;
        }
    }
    throw video_repair::FileError("Could not find a free name for the repaired copy of '" + display_path(input) +
                                  "' in '" + display_path(request.output_dir) + "'");
}

struct Tally {
    int repaired = 0;
    int not_repaired = 0;
    int errors = 0;
    int stopped_at = -1;  // the index of the input Ctrl+C stopped, if any

    int finished() const { return repaired + not_repaired + errors; }
};

bool cancel_requested(const BatchRequest& request) {
    const std::atomic<bool>* cancel = request.repair.control.cancel;
    return cancel && cancel->load();
}

// Repairs one input; counts it, or throws RepairCancelled.
void repair_one(const BatchRequest& request, const BatchInput& input, Tally& tally) {
    try {
        std::optional<CopyCheckReport> check;
        const RepairedCopy copy = repair_into_free_name(request, input.path, check);
        const video_repair::RepairResult& result = copy.result;
        if (request.checker) check = request.checker->report_for(result, copy.path, std::move(check));
        const bool printed = print_outcome({result, display_path(copy.path), check, input.shown}, request.json);
        explain_the_reach(result, request.repair);
        // A result nobody could read is no success for a script.
        if (!printed) {
            ++tally.errors;
            return;
        }
        ++(result.repaired ? tally.repaired : tally.not_repaired);
    } catch (const video_repair::RepairCancelled&) {
        throw;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        if (request.json) print_report(render_error_json(input.shown, e.what()));
        ++tally.errors;
    }
}

std::string count_of(int count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// "12 repaired, 1 could not be repaired, 0 errors"
std::string summary_line(const Tally& tally, std::size_t inputs) {
    std::string line = std::to_string(tally.repaired) + " repaired, " + std::to_string(tally.not_repaired) +
                       " could not be repaired, " + count_of(tally.errors, "error", "errors");
    if (tally.stopped_at >= 0) {
        line += "; stopped by Ctrl+C with " + std::to_string(inputs - static_cast<std::size_t>(tally.finished())) +
                " of " + count_of(static_cast<int>(inputs), "file", "files") + " left";
    }
    return line;
}

int exit_status(const Tally& tally) {
    if (tally.stopped_at >= 0) return EXIT_CANCELLED;
    if (tally.errors > 0) return EXIT_ERROR;
    if (tally.not_repaired > 0) return EXIT_NOT_REPAIRED;
    return EXIT_REPAIRED;
}

}  // namespace

fs::path repaired_file_name(const fs::path& input, int attempt) {
    using Native = fs::path::string_type;
    const Native name = input.filename().native();
    // The same rule as the desktop program's: "_repaired" goes in front of
    // the last dot, when something other than dots comes before it.
    const auto dot = name.find_last_of(static_cast<fs::path::value_type>('.'));
    const bool has_extension =
        dot != Native::npos && dot > 0 &&
        name.find_first_not_of(static_cast<fs::path::value_type>('.')) < dot;
    fs::path result(has_extension ? name.substr(0, dot) : name);
    result += "_repaired";
    if (attempt > 1) result += " (" + std::to_string(attempt) + ")";
    if (has_extension) result += name.substr(dot);
    return result;
}

int repair_batch(const BatchRequest& request) {
    try {
        video_repair::platform::create_folders(request.output_dir);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_ERROR;
    }
    Tally tally;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        if (cancel_requested(request)) {
            tally.stopped_at = static_cast<int>(i);
            break;
        }
        const BatchInput& input = request.inputs[i];
        if (!request.json) print_report((i > 0 ? "\nRepairing " : "Repairing ") + input.shown + " ...\n");
        try {
            repair_one(request, input, tally);
        } catch (const video_repair::RepairCancelled& e) {
            std::cerr << "error: " << e.what() << '\n';
            tally.stopped_at = static_cast<int>(i);
            break;
        }
    }
    std::cerr << summary_line(tally, request.inputs.size()) << '\n';
    return exit_status(tally);
}

}  // namespace video_repair_cli
