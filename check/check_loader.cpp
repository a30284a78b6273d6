/*
 * Reaches the playback check through a shared library loaded at run time. The first call to
 * loaded() opens the library and looks up its functions; later calls reuse that result, a failure
 * included. check_with_module() passes receive() as the callback, which fills the caller's
 * CheckAnswer before the check returns. Without VR_HAVE_PLAYBACK_CHECK, the same functions load
 * nothing and report that there is no check.
 */
#include "check/check_loader.h"

#ifdef VR_HAVE_PLAYBACK_CHECK
#include <exception>
#include <memory>

#include "check/check_module.h"
#include "engine/platform/shared_library.h"
#endif

namespace video_repair::check {

#ifdef VR_HAVE_PLAYBACK_CHECK

namespace {

struct LoadedModule {
    std::unique_ptr<platform::SharedLibrary> library;
    VideoRepairCheckFunction check = nullptr;
    std::string problem;  // why there is no check, when there is none
};

LoadedModule* load() {
    auto* module = new LoadedModule;
    try {
        module->library = std::make_unique<platform::SharedLibrary>(platform::module_path("video_repair_check"));
        module->check = reinterpret_cast<VideoRepairCheckFunction>(module->library->function(VIDEO_REPAIR_CHECK_FUNCTION));
        if (!module->check) module->problem = "the playback check's module lacks its function";
        const auto prepare = reinterpret_cast<VideoRepairCheckPrepareFunction>(
            module->library->function(VIDEO_REPAIR_CHECK_PREPARE_FUNCTION));
        if (prepare) prepare();
    } catch (const std::exception& e) {
        // A failed load becomes text instead of an exception; with check still null,
        // check_with_module() returns that text as the line.
        module->problem = e.what();
    }
    return module;
}

// Never unloaded: FFmpeg's libraries are not meant to be, and a process
// that ends while another thread still checks must not pull them away.
const LoadedModule& loaded() {
    static const LoadedModule* const module = load();
    return *module;
}

void receive(void* context, const VideoRepairCheckAnswer* from_module) {
    auto& answer = *static_cast<CheckAnswer*>(context);
    // The module's pointers need only last for this call, so the texts are copied into strings.
    answer.line = from_module->line;
    answer.json = from_module->json;
    answer.problem = from_module->problem;
    answer.plays = from_module->plays != 0;
    // An empty json means the check could not run, so opens becomes true whatever the module sent;
    // only opens 0 with a filled json gives false.
    answer.opens = from_module->opens != 0 || answer.json.empty();
}

}  // namespace

bool check_built() { return true; }

void load_check_module() { loaded(); }

CheckAnswer check_with_module(const std::filesystem::path& path) {
    const LoadedModule& module = loaded();
    CheckAnswer answer;
    if (!module.check) {
        answer.line = module.problem;
        return answer;
    }
    module.check(path.c_str(), receive, &answer);
    return answer;
}

#else

bool check_built() { return false; }

void load_check_module() {}

CheckAnswer check_with_module(const std::filesystem::path&) {
    // plays is false but opens true, so copy_verdict() refuses nothing in such a build.
    return {"this build has no playback check", "", "", false, true};
}

#endif

CopyVerdict copy_verdict(const CheckAnswer& answer) {
    CopyVerdict verdict;
    verdict.opens = answer.opens;
    if (!verdict.opens) verdict.problem = answer.problem;
    return verdict;
}

}  // namespace video_repair::check
