#include "bench/rebuild_inputs.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_runs.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

// The repetitions go out in writes of about this size: few system calls,
// little memory.
constexpr std::uint64_t WRITE_BATCH = 32 * 1024 * 1024;
constexpr std::uint64_t LARGE_HEADER = 16;

struct Box {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t header = 8;
    std::string type;
};

std::uint64_t be(const std::vector<std::uint8_t>& bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
    return value;
}

void put_be(std::uint8_t* p, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The boxes tiling bytes [begin, end) of an intact recording; throws when
// they do not.
std::vector<Box> boxes_in(const std::vector<std::uint8_t>& bytes, std::uint64_t begin, std::uint64_t end,
                          const fs::path& path) {
    std::vector<Box> boxes;
    for (std::uint64_t at = begin; at < end;) {
        if (end - at < 8) throw std::runtime_error(path.string() + " ends inside a box header");
        Box b{at, be(bytes, at, 4), 8, std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4)};
        if (b.size == 1) {
            if (end - at < LARGE_HEADER) throw std::runtime_error(path.string() + " ends inside a box header");
            b.size = be(bytes, at + 8, 8);
            b.header = LARGE_HEADER;
        }
        if (b.size == 0) b.size = end - at;
        if (b.size < b.header || b.size > end - at)
            throw std::runtime_error(path.string() + " is not an intact recording");
        boxes.push_back(b);
        at += b.size;
    }
    return boxes;
}

std::vector<Box> top_level_boxes(const std::vector<std::uint8_t>& bytes, const fs::path& path) {
    return boxes_in(bytes, 0, bytes.size(), path);
}

std::vector<Box> children(const std::vector<std::uint8_t>& bytes, const Box& parent, const fs::path& path) {
    return boxes_in(bytes, parent.offset + parent.header, parent.offset + parent.size, path);
}

const Box& find_box(const std::vector<Box>& boxes, const std::string& type, const fs::path& path) {
    const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) { return b.type == type; });
    if (found == boxes.end()) throw std::runtime_error(path.string() + " has no '" + type + "' box");
    return *found;
}

// A full box's field `at` bytes behind its version and flags.
std::uint64_t full_box_field(const std::vector<std::uint8_t>& bytes, const Box& box, std::uint64_t at,
                             const fs::path& path) {
    const std::uint64_t field = box.offset + box.header + 4 + at;
    if (field + 4 > box.offset + box.size) throw std::runtime_error(path.string() + ": '" + box.type + "' is too short");
    return be(bytes, field, 4);
}

std::vector<std::uint8_t> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The handler type (`vide`, `soun`, ...) and sample count of one `trak`.
std::pair<std::string, std::uint64_t> track_samples(const std::vector<std::uint8_t>& bytes, const Box& trak,
                                                    const fs::path& path) {
    const Box mdia = find_box(children(bytes, trak, path), "mdia", path);
    const std::vector<Box> in_mdia = children(bytes, mdia, path);
    const Box& hdlr = find_box(in_mdia, "hdlr", path);
    const std::uint64_t handler = full_box_field(bytes, hdlr, 4, path);
    std::string type(4, ' ');
    for (int i = 0; i < 4; ++i) type[static_cast<std::size_t>(i)] = static_cast<char>(handler >> (8 * (3 - i)));
    const Box minf = find_box(in_mdia, "minf", path);
    const Box stbl = find_box(children(bytes, minf, path), "stbl", path);
    const Box& stsz = find_box(children(bytes, stbl, path), "stsz", path);
    return {type, full_box_field(bytes, stsz, 4, path)};  // behind sample_size: sample_count
}

RecordingContents contents_of(const std::vector<std::uint8_t>& bytes, const std::vector<Box>& boxes,
                              const fs::path& path) {
    RecordingContents contents;
    const Box& mdat = find_box(boxes, "mdat", path);
    contents.media_bytes = mdat.size - mdat.header;
    for (const Box& trak : children(bytes, find_box(boxes, "moov", path), path)) {
        if (trak.type != "trak") continue;
        const auto [type, samples] = track_samples(bytes, trak, path);
        if (type == "vide") contents.video_samples += samples;
        if (type == "soun") contents.audio_samples += samples;
    }
    return contents;
}

}  // namespace

