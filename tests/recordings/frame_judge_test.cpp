// The frame judge's handling of time, on hand-made decodes: before any
// damaged stretch a frame must come back at its own time; after one, all
// frames of a stream may move by one amount, and the streams must move alike;
// with a tolerance, each frame may land that far from its time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_judge.h"

namespace recording_tests {
namespace {

constexpr double REQUIRED_SHARE = 0.97;
constexpr double MAX_DRIFT_SECONDS = 0.1;

// Ten video frames at 1/10 s and twenty audio frames at 1/20 s; a damaged
// stretch destroyed video frames 4 and 5 and audio frames 8 to 11.
const StreamKey VIDEO{"video", 0};
const StreamKey AUDIO{"audio", 0};

struct Track {
    StreamKey stream;
    int frames;
    int rate;
    int lost_from;
    int lost_to;
};
const std::vector<Track> TRACKS = {{VIDEO, 10, 10, 4, 6}, {AUDIO, 20, 20, 8, 12}};

std::string hash_of(const Track& t, int n) { return t.stream.label() + " frame " + std::to_string(n); }

DecodedRecording original() {
    DecodedRecording d;
    for (const Track& t : TRACKS)
        for (int n = 0; n < t.frames; ++n) d.hashes[{t.stream, Instant{n, t.rate}}] = hash_of(t, n);
    return d;
}

std::vector<WantedFrame> wanted() {
    std::vector<WantedFrame> frames;
    for (const Track& t : TRACKS)
        for (int n = 0; n < t.frames; ++n)
            if (n < t.lost_from || n >= t.lost_to)
                frames.push_back({{t.stream, instant_of(n, 1, t.rate)}, n < t.lost_from ? 0 : 1});
    return frames;
}

// The copy: the frames outside the stretch, those after it (or before it,
// with `move_before`) at their time plus the stream's shift; frame n
// `spread_ms` * n later still (frame durations too long), and `jitter_ms`
// early or late in turn; judged with `tolerance_ms`.
struct CopyShape {
    std::string name;
    int video_shift_ms;
    int audio_shift_ms;
    bool move_before;
    int spread_ms;
    int jitter_ms;
    int tolerance_ms;
    bool recovered;
    bool in_step;
};

std::ostream& operator<<(std::ostream& os, const CopyShape& c) { return os << c.name; }

DecodedRecording copy_of(const CopyShape& shape) {
    DecodedRecording d;
    for (const Track& t : TRACKS) {
        const int shift = t.stream == VIDEO ? shape.video_shift_ms : shape.audio_shift_ms;
        for (int n = 0; n < t.frames; ++n) {
            if (n >= t.lost_from && n < t.lost_to) continue;
            const bool moves = (n >= t.lost_to) != shape.move_before;
            const int jitter = n % 2 == 0 ? shape.jitter_ms : -shape.jitter_ms;
            const int ms = n * 1000 / t.rate + (moves ? shift : 0) + shape.spread_ms * n + jitter;
            d.hashes[{t.stream, instant_of(ms, 1, 1000)}] = hash_of(t, n);
        }
    }
    return d;
}

class FrameJudgeTime : public ::testing::TestWithParam<CopyShape> {};

TEST_P(FrameJudgeTime, AllowsOneShiftPerStretchAndStreamsInStep) {
    const CopyShape& shape = GetParam();
    const std::vector<StreamVerdict> verdicts =
        judge_copy(original(), copy_of(shape), wanted(), shape.tolerance_ms / 1000.0);
    EXPECT_EQ(every_stream_recovered(verdicts, REQUIRED_SHARE), shape.recovered) << describe(verdicts);
    EXPECT_EQ(largest_drift(verdicts) <= MAX_DRIFT_SECONDS, shape.in_step) << describe(verdicts);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FrameJudgeTime,
    ::testing::Values(CopyShape{"at_original_times", 0, 0, false, 0, 0, 0, true, true},
                      CopyShape{"gap_closed_alike", -200, -200, false, 0, 0, 0, true, true},
                      CopyShape{"gap_closed_per_track", -200, -150, false, 0, 0, 0, true, true},
                      CopyShape{"audio_left_behind", -200, 0, false, 0, 0, 0, true, false},
                      CopyShape{"moved_before_the_stretch", -200, -200, true, 0, 0, 0, false, true},
                      CopyShape{"durations_wrong", 0, 0, false, 7, 0, 0, false, true},
                      CopyShape{"jitter_exact_times_wanted", -200, -200, false, 0, 20, 0, false, true},
                      CopyShape{"jitter_within_tolerance", -200, -200, false, 0, 20, 100, true, true},
                      CopyShape{"drift_beyond_tolerance", 0, 0, false, 30, 0, 100, false, false}),
    [](const ::testing::TestParamInfo<CopyShape>& param) { return param.param.name; });

}  // namespace
}  // namespace recording_tests
