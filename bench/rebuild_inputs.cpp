/*
 * Makes large recordings that have media data but no index, and the intact recordings and folders
 * that go with them. One half reads an intact recording into memory, walks its boxes and writes
 * its `ftyp` and a single `mdat` whose payload is the original one many times over. The other half
 * has ffmpeg encode a camera's recording and its reference, and then hides a copy of that
 * reference among files of other kinds. make_camera_recordings must run before
 * make_reference_folder, which copies the reference it made. Malformed input and failed encodes
 * end in exceptions, not in return values.
 */
#include "bench/rebuild_inputs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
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
// The header with a 64-bit size: 4 bytes holding 1, the 4-byte type, then 8 bytes of size.
constexpr std::uint64_t LARGE_HEADER = 16;

// One box of the file. `offset` counts from the start of the file even for nested boxes, and
// `size` includes the header, so the contents are [offset + header, offset + size).
struct Box {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t header = 8;
    std::string type;
};

// Reads a big-endian number: bytes 00 00 01 08 give 264. It checks no bounds, so callers make sure
// first that `width` bytes are there.
std::uint64_t be(const std::vector<std::uint8_t>& bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
    return value;
}

// The reverse of be(): writes the highest byte first, so 264 in 4 bytes becomes 00 00 01 08.
void put_be(std::uint8_t* p, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The boxes tiling bytes [begin, end) of an intact recording; throws when
// they do not.
std::vector<Box> boxes_in(const std::vector<std::uint8_t>& bytes, std::uint64_t begin, std::uint64_t end,
                          const fs::path& path) {
    std::vector<Box> boxes;
    for (std::uint64_t at = begin; at < end;) {
        // Size and type are read before anything else is known of the box, so 8 bytes must remain.
        if (end - at < 8) throw std::runtime_error(path.string() + " ends inside a box header");
        Box b{at, be(bytes, at, 4), 8, std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4)};
        // A size of 1 says that the real size follows the type as 64 bits, as in an `mdat` above 4
        // GiB.
        if (b.size == 1) {
            if (end - at < LARGE_HEADER) throw std::runtime_error(path.string() + " ends inside a box header");
            b.size = be(bytes, at + 8, 8);
            b.header = LARGE_HEADER;
        }
        // A size of 0 means that the box runs to the end, here the end of the range being walked.
        if (b.size == 0) b.size = end - at;
        // The lower limit also guarantees that `at` moves forward, so the loop ends. Comparing
        // with `end - at`, not adding to `at`, keeps a huge 64-bit size from wrapping around.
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

// Fits only boxes whose children start right behind the header, such as `moov`, `trak` or `mdia`.
// A full box has version and flags there, which would be read as a size.
std::vector<Box> children(const std::vector<std::uint8_t>& bytes, const Box& parent, const fs::path& path) {
    return boxes_in(bytes, parent.offset + parent.header, parent.offset + parent.size, path);
}

// Returns the first match as a reference into `boxes`, not a copy, and throws when there is none,
// so callers need no test of their own.
const Box& find_box(const std::vector<Box>& boxes, const std::string& type, const fs::path& path) {
    const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) { return b.type == type; });
    if (found == boxes.end()) throw std::runtime_error(path.string() + " has no '" + type + "' box");
    return *found;
}

// A full box's field `at` bytes behind its version and flags.
std::uint64_t full_box_field(const std::vector<std::uint8_t>& bytes, const Box& box, std::uint64_t at,
                             const fs::path& path) {
    // The 4 skips version and flags. In a box with an 8-byte header, `at` = 4 therefore reads
    // bytes 16 to 19 of the box.
    const std::uint64_t field = box.offset + box.header + 4 + at;
    if (field + 4 > box.offset + box.size) throw std::runtime_error(path.string() + ": '" + box.type + "' is too short");
    return be(bytes, field, 4);
}

