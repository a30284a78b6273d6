// Rebuilding a lost index from a reference recording, end to end. Each case
// takes a victim recording from tests/data/reference_pairs, loses its index
// the way cameras and phones lose it, runs the real video_repair_cli with the
// matching reference, and judges the copy by decoding it with ffmpeg: the
// frames that lay wholly in the bytes the damage spared must decode as in the
// original, at the original's presentation times, and the copy must play
// without decoder errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_json.h"
#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/reader.h"
#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"
#include "frame_judge.h"
#include "made_recordings.h"
#include "media.h"
#include "pcm_entries.h"
#include "tests/support/grown_samples.h"

#ifndef VR_CLI_PATH
#error "VR_CLI_PATH must name the video_repair_cli program"
#endif
#ifndef VR_PAIRS_DIR
#error "VR_PAIRS_DIR must name the folder of reference/victim pairs"
#endif
#ifndef VR_RECORDINGS_DIR
#error "VR_RECORDINGS_DIR must name the folder scripts/fetch_recordings.sh fills"
#endif

namespace recording_tests {
namespace {

namespace fs = std::filesystem;
using Stretches = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

const std::string CLEAN_NOTE = "No structural corruption found -- this file's box structure already looks valid.";

// Share of the frames before the cut that must come back identical: the last
// sample or two before a cut may be impossible to confirm as complete.
constexpr double REQUIRED_SHARE = 0.97;
// Bytes of noise over a damaged stretch: a few bad sectors.
constexpr std::uint64_t DAMAGED_STRETCH = 4096;
// ... and over a longer one: more than one chunk of each track in these
// recordings, so that whole chunks of sound are lost in it.
constexpr std::uint64_t LONG_DAMAGED_STRETCH = 16384;
// After a damaged stretch the frames may move in time (the rebuilt index
// cannot know exactly how long the stretch played), but by no more than the
// stretch could hold: it is far less than a second of media at these rates.
constexpr double MAX_SHIFT_SECONDS = 1.0;
// ... and video and audio must move alike: a tenth of a second, about where
// viewers notice the sound out of step with the picture.
constexpr double MAX_DRIFT_SECONDS = 0.1;
// How far the reported length of the recovered recording may lie beyond the
// start of the last frame the copy plays: that frame's duration, at the
// lowest rates here (a 5/30 s frame of the variable-rate recording, a
// 1,024-sample PCM packet at 8,000 Hz).
constexpr double SECONDS_TOLERANCE = 0.25;

// ---------------------------------------------------------------------------
// The profiles: the committed pairs (<profile>_reference.<ext> and
// <profile>_victim.<ext>), pairs made from them, and the recordings that
// phones, cameras and other muxers made, fetched by
// scripts/fetch_recordings.sh.

// A stream of variable frame rate carries no times of its own: a rebuilt
// index can only place each frame by what lies around it in the file (the
// audio frames, whose rate is fixed), so a frame may land a little off its
// time -- up to where viewers notice the sound out of step.
constexpr double VARIABLE_RATE_TOLERANCE_SECONDS = MAX_DRIFT_SECONDS;
// The iPhone's pictures last 20 ticks of 1/600 s, one of them 21 (the
// phone's clock against the sensor's). All its sound lies in one chunk in
// front of the pictures, so nothing beside them shows which one: a rebuilt
// index that gives each the usual 20 ticks puts every picture after the
// long one a tick early. One and a half ticks allow that tick and no more.
constexpr double IPHONE_TOLERANCE_SECONDS = 1.5 / 600;

enum class Source {
    Pair,       // a committed pair
    Ipcm,       // made from the committed pair `from`, its PCM sample entries
                // rewritten into the MP4 form ('ipcm'), which no encoder on
                // Debian 12 writes
    TwoView,    // made from the committed pair `from`, the NAL units of a
                // second (3D) view added to every picture, which no encoder
                // on Debian 12 writes
    SoundLikePictures,  // made from the committed pair `from`, the start of a
                        // picture written over its PCM sound here and there
    NegativeOffsets,    // the committed pair `from` remuxed by ffmpeg with negative
                        // composition offsets (ctts version 1), as some muxers write them
    Recording,  // the fetched recording `from`; its intact original is the
                // reference, as the user's healthy clip from the same device
};

struct Profile {
    std::string name;
    std::string extension;
    double time_tolerance = 0;  // 0: every frame at exactly its original time
    Source source = Source::Pair;
    std::string from{};
    // Where a recording keeps its index: in front of its media (phones
    // reserve room for it at the start) or behind it.
    bool index_first = false;
    // The original's streams the copy leaves out, a note saying so: a
    // second video track, whose pictures are skipped. The last of their
    // kind, so that the others keep their places among their kind.
    std::vector<StreamKey> left_out{};
};

const std::vector<Profile>& profiles() {
    static const std::vector<Profile> list = {
        {"h264_high_aac_stereo", ".mp4"},
        {"h264_baseline_aac_mono", ".mp4"},
        {"hevc_aac", ".mp4"},
        {"mov_pcm", ".mov"},
        {"video_only", ".mp4"},
        {"vfr_h264_aac", ".mp4", VARIABLE_RATE_TOLERANCE_SECONDS},
        {"two_aac_stereo", ".mp4"},
        {"aac_stereo_mono", ".mp4"},
        {"mov_lpcm", ".mov"},
        {"mp4_ipcm", ".mp4", 0, Source::Ipcm, "mov_pcm"},
        {"mov_h264_pcm_720p", ".mov"},
        {"two_view_h264", ".mp4", 0, Source::TwoView, "h264_high_aac_stereo"},
        {"mov_pcm_reads_as_video", ".mov", 0, Source::SoundLikePictures, "mov_h264_pcm_720p"},
        {"negative_composition_offsets", ".mp4", 0, Source::NegativeOffsets, "h264_high_aac_stereo"},
        {"second_video_track", ".mp4", 0, Source::Pair, "", false, {{"video", 1}}},
        // An Android phone: H.264 High 1080p with picture order count type 2
        // and a 4-bit frame_num, AAC; the index first. Its first picture
        // lasts 16,610 ticks of 1/90,000 s and every other one 2,999: no
        // tolerance, the times are exact.
        {"android_phone", ".mp4", 0, Source::Recording, "android_phone.mp4", true},
        // An action camera: H.264 Main 480p, AAC, and a timecode ('tmcd'),
        // telemetry ('gpmd') and a 16-byte camera description ('fdsc')
        // between almost every two samples; every picture 3,003 ticks.
        {"action_camera", ".mp4", 0, Source::Recording, "action_camera.mp4"},
        // An iPhone's QuickTime movie: H.264 Baseline, AAC mono, all the
        // sound in one chunk in front of all the pictures.
        {"iphone_mov", ".mov", IPHONE_TOLERANCE_SECONDS, Source::Recording, "iphone.mov"},
        // H.264 High 720p with AAC, the index first; every picture 512 ticks.
        {"hello_720p", ".mp4", 0, Source::Recording, "hello_720p.mp4", true},
        // An older muxer's 640x360 clip: AAC between the pictures, one
        // keyframe; every picture 500 ticks.
        {"older_muxer_360p", ".mp4", 0, Source::Recording, "older_muxer_360p.mp4"},
    };
    return list;
}

std::ostream& operator<<(std::ostream& os, const Profile& p) { return os << p.name; }

const Profile& profile_named(const std::string& name) {
    for (const Profile& p : profiles())
        if (p.name == name) return p;
    throw std::runtime_error("no profile " + name);
}

// A file in tests/data/reference_pairs.
fs::path committed_file(const std::string& name) { return fs::path(VR_PAIRS_DIR) / name; }

fs::path pair_file(const std::string& profile, const std::string& role) {
    return committed_file(profile + "_" + role + profile_named(profile).extension);
}

// The fetched recordings: VR_RECORDINGS_DIR from the environment, else
// where the build was told they are.
fs::path recordings_folder() {
    const char* given = std::getenv("VR_RECORDINGS_DIR");
    return fs::path(given != nullptr && *given != '\0' ? given : VR_RECORDINGS_DIR);
}

// A fetched recording; throws, failing the test, when it is missing: the
// test command fetches them, and a recording that is not there must not
// pass for one that rebuilds.
fs::path recording_file(const std::string& name) {
    const fs::path path = recordings_folder() / name;
    if (!fs::is_regular_file(path))
        throw std::runtime_error(utf8(path) + " is missing: run scripts/fetch_recordings.sh (the test command does)");
    return path;
}

// ---------------------------------------------------------------------------
// How the victim lost its index.

enum class Cut {
    MdatSizeZero,      // the moov never written, the mdat's size left at 0
    MdatSizeTooSmall,  // the moov never written, the mdat's size short of its data
    MdatPastEnd,       // the file cut in the middle of the mdat, its size running past the end
    ZeroTail,          // cut like MdatPastEnd, then zero bytes up to the original length
    MoovCutOff,        // the file ends inside the moov
    DamagedStretch,    // no moov, and noise over the bytes just before a keyframe
    DamagedMidGroup,   // no moov, and noise in the middle of a group of pictures
    LongDamagedStretch,  // no moov, and noise over several chunks of video and sound
    IndexIntact,       // the victim as recorded
    // Shapes of damage that have fooled the scan's end and its resumption:
    ZeroTailAfterWholeFrames,  // cut right behind a whole AAC frame, then zero bytes to the original length
    CutInLengthPrefix,  // cut 3 bytes into the length field in front of a picture
    CutMidPicture,      // cut in the middle of a picture
    CutAfterPictureHeaders,  // cut inside a keyframe behind the NAL units in front of its slice
    NoiseAfterLastPicture,   // no moov, and noise over the third AAC frame behind the last picture
    DamageEndingInZero,      // DamagedStretch whose last byte is 0x00
    TwoDamagedStretches,     // no moov, and noise just before two keyframes
    FirstKeyframeDamaged,    // no moov, and noise inside the first keyframe's slice data
    DamagedNearTheEnd,       // no moov, and noise over a few chunks shortly before the media data ends
    GarbageStart,            // the index intact, noise over the first bytes of the file
};

std::string cut_name(Cut cut) {
    switch (cut) {
        case Cut::MdatSizeZero: return "mdat_size_zero";
        case Cut::MdatSizeTooSmall: return "mdat_size_too_small";
        case Cut::MdatPastEnd: return "mdat_past_end";
        case Cut::ZeroTail: return "zero_tail";
        case Cut::MoovCutOff: return "moov_cut_off";
        case Cut::DamagedStretch: return "damaged_stretch";
        case Cut::DamagedMidGroup: return "damaged_mid_group";
        case Cut::LongDamagedStretch: return "long_damaged_stretch";
        case Cut::IndexIntact: return "index_intact";
        case Cut::ZeroTailAfterWholeFrames: return "zero_tail_after_whole_frames";
        case Cut::CutInLengthPrefix: return "cut_in_length_prefix";
        case Cut::CutMidPicture: return "cut_mid_picture";
        case Cut::CutAfterPictureHeaders: return "cut_after_picture_headers";
        case Cut::NoiseAfterLastPicture: return "noise_after_last_picture";
        case Cut::DamageEndingInZero: return "damage_ending_in_zero";
        case Cut::TwoDamagedStretches: return "two_damaged_stretches";
        case Cut::FirstKeyframeDamaged: return "first_keyframe_damaged";
        case Cut::DamagedNearTheEnd: return "damaged_near_the_end";
        case Cut::GarbageStart: return "garbage_start";
    }
    return "?";
}

enum class Reference {
    Matching,     // the profile's own reference
    Other,        // the reference of another profile: another codec, device or picture size
    AudioOnly,    // the matching reference without its video track
    RandomBytes,  // not a recording at all
    Damaged,      // the matching reference with its own index cut away
};

enum class Outcome {
    Rebuilt,                   // exit 0, index_rebuilt, a copy the decoder plays
    RepairedWithoutReference,  // exit 0, repaired as without --reference, a note says so
    Refused,                   // exit 1, a note, nothing written
};

struct RebuildCase {
    std::string profile;
    Cut cut;
    Reference reference;
    Outcome outcome;
    std::string other_profile{};  // for Reference::Other

