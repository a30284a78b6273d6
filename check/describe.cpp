// The check's result in the user's words: one line for every front end.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "check/playback_check.h"

namespace video_repair::check {
namespace {

constexpr std::int64_t SECONDS_PER_MINUTE = 60;
constexpr std::int64_t SECONDS_PER_HOUR = 3600;

std::string describe_stream(const StreamFacts& stream) {
    std::vector<std::string> parts{stream.codec};
    if (stream.kind == StreamKind::Video) {
        // A size can still be 0 after the check, when neither the index nor a decoded frame gave
        // one; it is then left out.
        if (stream.width > 0 && stream.height > 0)
            parts.push_back(std::to_string(stream.width) + "x" + std::to_string(stream.height));
        // Only video shows its duration here; an audio stream's duration appears in the JSON
        // alone.
        if (stream.duration_seconds > 0) parts.push_back(describe_duration(stream.duration_seconds));
    } else if (stream.sample_rate > 0) {
        parts.push_back(describe_sample_rate(stream.sample_rate));
    }
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// "1 video stream (H.264, 1920x1080, 12 min 30 s)", or "" when there is none of `kind`.
std::string describe_streams_of(const std::vector<StreamFacts>& streams, StreamKind kind) {
    std::string details;
    int count = 0;
    for (const StreamFacts& stream : streams) {
        if (stream.kind != kind) continue;
        // The count is tested before it goes up, so the first stream gets no separator.
        details += (count++ ? "; " : "") + describe_stream(stream);
    }
    if (count == 0) return {};
    const std::string noun = kind == StreamKind::Video ? " video stream" : " audio stream";
    return std::to_string(count) + noun + (count > 1 ? "s" : "") + " (" + details + ")";
}

}  // namespace

std::string describe_duration(double seconds) {
    // Rounding comes before the unit is chosen, so 59.6 becomes 60 and reads "1 min", not "60 s".
    // Negative values and NaN fail the comparison and count as 0.
    const auto whole = static_cast<std::int64_t>(std::llround(seconds > 0 ? seconds : 0));
    if (whole < SECONDS_PER_MINUTE) return std::to_string(whole) + " s";
    std::int64_t larger = whole / SECONDS_PER_MINUTE;
    std::int64_t smaller = whole % SECONDS_PER_MINUTE;
    const char* larger_unit = " min";
    const char* smaller_unit = " s";
    if (whole >= SECONDS_PER_HOUR) {
        larger = whole / SECONDS_PER_HOUR;
        // From an hour up, leftover seconds are dropped, not rounded: 5430 leaves 1830, which
        // gives 30, so the text is "1 h 30 min".
        smaller = whole % SECONDS_PER_HOUR / SECONDS_PER_MINUTE;
        larger_unit = " h";
        smaller_unit = " min";
    }
    std::string text = std::to_string(larger);
    text += larger_unit;
    // A zero smaller unit is left out: 120 reads "2 min".
    if (smaller != 0) {
        text += ' ';
        text += std::to_string(smaller);
        text += smaller_unit;
    }
    return text;
}

std::string describe_sample_rate(int hertz) {
    std::string text = std::to_string(hertz / 1000);
    // Adding 1000 keeps the leading zeros of the remainder: 22050 leaves 50, then "1050", "050"
    // and, once trimmed, "05", for "22.05 kHz". For 48000 nothing remains and the point goes too.
    // Expects a rate that is not negative.
    std::string fraction = std::to_string(1000 + hertz % 1000).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + " kHz";
}

std::string describe(const PlaybackCheck& check) {
    switch (check.verdict) {
    case Verdict::Plays: {
        const std::string video = describe_streams_of(check.streams, StreamKind::Video);
        const std::string audio = describe_streams_of(check.streams, StreamKind::Audio);
        // The joining word appears only when both kinds are present, so a copy with sound alone
        // still reads well.
        return "The repaired copy plays: " + video + (!video.empty() && !audio.empty() ? " and " : "") + audio;
    }
    case Verdict::DoesNotOpen:
        // The problem text is a clause without a final full stop, since each warning adds its own.
        return "Warning: the repaired copy does not open as a video: " + check.problem + ".";
    case Verdict::EndsEarly:
        return "Warning: the repaired copy ends early: " + check.problem + ".";
    case Verdict::DoesNotDecode:
        return "Warning: the repaired copy may not play: " + check.problem + ".";
    }
    return {};
}

// These strings are the JSON's "verdict" values, so changing one changes what readers of the JSON
// must match. They are literals, and callers must not free them.
const char* verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::Plays: return "plays";
    case Verdict::DoesNotOpen: return "does_not_open";
    case Verdict::EndsEarly: return "ends_early";
    case Verdict::DoesNotDecode: return "does_not_decode";
    }
    return "";
}

}  // namespace video_repair::check
