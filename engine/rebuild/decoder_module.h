// The rebuild's decoders as one module, loaded only when a rebuild needs
// them: FFmpeg's AAC decoder, which finds where raw AAC frames end, and its
// H.264 and HEVC decoders, which prove that a reference's settings decode
// the damaged file's pictures. The libraries FFmpeg's decoders pull in take
// longer to load than many repairs take, and most runs never need them.
#pragma once

#include <string>

namespace video_repair::platform {
class SharedLibrary;
}

namespace video_repair::detail {

// The module, loaded on first use and kept for the life of the process
// (FFmpeg's libraries are not meant to be unloaded); `library` is null when
// it could not be loaded, and `problem` says why.
struct DecoderModule {
    const platform::SharedLibrary* library = nullptr;
    std::string problem;
};

const DecoderModule& decoder_module();

// The function the module exports by `name`, or null.
void* decoder_module_function(const char* name);

// The function table of type T that the module's getter `name` gives, or
// null.
template <class T>
const T* decoder_functions(const char* name) {
    using Getter = const T* (*)();
    const auto get = reinterpret_cast<Getter>(decoder_module_function(name));
    return get ? get() : nullptr;
}

}  // namespace video_repair::detail
