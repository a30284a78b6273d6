#include "cli/copy_check.h"

#ifdef VR_HAVE_PLAYBACK_CHECK
#include "check/playback_check.h"
#endif

namespace video_repair_cli {

#ifdef VR_HAVE_PLAYBACK_CHECK

namespace {

namespace check = video_repair::check;

nlohmann::ordered_json stream_json(const check::StreamFacts& stream) {
    nlohmann::ordered_json doc;
    const bool video = stream.kind == check::StreamKind::Video;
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

}  // namespace

bool playback_check_built() { return true; }

std::optional<CopyCheckReport> check_copy(const std::filesystem::path& copy) {
    const check::PlaybackCheck result = check::check_playback(copy);
    CopyCheckReport report;
    report.line = check::describe(result);
    report.json["plays"] = result.plays();
    report.json["verdict"] = check::verdict_name(result.verdict);
    report.json["message"] = report.line;
    report.json["streams"] = nlohmann::ordered_json::array();
    for (const check::StreamFacts& stream : result.streams) report.json["streams"].push_back(stream_json(stream));
    return report;
}

#else

bool playback_check_built() { return false; }

std::optional<CopyCheckReport> check_copy(const std::filesystem::path&) { return std::nullopt; }

#endif

}  // namespace video_repair_cli
