/*
 * Turns the check module's answer into the report the command line prints, and hooks that check
 * into the repair. The options carry a callback that fills the caller's report while the engine
 * runs; report_for then decides whether that report is shown.
 */
#include "cli/copy_check.h"

#include "check/check_loader.h"

namespace video_repair_cli {

namespace {

// A check that could not run, in the same shape as one that did.
CopyCheckReport not_checked(const std::string& why) {
    CopyCheckReport report;
    report.line = "Warning: the repaired copy was not checked: " + why + ".";
    // Null rather than false: whether the copy plays is unknown.
    report.json["plays"] = nullptr;
    report.json["verdict"] = "not_checked";
    report.json["message"] = report.line;
    report.json["streams"] = nlohmann::ordered_json::array();
    return report;
}

}  // namespace

bool playback_check_built() { return video_repair::check::check_built(); }

video_repair::RepairOptions PlaybackChecker::checking_before_saving(video_repair::RepairOptions options,
                                                                    std::optional<CopyCheckReport>& report) {
    // The callback holds this checker and the caller's report by reference, so both must outlive
    // the repair. A repair tried again under another name overwrites the earlier report.
    options.control.check_copy = [this, &report](const std::filesystem::path& copy) {
        report = check(copy);
        return report ? report->verdict : video_repair::CopyVerdict{};
    };
    return options;
}

std::optional<CopyCheckReport> PlaybackChecker::report_for(const video_repair::RepairResult& result,
                                                           std::optional<CopyCheckReport> made_before_saving) {
    if (!result.repaired) return std::nullopt;
    return made_before_saving;
}

PlaybackChecker::PlaybackChecker() {
    // An exception from the load stays in the future, which nothing reads.
    if (playback_check_built()) loading_ = std::async(std::launch::async, video_repair::check::load_check_module);
}

// Waits for a load still under way, so that the program never ends while
// another thread loads libraries.
PlaybackChecker::~PlaybackChecker() = default;

std::optional<CopyCheckReport> PlaybackChecker::check(const std::filesystem::path& copy) {
    if (!playback_check_built()) return std::nullopt;
    const video_repair::check::CheckAnswer answer = video_repair::check::check_with_module(copy);
    CopyCheckReport report;
    report.line = answer.line;
    // With exceptions off, malformed text yields a discarded value, caught below along with valid
    // JSON that is no object, such as "[]".
    report.json = nlohmann::ordered_json::parse(answer.json, nullptr, false);
    report.verdict = video_repair::check::copy_verdict(answer);
    if (report.json.is_discarded() || !report.json.is_object()) return not_checked(answer.line);
    return report;
}

}  // namespace video_repair_cli