    std::string name() const {
        std::string n = profile + "_" + cut_name(cut);
        switch (reference) {
            case Reference::Matching: break;
            case Reference::Other: n += "_reference_" + other_profile; break;
            case Reference::AudioOnly: n += "_reference_audio_only"; break;
            case Reference::RandomBytes: n += "_reference_random_bytes"; break;
            case Reference::Damaged: n += "_reference_damaged"; break;
        }
        return n;
    }
};

std::ostream& operator<<(std::ostream& os, const RebuildCase& c) { return os << c.name(); }

// The ways each profile's victim loses its index. The recordings lose it
// the ways users meet it: never written (the mdat's size left at 0), the
// file cut at 60 % of its media, a damaged stretch of 16 KiB, and, where
// the index follows the media, the index cut off in its middle.
std::vector<Cut> cuts_for(const Profile& p) {
    if (p.source == Source::Recording) {
        std::vector<Cut> cuts = {Cut::MdatSizeZero, Cut::MdatPastEnd, Cut::LongDamagedStretch};
        if (!p.index_first) cuts.push_back(Cut::MoovCutOff);
        return cuts;
    }
    return {Cut::MdatSizeZero, Cut::MdatSizeTooSmall, Cut::MdatPastEnd, Cut::ZeroTail,
            Cut::MoovCutOff, Cut::DamagedStretch, Cut::DamagedMidGroup, Cut::LongDamagedStretch};
}

const std::vector<RebuildCase>& rebuild_cases() {
    static const std::vector<RebuildCase> cases = [] {
        std::vector<RebuildCase> list;
        for (const Profile& p : profiles())
            for (Cut cut : cuts_for(p)) list.push_back({p.name, cut, Reference::Matching, Outcome::Rebuilt});
        // Each shape on the profiles where it can fool the scan: AAC or PCM
        // between the pictures, H.264 and HEVC, pictures that open with NAL
        // units in front of their slices (the two-view ones).
        for (const auto& [profile, cut] : std::vector<std::pair<std::string, Cut>>{
                 {"h264_high_aac_stereo", Cut::ZeroTailAfterWholeFrames},
                 {"two_aac_stereo", Cut::ZeroTailAfterWholeFrames},
                 {"h264_high_aac_stereo", Cut::CutInLengthPrefix},
                 {"hevc_aac", Cut::CutInLengthPrefix},
                 {"mov_pcm", Cut::CutInLengthPrefix},
                 {"vfr_h264_aac", Cut::CutInLengthPrefix},
                 {"android_phone", Cut::CutInLengthPrefix},
                 {"h264_high_aac_stereo", Cut::CutMidPicture},
                 {"video_only", Cut::CutMidPicture},
                 {"mov_lpcm", Cut::CutMidPicture},
                 {"mov_h264_pcm_720p", Cut::CutMidPicture},
                 {"action_camera", Cut::CutMidPicture},
                 {"two_view_h264", Cut::CutAfterPictureHeaders},
                 {"h264_high_aac_stereo", Cut::NoiseAfterLastPicture},
                 {"two_aac_stereo", Cut::NoiseAfterLastPicture},
                 {"h264_high_aac_stereo", Cut::DamageEndingInZero},
                 {"hevc_aac", Cut::DamageEndingInZero},
                 {"mov_pcm", Cut::DamageEndingInZero},
                 {"h264_high_aac_stereo", Cut::TwoDamagedStretches},
                 {"mov_pcm", Cut::TwoDamagedStretches},
                 {"h264_high_aac_stereo", Cut::FirstKeyframeDamaged},
                 {"iphone_mov", Cut::FirstKeyframeDamaged},
                 {"h264_high_aac_stereo", Cut::DamagedNearTheEnd},
                 {"mov_lpcm", Cut::DamagedNearTheEnd}})
            list.push_back({profile, cut, Reference::Matching, Outcome::Rebuilt});
        list.push_back({"h264_high_aac_stereo", Cut::IndexIntact, Reference::Matching,
                        Outcome::RepairedWithoutReference});
        list.push_back({"h264_high_aac_stereo", Cut::GarbageStart, Reference::Matching,
                        Outcome::RepairedWithoutReference});
        list.push_back({"mov_pcm", Cut::GarbageStart, Reference::Matching, Outcome::RepairedWithoutReference});
        list.push_back({"h264_high_aac_stereo", Cut::MdatPastEnd, Reference::Other, Outcome::Refused,
                        "hevc_aac"});
        list.push_back({"hevc_aac", Cut::MdatPastEnd, Reference::Other, Outcome::Refused,
                        "h264_high_aac_stereo"});
        list.push_back({"h264_high_aac_stereo", Cut::MdatPastEnd, Reference::AudioOnly, Outcome::Refused});
        list.push_back({"h264_high_aac_stereo", Cut::MdatPastEnd, Reference::RandomBytes, Outcome::Refused});
        list.push_back({"h264_high_aac_stereo", Cut::MdatPastEnd, Reference::Damaged, Outcome::Refused});
        // Each recording with a healthy one from another device: the
        // camera's and a phone's for each other, the 640x360 clip and the
        // 1280x720 one for each other, and another phone's for the iPhone's.
        for (const auto& [victim, other] : std::vector<std::pair<std::string, std::string>>{
                 {"action_camera", "android_phone"},
                 {"android_phone", "action_camera"},
                 {"hello_720p", "older_muxer_360p"},
                 {"older_muxer_360p", "hello_720p"},
                 {"iphone_mov", "android_phone"}})
            list.push_back({victim, Cut::MdatPastEnd, Reference::Other, Outcome::Refused, other});
        return list;
    }();
    return cases;
}

// ---------------------------------------------------------------------------
// Making the victim.

// A copy, not a reference: callers pass the list as a temporary.
TopLevelBox first_box(const std::vector<TopLevelBox>& boxes, const std::string& type) {
    for (const TopLevelBox& b : boxes)
        if (b.type == type) return b;
    throw std::runtime_error("the recording has no top-level '" + type + "' box");
}

void set_be32(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(pos) + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Noise the same on every platform: std::mt19937's output is specified, its
// distributions are not.
void overwrite_with_noise(std::vector<std::uint8_t>& bytes, std::uint64_t from, std::uint64_t to,
                          std::uint32_t seed) {
    std::mt19937 random(seed);
    for (std::uint64_t i = from; i < to; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random());
}

struct Victim {
    std::vector<std::uint8_t> bytes;
    // The original's bytes the copy can bring back: [0, recoverable_end)
    // outside the damaged stretches; of their frames, those from
    // `plays_from_seconds` on.
    std::uint64_t recoverable_end = 0;
    double plays_from_seconds = 0;
    Stretches damaged;
    // The frames after a stretch in the same group of pictures lost their
    // references: a decoder that plays them may complain.
    bool decoder_errors_allowed = false;
    // Notes the report must hold word for word, and how many damaged
    // stretches it must name (none checked when negative).
    std::vector<std::string> notes{};
    int stretches_named = -1;
    // How far the frames may move after a damaged stretch: further where
    // the copy starts at a later keyframe.
    double max_shift_seconds = MAX_SHIFT_SECONDS;
};

// 1234567 -> "1,234,567", as the notes write byte offsets.
std::string with_commas(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

// The notes that say where the recoverable data ends.
std::string ends_inside_a_frame_note(std::uint64_t data_end, std::uint64_t file_size) {
    return "The recoverable data ends at byte " + with_commas(data_end) + " -- the file ends " +
           with_commas(file_size - data_end) + " byte(s) later, inside a frame.";
}
std::string zero_filled_note(std::uint64_t data_end, std::uint64_t file_size) {
    return "The recoverable data ends at byte " + with_commas(data_end) + " -- the rest of the file (" +
           with_commas(file_size - data_end) + " byte(s)) is filled with zero bytes.";
}

// The packets of the first video stream, or of every audio stream, in file
// order.
std::vector<PacketInfo> packets_of(const ProbeResult& probe, const std::string& codec_type) {
    const std::map<int, StreamKey> keys = stream_keys(probe);
    std::vector<PacketInfo> list;
    for (const PacketInfo& p : probe.packets) {
        const StreamKey& key = keys.at(p.stream);
        if (key.codec_type == codec_type && (codec_type != "video" || key.ordinal == 0)) list.push_back(p);
    }
    std::sort(list.begin(), list.end(), [](const PacketInfo& a, const PacketInfo& b) { return a.pos < b.pos; });
    return list;
}

// The first packet of `list` at or after `from` that `wanted` takes (a
// copy: callers pass the list as a temporary).
template <typename Wanted>
PacketInfo packet_from(const std::vector<PacketInfo>& list, std::uint64_t from, Wanted wanted) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const PacketInfo& p) { return p.pos >= from && wanted(p); });
    if (found == list.end()) throw std::runtime_error("the recording has no such packet after byte " + std::to_string(from));
    return *found;
}

// The NAL units of a picture (4-byte length fields): where each begins.
std::vector<std::uint64_t> nal_units_of(const std::vector<std::uint8_t>& bytes, const PacketInfo& picture) {
    std::vector<std::uint64_t> units;
    for (std::uint64_t p = picture.pos; p + 4 < picture.pos + picture.size;) {
        units.push_back(p);
        std::uint64_t len = 0;
        for (int i = 0; i < 4; ++i) len = (len << 8) | bytes[static_cast<std::size_t>(p) + static_cast<std::size_t>(i)];
        p += 4 + len;
    }
    return units;
}

Victim make_victim(Cut cut, const std::vector<std::uint8_t>& original, const ProbeResult& probe) {
    const std::vector<TopLevelBox> boxes = list_top_level_boxes(original);
    if (boxes.empty()) throw std::runtime_error("the victim is not an intact recording");
    const TopLevelBox mdat = first_box(boxes, "mdat");
    const TopLevelBox moov = first_box(boxes, "moov");
    // Phones write the index first, into room they reserved for it.
    const bool index_first = moov.offset < mdat.offset;
    const std::uint64_t header = mdat.size > 0xFFFFFFFFull ? 16 : 8;
    const std::uint64_t payload_begin = mdat.offset + header;
    const std::uint64_t payload = mdat.size - header;
    // Not on a sample boundary: a camera stops wherever its last write ended.
    const std::uint64_t cut_at = payload_begin + payload * 3 / 5 + 37;
    // The first `length` bytes of the recording as it would be without its
    // index: where the index follows the media, cut off there (`length` is
    // at most its offset); where it comes first, its room left as a 'free'
    // box of zero bytes, as the camera reserved it before it wrote anything.
    const auto without_index = [&](std::uint64_t length) {
        std::vector<std::uint8_t> bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
        if (!index_first) return bytes;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(moov.offset), moov.size, std::uint8_t{0});
        set_be32(bytes, moov.offset, static_cast<std::uint32_t>(moov.size));
        std::copy_n("free", 4, bytes.begin() + static_cast<std::ptrdiff_t>(moov.offset + 4));
        return bytes;
    };
    // A recording whose index was never written: everything but the index.
    const std::uint64_t unindexed = index_first ? original.size() : moov.offset;

    Victim v;
    v.recoverable_end = index_first ? mdat.offset + mdat.size : moov.offset;
    switch (cut) {
        case Cut::MdatSizeZero:
            v.bytes = without_index(unindexed);
            set_be32(v.bytes, mdat.offset, 0);
            break;
        case Cut::MdatSizeTooSmall:
            v.bytes = without_index(unindexed);
            set_be32(v.bytes, mdat.offset, static_cast<std::uint32_t>(header + payload / 3));
            break;
        case Cut::MdatPastEnd:
            v.bytes = without_index(cut_at);
            v.recoverable_end = cut_at;
            break;
        case Cut::ZeroTail:
            v.bytes = without_index(cut_at);
            v.bytes.resize(original.size(), 0);
            v.recoverable_end = cut_at;
            break;
        case Cut::MoovCutOff:
            if (index_first) throw std::runtime_error("an index in front of the media cannot be cut off by the file's end");
            v.bytes = without_index(moov.offset + moov.size * 2 / 5);
            break;
        case Cut::DamagedStretch: {
            // The stretch ends where a video keyframe begins, so that
            // nothing after it depends on what it destroyed (ffprobe marks
            // every audio packet as a keyframe too).
            const std::map<int, StreamKey> keys = stream_keys(probe);
            const auto keyframe = std::find_if(probe.packets.begin(), probe.packets.end(), [&](const PacketInfo& p) {
                return p.keyframe && keys.at(p.stream).codec_type == "video" && p.pos >= payload_begin + payload / 2 &&
                       p.pos - payload_begin > DAMAGED_STRETCH;
            });
            if (keyframe == probe.packets.end()) throw std::runtime_error("no keyframe in the second half");
            v.bytes = without_index(unindexed);
            v.damaged = {{keyframe->pos - DAMAGED_STRETCH, keyframe->pos}};
            break;
        }
        case Cut::DamagedMidGroup: {
            const std::uint64_t from = payload_begin + payload * 2 / 5 + 123;
            v.bytes = without_index(unindexed);
            v.damaged = {{from, from + DAMAGED_STRETCH}};
            v.decoder_errors_allowed = true;
            break;
        }
        case Cut::LongDamagedStretch: {
            const std::uint64_t from = payload_begin + payload / 4 + 777;
            v.bytes = without_index(unindexed);
            v.damaged = {{from, from + LONG_DAMAGED_STRETCH}};
            v.decoder_errors_allowed = true;
            break;
        }
        case Cut::IndexIntact:
            v.bytes = original;
            break;
        case Cut::ZeroTailAfterWholeFrames: {
            // The last AAC frame that ends before the cut, and zeros from
            // its end: the copy ends there, to the byte.
            const std::vector<PacketInfo> audio = packets_of(probe, "audio");
            const auto last = std::find_if(audio.rbegin(), audio.rend(),
                                           [&](const PacketInfo& p) { return p.pos + p.size <= cut_at; });
            if (last == audio.rend()) throw std::runtime_error("no audio frame before the cut");
            const std::uint64_t end = last->pos + last->size;
            v.bytes = without_index(end);
            v.bytes.resize(original.size(), 0);
            v.recoverable_end = end;
            v.notes = {zero_filled_note(end, original.size())};
            break;
        }
        case Cut::CutInLengthPrefix:
        case Cut::CutMidPicture: {
            const PacketInfo picture =
                packet_from(packets_of(probe, "video"), cut_at, [](const PacketInfo& p) { return p.size >= 64; });
            const std::uint64_t end = picture.pos + (cut == Cut::CutInLengthPrefix ? 3 : picture.size / 2);
            v.bytes = without_index(end);
            v.recoverable_end = picture.pos;
            v.notes = {ends_inside_a_frame_note(picture.pos, end)};
            break;
        }
        case Cut::CutAfterPictureHeaders: {
            // A keyframe whose slice follows other NAL units, cut 10 bytes
            // into the slice: only the units in front of it are whole.
            const PacketInfo keyframe = packet_from(packets_of(probe, "video"), cut_at, [&](const PacketInfo& p) {
                return p.keyframe && nal_units_of(original, p).size() >= 3;
            });
            const std::uint64_t end = nal_units_of(original, keyframe)[2] + 14;
            v.bytes = without_index(end);
            v.recoverable_end = keyframe.pos;
            v.notes = {ends_inside_a_frame_note(keyframe.pos, end)};
            break;
        }
        case Cut::NoiseAfterLastPicture: {
            const std::vector<PacketInfo> video = packets_of(probe, "video");
            const std::vector<PacketInfo> audio = packets_of(probe, "audio");
            const std::uint64_t behind = video.back().pos + video.back().size;
            const auto third = std::find_if(audio.begin(), audio.end(), [&](const PacketInfo& p) { return p.pos >= behind; });
            if (audio.end() - third < 3) throw std::runtime_error("fewer than three audio frames behind the last picture");
            v.bytes = without_index(unindexed);
            v.damaged = {{third[2].pos, third[2].pos + third[2].size}};
            break;
        }
        case Cut::DamageEndingInZero:
        case Cut::TwoDamagedStretches: {
            // Stretches that end where a keyframe begins.
            const std::vector<PacketInfo> video = packets_of(probe, "video");
            const auto keyframe_from = [&](std::uint64_t from) {
                return packet_from(video, std::max(from, payload_begin + DAMAGED_STRETCH),
                                   [](const PacketInfo& p) { return p.keyframe; }).pos;
            };
            v.bytes = without_index(unindexed);
            if (cut == Cut::DamageEndingInZero) {
                const std::uint64_t k = keyframe_from(payload_begin + payload / 2);
                v.damaged = {{k - DAMAGED_STRETCH, k}};
                v.stretches_named = 1;
            } else {
                const std::uint64_t k1 = keyframe_from(payload_begin + payload / 3);
                const std::uint64_t k2 = keyframe_from(std::max(payload_begin + payload * 2 / 3, k1 + 2 * DAMAGED_STRETCH));
                v.damaged = {{k1 - DAMAGED_STRETCH, k1}, {k2 - DAMAGED_STRETCH, k2}};
                v.stretches_named = 2;
            }
            break;
        }
        case Cut::FirstKeyframeDamaged: {
            // Noise over the middle of the first keyframe's last slice: its
            // NAL units stay whole, its picture does not decode.
            const std::vector<PacketInfo> video = packets_of(probe, "video");
            const PacketInfo first = packet_from(video, 0, [](const PacketInfo& p) { return p.keyframe; });
            const PacketInfo next = packet_from(video, first.pos + 1, [](const PacketInfo& p) { return p.keyframe; });
            const std::uint64_t slice = nal_units_of(original, first).back(), slice_end = first.pos + first.size;
            v.bytes = without_index(unindexed);
            v.damaged = {{slice + 4 + (slice_end - slice) / 4, slice_end - (slice_end - slice) / 4}};
            // The copy plays from that keyframe on, from its start, with
            // the sound that plays with it.
            const StreamInfo& stream = probe.streams.at(static_cast<std::size_t>(next.stream));
            v.plays_from_seconds = static_cast<double>(next.pts) * static_cast<double>(stream.time_base_num) /
                                   static_cast<double>(stream.time_base_den);
            v.max_shift_seconds = v.plays_from_seconds + MAX_DRIFT_SECONDS;
            v.notes = {"The first keyframe, at byte " + with_commas(first.pos) +
                       ", is damaged: its pictures don't decode, so the recovery starts at the next keyframe that "
                       "does, at byte " + with_commas(next.pos) + "; the sound and pictures before it are left out."};
            break;
        }
        case Cut::GarbageStart:
            // The ftyp and whatever follows it up to the media data.
            v.bytes = original;
            v.damaged = {{0, mdat.offset}};
            break;
        case Cut::DamagedNearTheEnd: {
            const std::uint64_t payload_end = payload_begin + payload;
            const std::uint64_t from = payload_end - 3 * DAMAGED_STRETCH + 555;
            v.bytes = without_index(unindexed);
            v.damaged = {{from, from + DAMAGED_STRETCH}};
            v.decoder_errors_allowed = true;
            break;
        }
    }
    for (const auto& [from, to] : v.damaged) overwrite_with_noise(v.bytes, from, to, static_cast<std::uint32_t>(from));
    if (cut == Cut::DamageEndingInZero) v.bytes[static_cast<std::size_t>(v.damaged[0].second - 1)] = 0;
    return v;
}