// The whole file is held in memory, so this suits the short recording that gets repeated, not the
// large file made from it.
std::vector<std::uint8_t> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The handler type (`vide`, `soun`, ...) and sample count of one `trak`.
std::pair<std::string, std::uint64_t> track_samples(const std::vector<std::uint8_t>& bytes, const Box& trak,
                                                    const fs::path& path) {
    // Copied, not referenced, because the list it is found in is gone after this statement.
    const Box mdia = find_box(children(bytes, trak, path), "mdia", path);
    const std::vector<Box> in_mdia = children(bytes, mdia, path);
    const Box& hdlr = find_box(in_mdia, "hdlr", path);
    // In `hdlr` a 4-byte field precedes the handler type, hence the 4.
    const std::uint64_t handler = full_box_field(bytes, hdlr, 4, path);
    std::string type(4, ' ');
    // Takes the number apart again from its highest byte: 0x76696465 becomes "vide".
    for (int i = 0; i < 4; ++i) type[static_cast<std::size_t>(i)] = static_cast<char>(handler >> (8 * (3 - i)));
    const Box minf = find_box(in_mdia, "minf", path);
    const Box stbl = find_box(children(bytes, minf, path), "stbl", path);
    const Box& stsz = find_box(children(bytes, stbl, path), "stsz", path);
    return {type, full_box_field(bytes, stsz, 4, path)};  // behind sample_size: sample_count
}

// Counts what one copy of the media holds: the payload bytes of the first `mdat`, and the samples
// added up over all video and all sound tracks. Tracks with another handler add nothing.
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

