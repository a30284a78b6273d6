#include "cli/copy_check.h"

#ifdef VR_HAVE_PLAYBACK_CHECK
#include <exception>

#include "check/check_module.h"
#include "engine/platform/shared_library.h"
#endif

namespace video_repair_cli {

video_repair::CopyVerdict copy_verdict(const CopyCheckReport& report) {
    video_repair::CopyVerdict verdict;
    verdict.opens = report.json.value("verdict", "") != "does_not_open";
    if (!verdict.opens) verdict.problem = report.json.value("problem", "");
    return verdict;
}

video_repair::RepairOptions PlaybackChecker::checking_before_saving(video_repair::RepairOptions options,
                                                                    std::optional<CopyCheckReport>& report) {
    options.control.check_copy = [this, &report](const std::filesystem::path& copy) {
        report = check(copy);
        return report ? copy_verdict(*report) : video_repair::CopyVerdict{};
    };
    return options;
}

std::optional<CopyCheckReport> PlaybackChecker::report_for(const video_repair::RepairResult& result,
                                                           const std::filesystem::path& copy,
                                                           std::optional<CopyCheckReport> made_before_saving) {
    if (!result.repaired) return std::nullopt;
    if (made_before_saving) return made_before_saving;
    return check(copy);
}

#ifdef VR_HAVE_PLAYBACK_CHECK

struct PlaybackChecker::Module {
    std::unique_ptr<video_repair::platform::SharedLibrary> library;
    VideoRepairCheckFunction check = nullptr;
    std::string problem;  // why there is no check, when there is none
};

namespace {

using Module = PlaybackChecker::Module;

std::shared_ptr<Module> load_module() {
    auto module = std::make_shared<Module>();
    try {
        module->library = std::make_unique<video_repair::platform::SharedLibrary>(
            video_repair::platform::program_folder() / VR_CHECK_MODULE_FROM_PROGRAM);
        module->check = reinterpret_cast<VideoRepairCheckFunction>(module->library->function(VIDEO_REPAIR_CHECK_FUNCTION));
        if (!module->check) module->problem = "the playback check's module lacks its function";
        const auto prepare = reinterpret_cast<VideoRepairCheckPrepareFunction>(
            module->library->function(VIDEO_REPAIR_CHECK_PREPARE_FUNCTION));
        if (prepare) prepare();
    } catch (const std::exception& e) {
        module->problem = e.what();
    }
    return module;
}

void receive(void* context, const char* line, const char* json) {
    auto& report = *static_cast<CopyCheckReport*>(context);
    report.line = line;
    report.json = nlohmann::ordered_json::parse(json, nullptr, false);
}

// A check that could not run, in the same shape as one that did.
CopyCheckReport not_checked(const std::string& why) {
    CopyCheckReport report;
    report.line = "Warning: the repaired copy was not checked: " + why + ".";
    report.json["plays"] = nullptr;
    report.json["verdict"] = "not_checked";
    report.json["message"] = report.line;
    report.json["streams"] = nlohmann::ordered_json::array();
    return report;
}

}  // namespace

bool playback_check_built() { return true; }

PlaybackChecker::PlaybackChecker() : loading_(std::async(load_module)) {}

PlaybackChecker::~PlaybackChecker() = default;

std::optional<CopyCheckReport> PlaybackChecker::check(const std::filesystem::path& copy) {
    if (!module_) module_ = loading_.get();
    if (!module_->check) return not_checked(module_->problem);
    CopyCheckReport report;
    module_->check(copy.c_str(), receive, &report);
    if (report.json.is_discarded() || !report.json.is_object()) return not_checked(report.line);
    return report;
}

#else

struct PlaybackChecker::Module {};

bool playback_check_built() { return false; }

PlaybackChecker::PlaybackChecker() = default;

PlaybackChecker::~PlaybackChecker() = default;

std::optional<CopyCheckReport> PlaybackChecker::check(const std::filesystem::path&) { return std::nullopt; }

#endif

}  // namespace video_repair_cli