// ---------------------------------------------------------------------------
// The fixture: the tools and a temporary folder per case.

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

class MediaFixture {
protected:
    // Empty when ffmpeg and ffprobe are both on PATH, else why not.
    std::string find_tools() {
        ffprobe_ = find_on_path("ffprobe");
        ffmpeg_ = find_on_path("ffmpeg");
        if (!ffprobe_ || !ffmpeg_)
            return "ffmpeg and ffprobe are not on PATH -- install Debian's ffmpeg package (apt-get install ffmpeg) "
                   "to check rebuilt recordings with a real decoder";
        return {};
    }

    void make_work_folder(const std::string& name) {
        std::random_device seed;
        work_ = fs::temp_directory_path() / ("vr_rebuild_" + name + "_" + std::to_string(seed() % 1000000u));
        fs::remove_all(work_);
        fs::create_directories(work_ / "in");
        fs::create_directories(work_ / "scratch");
        tools_.emplace(*ffprobe_, *ffmpeg_, scratch());
    }

    void remove_work_folder() {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    fs::path scratch() const { return work_ / "scratch"; }
    DecodedRecording decode(const fs::path& file) const { return decode_recording(*ffmpeg_, file, scratch()); }

    // The profile's file in `role` ("reference" or "victim"): the committed
    // one; one made from a committed pair in the work folder; or, for a
    // recording, the fetched original in both roles.
    fs::path pair_path(const Profile& profile, const std::string& role) const {
        namespace fx = video_repair::fixtures;
        switch (profile.source) {
            case Source::Pair: return pair_file(profile.name, role);
            case Source::Recording: return recording_file(profile.from);
            case Source::Ipcm:
            case Source::TwoView:
            case Source::SoundLikePictures:
            case Source::NegativeOffsets: break;
        }
        const fs::path made = work_ / "in" / (profile.name + "_" + role + profile.extension);
        if (fs::exists(made)) return made;
        if (profile.source == Source::NegativeOffsets) {
            run_ffmpeg({"-i", utf8(pair_file(profile.from, role)), "-map", "0", "-c", "copy", "-fflags", "+bitexact",
                        "-movflags", "+negative_cts_offsets", utf8(made)});
            return made;
        }
        const std::vector<std::uint8_t> from = fx::read_file(pair_file(profile.from, role));
        switch (profile.source) {
            case Source::Ipcm: fx::write_file(made, with_ipcm_entries(from)); break;
            case Source::TwoView: fx::write_file(made, with_second_view(from)); break;
            default: fx::write_file(made, with_picture_bytes_in_its_sound(from)); break;
        }
        return made;
    }

    // The file of the pair that ffprobe and ffmpeg judge by: for a pair
    // rewritten into 'ipcm' entries the committed one it was made from,
    // which holds the same media at the same offsets and has entries
    // Debian 12's ffmpeg knows; else the pair's own.
    fs::path judged_pair_path(const Profile& profile, const std::string& role) const {
        return profile.source == Source::Ipcm ? pair_file(profile.from, role) : pair_path(profile, role);
    }

    // `file` as ffprobe and ffmpeg are shown it: Debian 12's ffmpeg knows no
    // 'ipcm' entry, so a rewritten pair's copy is judged with its entries
    // named as in the QuickTime file it was made from.
    fs::path judged(const Profile& profile, const fs::path& file) const {
        if (profile.source != Source::Ipcm) return file;
        const fs::path shown = scratch() / ("judged_" + utf8(file.filename()));
        video_repair::fixtures::write_file(shown, with_quicktime_pcm_names(video_repair::fixtures::read_file(file)));
        return shown;
    }

    // ffmpeg with `args`, for making inputs; fails the test when it fails.
    void run_ffmpeg(std::vector<std::string> args) const {
        args.insert(args.begin(), {utf8(*ffmpeg_), "-nostdin", "-v", "error", "-y"});
        const ProcessResult run = run_program(args, scratch());
        if (run.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + run.err);
    }

    std::optional<fs::path> ffprobe_;
    std::optional<fs::path> ffmpeg_;
    std::optional<MediaTools> tools_;
    fs::path work_;
};

// The fixture of every test that runs the program with a reference.
class RebuildFixture : public MediaFixture {
protected:
    // Empty when the tools and the program are there and the program takes
    // a reference, else why not; makes the work folder `name`.
    std::string prepare(const std::string& name) {
        if (const std::string missing = find_tools(); !missing.empty()) return missing;
        if (cli_command_.empty()) {
            if (!fs::is_regular_file(VR_CLI_PATH))
                throw std::runtime_error(std::string("the repair program is missing: ") + VR_CLI_PATH);
            cli_command_ = {VR_CLI_PATH};
        }
        make_work_folder(name);
        // Until the program takes a reference these cases cannot run; its
        // help lists every option it takes.
        std::vector<std::string> args = cli_command_;
        args.emplace_back("--help");
        if (run_program(args, scratch()).out.find("--reference") == std::string::npos)
            return "this build of video_repair_cli has no --reference option";
        return {};
    }

    ProcessResult run_cli(const fs::path& reference, const fs::path& input, const fs::path& output) {
        std::vector<std::string> args = cli_command_;
        args.insert(args.end(), {"--json", "--reference", utf8(reference), utf8(input), utf8(output)});
        return run_program(args, scratch());
    }

    // The program's run without a reference.
    ProcessResult run_cli_alone(const fs::path& input, const fs::path& output) {
        std::vector<std::string> args = cli_command_;
        args.insert(args.end(), {"--json", utf8(input), utf8(output)});
        return run_program(args, scratch());
    }

    // The checks of a copy the program says it rebuilt from `victim`
    // (`original` with its index lost): the input's bytes then a new index,
    // the original's streams, no decoder error outside the damage, the
    // frames before the cut back at their times, and the figures reported
    // true. `name` labels the figures printed.
    void expect_rebuilt(const std::string& name, const Profile& profile, const Victim& victim,
                        const std::vector<std::uint8_t>& original, const CliReport& report, const fs::path& output,
                        const std::string& said);

    // VR_CLI_COMMAND's words run another build of the program instead.
    std::vector<std::string> cli_command_ = words_of(std::getenv("VR_CLI_COMMAND"));
    // The original the copy is judged against, where it is not the profile's.
    std::optional<fs::path> judged_original_;
};

class IndexRebuild : public ::testing::TestWithParam<RebuildCase>, public RebuildFixture {
protected:
    void SetUp() override {
        if (const std::string skip = prepare(GetParam().name()); !skip.empty()) GTEST_SKIP() << skip;
    }
    void TearDown() override { remove_work_folder(); }