// Boxes are found by type, so `moov` may stand before or after `mdat` in the source. It is not
// written out; its sample counts survive in `made.copy`, which describes a single repetition.
RepeatedRecording write_repeated_recording(const fs::path& recording, const fs::path& out, std::uint64_t length) {
    const std::vector<std::uint8_t> bytes = read_whole(recording);
    const std::vector<Box> boxes = top_level_boxes(bytes, recording);
    const Box& ftyp = find_box(boxes, "ftyp", recording);
    const Box& mdat = find_box(boxes, "mdat", recording);
    const auto payload_begin = bytes.begin() + static_cast<std::ptrdiff_t>(mdat.offset + mdat.header);
    const std::vector<std::uint8_t> payload(payload_begin, payload_begin + static_cast<std::ptrdiff_t>(mdat.size - mdat.header));
    // The payload's size is a divisor twice below, so it must not be 0.
    if (payload.empty()) throw std::runtime_error(recording.string() + " has no media data");

    const std::uint64_t headers = ftyp.size + LARGE_HEADER;
    RepeatedRecording made;
    made.copy = contents_of(bytes, boxes, recording);
    // Rounds up to whole repetitions, so the file reaches at least `length`. With 48 bytes of
    // headers, a payload of 1000 and a length of 2500, (2452 + 999) / 1000 gives 3 repetitions and
    // a file of 3048 bytes. A length within the headers still gets one.
    made.repetitions = length > headers ? (length - headers + payload.size() - 1) / payload.size() : 1;
    made.file_length = headers + made.repetitions * payload.size();

    std::vector<std::uint8_t> head(bytes.begin() + static_cast<std::ptrdiff_t>(ftyp.offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(ftyp.offset + ftyp.size));
    std::uint8_t mdat_header[LARGE_HEADER];
    // The 64-bit form is used whatever the length, so `headers` above holds for every file.
    put_be(mdat_header, 1, 4);
    std::memcpy(mdat_header + 4, "mdat", 4);
    // The box's size counts its own header: with a 32-byte `ftyp`, the 3048-byte file has an
    // `mdat` of 3016 = 16 + 3000.
    put_be(mdat_header + 8, made.file_length - ftyp.size, 8);
    head.insert(head.end(), std::begin(mdat_header), std::end(mdat_header));

    // A payload of 6 MiB goes 5 times into a batch of 30 MiB; one larger than WRITE_BATCH makes a
    // batch by itself.
    const std::uint64_t per_batch = std::max<std::uint64_t>(1, WRITE_BATCH / payload.size());
    std::vector<std::uint8_t> batch;
    batch.reserve(static_cast<std::size_t>(per_batch * payload.size()));
    for (std::uint64_t i = 0; i < per_batch; ++i) batch.insert(batch.end(), payload.begin(), payload.end());

    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot create " + out.string());
    file.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // The last write takes only the front of the batch: 12 repetitions in batches of 5 go out as
    // 5, 5 and 2.
    for (std::uint64_t left = made.repetitions; left > 0;) {
        const std::uint64_t n = std::min(left, per_batch);
        file.write(reinterpret_cast<const char*>(batch.data()), static_cast<std::streamsize>(n * payload.size()));
        left -= n;
    }
    // A failed write leaves the stream in its failed state and closing flushes what is still
    // buffered, so the one test after it covers every write.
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
// The recording and its reference share these settings, so that their streams agree in format.
// Equal -g and -keyint_min with scene-cut detection off keep the keyframes exactly 30 frames
// apart; otherwise the encoder could put in extra ones.
const std::vector<std::string> VIDEO_SETTINGS = {
    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-bf", "3", "-b:v", "16M", "-maxrate", "16M",
    "-bufsize", "32M", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p"};
const std::vector<std::string> AUDIO_SETTINGS = {"-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k",
                                                 "-ar",  "48000", "-ac", "2"};
// Encodes the first `seconds` of `video` and `audio` (endless lavfi graphs) into `out`.
void encode(const fs::path& ffmpeg, const std::string& video, const std::string& audio, int seconds,
            const fs::path& out) {
    // `-t` stands behind both inputs and so limits the output; without it the endless graphs would
    // never finish.
    std::vector<std::string> args = {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-t", std::to_string(seconds)};
    args.insert(args.end(), VIDEO_SETTINGS.begin(), VIDEO_SETTINGS.end());
    args.insert(args.end(), AUDIO_SETTINGS.begin(), AUDIO_SETTINGS.end());
    run_ffmpeg(ffmpeg, args, out);
}

// The same video stream, its audio left out (no re-encoding).
void strip_audio(const fs::path& ffmpeg, const fs::path& in, const fs::path& out) {
    // Copying the packets keeps the video identical to that in the file with sound, so the two
    // differ only in the missing track.
    run_ffmpeg(ffmpeg, {"-i", in.string(), "-map", "0:v", "-c", "copy"}, out);
}

}  // namespace

CameraRecordings make_camera_recordings(const fs::path& ffmpeg, const fs::path& folder) {
    CameraRecordings made{folder / "camera.mp4", folder / "camera_reference.mp4", folder / "camera_video_only.mp4",
                          folder / "camera_video_only_reference.mp4"};
    // The two encodes differ in picture and sound but agree in frame size, frame rate, sample rate
    // and channels: the reference matches the recording's format, not its content.
    encode(ffmpeg, "testsrc2=size=1280x720:rate=30,noise=alls=10:allf=t",
           "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(550*2*PI*t):sample_rate=48000", CAMERA_RECORDING_SECONDS, made.with_audio);
    encode(ffmpeg, "testsrc=size=1280x720:rate=30,noise=alls=14:allf=t+u:all_seed=7",
           "anoisesrc=color=pink:seed=3:amplitude=0.3:sample_rate=48000,pan=stereo|c0=c0|c1=c0",
           REFERENCE_SECONDS, made.with_audio_reference);
    // Both read files encoded just above, so they must come after them.
    strip_audio(ffmpeg, made.with_audio, made.video_only);
    strip_audio(ffmpeg, made.with_audio_reference, made.video_only_reference);
    return made;
}

// Fills `folder` with `count` files, exactly one of them the camera's reference. Each other kind
// is encoded once and then copied under numbered names, so a large folder costs only a few
// encodes. The result tells which file fits and how many others share its codec and picture size.
ReferenceFolder make_reference_folder(const fs::path& ffmpeg, const CameraRecordings& camera, const fs::path& folder,
                                      std::size_t count) {
    // What a user's folder holds besides the camera's own clips, each kind
    // encoded once (5 s, at a low bit rate: the choice reads indexes and
    // decodes a few pictures, whatever the size of the media).
    struct Kind {
        // Also the key into `per_fifty`: a kind without an entry there makes at() throw.
        std::string name;  // the copies' names begin with it
        std::string extension;
        std::vector<std::string> args;
        // Set for the near miss: H.264 at 1280x720 like the camera's, but encoded without B-frames
        // and with one reference frame.
        bool same_codec_and_size = false;
    };
    const std::string seconds = "5";
    const std::vector<std::string> sound = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
    // Puts the sound input behind the picture, then the length and the codecs, which as output
    // options must follow both inputs. The photo has no sound and so lists its arguments itself.
    const auto clip = [&](const std::string& video, std::vector<std::string> codecs) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", video};
        args.insert(args.end(), sound.begin(), sound.end());
        args.insert(args.end(), {"-t", seconds});
        args.insert(args.end(), codecs.begin(), codecs.end());
        return args;
    };
    const std::vector<Kind> kinds = {
        {"VID_phone_1080p", ".mp4",
         clip("testsrc2=size=1920x1080:rate=30",
              {"-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "high", "-b:v", "1M", "-c:a", "aac", "-ac", "2"})},
        {"PXL_phone_hevc", ".mp4",
         clip("testsrc=size=1280x720:rate=30",
              {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-b:v", "1M", "-tag:v", "hvc1",
               "-c:a", "aac", "-ac", "2"})},
        {"MOV_old_camera", ".mp4",
         clip("smptebars=size=640x360:rate=25",
              {"-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline", "-b:v", "500k", "-c:a", "aac", "-ac", "1"})},
        {"REC_recorder", ".mov",
         clip("testsrc2=size=640x480:rate=25",
              {"-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "main", "-b:v", "500k", "-c:a", "pcm_s16le"})},
        {"CAM_other_settings", ".mp4",
         clip("testsrc2=size=1280x720:rate=30",
              {"-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "high", "-bf", "0", "-refs", "1", "-b:v", "1M",
               "-c:a", "aac", "-ac", "2"}),
         true},
        {"IMG_photo", ".avif",
         {"-f", "lavfi", "-i", "testsrc2=size=640x480", "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1",
          "-cpu-used", "8"}},
    };
    // Of every 50 files: 12 of the 1080p phone, 10 of the HEVC phone, 8 of
    // the old camera, 8 of the recorder, 1 of the camera's other settings,
    // 6 stills and 5 text files.
    const std::map<std::string, std::size_t> per_fifty = {
        {"VID_phone_1080p", 12}, {"PXL_phone_hevc", 10}, {"MOV_old_camera", 8},
        {"REC_recorder", 8},     {"CAM_other_settings", 1}, {"IMG_photo", 6}};

    fs::create_directories(folder);
    // A sibling of the folder, `refs_kinds` for `refs`, so that the encoded originals never count
    // among its files.
    const fs::path made = folder.parent_path() / (folder.filename().string() + "_kinds");
    fs::create_directories(made);
    // Points into `kinds`, which stays unchanged until the function returns.
    std::vector<std::pair<const Kind*, fs::path>> encoded;
    for (const Kind& kind : kinds) {
        const fs::path out = made / (kind.name + kind.extension);
        run_ffmpeg(ffmpeg, kind.args, out);
        encoded.emplace_back(&kind, out);
    }

    ReferenceFolder result;
    result.folder = folder;
    const auto add = [&](const fs::path& from, const std::string& name) {
        fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
        ++result.files;
    };
    // The fitting one lies in the middle of the listing, as it would.
    result.fitting = folder / "GH010042_camera.mp4";
    // Goes in first and is counted, so even a `count` of 0 leaves this one file.
    add(camera.with_audio_reference, result.fitting.filename().string());
    std::size_t n = 0;
    // Each round adds up to 50 files, and the inner loops test the count too, so the last round
    // stops exactly at `count`. For 100 that is the camera's file, a full round and 49 more. The
    // near miss is the 39th of a round, so it appears only from a `count` of 40.
    while (result.files < count) {
        for (const auto& [kind, path] : encoded) {
            const std::size_t copies = per_fifty.at(kind->name);
            for (std::size_t i = 0; i < copies && result.files < count; ++i) {
                char name[96];
                // `n` runs on across kinds and rounds, so no name comes twice; numbers above 9999
                // just grow wider.
                std::snprintf(name, sizeof name, "%s_%04zu%s", kind->name.c_str(), ++n, kind->extension.c_str());
                add(path, name);
                if (kind->same_codec_and_size) ++result.same_codec_and_size;
            }
        }
        // Files that are no media at all, numbered in the same sequence.
        for (std::size_t i = 0; i < 5 && result.files < count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "notes_%04zu.txt", ++n);
            std::ofstream(folder / name) << "Shopping list, " << n << "\n";
            ++result.files;
        }
    }
    fs::remove_all(made);
    return result;
}

}  // namespace bench
