/*
 * Turns a failed or compiled-out load of the decoder library into a null pointer and a stored
 * reason, so a lookup by name then gives null.
 */
#include "engine/rebuild/decoder_module.h"

#include <exception>

#include "engine/platform/shared_library.h"

namespace video_repair::detail {

#ifdef VR_HAVE_DECODER_MODULE

const DecoderModule& decoder_module() {
    // Runs once even when threads race here, so a failed load is remembered, not retried.
    static const DecoderModule* const module = [] {
        // Never deleted, so no static destructor unloads the library at exit.
        auto* m = new DecoderModule;
        try {
            m->library = new platform::SharedLibrary(platform::module_path("video_repair_decoders"));
        } catch (const std::exception& e) {
            m->problem = e.what();
        }
        return m;
    }();
    return *module;
}

#else

const DecoderModule& decoder_module() {
    static const DecoderModule module{nullptr, "it was built without FFmpeg"};
    return module;
}

#endif

void* decoder_module_function(const char* name) {
    const DecoderModule& m = decoder_module();
    return m.library ? m.library->function(name) : nullptr;
}

}  // namespace video_repair::detail