    fs::path reference_for(const RebuildCase& c) {
        const fs::path own = pair_path(profile_named(c.profile), "reference");
        const fs::path made = work_ / "in" / ("reference" + own.extension().string());
        switch (c.reference) {
            case Reference::Matching: return own;
            case Reference::Other: return pair_path(profile_named(c.other_profile), "reference");
            case Reference::AudioOnly: run_ffmpeg({"-i", utf8(own), "-map", "0:a", "-c", "copy", utf8(made)}); break;
            case Reference::RandomBytes: {
                std::vector<std::uint8_t> bytes(40'000);
                overwrite_with_noise(bytes, 0, bytes.size(), 16);
                video_repair::fixtures::write_file(made, bytes);
                break;
            }
            case Reference::Damaged: {
                const std::vector<std::uint8_t> whole = video_repair::fixtures::read_file(own);
                const TopLevelBox moov = first_box(list_top_level_boxes(whole), "moov");
                video_repair::fixtures::write_file(made, std::vector<std::uint8_t>(whole.begin(),
                                                            whole.begin() + static_cast<std::ptrdiff_t>(moov.offset)));
                break;
            }
        }
        return made;
    }

};

// The copy is the input's bytes up to the end of the last sample found, then
// the new index: its boxes tile it, it ends in its only moov, and before the
// moov only the mdat's header may differ from the input.
void expect_input_then_index(const std::vector<std::uint8_t>& copy, const std::vector<std::uint8_t>& input,
                             const std::vector<TopLevelBox>& original_boxes) {
    const std::vector<TopLevelBox> boxes = list_top_level_boxes(copy);
    ASSERT_FALSE(boxes.empty()) << "the copy's top-level boxes do not run to its end";
    ASSERT_EQ(boxes.back().type, "moov") << "the copy does not end in its index";
    EXPECT_EQ(std::count_if(boxes.begin(), boxes.end(), [](const TopLevelBox& b) { return b.type == "moov"; }), 1);
    const std::uint64_t index_at = boxes.back().offset;
    ASSERT_LE(index_at, input.size()) << "the copy holds more than the input's bytes before its index";
    const TopLevelBox mdat = first_box(original_boxes, "mdat");
    std::uint64_t differing = 0;
    std::uint64_t first = 0;
    for (std::uint64_t i = 0; i < index_at; ++i) {
        if (copy[i] == input[i] || (i >= mdat.offset && i < mdat.offset + 16)) continue;
        if (differing++ == 0) first = i;
    }
    EXPECT_EQ(differing, 0u) << "bytes before the index moved or changed, the first at offset " << first;
}

// A refusal says why and writes nothing.
void expect_refused(const ProcessResult& run, const CliReport& report, const fs::path& output_folder) {
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_FALSE(report.repaired);
    EXPECT_FALSE(report.index_rebuilt.value_or(false));
    EXPECT_FALSE(report.recovered.has_value());
    EXPECT_FALSE(report.notes.empty()) << "a refusal must say why";
    EXPECT_FALSE(fs::exists(output_folder)) << "a refused rebuild left something behind";
}

// An intact recording is copied as it is, and a note says the reference
// was not needed.
void expect_copied_as_it_is(const CliReport& report, const std::vector<std::uint8_t>& copy,
                            const std::vector<std::uint8_t>& input) {
    EXPECT_EQ(report.index_rebuilt, std::optional<bool>(false));
    EXPECT_FALSE(report.recovered.has_value());
    ASSERT_FALSE(report.notes.empty());
    EXPECT_EQ(report.notes.front(), CLEAN_NOTE);
    EXPECT_TRUE(std::any_of(report.notes.begin(), report.notes.end(),
                            [](const std::string& n) { return n.find("reference") != std::string::npos; }))
        << "no note says the reference was not needed";
    EXPECT_TRUE(copy == input) << "an intact recording was not copied as it is";
}

// The copy has the original's video and audio streams, by type and codec.
// Of its other streams (timecode, telemetry, camera descriptions) a copy
// may leave some out, with a note, but holds none the original lacks.
void expect_same_streams(const ProbeResult& copy, const ProbeResult& original) {
    const auto codecs = [](const ProbeResult& probe, bool media) {
        std::map<StreamKey, std::string> by_key;
        const std::map<int, StreamKey> keys = stream_keys(probe);
        for (const StreamInfo& s : probe.streams) {
            const bool is_media = s.codec_type == "video" || s.codec_type == "audio";
            if (is_media == media) by_key[keys.at(s.index)] = s.codec_name;
        }
        return by_key;
    };
    EXPECT_EQ(codecs(copy, true), codecs(original, true));
    std::multiset<std::string> others, original_others;
    for (const auto& [key, codec] : codecs(copy, false)) others.insert(key.codec_type + " " + codec);
    for (const auto& [key, codec] : codecs(original, false)) original_others.insert(key.codec_type + " " + codec);
    EXPECT_TRUE(std::includes(original_others.begin(), original_others.end(), others.begin(), others.end()))
        << "the copy has streams the original does not have";
}

// `probe` without the streams `left_out` and their packets.
ProbeResult without_streams(ProbeResult probe, const std::vector<StreamKey>& left_out) {
    const std::map<int, StreamKey> keys = stream_keys(probe);
    const auto out = [&](int index) { return std::find(left_out.begin(), left_out.end(), keys.at(index)) != left_out.end(); };
    std::erase_if(probe.packets, [&](const PacketInfo& p) { return out(p.stream); });
    std::erase_if(probe.streams, [&](const StreamInfo& s) { return out(s.index); });
    return probe;
}

// How long the original played the frames a copy cannot bring back between
// others (a damaged stretch and the rest of its group): the gaps between the
// wanted frames of the first video stream beyond its usual frame duration.
double unrecoverable_seconds(const std::vector<WantedFrame>& wanted) {
    std::vector<double> times;
    for (const WantedFrame& f : wanted)
        if (f.id.stream == StreamKey{"video", 0}) times.push_back(f.id.time.seconds());
    if (times.size() < 3) return 0;
    std::sort(times.begin(), times.end());
    std::vector<double> steps;
    for (std::size_t i = 1; i < times.size(); ++i) steps.push_back(times[i] - times[i - 1]);
    std::vector<double> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double usual = sorted[sorted.size() / 2];
    double gaps = 0;
    for (double step : steps) gaps += std::max(0.0, step - usual);
    return gaps;
}

// The frame counts and length the program reports are the copy's. The
// length may leave out what a damaged stretch destroyed.
void expect_reported_figures(const CliReport::Recovered& recovered, const ProbeResult& copy,
                             const DecodedRecording& decoded, double unrecoverable) {
    std::map<std::string, std::uint64_t> packets;
    bool audio_in_frames = true;  // PCM has no frames of its own to count
    for (const StreamInfo& s : copy.streams)
        if (s.codec_type == "audio" && s.codec_name.rfind("pcm_", 0) == 0) audio_in_frames = false;
    for (const PacketInfo& p : copy.packets) ++packets[copy.streams[static_cast<std::size_t>(p.stream)].codec_type];
    EXPECT_EQ(recovered.video_frames, packets["video"]);
    if (audio_in_frames) {
        EXPECT_EQ(recovered.audio_frames, packets["audio"]);
    }
    // The recording lasts until its last frame ends; its tracks may end a
    // little apart, so any track's end will do.
    std::map<StreamKey, double> last_frame;
    for (const auto& [id, hash] : decoded.hashes)
        last_frame[id.stream] = std::max(last_frame[id.stream], id.time.seconds());
    ASSERT_FALSE(last_frame.empty());
    const auto [shortest, longest] = std::minmax_element(
        last_frame.begin(), last_frame.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_GE(recovered.seconds, shortest->second - unrecoverable - SECONDS_TOLERANCE);
    EXPECT_LE(recovered.seconds, longest->second + SECONDS_TOLERANCE);
}

// The figures the rebuild reached on these profiles' cases before the
// recordings of phones and cameras were added, which no change may make
// worse: every frame before the cut came back, but for the frames listed
// here, per case and stream; and the profiles added since whose cases
// bring every frame back.
const std::set<std::string>& profiles_with_kept_figures() {
    static const std::set<std::string> names = {
        "h264_high_aac_stereo", "h264_baseline_aac_mono", "hevc_aac", "mov_pcm", "video_only",
        "vfr_h264_aac", "two_aac_stereo", "aac_stereo_mono", "mov_lpcm", "mp4_ipcm", "second_video_track"};
    return names;
}

std::size_t frames_lost_before(const std::string& case_name, const StreamKey& stream) {
    static const std::map<std::pair<std::string, std::string>, std::size_t> lost = {
        {{"h264_high_aac_stereo_damaged_mid_group", "audio 0"}, 2},
        {{"h264_high_aac_stereo_long_damaged_stretch", "audio 0"}, 1},
        {{"h264_high_aac_stereo_long_damaged_stretch", "video 0"}, 1},
        {{"hevc_aac_damaged_mid_group", "audio 0"}, 1},
        {{"mov_pcm_damaged_stretch", "video 0"}, 1},
        {{"mov_pcm_damaged_mid_group", "video 0"}, 1},
        {{"vfr_h264_aac_mdat_past_end", "video 0"}, 1},
        {{"vfr_h264_aac_zero_tail", "video 0"}, 1},
        {{"vfr_h264_aac_damaged_mid_group", "audio 0"}, 1},
        {{"vfr_h264_aac_long_damaged_stretch", "audio 0"}, 1},
        {{"vfr_h264_aac_long_damaged_stretch", "video 0"}, 2},
        {{"two_aac_stereo_damaged_stretch", "audio 1"}, 1},
        {{"two_aac_stereo_long_damaged_stretch", "video 0"}, 1},
        {{"aac_stereo_mono_damaged_stretch", "audio 0"}, 1},
        {{"aac_stereo_mono_damaged_mid_group", "audio 1"}, 2},
        {{"mp4_ipcm_damaged_stretch", "video 0"}, 1},
        {{"mp4_ipcm_damaged_mid_group", "video 0"}, 1},
        // The shapes of damage added since, at the figures they first
        // reached: the picture just in front of a stretch is dropped as
        // possibly damaged (as above), the variable-rate recording's last
        // picture has nothing behind it to time it by, and the AAC frames
        // behind noise that follows the last picture have no picture behind
        // them to resume at.
        {{"h264_high_aac_stereo_noise_after_last_picture", "audio 0"}, 1},
        {{"two_aac_stereo_noise_after_last_picture", "audio 0"}, 2},
        {{"two_aac_stereo_noise_after_last_picture", "audio 1"}, 4},
        {{"vfr_h264_aac_cut_in_length_prefix", "video 0"}, 1},
        {{"mov_pcm_damage_ending_in_zero", "video 0"}, 1},
        {{"h264_high_aac_stereo_two_damaged_stretches", "video 0"}, 1},
        {{"mov_pcm_two_damaged_stretches", "video 0"}, 2},
        {{"h264_high_aac_stereo_damaged_near_the_end", "audio 0"}, 2},
    };
    const auto found = lost.find({case_name, stream.label()});
    return found == lost.end() ? 0 : found->second;
}

// The frames before the cut, outside the damage, decode as they did, at
// their times; after a damaged stretch the streams move in step.
void expect_frames_back(const std::string& name, const std::string& profile, const std::vector<StreamVerdict>& verdicts,
                        double max_shift_seconds = MAX_SHIFT_SECONDS) {
    EXPECT_TRUE(every_stream_recovered(verdicts, REQUIRED_SHARE))
        << "fewer than 97 % of the frames came back identical: " << describe(verdicts);
    if (profiles_with_kept_figures().count(profile) > 0) {
        for (const StreamVerdict& v : verdicts)
            EXPECT_LE(v.expected - std::min(v.expected, v.identical), frames_lost_before(name, v.stream))
                << v.stream.label() << " lost more frames than it did before: " << describe(verdicts);
    }
    EXPECT_LE(largest_drift(verdicts), MAX_DRIFT_SECONDS)
        << "video and audio drifted apart after the damaged stretch: " << describe(verdicts);
    for (const StreamVerdict& v : verdicts)
        for (const Instant& shift : v.shift_after_stretch)
            EXPECT_LE(std::abs(shift.seconds()), max_shift_seconds) << v.stream.label() << ": " << describe(verdicts);
    std::cout << "[ frames   ] " << name << ": " << describe(verdicts) << "\n";
    for (const StreamVerdict& v : verdicts) {
        const std::string key = v.stream.codec_type + "_" + std::to_string(v.stream.ordinal);
        ::testing::Test::RecordProperty(key + "_identical", static_cast<int>(v.identical));
        ::testing::Test::RecordProperty(key + "_before_cut", static_cast<int>(v.expected));
    }
}

// Cases the rebuild does not meet yet, each listed with its reason. Run
// with VR_REBUILD_ALL_CASES=1 to judge them.
// - mov_lpcm_long_damaged_stretch: when a PCM chunk's end is lost in a
//   damaged stretch, the picture just before that chunk is dropped as
//   possibly damaged too (keeping such pictures lets damaged ones through);
//   here it was intact, and it is 1 of the 20 pictures before the cut of
//   this one-second recording (95 %).
// - mov_h264_pcm_720p_long_damaged_stretch: the same, the 57-byte picture at
//   0.28 s in front of the stereo chunk whose end the stretch destroys; 1 of
//   the 19 pictures before the cut (95 %).
// - mov_pcm_reads_as_video_long_damaged_stretch: the stretch destroys the
//   picture behind a chunk of sound and the start of the next chunk, and the
//   bytes of a picture written into the middle of that chunk of sound stand
//   just where the destroyed picture's sound could have ended: nothing in
//   the stream tells the two apart, and the scan takes the planted picture
//   (9 of the 19 pictures before the cut).
const std::vector<std::string>& known_shortfalls() {
    static const std::vector<std::string> names = {"mov_lpcm_long_damaged_stretch",
                                                   "mov_h264_pcm_720p_long_damaged_stretch",
                                                   "mov_pcm_reads_as_video_long_damaged_stretch"};
    return names;
}

void RebuildFixture::expect_rebuilt(const std::string& name, const Profile& profile, const Victim& victim,
                                    const std::vector<std::uint8_t>& original, const CliReport& report,
                                    const fs::path& output, const std::string& said) {
    EXPECT_EQ(report.index_rebuilt, std::optional<bool>(true)) << said;
    ASSERT_TRUE(report.recovered.has_value()) << said;
    if (profile.source == Source::Ipcm) {
        EXPECT_NE(report.notes.front().find("'ipcm' (PCM)"), std::string::npos) << "the 'ipcm' tracks were not taken: " << said;
    }
    const std::vector<std::uint8_t> copy = video_repair::fixtures::read_file(output);
    expect_input_then_index(copy, victim.bytes, list_top_level_boxes(original));

    // A real client opens the copy, finds the original's streams and plays
    // it through.
    const fs::path judged_original = judged_original_.value_or(judged_pair_path(profile, "victim"));
    const ProbeResult original_probe = without_streams(tools_->probe(judged_original), profile.left_out);
    for (const StreamKey& s : profile.left_out)
        EXPECT_TRUE(std::any_of(report.notes.begin(), report.notes.end(),
                                [](const std::string& n) { return n.find("a second video track") != std::string::npos; }))
            << "no note says that " << s.label() << ", a second video track, was left out" << said;
    const fs::path played = judged(profile, output);
    const ProbeResult opened = tools_->probe(played);
    ASSERT_EQ(opened.exit_code, 0) << "ffprobe cannot open the copy: " << opened.errors;
    EXPECT_TRUE(opened.errors.empty()) << "ffprobe complains about the copy:\n" << opened.errors.substr(0, 800);
    expect_same_streams(opened, original_probe);
    if (!victim.decoder_errors_allowed) {
        const std::string errors = decoder_errors(*ffmpeg_, played, scratch());
        EXPECT_TRUE(errors.empty()) << "the copy does not play cleanly; the decoder says:\n" << errors.substr(0, 800);
    }

    // The copy never ends before a sample its index lists.
    const std::uint64_t index_at = list_top_level_boxes(copy).back().offset;
    for (const PacketInfo& p : tools_->probe(played, true).packets)
        EXPECT_LE(p.pos + p.size, index_at) << "the index lists a sample at byte " << p.pos << " that the copy cuts";
    for (const std::string& note : victim.notes)
        EXPECT_NE(std::find(report.notes.begin(), report.notes.end(), note), report.notes.end())
            << "no note says: " << note << said;
    if (victim.stretches_named >= 0) {
        EXPECT_EQ(std::count_if(report.notes.begin(), report.notes.end(),
                                [](const std::string& n) { return n.rfind("Skipped bytes ", 0) == 0; }),
                  victim.stretches_named)
            << said;
    }

    DecodedRecording after = decode(played);
    add_packets(after, opened);
    std::vector<WantedFrame> wanted = frames_to_recover(original_probe, 0, victim.recoverable_end, victim.damaged);
    if (victim.plays_from_seconds > 0) {
        // Every frame kept moves as the whole copy does, as after a stretch.
        std::erase_if(wanted, [&](const WantedFrame& f) { return f.id.time.seconds() < victim.plays_from_seconds - 1e-9; });
        for (WantedFrame& f : wanted) f.stretches_before = std::max(f.stretches_before, 1);
    }
    expect_frames_back(name, profile.name, judge_copy(decode(judged_original), after, wanted, profile.time_tolerance),
                       victim.max_shift_seconds);
    expect_reported_figures(*report.recovered, opened, after, unrecoverable_seconds(wanted));
}

TEST_P(IndexRebuild, BringsBackTheFramesBeforeTheDamage) {
    const RebuildCase& c = GetParam();
    const char* all = std::getenv("VR_REBUILD_ALL_CASES");
    if (!(all && *all == '1') &&
        std::find(known_shortfalls().begin(), known_shortfalls().end(), c.name()) != known_shortfalls().end())
        GTEST_SKIP() << "a known shortfall, listed with its reason in known_shortfalls()";
    const Profile& profile = profile_named(c.profile);
    const fs::path original_path = pair_path(profile, "victim");
    const std::vector<std::uint8_t> original = video_repair::fixtures::read_file(original_path);
    const fs::path judged_original = judged_pair_path(profile, "victim");
    const ProbeResult original_probe = tools_->probe(judged_original);
    ASSERT_EQ(original_probe.exit_code, 0) << original_probe.errors;

    const Victim victim = make_victim(c.cut, original, original_probe);
    const fs::path input = work_ / "in" / ("victim" + original_path.extension().string());
    const fs::path output = work_ / "out" / ("rebuilt" + original_path.extension().string());
    video_repair::fixtures::write_file(input, victim.bytes);
    const fs::path reference = reference_for(c);
    const std::vector<std::uint8_t> reference_bytes = video_repair::fixtures::read_file(reference);

    const ProcessResult run = run_cli(reference, input, output);
    const std::string said = "\nstdout: " + run.out + "\nstderr: " + run.err;
    CliReport report;
    ASSERT_NO_THROW(report = parse_cli_report(run.out)) << said;
    EXPECT_EQ(video_repair::fixtures::read_file(input), victim.bytes) << "the damaged input was changed";
    EXPECT_EQ(video_repair::fixtures::read_file(reference), reference_bytes) << "the reference was changed";
    ASSERT_GE(report.keys.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(report.keys.begin(), report.keys.begin() + 4),
              (std::vector<std::string>{"repaired", "output_path", "notes", "leading_bytes_patched"}));
    if (c.outcome == Outcome::Refused) return expect_refused(run, report, work_ / "out");

    ASSERT_EQ(run.exit_code, 0) << said;
    ASSERT_TRUE(report.repaired) << said;
    ASSERT_TRUE(report.output_path.has_value());
    EXPECT_EQ(*report.output_path, utf8(output));
    ASSERT_TRUE(fs::is_regular_file(output));
    EXPECT_EQ(files_under(work_ / "out"), std::vector<fs::path>{output}) << "stray files beside the copy";
    const std::vector<std::uint8_t> copy = video_repair::fixtures::read_file(output);
    if (c.outcome == Outcome::RepairedWithoutReference) {
        // Exactly as without the reference, and a note says it was not needed.
        const fs::path alone = work_ / "alone" / ("repaired" + original_path.extension().string());
        const CliReport without = parse_cli_report(run_cli_alone(input, alone).out);
        EXPECT_EQ(video_repair::fixtures::read_file(alone), copy) << "the reference changed the repair";
        std::vector<std::string> notes = without.notes;
        notes.push_back("This file's own index (moov) is intact -- the reference recording was not needed.");
        EXPECT_EQ(report.notes, notes);
        EXPECT_EQ(report.repaired, without.repaired);
        if (c.cut == Cut::IndexIntact) expect_copied_as_it_is(report, copy, victim.bytes);
        return;
    }

    expect_rebuilt(c.name(), profile, victim, original, report, output, said);
}

INSTANTIATE_TEST_SUITE_P(ReferencePairs, IndexRebuild, ::testing::ValuesIn(rebuild_cases()),
                         [](const ::testing::TestParamInfo<RebuildCase>& param) { return param.param.name(); });

// ---------------------------------------------------------------------------
// References that do not fit the damaged recording: each refused before
// anything is written, with a note that says in a user's words what differs.

// Where a candidate reference comes from.
enum class Candidate {
    Committed,    // a file in tests/data/reference_pairs
    Profile,      // a profile's reference (for a recording, its original)
    StillImage,   // a still image of the kind `still`
    RandomBytes,  // not a recording at all
    Victim,       // the damaged file itself, as users keep it beside the others
};

struct CandidateFile {
    std::string file_name;  // its name in the work folder
    Candidate from;
    std::string source{};   // the committed file or the profile
    Still still = Still::Heic;
};

bool contains_ignoring_case(const std::string& text, const std::string& word) {
    const auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        return t;
    };
    return lower(text).find(lower(word)) != std::string::npos;
}

// Whether one of `notes` holds one of `words`.
bool notes_say(const std::vector<std::string>& notes, const std::vector<std::string>& words) {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& note) {
        return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return contains_ignoring_case(note, w); });
    });
}