RepeatedRecording write_repeated_recording(const fs::path& recording, const fs::path& out, std::uint64_t length) {
    const std::vector<std::uint8_t> bytes = read_whole(recording);
    const std::vector<Box> boxes = top_level_boxes(bytes, recording);
    const Box& ftyp = find_box(boxes, "ftyp", recording);
    const Box& mdat = find_box(boxes, "mdat", recording);
    const auto payload_begin = bytes.begin() + static_cast<std::ptrdiff_t>(mdat.offset + mdat.header);
    const std::vector<std::uint8_t> payload(payload_begin, payload_begin + static_cast<std::ptrdiff_t>(mdat.size - mdat.header));
    if (payload.empty()) throw std::runtime_error(recording.string() + " has no media data");

    const std::uint64_t headers = ftyp.size + LARGE_HEADER;
    RepeatedRecording made;
    made.copy = contents_of(bytes, boxes, recording);
    made.repetitions = length > headers ? (length - headers + payload.size() - 1) / payload.size() : 1;
    made.file_length = headers + made.repetitions * payload.size();

    std::vector<std::uint8_t> head(bytes.begin() + static_cast<std::ptrdiff_t>(ftyp.offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(ftyp.offset + ftyp.size));
    std::uint8_t mdat_header[LARGE_HEADER];
    put_be(mdat_header, 1, 4);
    std::memcpy(mdat_header + 4, "mdat", 4);
    put_be(mdat_header + 8, made.file_length - ftyp.size, 8);
    head.insert(head.end(), std::begin(mdat_header), std::end(mdat_header));

    const std::uint64_t per_batch = std::max<std::uint64_t>(1, WRITE_BATCH / payload.size());
    std::vector<std::uint8_t> batch;
    batch.reserve(static_cast<std::size_t>(per_batch * payload.size()));
    for (std::uint64_t i = 0; i < per_batch; ++i) batch.insert(batch.end(), payload.begin(), payload.end());

    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot create " + out.string());
    file.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    for (std::uint64_t left = made.repetitions; left > 0;) {
        const std::uint64_t n = std::min(left, per_batch);
        file.write(reinterpret_cast<const char*>(batch.data()), static_cast<std::streamsize>(n * payload.size()));
        left -= n;
    }
    file.close();
    if (!file) throw std::runtime_error("cannot write " + out.string());
    return made;
}

namespace {

// A camera's 720p recording: H.264 High with B-frames at 16 Mbit/s, a
// keyframe each second, AAC LC stereo at 48 kHz and 128 kbit/s. testsrc2
// alone compresses far below a camera's bit rate, so noise that changes
// every frame makes the encoder spend it, as a sensor's noise does.
// The recording is repeated to the input's length, so a longer one would only
// cost encoding time; the reference is a short clip, as a user would pick.
constexpr int REFERENCE_SECONDS = 3;
const std::vector<std::string> VIDEO_SETTINGS = {
    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-bf", "3", "-b:v", "16M", "-maxrate", "16M",
    "-bufsize", "32M", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p"};
const std::vector<std::string> AUDIO_SETTINGS = {"-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k",
                                                 "-ar",  "48000", "-ac", "2"};
// Encodes the first `seconds` of `video` and `audio` (endless lavfi graphs) into `out`.
void encode(const fs::path& ffmpeg, const std::string& video, const std::string& audio, int seconds,
            const fs::path& out) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-t", std::to_string(seconds)};
    args.insert(args.end(), VIDEO_SETTINGS.begin(), VIDEO_SETTINGS.end());
    args.insert(args.end(), AUDIO_SETTINGS.begin(), AUDIO_SETTINGS.end());
    run_ffmpeg(ffmpeg, args, out);
}

// The same video stream, its audio left out (no re-encoding).
void strip_audio(const fs::path& ffmpeg, const fs::path& in, const fs::path& out) {
    run_ffmpeg(ffmpeg, {"-i", in.string(), "-map", "0:v", "-c", "copy"}, out);
}

}  // namespace

CameraRecordings make_camera_recordings(const fs::path& ffmpeg, const fs::path& folder) {
    CameraRecordings made{folder / "camera.mp4", folder / "camera_reference.mp4", folder / "camera_video_only.mp4",
                          folder / "camera_video_only_reference.mp4"};
    encode(ffmpeg, "testsrc2=size=1280x720:rate=30,noise=alls=10:allf=t",
           "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(550*2*PI*t):sample_rate=48000", CAMERA_RECORDING_SECONDS, made.with_audio);
    encode(ffmpeg, "testsrc=size=1280x720:rate=30,noise=alls=14:allf=t+u:all_seed=7",
           "anoisesrc=color=pink:seed=3:amplitude=0.3:sample_rate=48000,pan=stereo|c0=c0|c1=c0",
           REFERENCE_SECONDS, made.with_audio_reference);
    strip_audio(ffmpeg, made.with_audio, made.video_only);
    strip_audio(ffmpeg, made.with_audio_reference, made.video_only_reference);
    return made;
}

}  // namespace bench
