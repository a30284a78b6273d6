// The check behind the module's one function, with its JSON form:
// {"plays", "verdict", "message", "streams": [{"kind", "codec", ...}]}.
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "check/check_module.h"
#include "check/playback_check.h"

namespace video_repair::check {
namespace {

// Builds one entry of the streams array; ordered_json keeps the keys in the order they are
// assigned here.
nlohmann::ordered_json stream_json(const StreamFacts& stream) {
    nlohmann::ordered_json doc;
    const bool video = stream.kind == StreamKind::Video;
    doc["kind"] = video ? "video" : "audio";
    doc["codec"] = stream.codec;
    if (video) {
        doc["width"] = stream.width;
        doc["height"] = stream.height;
    } else {
        doc["sample_rate"] = stream.sample_rate;
    }
    doc["duration_seconds"] = stream.duration_seconds;
    return doc;
}

std::string check_json(const PlaybackCheck& check, const std::string& line) {
    nlohmann::ordered_json doc;
    doc["plays"] = check.plays();
    doc["verdict"] = verdict_name(check.verdict);
    doc["message"] = line;
    doc["streams"] = nlohmann::ordered_json::array();
    for (const StreamFacts& stream : check.streams) doc["streams"].push_back(stream_json(stream));
    // Indent -1 puts the object on a single line. The replace handler turns invalid UTF-8 into
    // U+FFFD; with the default one dump() would throw, and a finished check would be reported as
    // one that could not run.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace
}  // namespace video_repair::check

extern "C" __attribute__((visibility("default"))) void video_repair_check_prepare() {
    try {
        video_repair::check::prepare_decoders();
    } catch (const std::exception&) {
        // Only a head start: the check itself prepares what it needs.
    }
}

extern "C" __attribute__((visibility("default"))) void video_repair_check_copy(const char* path,
                                                                                VideoRepairCheckReceiver receive,
                                                                                void* context) {
    using namespace video_repair::check;
    // Nothing may leave the module as an exception: its caller is C.
    try {
        const PlaybackCheck check = check_playback(path);
        const std::string line = describe(check);
        const std::string json = check_json(check, line);
        // The answer only borrows the texts of line, json and check, which must outlive the
        // callback, so a receiver copies what it keeps. opens is 0 for DoesNotOpen alone: a copy
        // with verdict EndsEarly still gives 1.
        const VideoRepairCheckAnswer answer{line.c_str(), json.c_str(), check.problem.c_str(), check.plays() ? 1 : 0,
                                            check.verdict == Verdict::DoesNotOpen ? 0 : 1};
        receive(context, &answer);
    } catch (const std::exception& e) {
        // The empty json marks a check that could not run, and opens stays 1 so that this failure
        // does not refuse the copy. The text of e.what() lasts because receive() runs inside the
        // handler.
        const VideoRepairCheckAnswer answer{e.what(), "", "", 0, 1};
        receive(context, &answer);
    }
}