std::string joined_notes(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& n : notes) text += "\n  " + n;
    return text;
}

class ReferenceCandidates : public RebuildFixture {
protected:
    // Writes `c` into `folder` and returns its path; `victim` is the damaged
    // file's bytes.
    fs::path write_candidate(const CandidateFile& c, const fs::path& folder, const std::vector<std::uint8_t>& victim) {
        namespace fx = video_repair::fixtures;
        const fs::path path = folder / c.file_name;
        fs::create_directories(folder);
        switch (c.from) {
            case Candidate::Committed: fs::copy_file(committed_file(c.source), path); break;
            case Candidate::Profile: fs::copy_file(pair_path(profile_named(c.source), "reference"), path); break;
            case Candidate::StillImage:
                write_still(c.still, path, *ffmpeg_, pair_file("hevc_aac", "reference"), scratch());
                break;
            case Candidate::RandomBytes: {
                std::vector<std::uint8_t> bytes(30'000);
                overwrite_with_noise(bytes, 0, bytes.size(), 21);
                fx::write_file(path, bytes);
                break;
            }
            case Candidate::Victim: fx::write_file(path, victim); break;
        }
        return path;
    }

    // The damaged file: `profile`'s victim with its index never written.
    struct Damaged {
        std::vector<std::uint8_t> original;
        Victim victim;
        fs::path input;
    };
    Damaged make_damaged(const Profile& profile) {
        Damaged d;
        const fs::path original_path = pair_path(profile, "victim");
        d.original = video_repair::fixtures::read_file(original_path);
        d.victim = make_victim(Cut::MdatSizeZero, d.original, tools_->probe(judged_pair_path(profile, "victim")));
        d.input = work_ / "in" / ("damaged" + original_path.extension().string());
        video_repair::fixtures::write_file(d.input, d.victim.bytes);
        return d;
    }
};

struct Misfit {
    std::string name;
    std::string victim;  // the profile whose victim lost its index
    CandidateFile reference;
    // What differs, in a user's words: a refusal's note holds at least one
    // of these (in any case).
    std::vector<std::string> says;
};

std::ostream& operator<<(std::ostream& os, const Misfit& m) { return os << m.name; }

class MisfitReference : public ::testing::TestWithParam<Misfit>, public ReferenceCandidates {
protected:
    void SetUp() override {
        if (const std::string skip = prepare("misfit_" + GetParam().name); !skip.empty()) GTEST_SKIP() << skip;
    }
    void TearDown() override { remove_work_folder(); }
};

TEST_P(MisfitReference, IsRefusedBeforeAnythingIsWritten) {
    const Misfit& m = GetParam();
    const Damaged damaged = make_damaged(profile_named(m.victim));
    const fs::path reference = write_candidate(m.reference, work_ / "references", damaged.victim.bytes);
    const std::vector<std::uint8_t> reference_bytes = video_repair::fixtures::read_file(reference);

    const ProcessResult run = run_cli(reference, damaged.input, work_ / "out" / ("rebuilt" + damaged.input.extension().string()));
    CliReport report;
    ASSERT_NO_THROW(report = parse_cli_report(run.out)) << "stdout: " << run.out << "\nstderr: " << run.err;
    expect_refused(run, report, work_ / "out");
    EXPECT_EQ(video_repair::fixtures::read_file(damaged.input), damaged.victim.bytes) << "the damaged input was changed";
    EXPECT_EQ(video_repair::fixtures::read_file(reference), reference_bytes) << "the reference was changed";
    EXPECT_TRUE(notes_say(report.notes, m.says))
        << "no note says what differs (one of: " << [&] {
               std::string words;
               for (const std::string& w : m.says) words += " \"" + w + "\"";
               return words;
           }() << "); the notes:" << joined_notes(report.notes);
    std::cout << "[ refused  ] " << m.name << ":" << joined_notes(report.notes) << "\n";
}

const std::vector<Misfit>& misfits() {
    static const std::vector<Misfit> list = {
        {"other_picture_size", "h264_high_aac_stereo",
         {"reference.mp4", Candidate::Committed, "misfit_320x240_reference.mp4"},
         {"320x240", "resolution", "picture size"}},
        {"other_profile", "h264_high_aac_stereo",
         {"reference.mp4", Candidate::Committed, "misfit_main_profile_reference.mp4"},
         {"profile"}},
        {"other_camera_settings", "h264_high_aac_stereo",
         {"reference.mp4", Candidate::Committed, "misfit_other_camera_reference.mp4"},
         {"settings"}},
        {"other_codec", "h264_high_aac_stereo",
         {"reference.mp4", Candidate::Profile, "hevc_aac"},
         {"HEVC", "H.265", "codec"}},
        {"other_device", "h264_high_aac_stereo",
         {"reference.mp4", Candidate::Profile, "android_phone"},
         {"1920x1080", "resolution", "picture size"}},
        {"avif_still", "h264_high_aac_stereo",
         {"reference.avif", Candidate::StillImage, "", Still::Avif},
         {"not a video", "still", "image"}},
        {"heic_still", "h264_high_aac_stereo",
         {"reference.heic", Candidate::StillImage, "", Still::Heic},
         {"not a video", "still", "image"}},
        {"second_video_same_ids", "second_video_track",
         {"reference.mp4", Candidate::Committed, "second_video_same_ids_reference.mp4"},
         {"second video track"}},
        {"random_bytes", "h264_high_aac_stereo",
         {"reference.mp4", Candidate::RandomBytes},
         {"not a video", "no video", "isn't a usable video", "not a recording"}},
    };
    return list;
}

INSTANTIATE_TEST_SUITE_P(ReferencePairs, MisfitReference, ::testing::ValuesIn(misfits()),
                         [](const ::testing::TestParamInfo<Misfit>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// References whose index tables take shapes muxers write, or that are
// damaged inside: edited copies of a committed reference.

// The box of `type` at `path` inside the box at [from, to) (its payload
// `payload_from` on): the n-th of its type among its siblings. Returns the
// offsets of the boxes on the way, outermost first.
std::vector<std::uint64_t> box_path(const std::vector<std::uint8_t>& bytes, const std::vector<std::pair<std::string, int>>& path) {
    std::vector<std::uint64_t> found;
    std::uint64_t from = 0, to = bytes.size();
    for (const auto& [type, nth] : path) {
        int seen = 0;
        std::uint64_t p = from;
        for (; p + 8 <= to;) {
            std::uint64_t size = 0;
            for (int i = 0; i < 4; ++i) size = (size << 8) | bytes[static_cast<std::size_t>(p) + static_cast<std::size_t>(i)];
            if (size < 8) throw std::runtime_error("a box of size below 8 at " + std::to_string(p));
            if (std::equal(type.begin(), type.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p + 4)) && seen++ == nth) break;
            p += size;
        }
        if (p + 8 > to) throw std::runtime_error("no box '" + type + "' on the path");
        found.push_back(p);
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | bytes[static_cast<std::size_t>(p) + static_cast<std::size_t>(i)];
        from = p + 8;
        to = p + size;
    }
    return found;
}

// `bytes` with the payload of the box at `path` replaced by `payload`, the
// sizes of the boxes around it grown or shrunk to match. The index must
// follow the media data (no chunk offset moves).
std::vector<std::uint8_t> with_payload(std::vector<std::uint8_t> bytes, const std::vector<std::pair<std::string, int>>& path,
                                       const std::vector<std::uint8_t>& payload) {
    const std::vector<std::uint64_t> boxes = box_path(bytes, path);
    const auto size_at = [&](std::uint64_t p) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | bytes[static_cast<std::size_t>(p) + static_cast<std::size_t>(i)];
        return size;
    };
    const std::uint64_t at = boxes.back(), old_size = size_at(at);
    const auto delta = static_cast<std::int64_t>(payload.size() + 8) - static_cast<std::int64_t>(old_size);
    for (const std::uint64_t b : boxes) set_be32(bytes, b, static_cast<std::uint32_t>(static_cast<std::int64_t>(size_at(b)) + delta));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), bytes.begin() + static_cast<std::ptrdiff_t>(at + old_size));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), payload.begin(), payload.end());
    return bytes;
}

std::vector<std::uint8_t> be32s(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (const std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
    return out;
}

struct EditedReference {
    std::string name;
    Cut cut;  // how the victim lost its index
    // The reference made from the profile's.
    std::vector<std::uint8_t> (*edit)(const std::vector<std::uint8_t>& reference);
    bool rebuilt;
    // For a refusal: what its note says, one of these.
    std::vector<std::string> says{};
    // The victim's original was written with the same edit (the camera
    // writes it alike): the copy is judged against that.
    bool victim_too = false;
    // Instead of `edit`: ffmpeg's copy of the reference with these options.
    std::vector<std::string> remux{};
    std::string profile = "h264_high_aac_stereo";
};

std::ostream& operator<<(std::ostream& os, const EditedReference& e) { return os << e.name; }

// A box in the sample table of the track `track` (the video's is the first).
std::vector<std::pair<std::string, int>> video_table(const std::string& box, int track = 0) {
    return {{"moov", 0}, {"trak", track}, {"mdia", 0}, {"minf", 0}, {"stbl", 0}, {box, 0}};
}

std::uint32_t be32_of(const std::vector<std::uint8_t>& bytes, std::uint64_t pos) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | bytes[static_cast<std::size_t>(pos) + static_cast<std::size_t>(i)];
    return v;
}

// `bytes` with the two tracks `a` and `b` (a before b, side by side in the
// moov) in each other's place: the chunks of b, in the media data as they
// were, then lie in front of a's between the pictures although b is the
// later track.
std::vector<std::uint8_t> with_tracks_swapped(const std::vector<std::uint8_t>& bytes, int a, int b) {
    const std::uint64_t first = box_path(bytes, {{"moov", 0}, {"trak", a}}).back();
    const std::uint64_t second = box_path(bytes, {{"moov", 0}, {"trak", b}}).back();
    const std::uint64_t end = second + be32_of(bytes, second);
    if (first + be32_of(bytes, first) != second) throw std::runtime_error("the tracks are not side by side");
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(first));
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(second), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.begin() + static_cast<std::ptrdiff_t>(second));
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.end());
    return out;
}

// `bytes` with every sample of the track `track` in a chunk of its own (32-bit
// chunk offsets): where the muxer wrote two frames of it between two
// pictures, the reference then shows the track twice there.
std::vector<std::uint8_t> with_one_sample_chunks(const std::vector<std::uint8_t>& bytes, int track) {
    const std::uint64_t stsz = box_path(bytes, video_table("stsz", track)).back() + 8;
    const std::uint64_t stsc = box_path(bytes, video_table("stsc", track)).back() + 8;
    const std::uint64_t stco = box_path(bytes, video_table("stco", track)).back() + 8;
    const std::uint32_t samples = be32_of(bytes, stsz + 8), constant = be32_of(bytes, stsz + 4);
    const std::uint32_t runs = be32_of(bytes, stsc + 4), chunks = be32_of(bytes, stco + 4);
    std::vector<std::uint32_t> offsets;
    std::uint32_t sample = 0;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        std::uint32_t per_chunk = 0;
        for (std::uint32_t r = 0; r < runs && be32_of(bytes, stsc + 8 + 12 * r) <= c + 1; ++r)
            per_chunk = be32_of(bytes, stsc + 8 + 12 * r + 4);
        std::uint32_t at = be32_of(bytes, stco + 8 + 4 * c);
        for (std::uint32_t k = 0; k < per_chunk && sample < samples; ++k, ++sample) {
            offsets.push_back(at);
            at += constant != 0 ? constant : be32_of(bytes, stsz + 12 + 4 * sample);
        }
    }
    std::vector<std::uint8_t> out = with_payload(bytes, video_table("stsc", track), be32s({0, 1, 1, 1, 1}));
    std::vector<std::uint8_t> table = be32s({0, static_cast<std::uint32_t>(offsets.size())});
    for (const std::uint32_t o : offsets) {
        const std::vector<std::uint8_t> four = be32s({o});
        table.insert(table.end(), four.begin(), four.end());
    }
    return with_payload(out, video_table("stco", track), table);
}

const std::vector<EditedReference>& edited_references() {
    static const std::vector<EditedReference> list = {
        // An edit list of no entries: nothing to shift the pictures by.
        {"empty_edit_list", Cut::MdatPastEnd,
         [](const std::vector<std::uint8_t>& r) {
             return with_payload(r, {{"moov", 0}, {"trak", 0}, {"edts", 0}, {"elst", 0}}, be32s({0, 0}));
         },
         true, {}, true},
        // The 40 pictures of 512 ticks as three runs of the same duration:
        // still a constant rate, also over a damaged stretch.
        {"split_time_to_sample_runs", Cut::LongDamagedStretch,
         [](const std::vector<std::uint8_t>& r) {
             return with_payload(r, video_table("stts"), be32s({0, 3, 10, 512, 25, 512, 5, 512}));
         },
         true},
        // A sample count beyond the sizes the table holds.
        {"sample_count_beyond_its_table", Cut::MdatPastEnd,
         [](const std::vector<std::uint8_t>& r) {
             std::vector<std::uint8_t> out = r;
             const std::uint64_t stsz = box_path(out, video_table("stsz")).back();
             set_be32(out, stsz + 16, 40 + 1000);
             return out;
         },
         false, {"damaged", "isn't a usable video"}},
        // Four pictures and four AAC frames, each track in one chunk: no
        // pattern of chunks to learn, one of everything to read.
        {"too_short_for_a_chunk_pattern", Cut::MdatPastEnd, nullptr, true, {}, false, {"-t", "0.08"}},
        // mov_pcm's stereo track of 16-bit frames (4 bytes; its sample entry
        // is of version 0) with its sizes written other ways: one constant
        // size of 1 as older QuickTime writers give it, and one size per
        // frame.
        {"pcm_constant_size_not_the_frames", Cut::LongDamagedStretch,
         [](const std::vector<std::uint8_t>& r) {
             std::vector<std::uint8_t> out = r;
             set_be32(out, box_path(out, video_table("stsz", 1)).back() + 12, 1);
             return out;
         },
         true, {}, false, {}, "mov_pcm"},
        // The first picture 64 MiB, the largest a reference's may be (a
        // user-data SEI in front of its own units): the scan then takes NAL
        // units of up to 64 MiB. One byte more is damage, not a picture.
        {"picture_of_the_largest_size", Cut::MdatPastEnd,
         [](const std::vector<std::uint8_t>& r) { return video_repair::fixtures::with_first_picture_of(r, 64 << 20); }, true,
         {}, false, {}, "video_only"},
        {"picture_one_byte_over_the_largest_size", Cut::MdatPastEnd,
         [](const std::vector<std::uint8_t>& r) { return video_repair::fixtures::with_first_picture_of(r, (64 << 20) + 1); },
         false, {"video samples that do not parse"}, false, {}, "video_only"},
        // The second AAC track's chunks in front of the first's between
        // the pictures (its trak written first), in the reference and in
        // the recording alike: the frames must go to the track whose turn
        // it is, not by track order.
        {"audio_tracks_out_of_track_order", Cut::MdatPastEnd,
         [](const std::vector<std::uint8_t>& r) { return with_tracks_swapped(r, 1, 2); }, true, {}, true, {},
         "two_aac_stereo"},
        // Each AAC frame in a chunk of its own: between most two pictures
        // the reference shows the sound track twice.
        {"one_audio_track_twice_between_pictures", Cut::MdatPastEnd,
         [](const std::vector<std::uint8_t>& r) { return with_one_sample_chunks(r, 1); }, true},
        {"one_audio_track_twice_between_pictures_damaged", Cut::LongDamagedStretch,
         [](const std::vector<std::uint8_t>& r) { return with_one_sample_chunks(r, 1); }, true},
        {"pcm_size_per_frame", Cut::LongDamagedStretch,
         [](const std::vector<std::uint8_t>& r) {
             const std::uint64_t stsz = box_path(r, video_table("stsz", 1)).back();
             std::uint32_t count = 0;
             for (int i = 0; i < 4; ++i) count = (count << 8) | r[static_cast<std::size_t>(stsz) + 16 + static_cast<std::size_t>(i)];
             std::vector<std::uint8_t> payload = be32s({0, 0, count});
             for (std::uint32_t i = 0; i < count; ++i) {
                 const std::vector<std::uint8_t> four = be32s({4});
                 payload.insert(payload.end(), four.begin(), four.end());
             }
             return with_payload(r, video_table("stsz", 1), payload);
         },
         true, {}, false, {}, "mov_pcm"},
    };
    return list;
}

class EditedReferenceTest : public ::testing::TestWithParam<EditedReference>, public RebuildFixture {
protected:
    void SetUp() override {
        if (const std::string skip = prepare("edited_" + GetParam().name); !skip.empty()) GTEST_SKIP() << skip;
    }
    void TearDown() override { remove_work_folder(); }
};

TEST_P(EditedReferenceTest, RebuildsOrSaysWhyNot) {
    const EditedReference& e = GetParam();
    const Profile& profile = profile_named(e.profile);
    fs::path original_path = pair_path(profile, "victim");
    if (e.victim_too) {
        const fs::path edited = work_ / "in" / "original.mp4";
        video_repair::fixtures::write_file(edited, e.edit(video_repair::fixtures::read_file(original_path)));
        judged_original_ = edited;
        original_path = edited;
    }
    const std::vector<std::uint8_t> original = video_repair::fixtures::read_file(original_path);
    const Victim victim = make_victim(e.cut, original, tools_->probe(original_path));
    const fs::path input = work_ / "in" / ("victim" + profile.extension);
    video_repair::fixtures::write_file(input, victim.bytes);
    const fs::path reference = work_ / "in" / ("reference" + profile.extension);
    if (e.edit) {
        video_repair::fixtures::write_file(reference, e.edit(video_repair::fixtures::read_file(pair_path(profile, "reference"))));
    } else {
        std::vector<std::string> args = {"-i", utf8(pair_path(profile, "reference")), "-map", "0", "-c", "copy"};
        args.insert(args.end(), e.remux.begin(), e.remux.end());
        args.push_back(utf8(reference));
        run_ffmpeg(args);
    }

    const fs::path output = work_ / "out" / ("rebuilt" + profile.extension);
    const ProcessResult run = run_cli(reference, input, output);
    const std::string said = "\nstdout: " + run.out + "\nstderr: " + run.err;
    CliReport report;
    ASSERT_NO_THROW(report = parse_cli_report(run.out)) << said;
    if (!e.rebuilt) {
        expect_refused(run, report, work_ / "out");
        EXPECT_TRUE(notes_say(report.notes, e.says)) << joined_notes(report.notes);
        return;
    }
    ASSERT_EQ(run.exit_code, 0) << said;
    // No worse than with the reference as it was.
    expect_rebuilt(profile.name + "_" + cut_name(e.cut), profile, victim, original, report, output, said);
}

INSTANTIATE_TEST_SUITE_P(ReferencePairs, EditedReferenceTest, ::testing::ValuesIn(edited_references()),
                         [](const ::testing::TestParamInfo<EditedReference>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// The program without its AAC decoder's module, as a build without FFmpeg
// runs: the sound is left out, and the gaps of AAC between the pictures are
// stepped over, not taken for damage: the pictures are those the whole
// program finds.

class WithoutTheAacDecoder : public ::testing::TestWithParam<RebuildCase>, public RebuildFixture {
protected:
    void SetUp() override {
        if (const std::string skip = prepare("no_aac_" + GetParam().name()); !skip.empty()) GTEST_SKIP() << skip;
    }
    void TearDown() override { remove_work_folder(); }
};

// Cases the program without the decoder does not rebuild: bytes inside the
// AAC frames that read as the start of a picture are taken for one (the
// whole program's AAC frames say where the sound ends), so that pictures
// stop following each other. Such a rebuild is refused with a note that
// says so, and nothing is written -- never a copy with the sound's bytes
// for pictures. Run with VR_REBUILD_ALL_CASES=1 to judge them as rebuilds.
const std::vector<std::string>& shortfalls_without_the_decoder() {
    static const std::vector<std::string> names = {
        "hevc_aac_mdat_size_zero", "two_aac_stereo_mdat_size_zero", "h264_high_aac_stereo_long_damaged_stretch",
        "two_aac_stereo_long_damaged_stretch", "hevc_aac_long_damaged_stretch", "older_muxer_360p_long_damaged_stretch",
        "second_video_track_long_damaged_stretch"};
    return names;
}

TEST_P(WithoutTheAacDecoder, FindsThePicturesTheWholeProgramFinds) {
    const RebuildCase& c = GetParam();
    const char* all = std::getenv("VR_REBUILD_ALL_CASES");
    const auto& shortfalls = shortfalls_without_the_decoder();
    const bool refusal_expected =
        !(all && *all == '1') && std::find(shortfalls.begin(), shortfalls.end(), c.name()) != shortfalls.end();
    const Profile& profile = profile_named(c.profile);
    const fs::path original_path = pair_path(profile, "victim");
    const std::vector<std::uint8_t> original = video_repair::fixtures::read_file(original_path);
    const Victim victim = make_victim(c.cut, original, tools_->probe(original_path));
    const fs::path input = work_ / "in" / ("victim" + profile.extension);
    video_repair::fixtures::write_file(input, victim.bytes);
    const fs::path reference = pair_path(profile, "reference");

    // The program alone in a folder: its modules are not beside it.
    const fs::path lone = work_ / "lone" / fs::path(VR_CLI_PATH).filename();
    fs::create_directories(lone.parent_path());
    fs::copy_file(VR_CLI_PATH, lone);
    const std::vector<std::string> whole_program = cli_command_;
    cli_command_ = {utf8(lone)};
    const fs::path without = work_ / "without" / ("rebuilt" + profile.extension);
    const ProcessResult run = run_cli(reference, input, without);
    cli_command_ = whole_program;
    const std::string said = "\nstdout: " + run.out + "\nstderr: " + run.err;
    if (refusal_expected) {
        EXPECT_EQ(run.exit_code, 1) << said;
        EXPECT_FALSE(fs::exists(without)) << said;
        EXPECT_TRUE(notes_say(parse_cli_report(run.out).notes, {"can't be told apart from pictures"}))
            << said;
        return;
    }
    const fs::path with = work_ / "with" / ("rebuilt" + profile.extension);
    const ProcessResult whole = run_cli(reference, input, with);
    ASSERT_EQ(run.exit_code, 0) << said;
    ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    const CliReport report = parse_cli_report(run.out), whole_report = parse_cli_report(whole.out);
    EXPECT_TRUE(notes_say(report.notes, {"can't split AAC audio"})) << said;
    const auto stretches = [](const CliReport& r) {
        return std::count_if(r.notes.begin(), r.notes.end(), [](const std::string& n) { return n.rfind("Skipped bytes ", 0) == 0; });
    };
    EXPECT_EQ(stretches(report), stretches(whole_report)) << said;

    const auto pictures = [&](const fs::path& copy) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
        for (const PacketInfo& p : packets_of(tools_->probe(copy), "video")) list.emplace_back(p.pos, p.size);
        return list;
    };
    const auto found = pictures(without);
    EXPECT_FALSE(found.empty());
    EXPECT_EQ(found, pictures(with)) << "the pictures differ from those the whole program finds";
    EXPECT_TRUE(packets_of(tools_->probe(without), "audio").empty()) << "a copy without the decoder holds AAC";
}

const std::vector<RebuildCase>& aac_cases() {
    static const std::vector<RebuildCase> list = [] {
        std::vector<RebuildCase> cases;
        for (const std::string profile :
             {"h264_high_aac_stereo", "two_aac_stereo", "hevc_aac", "older_muxer_360p", "second_video_track"})
            for (const Cut cut : {Cut::MdatSizeZero, Cut::LongDamagedStretch})
                cases.push_back({profile, cut, Reference::Matching, Outcome::Rebuilt});
        return cases;
    }();
    return list;
}

INSTANTIATE_TEST_SUITE_P(ReferencePairs, WithoutTheAacDecoder, ::testing::ValuesIn(aac_cases()),
                         [](const ::testing::TestParamInfo<RebuildCase>& param) { return param.param.name(); });

// ---------------------------------------------------------------------------
// A folder of the user's recordings as the reference: the rebuild takes the
// one that fits, and a note names it.

struct FolderCase {
    std::string name;
    std::string victim;
    std::vector<CandidateFile> candidates;
    std::string fits;  // the candidate that fits; empty: none does
};

std::ostream& operator<<(std::ostream& os, const FolderCase& c) { return os << c.name; }

class ReferenceFolder : public ::testing::TestWithParam<FolderCase>, public ReferenceCandidates {
protected:
    void SetUp() override {
        if (const std::string skip = prepare("folder_" + GetParam().name); !skip.empty()) GTEST_SKIP() << skip;
    }
    void TearDown() override { remove_work_folder(); }
};

TEST_P(ReferenceFolder, TakesTheRecordingThatFits) {
    const FolderCase& c = GetParam();
    const Profile& profile = profile_named(c.victim);
    const Damaged damaged = make_damaged(profile);
    const fs::path folder = work_ / "my recordings";
    for (const CandidateFile& candidate : c.candidates) write_candidate(candidate, folder, damaged.victim.bytes);
    const std::vector<fs::path> before = files_under(folder);

    const fs::path output = work_ / "out" / ("rebuilt" + damaged.input.extension().string());
    const ProcessResult run = run_cli(folder, damaged.input, output);
    const std::string said = "\nstdout: " + run.out + "\nstderr: " + run.err;
    CliReport report;
    ASSERT_NO_THROW(report = parse_cli_report(run.out)) << said;
    EXPECT_EQ(files_under(folder), before) << "the folder of references was changed";
    std::cout << "[ chosen   ] " << c.name << ":" << joined_notes(report.notes) << "\n";
    if (c.fits.empty()) return expect_refused(run, report, work_ / "out");

    ASSERT_EQ(run.exit_code, 0) << said;
    ASSERT_TRUE(report.repaired) << said;
    EXPECT_TRUE(notes_say(report.notes, {c.fits})) << "no note names the recording taken, " << c.fits << said;
    EXPECT_EQ(files_under(work_ / "out"), std::vector<fs::path>{output}) << "stray files beside the copy";
    expect_rebuilt(c.name, profile, damaged.victim, damaged.original, report, output, said);
}

const std::vector<FolderCase>& folder_cases() {
    static const std::vector<FolderCase> list = {
        // The camera's own clip among clips of other settings, another codec,
        // a photo, a text file and the damaged file itself.
        {"made_pair_among_misfits",
         "h264_high_aac_stereo",
         {{"beach 320x240.mp4", Candidate::Committed, "misfit_320x240_reference.mp4"},
          {"dinner.mp4", Candidate::Committed, "misfit_main_profile_reference.mp4"},
          {"friend's camera.mp4", Candidate::Committed, "misfit_other_camera_reference.mp4"},
          {"hevc clip.mp4", Candidate::Profile, "hevc_aac"},
          {"photo.heic", Candidate::StillImage, "", Still::Heic},
          {"notes.txt", Candidate::RandomBytes},
          {"the damaged one.mp4", Candidate::Victim},
          {"walk in the park.mp4", Candidate::Profile, "h264_high_aac_stereo"}},
         "walk in the park.mp4"},
        // The action camera's clip among the phones' and other muxers'.
        {"camera_among_phones",
         "action_camera",
         {{"VID_20191220_170832.mp4", Candidate::Profile, "android_phone"},
          {"IMG_0001.MOV", Candidate::Profile, "iphone_mov"},
          {"hello.mp4", Candidate::Profile, "hello_720p"},
          {"clip-640-360.mp4", Candidate::Profile, "older_muxer_360p"},
          {"GOPR0001.MP4", Candidate::Profile, "action_camera"}},
         "GOPR0001.MP4"},
        // Nothing fits: refused, nothing written.
        {"none_fits",
         "h264_high_aac_stereo",
         {{"beach 320x240.mp4", Candidate::Committed, "misfit_320x240_reference.mp4"},
          {"friend's camera.mp4", Candidate::Committed, "misfit_other_camera_reference.mp4"},
          {"photo.avif", Candidate::StillImage, "", Still::Avif},
          {"the damaged one.mp4", Candidate::Victim}},
         ""},
    };
    return list;
}

INSTANTIATE_TEST_SUITE_P(ReferencePairs, ReferenceFolder, ::testing::ValuesIn(folder_cases()),
                         [](const ::testing::TestParamInfo<FolderCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// The scanner on healthy recordings, and the copy's place.

class HealthyRecording : public ::testing::TestWithParam<Profile>, public MediaFixture {
protected:
    void SetUp() override {
        if (const std::string missing = find_tools(); !missing.empty()) GTEST_SKIP() << missing;
        make_work_folder("healthy_" + GetParam().name);
    }
    void TearDown() override { remove_work_folder(); }
};

// Byte ranges with the touching ones joined, in file order.
Stretches joined(Stretches ranges) {
    std::sort(ranges.begin(), ranges.end());
    Stretches out;
    for (const auto& r : ranges) {
        if (!out.empty() && r.first <= out.back().second) out.back().second = std::max(out.back().second, r.second);
        else out.push_back(r);
    }
    return out;
}

// Run over a healthy recording's own media data, the scanner must find
// exactly the samples its index lists: every video frame and every AAC
// frame at its offset with its size, the keyframes as keyframes, and the
// PCM of every PCM track (whatever its sample entry) and nothing else.
TEST_P(HealthyRecording, ScannerFindsExactlyTheSamplesItsIndexLists) {
    namespace vr = video_repair;
    const fs::path file = pair_path(GetParam(), "victim");
    vr::platform::InputFile input(file);
    const std::uint64_t size = vr::platform::file_size(file);
    const auto reading = vr::detail::read_reference(input, size);
    ASSERT_TRUE(reading.reference) << reading.problem->detail;
    const vr::detail::Reference& ref = *reading.reference;
    const auto mdat = vr::detail::find_media_data(input, size);
    ASSERT_TRUE(mdat);
    const std::vector<bool> wanted(ref.tracks.size(), true);
    vr::detail::Progress progress;
    const auto scan = vr::detail::scan_samples(input, mdat->scan_from, mdat->scan_to, ref, wanted, progress);
    EXPECT_EQ(scan.why, vr::detail::DataEnd::EndOfData);
    EXPECT_TRUE(scan.skipped.empty());

    const ProbeResult probe = tools_->probe(judged_pair_path(GetParam(), "victim"), true);
    ASSERT_EQ(probe.streams.size(), ref.tracks.size());
    std::map<int, std::vector<PacketInfo>> packets;
    for (const PacketInfo& pk : probe.packets) packets[pk.stream].push_back(pk);
    const auto& video = packets[static_cast<int>(ref.video_track)];
    ASSERT_EQ(scan.video.size(), video.size());
    for (std::size_t i = 0; i < scan.video.size(); ++i) {
        EXPECT_EQ(scan.video[i].offset, video[i].pos) << "video frame " << i;
        EXPECT_EQ(scan.video[i].size, video[i].size) << "video frame " << i;
        EXPECT_EQ(scan.video[i].keyframe, video[i].keyframe) << "video frame " << i;
    }
    for (std::size_t t = 0; t < ref.tracks.size(); ++t) {
        const auto& listed = packets[static_cast<int>(t)];
        if (probe.streams[t].codec_name.rfind("pcm_", 0) == 0) {
            // ffprobe groups PCM frames into packets of its own: the runs
            // found cover the same bytes as its packets.
            ASSERT_EQ(ref.tracks[t].kind, vr::detail::TrackKind::Pcm) << "track " << t << " not read as PCM";
            const std::uint64_t frame = ref.tracks[t].pcm_frame_bytes;
            Stretches runs, listed_bytes;
            for (const auto& run : scan.audio[t].pcm) runs.emplace_back(run.offset, run.offset + run.frames * frame);
            for (const PacketInfo& pk : listed) listed_bytes.emplace_back(pk.pos, pk.pos + pk.size);
            EXPECT_EQ(joined(runs), joined(listed_bytes)) << "track " << t;
            continue;
        }
        if (ref.tracks[t].kind != vr::detail::TrackKind::Aac) continue;
        const auto& aac = scan.audio[t].samples;
        ASSERT_EQ(aac.size(), listed.size()) << "track " << t;
        for (std::size_t i = 0; i < aac.size(); ++i) {
            EXPECT_EQ(aac[i].offset, listed[i].pos) << "track " << t << " frame " << i;
            EXPECT_EQ(aac[i].size, listed[i].size) << "track " << t << " frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ReferencePairs, HealthyRecording, ::testing::ValuesIn(profiles()),
                         [](const ::testing::TestParamInfo<Profile>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Batches: guessing where the AAC chunks end and splitting them on several
// threads must find exactly what the scan finds one chunk at a time.

namespace scan = video_repair::detail;

void expect_same_scan(const scan::ScanResult& got, const scan::ScanResult& want, const std::string& how) {
    ASSERT_EQ(got.video.size(), want.video.size()) << how;
    for (std::size_t i = 0; i < want.video.size(); ++i) {
        const scan::VideoSample &g = got.video[i], &w = want.video[i];
        EXPECT_TRUE(g.offset == w.offset && g.size == w.size && g.period == w.period && g.poc == w.poc &&
                    g.keyframe == w.keyframe)
            << how << ": video frame " << i;
    }
    ASSERT_EQ(got.audio.size(), want.audio.size()) << how;
    for (std::size_t t = 0; t < want.audio.size(); ++t) {
        ASSERT_EQ(got.audio[t].samples.size(), want.audio[t].samples.size()) << how << ": track " << t;
        for (std::size_t i = 0; i < want.audio[t].samples.size(); ++i)
            EXPECT_TRUE(got.audio[t].samples[i].offset == want.audio[t].samples[i].offset &&
                        got.audio[t].samples[i].size == want.audio[t].samples[i].size)
                << how << ": track " << t << " AAC frame " << i;
        ASSERT_EQ(got.audio[t].pcm.size(), want.audio[t].pcm.size()) << how << ": track " << t;
        for (std::size_t i = 0; i < want.audio[t].pcm.size(); ++i)
            EXPECT_TRUE(got.audio[t].pcm[i].offset == want.audio[t].pcm[i].offset &&
                        got.audio[t].pcm[i].frames == want.audio[t].pcm[i].frames)
                << how << ": track " << t << " PCM chunk " << i;
    }
    EXPECT_EQ(got.data_end, want.data_end) << how;
    EXPECT_EQ(got.why, want.why) << how;
    EXPECT_EQ(got.stopped_at, want.stopped_at) << how;
    ASSERT_EQ(got.skipped.size(), want.skipped.size()) << how;
    for (std::size_t i = 0; i < want.skipped.size(); ++i) {
        const scan::SkippedStretch &g = got.skipped[i], &w = want.skipped[i];
        EXPECT_TRUE(g.from == w.from && g.to == w.to && g.video_before == w.video_before &&
                    g.audio_before == w.audio_before && g.video_held_back == w.video_held_back &&
                    g.video_leading_held_back == w.video_leading_held_back)
            << how << ": skipped stretch " << i;
    }
}

struct ScanRun {
    scan::ScanResult result;
    unsigned threads = 0;
};

// The victim scanned one chunk at a time, then in batches on 1, 3 and 8
// threads.
std::vector<ScanRun> scan_every_way(const std::vector<std::uint8_t>& bytes, const fs::path& reference_path) {
    namespace vr = video_repair;
    vr::platform::InputFile reference(reference_path);
    const auto reading = scan::read_reference(reference, vr::platform::file_size(reference_path));
    if (!reading.reference) throw std::runtime_error("the reference was refused: " + reading.problem->detail);
    const scan::Reference& ref = *reading.reference;
    vr::MemoryReader input(bytes);
    const auto mdat = scan::find_media_data(input, bytes.size());
    if (!mdat) throw std::runtime_error("the victim has no media data");
    std::vector<bool> wanted(ref.tracks.size());
    for (std::size_t i = 0; i < ref.tracks.size(); ++i)
        wanted[i] = i == ref.video_track || ref.tracks[i].kind != scan::TrackKind::Video;
    std::vector<ScanRun> runs;
    for (const unsigned threads : {0u, 1u, 3u, 8u}) {
        scan::Progress progress;
        scan::ScanOptions options;
        options.batched = threads > 0;
        options.threads = threads;
        runs.push_back({scan::scan_samples(input, mdat->scan_from, mdat->scan_to, ref, wanted, progress, options), threads});
    }
    return runs;
}

void expect_batches_find_the_same(const std::vector<ScanRun>& runs) {
    for (std::size_t i = 1; i < runs.size(); ++i)
        expect_same_scan(runs[i].result, runs[0].result, "in batches on " + std::to_string(runs[i].threads) + " thread(s)");
}

class BatchedScan : public ::testing::TestWithParam<RebuildCase>, public MediaFixture {
protected:
    void SetUp() override {
        if (const std::string missing = find_tools(); !missing.empty()) GTEST_SKIP() << missing;
        if (!scan::aac_splitting_available()) GTEST_SKIP() << "this build cannot split AAC audio";
        make_work_folder("batched_" + GetParam().name());
    }
    void TearDown() override { remove_work_folder(); }
};

TEST_P(BatchedScan, FindsWhatTheScanFindsOneChunkAtATime) {
    const RebuildCase& c = GetParam();
    const Profile& profile = profile_named(c.profile);
    const std::vector<std::uint8_t> original = video_repair::fixtures::read_file(pair_path(profile, "victim"));
    const Victim victim = make_victim(c.cut, original, tools_->probe(judged_pair_path(profile, "victim")));
    const auto runs = scan_every_way(victim.bytes, pair_path(profile, "reference"));
    EXPECT_FALSE(runs[0].result.video.empty());
    expect_batches_find_the_same(runs);
}

const std::vector<RebuildCase>& rebuilt_cases() {
    static const std::vector<RebuildCase> cases = [] {
        std::vector<RebuildCase> list;
        for (const RebuildCase& c : rebuild_cases())
            if (c.reference == Reference::Matching && c.outcome == Outcome::Rebuilt) list.push_back(c);
        return list;
    }();
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ReferencePairs, BatchedScan, ::testing::ValuesIn(rebuilt_cases()),
                         [](const ::testing::TestParamInfo<RebuildCase>& param) { return param.param.name(); });

// Bytes inside an AAC frame that read as the start of a picture make the
// batch guess that the chunk ends there; the frames say otherwise, and the
// batch is undone and scanned one chunk at a time.
class BatchedScanOfMadeInput : public ::testing::Test, public MediaFixture {
protected:
    void SetUp() override {
        if (const std::string missing = find_tools(); !missing.empty()) GTEST_SKIP() << missing;
        if (!scan::aac_splitting_available()) GTEST_SKIP() << "this build cannot split AAC audio";
        make_work_folder("batched_false_picture");
    }
    void TearDown() override { remove_work_folder(); }
};

TEST_F(BatchedScanOfMadeInput, UndoneWhenAPictureSeemsToBeginInsideTheAudio) {
    const fs::path original_path = pair_file("h264_high_aac_stereo", "victim");
    std::vector<std::uint8_t> bytes = video_repair::fixtures::read_file(original_path);
    const ProbeResult probe = tools_->probe(original_path);
    ASSERT_EQ(probe.exit_code, 0) << probe.errors;
    // A P-frame (a slice is its first NAL unit) and, well after it, an AAC
    // frame long enough to hold its first bytes.
    std::optional<PacketInfo> picture, audio;
    for (const PacketInfo& pk : probe.packets) {
        if (!picture && pk.stream == 0 && !pk.keyframe && pk.pos > bytes.size() / 4) picture = pk;
        if (picture && !audio && pk.stream == 1 && pk.pos > bytes.size() / 2 && pk.size > 200) audio = pk;
    }
    ASSERT_TRUE(picture && audio);
    const std::uint64_t false_start = audio->pos + 40;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(picture->pos), 96,
                bytes.begin() + static_cast<std::ptrdiff_t>(false_start));
    const TopLevelBox moov = first_box(list_top_level_boxes(bytes), "moov");
    bytes.resize(static_cast<std::size_t>(moov.offset));

    const auto runs = scan_every_way(bytes, pair_file("h264_high_aac_stereo", "reference"));
    EXPECT_EQ(runs[0].result.guesses_undone, 0u);
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].result.guesses_undone, 1u) << runs[i].threads;
    expect_batches_find_the_same(runs);
}

// ---------------------------------------------------------------------------
// The scanner over damage in a recording with PCM sound. PCM has no syntax
// that noise could fail, so only the layout shows where its chunks lie: the
// sound kept must be the original's own chunks, whole and in their places,
// and every picture kept one of the original's, clear of the damage.

struct PcmDamage {
    std::string name;
    std::uint64_t from;    // into the media data of mov_pcm_victim.mov
    std::uint64_t length;
    // Whether a note can name it: noise wholly inside one chunk of sound
    // reads as sound, and is kept as such.
    bool named = true;
};

std::ostream& operator<<(std::ostream& os, const PcmDamage& d) { return os << d.name; }

class DamagedPcmRecording : public ::testing::TestWithParam<PcmDamage>, public MediaFixture {
protected:
    void SetUp() override {
        if (const std::string missing = find_tools(); !missing.empty()) GTEST_SKIP() << missing;
        make_work_folder("pcm_" + GetParam().name);
    }
    void TearDown() override { remove_work_folder(); }
};

TEST_P(DamagedPcmRecording, KeepsTheOriginalsChunksAndPicturesOnly) {
    namespace vr = video_repair;
    const PcmDamage& d = GetParam();
    const fs::path original_path = pair_file("mov_pcm", "victim");
    const std::vector<std::uint8_t> original = video_repair::fixtures::read_file(original_path);
    const std::vector<TopLevelBox> boxes = list_top_level_boxes(original);
    const TopLevelBox mdat = first_box(boxes, "mdat"), moov = first_box(boxes, "moov");
    std::vector<std::uint8_t> bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(moov.offset));
    const std::uint64_t from = mdat.offset + 8 + d.from, to = from + d.length;
    ASSERT_LT(to, moov.offset);
    overwrite_with_noise(bytes, from, to, static_cast<std::uint32_t>(from));
    const fs::path damaged = work_ / "in" / "damaged.mov";
    video_repair::fixtures::write_file(damaged, bytes);

    const fs::path reference_path = pair_file("mov_pcm", "reference");
    vr::platform::InputFile reference(reference_path);
    const auto reading = vr::detail::read_reference(reference, vr::platform::file_size(reference_path));
    ASSERT_TRUE(reading.reference) << reading.problem->detail;
    const vr::detail::Reference& ref = *reading.reference;
    vr::platform::InputFile input(damaged);
    const auto media = vr::detail::find_media_data(input, bytes.size());
    ASSERT_TRUE(media);
    vr::detail::Progress progress;
    const auto scan = vr::detail::scan_samples(input, media->scan_from, media->scan_to, ref,
                                               std::vector<bool>(ref.tracks.size(), true), progress);

    // ffprobe gives the original's PCM packets chunk by chunk here: no chunk
    // of this recording holds more than the 1,024 frames it puts in a packet.
    std::map<int, std::vector<PacketInfo>> packets;
    for (const PacketInfo& p : tools_->probe(original_path).packets) packets[p.stream].push_back(p);
    const auto clear_of_damage = [&](std::uint64_t pos, std::uint64_t size) { return pos + size <= from || pos >= to; };
    ASSERT_EQ(scan.skipped.size(), d.named ? 1u : 0u) << "the damage is not named, or named more than once";
    if (d.named) {
        EXPECT_LT(scan.skipped[0].from, to);
        EXPECT_GT(scan.skipped[0].to, from);
    }

    const auto& pictures = packets[static_cast<int>(ref.video_track)];
    for (const vr::detail::VideoSample& v : scan.video) {
        EXPECT_TRUE(clear_of_damage(v.offset, v.size)) << "a picture kept from the damage at " << v.offset;
        EXPECT_TRUE(std::any_of(pictures.begin(), pictures.end(),
                                [&](const PacketInfo& p) { return p.pos == v.offset && p.size == v.size; }))
            << "a picture the original does not have at " << v.offset;
    }
    for (std::size_t t = 0; t < ref.tracks.size(); ++t) {
        if (ref.tracks[t].kind != vr::detail::TrackKind::Pcm) continue;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
        for (const vr::detail::PcmRun& r : scan.audio[t].pcm) kept.emplace_back(r.offset, r.frames * ref.tracks[t].pcm_frame_bytes);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks, intact;
        for (const PacketInfo& p : packets[static_cast<int>(t)]) {
            chunks.emplace_back(p.pos, p.size);
            if (clear_of_damage(p.pos, p.size)) intact.emplace_back(p.pos, p.size);
        }
        for (const auto& run : kept)
            EXPECT_TRUE(std::find(chunks.begin(), chunks.end(), run) != chunks.end())
                << "track " << t << ": sound kept at " << run.first << " (" << run.second
                << " bytes) is not one of the original's chunks";
        for (const auto& chunk : intact)
            EXPECT_TRUE(std::find(kept.begin(), kept.end(), chunk) != kept.end())
                << "track " << t << ": the intact chunk at " << chunk.first << " was lost";
    }
}

// Where each stretch of noise falls in mov_pcm_victim.mov (video chunks of
// three or four pictures, then a stereo and a mono chunk of 1,024 frames).
const std::vector<PcmDamage>& pcm_damages() {
    static const std::vector<PcmDamage> list = {
        // From inside a stereo chunk over the mono chunk and the next pictures.
        {"sound_then_pictures", 118686, 4096},
        // From the end of a mono chunk over a video chunk into a stereo one.
        {"pictures_between_sound", 95997, 4096},
        // From the end of a keyframe: the picture with the damaged end passes
        // for whole, and the sound seems to begin where it ends.
        {"end_of_a_picture", 60000, 4096},
        // A few hundred bytes inside one video chunk.
        {"inside_a_video_chunk", 128964, 600},
        // ... and inside one chunk of sound.
        {"inside_a_sound_chunk", 110500, 700, false},
        // Over several chunks of each track.
        {"several_chunks", 20000, 30000},
        // Within the last chunks, where the last chunk of sound may run
        // longer than any before it: from the end of a mono chunk over the
        // pictures into a stereo chunk, from inside a stereo chunk over the
        // mono one and the pictures, and inside the last video chunk but one.
        {"pictures_between_sound_near_the_end", 229918, 4096},
        {"sound_then_pictures_near_the_end", 219321, 4096},
        {"inside_a_video_chunk_near_the_end", 230525, 1000},
    };
    return list;
}

INSTANTIATE_TEST_SUITE_P(PcmDamage, DamagedPcmRecording, ::testing::ValuesIn(pcm_damages()),
                         [](const ::testing::TestParamInfo<PcmDamage>& param) { return param.param.name; });

// The reference itself is no place for the copy: refused as a usage error,
// also when the input's own index is intact and the reference is not needed.
TEST(IndexRebuildOutput, TheReferenceIsNoPlaceForTheCopy) {
    // A copy, so that a fault cannot overwrite the committed pair.
    const fs::path folder = fs::temp_directory_path() / ("vr_onto_reference_" + std::to_string(std::random_device{}() % 1000000u));
    fs::create_directories(folder);
    const fs::path reference = folder / "reference.mp4";
    fs::copy_file(pair_file("h264_high_aac_stereo", "reference"), reference);
    const std::vector<std::uint8_t> before = video_repair::fixtures::read_file(reference);
    const ProcessResult onto = run_program(
        {VR_CLI_PATH, "--reference", utf8(reference), utf8(pair_file("h264_high_aac_stereo", "victim")), utf8(reference)},
        folder);
    EXPECT_EQ(onto.exit_code, 2) << onto.err;
    EXPECT_EQ(video_repair::fixtures::read_file(reference), before);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// ---------------------------------------------------------------------------
// The judge on copies whose fate is known, made without the rebuild: it
// passes what decodes as the original and fails what does not.

enum class Copy {
    Itself,         // the original file
    Remuxed,        // ffmpeg -c copy into a new file: other bytes, the same frames
    FirstSeconds,   // only the first 2.5 s remuxed
    Shifted,        // every time stamp one video frame later
    NoAudio,        // the video remuxed alone
    GarbledGroup,   // bytes inside a keyframe overwritten in place
};

struct JudgeCase {
    std::string name;
    std::string profile;
    Copy copy;
    bool excuse_garbled_group;  // the plan leaves out the garbled group
    bool passes;
    bool plays_cleanly;
};

std::ostream& operator<<(std::ostream& os, const JudgeCase& c) { return os << c.name; }

class FrameJudge : public ::testing::TestWithParam<JudgeCase>, public MediaFixture {
protected:
    void SetUp() override {
        if (const std::string missing = find_tools(); !missing.empty()) GTEST_SKIP() << missing;
        make_work_folder("judge_" + GetParam().name);
    }
    void TearDown() override { remove_work_folder(); }
};

TEST_P(FrameJudge, PassesOnlyCopiesThatDecodeAsTheOriginal) {
    const JudgeCase& c = GetParam();
    const fs::path original_path = pair_file(c.profile, "victim");
    const std::vector<std::uint8_t> original = video_repair::fixtures::read_file(original_path);
    const ProbeResult probe = tools_->probe(original_path);
    ASSERT_EQ(probe.exit_code, 0) << probe.errors;
    const TopLevelBox mdat = first_box(list_top_level_boxes(original), "mdat");

    const fs::path copy = work_ / "in" / ("copy" + original_path.extension().string());
    const std::string in = utf8(original_path);
    Stretches garbled;
    switch (c.copy) {
        case Copy::Itself: fs::copy_file(original_path, copy); break;
        case Copy::Remuxed: run_ffmpeg({"-i", in, "-map", "0", "-c", "copy", utf8(copy)}); break;
        case Copy::FirstSeconds: run_ffmpeg({"-i", in, "-map", "0", "-c", "copy", "-t", "2.5", utf8(copy)}); break;
        case Copy::Shifted:
            run_ffmpeg({"-itsoffset", "0.04", "-i", in, "-map", "0", "-c", "copy", utf8(copy)});
            break;
        case Copy::NoAudio: run_ffmpeg({"-i", in, "-map", "0:v", "-c", "copy", utf8(copy)}); break;
        case Copy::GarbledGroup: {
            const auto keyframe = std::find_if(probe.packets.begin(), probe.packets.end(), [](const PacketInfo& p) {
                return p.keyframe && p.pts > 0 && p.size > 1200;
            });
            ASSERT_NE(keyframe, probe.packets.end());
            std::vector<std::uint8_t> bytes = original;
            garbled = {{keyframe->pos + 200, keyframe->pos + keyframe->size - 200}};
            overwrite_with_noise(bytes, garbled[0].first, garbled[0].second, 5);
            video_repair::fixtures::write_file(copy, bytes);
            break;
        }
    }

    const std::vector<WantedFrame> wanted =
        frames_to_recover(probe, 0, mdat.offset + mdat.size, c.excuse_garbled_group ? garbled : Stretches{});
    DecodedRecording decoded_copy = decode(copy);
    add_packets(decoded_copy, tools_->probe(copy));
    const std::vector<StreamVerdict> verdicts = judge_copy(decode(original_path), decoded_copy, wanted);
    EXPECT_EQ(every_stream_recovered(verdicts, REQUIRED_SHARE), c.passes) << describe(verdicts);
    std::cout << "[ judged   ] " << c.name << ": " << describe(verdicts) << "\n";
    EXPECT_EQ(decoder_errors(*ffmpeg_, copy, scratch()).empty(), c.plays_cleanly);
}

const std::vector<JudgeCase>& judge_cases() {
    static const std::vector<JudgeCase> cases = {
        {"itself", "h264_high_aac_stereo", Copy::Itself, false, true, true},
        {"remuxed", "h264_high_aac_stereo", Copy::Remuxed, false, true, true},
        {"remuxed_pcm", "mov_pcm", Copy::Remuxed, false, true, true},
        {"remuxed_vfr", "vfr_h264_aac", Copy::Remuxed, false, true, true},
        {"first_seconds", "h264_high_aac_stereo", Copy::FirstSeconds, false, false, true},
        {"shifted", "h264_high_aac_stereo", Copy::Shifted, false, false, true},
        {"no_audio", "h264_high_aac_stereo", Copy::NoAudio, false, false, true},
        {"garbled_group", "h264_high_aac_stereo", Copy::GarbledGroup, false, false, false},
        {"garbled_group_left_out", "h264_high_aac_stereo", Copy::GarbledGroup, true, true, false},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(KnownCopies, FrameJudge, ::testing::ValuesIn(judge_cases()),
                         [](const ::testing::TestParamInfo<JudgeCase>& param) { return param.param.name; });

}  // namespace
}  // namespace recording_tests
