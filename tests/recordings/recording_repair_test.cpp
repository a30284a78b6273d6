// End-to-end repairs of real recordings. Each case damages a copy of a sample
// written by ffmpeg's muxer the way users meet damage, runs the real
// video_repair_cli on it, and checks the result the way a user would: the
// exit status and the notes, the copy's length and bytes, that ffprobe opens
// the copy, and that every frame whose bytes the damage spared decodes to the
// same checksum as the original's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_json.h"
#include "frame_judge.h"
#include "made_recordings.h"
#include "media.h"

#ifndef VR_CLI_PATH
#error "VR_CLI_PATH must name the video_repair_cli program"
#endif
#ifndef VR_SAMPLES_DIR
#error "VR_SAMPLES_DIR must name the folder of sample recordings"
#endif
#ifndef VR_RECORDINGS_DIR
#error "VR_RECORDINGS_DIR must name the folder scripts/fetch_recordings.sh fills"
#endif

namespace recording_tests {
namespace {

namespace fs = std::filesystem;
using video_repair::platform::path_from_utf8;

// ---------------------------------------------------------------------------
// The repair's own texts, byte for byte.

const std::string NO_STRUCTURE_NOTE =
    "Could not find any recognizable MP4/MOV structure in this file -- it may not be a video file, or the "
    "corruption is too severe to repair without a known-good reference file from the same camera/software.";
const std::string NO_INDEX_NOTE =
    "No index (moov) found anywhere in the file -- the structural information needed to play it back is "
    "completely gone. This can't be rebuilt without a known-good reference file from the same camera/software.";
const std::string CLEAN_NOTE = "No structural corruption found -- this file's box structure already looks valid.";
const std::string INTACT_START_NOTE =
    "This file's start already looks like an intact, valid video structure -- it doesn't match the \"encrypted "
    "leading chunk\" pattern this mode targets. Try regular Video Repair instead.";
const std::string RANSOMWARE_NOTE =
    "This matches a common ransomware pattern: many strains only encrypt the first chunk of a large file to save "
    "time, leaving the rest untouched. The portion replaced below is still encrypted and NOT recoverable by this "
    "tool -- only decrypting it (a working decryptor, or the original backup) can bring that part back. Everything "
    "after it should now play normally.";
const std::string TRAILER_NOTE =
    "The last 334 bytes are a ransomware trailer (an encrypted key block, an ID and a marker) -- kept at the end of "
    "the copy inside a 'free' box; the original file keeps it unchanged for a decryptor.";

std::string with_commas(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// From 24 bytes on the placeholder keeps the region's bytes, and the note says so.
std::string leading_region_note(std::uint64_t found) {
    if (found < 24)
        return "The first " + with_commas(found) +
               " byte(s) don't look like valid video structure -- leaving that stretch as a placeholder (content "
               "in it, if any, is lost) and using the intact structure found starting at byte " +
               with_commas(found) + ".";
    return "The first " + with_commas(found) +
           " byte(s) don't look like valid video structure -- covering the start of that stretch with a "
           "placeholder header (what it holds beyond that is kept, so intact frames in it still play) and using "
           "the intact structure found starting at byte " +
           with_commas(found) + ".";
}

std::string index_cut_off_note(std::uint64_t pos) {
    return "The index (moov) at byte " + with_commas(pos) +
           " is cut off by the end of the file -- players can't use it. This can't be rebuilt without a known-good "
           "reference file from the same camera/software.";
}

std::string correction_note(const std::string& box, std::uint64_t pos, std::uint64_t corrected) {
    return "Box '" + box + "' at byte " + with_commas(pos) + " had a broken size field -- corrected to " +
           with_commas(corrected) + " byte(s).";
}

// ---------------------------------------------------------------------------
// The ransomware layout: bytes 5 to 153,604 encrypted in place, and 334 bytes
// appended (a 256-byte key block, a 40-character ID, then this marker).

constexpr std::uint64_t RANSOMWARE_ENCRYPTED_FROM = 5;
constexpr std::uint64_t RANSOMWARE_ENCRYPTED_TO = 153'605;  // first byte left alone
constexpr std::uint64_t RANSOMWARE_TRAILER_LEN = 334;
const std::string RANSOMWARE_MARKER = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";

// ---------------------------------------------------------------------------
// The case table.

enum class DamageKind {
    None,               // the sample as it is
    OverwriteHead,      // random bytes over the first `bytes` (or over the whole first box `box`)
    CutShort,           // the file ends `bytes` bytes into box `box`
    FlipSizeBit,        // bit `bytes` of the 32-bit size field of box `box` inverted
    ZeroSize,           // the 32-bit size field of box `box` set to 0
    LandOnChild,        // the size of box `box` made to end on the first `child` inside the next `within` box
    StrayBytesInFront,  // `bytes` random bytes put in front of the file
    CutAtSample,        // the file ends at `place`, found from where the sample's packets lie
    AppendRandom,       // `bytes` random bytes added at the end
    AppendZeros,        // `bytes` zero bytes added at the end
    RansomwareTrailer,  // the ransomware layout described above
    TrailerOnly,        // only the ransomware's trailer appended, as a decryptor may leave it
};

// Where a recording is cut, among its samples in file order.
enum class CutPlace {
    InsideVideoSample,  // halfway into the middle video packet
    InsideAudioSample,  // halfway into the middle audio packet
    BetweenChunks,      // where the packets of one stream give way to another's, past the middle of the file
    InsideLastChunk,    // halfway into the middle packet of the file's last run of one stream's packets
};

struct Damage {
    DamageKind kind = DamageKind::None;
    std::uint64_t bytes = 0;
    std::string box;   // a box of the intact sample, by type ...
    int nth = 0;       // ... and by which one of that type (0 = the first)
    std::string within{};  // LandOnChild: the index box behind it, by type ...
    std::string child{};   // ... and the type of the child its size lands on
    CutPlace place = CutPlace::InsideVideoSample;
};

Damage intact() { return {}; }
Damage head(std::uint64_t n) { return {DamageKind::OverwriteHead, n, "", 0}; }
Damage head_box(const std::string& box) { return {DamageKind::OverwriteHead, 0, box, 0}; }
Damage cut_into(const std::string& box, int nth, std::uint64_t n) { return {DamageKind::CutShort, n, box, nth}; }
Damage flip_size_bit(const std::string& box, int nth, std::uint64_t bit) {
    return {DamageKind::FlipSizeBit, bit, box, nth};
}
Damage zero_size(const std::string& box, int nth) { return {DamageKind::ZeroSize, 0, box, nth}; }
Damage land_on(const std::string& box, int nth, const std::string& within, const std::string& child) {
    return {DamageKind::LandOnChild, 0, box, nth, within, child};
}
Damage append_random(std::uint64_t n) { return {DamageKind::AppendRandom, n, "", 0}; }
Damage append_zeros(std::uint64_t n) { return {DamageKind::AppendZeros, n, "", 0}; }
Damage stray_bytes_in_front(std::uint64_t n) { return {DamageKind::StrayBytesInFront, n, "", 0}; }
Damage cut_at(CutPlace place) { return {DamageKind::CutAtSample, 0, "", 0, "", "", place}; }
Damage ransomware_trailer() { return {DamageKind::RansomwareTrailer, 0, "", 0}; }
Damage trailer_only() { return {DamageKind::TrailerOnly, 0, "", 0}; }

enum class NoteKind {
    Ransomware, LeadingRegion, StrayBytes, Correction, Trimmed, CopyDoesNotOpen, NoIndex, IndexCutOff, NoStructure,
    Clean, IntactStart, Trailer
};
enum class Corrected { ToOriginalSize, ToEndOfFile };

// One expected note; boxes are named as in Damage.
struct ExpectedNote {
    NoteKind kind;
    std::string box{};
    int nth = 0;
    Corrected corrected = Corrected::ToOriginalSize;
};

ExpectedNote ransomware() { return {NoteKind::Ransomware}; }
ExpectedNote leading_region_up_to(const std::string& box, int nth = 0) { return {NoteKind::LeadingRegion, box, nth}; }
ExpectedNote corrected_to_original(const std::string& box, int nth = 0) {
    return {NoteKind::Correction, box, nth, Corrected::ToOriginalSize};
}
ExpectedNote corrected_to_end(const std::string& box, int nth = 0) {
    return {NoteKind::Correction, box, nth, Corrected::ToEndOfFile};
}
ExpectedNote no_index() { return {NoteKind::NoIndex}; }
ExpectedNote index_cut_off(const std::string& box) { return {NoteKind::IndexCutOff, box}; }
ExpectedNote no_structure() { return {NoteKind::NoStructure}; }
ExpectedNote clean() { return {NoteKind::Clean}; }
ExpectedNote intact_start() { return {NoteKind::IntactStart}; }
ExpectedNote trailer() { return {NoteKind::Trailer}; }
ExpectedNote stray_bytes() { return {NoteKind::StrayBytes}; }
ExpectedNote trimmed() { return {NoteKind::Trimmed}; }
// Only a build with the playback check says this; elsewhere the structure's
// verdict stands.
ExpectedNote copy_does_not_open() { return {NoteKind::CopyDoesNotOpen}; }

enum class Mode { Normal, Ransomware };

struct RecordingCase {
    std::string name;
    std::string sample;
    Damage damage;
    Mode mode;
    bool repaired;
    std::vector<ExpectedNote> notes;
    // The damage only hit size fields the repair can work out again: the copy
    // must equal the undamaged sample byte for byte.
    bool restores_original = false;
    std::vector<std::string> extra_args{};
    // Needs the rule for the ransomware's 334-byte trailer.
    bool needs_trailer_rule = false;
    // A file name with spaces and letters outside ASCII.
    bool unusual_file_name = false;
};

std::ostream& operator<<(std::ostream& os, const RecordingCase& c) { return os << c.name; }

const std::vector<RecordingCase>& recording_cases() {
    static const std::vector<RecordingCase> cases = {
        // The layout most cameras write: ftyp, free, one large mdat, moov at the end.
        {"end_intact", "moov_at_end.mp4", intact(), Mode::Normal, true, {clean()}, true},
        {"end_intact_ransomware_mode_refused", "moov_at_end.mp4", intact(), Mode::Ransomware, false, {intact_start()}},
        {"end_ftyp_size_scrambled", "moov_at_end.mp4", head(4), Mode::Normal, true, {corrected_to_original("ftyp")},
         true},
        {"end_first_8_bytes", "moov_at_end.mp4", head(8), Mode::Normal, true, {leading_region_up_to("free")}},
        {"end_whole_ftyp", "moov_at_end.mp4", head_box("ftyp"), Mode::Normal, true, {leading_region_up_to("free")}},
        {"end_first_4KiB", "moov_at_end.mp4", head(4096), Mode::Normal, true, {leading_region_up_to("moov")}},
        {"end_first_64KiB", "moov_at_end.mp4", head(65536), Mode::Normal, true, {leading_region_up_to("moov")}},
        {"end_first_64KiB_ransomware", "moov_at_end.mp4", head(65536), Mode::Ransomware, true,
         {ransomware(), leading_region_up_to("moov")}},
        {"end_first_64KiB_search_cap_too_short", "moov_at_end.mp4", head(65536), Mode::Normal, false,
         {no_structure()}, false, {"--leading-search-cap", "65536"}},
        {"end_cut_short_index_lost", "moov_at_end.mp4", cut_into("mdat", 0, 100'000), Mode::Normal, false,
         {corrected_to_end("mdat"), no_index()}},
        {"end_mdat_size_high_bit", "moov_at_end.mp4", flip_size_bit("mdat", 0, 31), Mode::Normal, true,
         {corrected_to_original("mdat")}, true},
        {"end_mdat_size_zeroed", "moov_at_end.mp4", zero_size("mdat", 0), Mode::Normal, true,
         {corrected_to_original("mdat")}, true},
        {"end_moov_size_low_bit", "moov_at_end.mp4", flip_size_bit("moov", 0, 0), Mode::Normal, true,
         {corrected_to_original("moov")}, true},
        // The mdat's size lands on the index's own hdlr, whose neighbours tile
        // on to the end of the file: a child of the index is no top-level box.
        {"end_mdat_size_lands_on_hdlr", "moov_at_end.mp4", land_on("mdat", 0, "moov", "hdlr"), Mode::Normal, true,
         {corrected_to_original("mdat")}, true},
        {"end_stray_random_bytes", "moov_at_end.mp4", append_random(1000), Mode::Normal, true,
         {corrected_to_end("moov")}},
        {"end_4_stray_bytes", "moov_at_end.mp4", stray_bytes_in_front(4), Mode::Normal, true, {stray_bytes()}},
        {"end_4_stray_bytes_ransomware", "moov_at_end.mp4", stray_bytes_in_front(4), Mode::Ransomware, true,
         {ransomware(), stray_bytes()}},
        // Cut 1,000 bytes before the end, inside the second trak's stsz: players
        // reject an index stretched over the cut, so nothing is written.
        {"end_cut_inside_sample_sizes_index_cut_off", "moov_at_end.mp4", cut_into("moov", 0, 4509 - 1000), Mode::Normal,
         false, {index_cut_off("moov")}},
        // Cuts that spare every table a player needs keep the correction.
        {"end_cut_inside_udta", "moov_at_end.mp4", cut_into("moov", 0, 4509 - 30), Mode::Normal, true,
         {corrected_to_end("moov")}},
        {"end_cut_inside_sgpd_after_stco", "moov_at_end.mp4", cut_into("moov", 0, 4509 - 100), Mode::Normal, true,
         {corrected_to_end("moov")}},
        // The ransomware's own layout; these two need the trailer rule.
        {"end_ransomware_trailer", "moov_at_end.mp4", ransomware_trailer(), Mode::Normal, true,
         {leading_region_up_to("moov"), trailer()}, false, {}, true},
        {"end_ransomware_trailer_ransomware_mode", "moov_at_end.mp4", ransomware_trailer(), Mode::Ransomware, true,
         {ransomware(), leading_region_up_to("moov"), trailer()}, false, {}, true},
        {"end_trailer_on_intact_file", "moov_at_end.mp4", trailer_only(), Mode::Normal, true, {trailer()}, false, {},
         true},
        {"end_trailer_on_intact_file_ransomware_mode_refused", "moov_at_end.mp4", trailer_only(), Mode::Ransomware,
         false, {intact_start()}, false, {}, true},

        // Index at the front (+faststart): ftyp, moov, free, mdat. Every
        // sample lies inside the file: the index is not touched.
        {"front_intact", "moov_at_front.mp4", intact(), Mode::Normal, true, {clean()}, true},
        {"front_first_8_bytes", "moov_at_front.mp4", head(8), Mode::Normal, true, {leading_region_up_to("moov")}},
        {"front_first_1KiB_index_lost", "moov_at_front.mp4", head(1024), Mode::Normal, false,
         {leading_region_up_to("free"), no_index()}},
        {"front_first_1KiB_index_lost_ransomware", "moov_at_front.mp4", head(1024), Mode::Ransomware, false,
         {leading_region_up_to("free"), no_index()}},
        // Cut short behind the index: the index is cut back to what the file holds.
        {"front_cut_short", "moov_at_front.mp4", cut_into("mdat", 0, 20'000), Mode::Normal, true,
         {corrected_to_end("mdat"), trimmed()}},
        {"front_cut_inside_a_video_sample", "moov_at_front.mp4", cut_at(CutPlace::InsideVideoSample), Mode::Normal,
         true, {corrected_to_end("mdat"), trimmed()}},
        {"front_cut_inside_an_audio_sample", "moov_at_front.mp4", cut_at(CutPlace::InsideAudioSample), Mode::Normal,
         true, {corrected_to_end("mdat"), trimmed()}},
        {"front_cut_between_chunks", "moov_at_front.mp4", cut_at(CutPlace::BetweenChunks), Mode::Normal, true,
         {corrected_to_end("mdat"), trimmed()}},
        {"front_cut_inside_the_last_chunk", "moov_at_front.mp4", cut_at(CutPlace::InsideLastChunk), Mode::Normal, true,
         {corrected_to_end("mdat"), trimmed()}},
        // Stray bytes in front: every chunk offset moves by their count.
        {"front_4_stray_bytes", "moov_at_front.mp4", stray_bytes_in_front(4), Mode::Normal, true, {stray_bytes()}},
        // Recordings phones, cameras and other muxers made: the index in front
        // (behind it a free box of 400 KB) and behind, an encoder's name in
        // front of the first AAC frame, a camera's data tracks beside the video.
        {"android_phone_4_stray_bytes", "fetched/android_phone.mp4", stray_bytes_in_front(4), Mode::Normal, true,
         {stray_bytes()}},
        {"android_phone_cut_inside_a_video_sample", "fetched/android_phone.mp4", cut_at(CutPlace::InsideVideoSample),
         Mode::Normal, true, {corrected_to_end("mdat"), trimmed()}},
        {"hello_720p_4_stray_bytes", "fetched/hello_720p.mp4", stray_bytes_in_front(4), Mode::Normal, true,
         {stray_bytes()}},
        {"hello_720p_cut_inside_the_last_chunk", "fetched/hello_720p.mp4", cut_at(CutPlace::InsideLastChunk),
         Mode::Normal, true, {corrected_to_end("mdat"), trimmed()}},
        {"action_camera_4_stray_bytes", "fetched/action_camera.mp4", stray_bytes_in_front(4), Mode::Normal, true,
         {stray_bytes()}},
        {"iphone_4_stray_bytes", "fetched/iphone.mov", stray_bytes_in_front(4), Mode::Normal, true, {stray_bytes()}},
        {"front_12_stray_bytes", "moov_at_front.mp4", stray_bytes_in_front(12), Mode::Normal, true, {stray_bytes()}},
        {"front_moov_size_high_bit", "moov_at_front.mp4", flip_size_bit("moov", 0, 30), Mode::Normal, true,
         {corrected_to_original("moov")}, true},
        {"front_ftyp_size_lands_on_hdlr", "moov_at_front.mp4", land_on("ftyp", 0, "moov", "hdlr"), Mode::Normal, true,
         {corrected_to_original("ftyp")}, true},
        // Size 0 once the index has been met keeps its meaning: "to the end of the file".
        {"front_moov_size_zeroed", "moov_at_front.mp4", zero_size("moov", 0), Mode::Normal, true, {clean()}},
        {"front_stray_zero_bytes", "moov_at_front.mp4", append_zeros(5), Mode::Normal, true,
         {corrected_to_end("mdat")}},
        // Not fragmented: a zeroed last mdat still means "to the end of the file".
        {"front_last_mdat_size_zeroed", "moov_at_front.mp4", zero_size("mdat", 0), Mode::Normal, true, {clean()}},

        // QuickTime: ftyp, wide, mdat, moov.
        {"mov_whole_ftyp", "quicktime.mov", head_box("ftyp"), Mode::Normal, true, {leading_region_up_to("wide")}},
        {"mov_first_8KiB_ransomware", "quicktime.mov", head(8192), Mode::Ransomware, true,
         {ransomware(), leading_region_up_to("moov")}},
        {"mov_mdat_size_zeroed", "quicktime.mov", zero_size("mdat", 0), Mode::Normal, true,
         {corrected_to_original("mdat")}, true},
        {"mov_4_stray_bytes", "quicktime.mov", stray_bytes_in_front(4), Mode::Normal, true, {stray_bytes()}},

        // M4V (ipod muxer): ftyp, free, mdat, moov.
        {"m4v_first_16KiB", "itunes.m4v", head(16384), Mode::Normal, true, {leading_region_up_to("moov")}, false,
         {}, false, true},
        {"m4v_first_16KiB_ransomware", "itunes.m4v", head(16384), Mode::Ransomware, true,
         {ransomware(), leading_region_up_to("moov")}},
        {"m4v_stray_random_bytes", "itunes.m4v", append_random(64), Mode::Normal, true, {corrected_to_end("moov")}},
        {"m4v_4_stray_bytes", "itunes.m4v", stray_bytes_in_front(4), Mode::Normal, true, {stray_bytes()}},
        // One byte short: the mdat's end reads as 'umoo', one byte before the moov.
        {"m4v_mdat_size_low_bit", "itunes.m4v", flip_size_bit("mdat", 0, 0), Mode::Normal, true,
         {corrected_to_original("mdat")}, true},

        // 3GP: ftyp, free, mdat, moov.
        {"3gp_whole_ftyp", "phone.3gp", head_box("ftyp"), Mode::Normal, true, {leading_region_up_to("free")}},
        {"3gp_mdat_size_low_bit", "phone.3gp", flip_size_bit("mdat", 0, 0), Mode::Normal, true,
         {corrected_to_original("mdat")}, true},
        {"3gp_first_4KiB_ransomware", "phone.3gp", head(4096), Mode::Ransomware, true,
         {ransomware(), leading_region_up_to("moov")}},
        {"3gp_cut_short_index_lost", "phone.3gp", cut_into("moov", 0, 0), Mode::Normal, false, {no_index()}},
        {"3gp_4_stray_bytes", "phone.3gp", stray_bytes_in_front(4), Mode::Normal, true, {stray_bytes()}},

        // Fragmented: ftyp, moov, moof/mdat pairs, mfra.
        {"frag_first_8_bytes", "fragmented.mp4", head(8), Mode::Normal, true, {leading_region_up_to("moov")}},
        {"frag_first_2KiB_index_lost", "fragmented.mp4", head(2048), Mode::Normal, false,
         {leading_region_up_to("moof", 1), no_index()}},
        {"frag_moof_size_high_bit", "fragmented.mp4", flip_size_bit("moof", 1, 31), Mode::Normal, true,
         {corrected_to_original("moof", 1)}, true},
        {"frag_moof_size_low_bit", "fragmented.mp4", flip_size_bit("moof", 2, 0), Mode::Normal, true,
         {corrected_to_original("moof", 2)}, true},
        // One byte short: the moov's end reads as '|moo' inside its last child.
        {"frag_moov_size_low_bit", "fragmented.mp4", flip_size_bit("moov", 0, 0), Mode::Normal, true,
         {corrected_to_original("moov")}, true},
        // A zeroed size among the fragments hides the ones after it.
        {"frag_moof_size_zeroed", "fragmented.mp4", zero_size("moof", 1), Mode::Normal, true,
         {corrected_to_original("moof", 1)}, true},
        {"frag_moov_size_zeroed", "fragmented.mp4", zero_size("moov", 0), Mode::Normal, true,
         {corrected_to_original("moov")}, true},
        // A fragment's mdat lands on the next fragment's mfhd: that moof's
        // header would be swallowed, and its frames lost.
        {"frag_mdat_size_lands_on_mfhd", "fragmented.mp4", land_on("mdat", 1, "moof", "mfhd"), Mode::Normal, true,
         {corrected_to_original("mdat", 1)}, true},
        {"frag_cut_short", "fragmented.mp4", cut_into("mdat", 3, 3000), Mode::Normal, true,
         {corrected_to_end("mdat", 3)}},
        {"frag_stray_zero_bytes", "fragmented.mp4", append_zeros(4096), Mode::Normal, true,
         {corrected_to_end("mfra")}},
        // The fragments' offsets cannot be moved: no player opens the copy,
        // and a copy that does not open is no repair.
        {"frag_4_stray_bytes_does_not_open", "fragmented.mp4", stray_bytes_in_front(4), Mode::Normal, false,
         {leading_region_up_to("ftyp"), copy_does_not_open()}},
        // Without the check, the structure's verdict stands.
        {"frag_4_stray_bytes_not_checked", "fragmented.mp4", stray_bytes_in_front(4), Mode::Normal, false,
         {leading_region_up_to("ftyp"), copy_does_not_open()}, false, {"--no-check"}},
    };
    return cases;
}

// ---------------------------------------------------------------------------
// Damage.

// A sample of tests/data, or with "fetched/" one that phones and cameras
// made, which scripts/fetch_recordings.sh fetches (VR_RECORDINGS_DIR from
// the environment, else where the build was told they are). A fetched
// recording that is missing fails the case: the test command fetches them.
fs::path sample_path(const std::string& name) {
    constexpr std::string_view FETCHED = "fetched/";
    if (!name.starts_with(FETCHED)) return fs::path(VR_SAMPLES_DIR) / name;
    const char* given = std::getenv("VR_RECORDINGS_DIR");
    const fs::path path = fs::path(given != nullptr && *given != '\0' ? given : VR_RECORDINGS_DIR) /
                          name.substr(FETCHED.size());
    if (!fs::is_regular_file(path))
        throw std::runtime_error(utf8(path) + " is missing: run scripts/fetch_recordings.sh (the test command does)");
    return path;
}

const TopLevelBox& box_of(const std::vector<TopLevelBox>& boxes, const std::string& type, int nth) {
    int seen = 0;
    for (const TopLevelBox& b : boxes) {
        if (b.type == type && seen++ == nth) return b;
    }
    throw std::runtime_error("the sample has no box '" + type + "' number " + std::to_string(nth));
}

struct DamagedFile {
    std::vector<std::uint8_t> bytes;
    // The bytes of the original the damage spared, as one stretch; frames
    // whose packets lie in it must decode as they did.
    std::uint64_t intact_begin = 0;
    std::uint64_t intact_end = 0;
};

// Deterministic on every platform: std::mt19937 is fully specified, its
// distributions are not, so the bytes are taken from its raw output.
class ByteSource {
public:
    explicit ByteSource(const std::string& seed_text) {
        std::uint32_t hash = 2166136261u;  // FNV-1a of the case name
        for (char c : seed_text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        engine_.seed(hash);
    }
    std::uint8_t next() { return static_cast<std::uint8_t>(engine_() & 0xFFu); }

private:
    std::mt19937 engine_;
};

void set_be32(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(pos) + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t get_be32(const std::vector<std::uint8_t>& bytes, std::uint64_t pos) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(pos) + i];
    return value;
}

// Where `place` lies among the packets of `probe`, in file order.
std::uint64_t cut_point(const ProbeResult& probe, CutPlace place) {
    std::map<int, std::string> kinds;
    for (const StreamInfo& st : probe.streams) kinds[st.index] = st.codec_type;
    std::vector<PacketInfo> packets = probe.packets;
    std::sort(packets.begin(), packets.end(), [](const PacketInfo& a, const PacketInfo& b) { return a.pos < b.pos; });
    const auto halfway_into = [](const PacketInfo& p) { return p.pos + p.size / 2; };
    const auto middle_of_kind = [&](const std::string& kind) {
        std::vector<const PacketInfo*> of_kind;
        for (const PacketInfo& p : packets)
            if (kinds[p.stream] == kind) of_kind.push_back(&p);
        if (of_kind.empty()) throw std::runtime_error("the sample has no " + kind + " packet");
        return halfway_into(*of_kind[of_kind.size() / 2]);
    };
    switch (place) {
        case CutPlace::InsideVideoSample: return middle_of_kind("video");
        case CutPlace::InsideAudioSample: return middle_of_kind("audio");
        case CutPlace::BetweenChunks:
            for (std::size_t i = packets.size() / 2; i < packets.size(); ++i)
                if (packets[i].stream != packets[i - 1].stream) return packets[i].pos;
            throw std::runtime_error("the sample's second half holds one stream");
        case CutPlace::InsideLastChunk: {
            std::size_t run = packets.size() - 1;
            while (run > 0 && packets[run - 1].stream == packets.back().stream) --run;
            return halfway_into(packets[run + (packets.size() - run) / 2]);
        }
    }
    return 0;
}

DamagedFile apply_damage(const RecordingCase& c, const std::vector<std::uint8_t>& original,
                         const std::vector<TopLevelBox>& boxes, const ProbeResult& probe) {
    ByteSource random(c.name);
    DamagedFile out{original, 0, original.size()};
    const Damage& d = c.damage;
    auto scramble = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) out.bytes[static_cast<std::size_t>(i)] = random.next();
        out.intact_begin = to;
    };
    switch (d.kind) {
        case DamageKind::None:
            break;
        case DamageKind::OverwriteHead:
            scramble(0, d.box.empty() ? d.bytes : box_of(boxes, d.box, 0).size);
            break;
        case DamageKind::CutShort: {
            const std::uint64_t keep = box_of(boxes, d.box, d.nth).offset + d.bytes;
            out.bytes.resize(static_cast<std::size_t>(keep));
            out.intact_end = keep;
            break;
        }
        case DamageKind::FlipSizeBit: {
            const TopLevelBox& b = box_of(boxes, d.box, d.nth);
            set_be32(out.bytes, b.offset, get_be32(out.bytes, b.offset) ^ (1u << d.bytes));
            break;
        }
        case DamageKind::ZeroSize:
            set_be32(out.bytes, box_of(boxes, d.box, d.nth).offset, 0);
            break;
        case DamageKind::LandOnChild: {
            const TopLevelBox& b = box_of(boxes, d.box, d.nth);
            const auto within = std::find_if(boxes.begin(), boxes.end(),
                                             [&](const TopLevelBox& t) { return t.type == d.within && t.offset > b.offset; });
            if (within == boxes.end()) throw std::runtime_error("no '" + d.within + "' behind the damaged box");
            const auto from = out.bytes.begin() + static_cast<std::ptrdiff_t>(within->offset + 8);
            const auto child = std::search(from, out.bytes.end(), d.child.begin(), d.child.end());
            if (child == out.bytes.end()) throw std::runtime_error("no '" + d.child + "' inside the '" + d.within + "'");
            const auto child_at = static_cast<std::uint64_t>(child - out.bytes.begin()) - 4;
            set_be32(out.bytes, b.offset, static_cast<std::uint32_t>(child_at - b.offset));
            break;
        }
        case DamageKind::StrayBytesInFront: {
            std::vector<std::uint8_t> stray;
            for (std::uint64_t i = 0; i < d.bytes; ++i) stray.push_back(random.next());
            out.bytes.insert(out.bytes.begin(), stray.begin(), stray.end());
            break;  // every byte of the original is intact, d.bytes later
        }
        case DamageKind::CutAtSample: {
            const std::uint64_t keep = cut_point(probe, d.place);
            out.bytes.resize(static_cast<std::size_t>(keep));
            out.intact_end = keep;
            break;
        }
        case DamageKind::AppendRandom:
            for (std::uint64_t i = 0; i < d.bytes; ++i) out.bytes.push_back(random.next());
            break;
        case DamageKind::AppendZeros:
            out.bytes.insert(out.bytes.end(), static_cast<std::size_t>(d.bytes), 0);
            break;
        case DamageKind::RansomwareTrailer:
        case DamageKind::TrailerOnly: {
            if (d.kind == DamageKind::RansomwareTrailer) {
                if (original.size() <= RANSOMWARE_ENCRYPTED_TO)
                    throw std::runtime_error("the sample is too short for the ransomware layout");
                for (std::uint64_t i = RANSOMWARE_ENCRYPTED_FROM; i < RANSOMWARE_ENCRYPTED_TO; ++i)
                    out.bytes[static_cast<std::size_t>(i)] = random.next();
                out.intact_begin = RANSOMWARE_ENCRYPTED_TO;
            }
            for (int i = 0; i < 256; ++i) out.bytes.push_back(random.next());
            const std::string id_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            for (int i = 0; i < 40; ++i) out.bytes.push_back(static_cast<std::uint8_t>(id_chars[random.next() % id_chars.size()]));
            out.bytes.insert(out.bytes.end(), RANSOMWARE_MARKER.begin(), RANSOMWARE_MARKER.end());
            break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// What the case expects, worked out from the intact sample's boxes.

bool has_note(const RecordingCase& c, NoteKind kind) {
    return std::any_of(c.notes.begin(), c.notes.end(), [kind](const ExpectedNote& n) { return n.kind == kind; });
}

// Whether the program checks the case's copy: a build with the check, not
// told --no-check.
bool check_runs(const RecordingCase& c, bool program_checks) {
    return program_checks && std::find(c.extra_args.begin(), c.extra_args.end(), "--no-check") == c.extra_args.end();
}

// Whether the case ends in a saved copy: a copy the check would find does
// not open is saved where the check does not run.
bool repaired_as_run(const RecordingCase& c, bool program_checks) {
    return c.repaired || (has_note(c, NoteKind::CopyDoesNotOpen) && !check_runs(c, program_checks));
}

struct Expected {
    std::vector<std::string> notes;
    std::uint64_t leading_bytes_patched = 0;
    // Stretches of the copy allowed to differ from the damaged input: the
    // placeholder's headers, rewritten size fields, the trailer's free header.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> may_differ;
};

// In an expected note, what the test works out once it has the copy: a
// length as minutes:seconds, or any text.
const std::string ANY_LENGTH = "\x01";
const std::string ANY_TEXT = "\x02";

Expected expectations(const RecordingCase& c, const std::vector<TopLevelBox>& original_boxes,
                      std::uint64_t damaged_size, bool program_checks) {
    // Stray bytes in front move every box of the original back.
    std::vector<TopLevelBox> boxes = original_boxes;
    const std::uint64_t stray = c.damage.kind == DamageKind::StrayBytesInFront ? c.damage.bytes : 0;
    for (TopLevelBox& b : boxes) b.offset += stray;
    Expected e;
    for (const ExpectedNote& n : c.notes) {
        switch (n.kind) {
            case NoteKind::StrayBytes: {
                const TopLevelBox& first = boxes.front();
                const bool coverable = first.type == "ftyp" || first.type == "free" || first.type == "skip" ||
                                       first.type == "wide" || first.type == "junk";
                const std::uint64_t placeholder = coverable ? stray + first.size : stray;
                const TopLevelBox& moov = box_of(boxes, "moov", 0);
                e.notes.push_back("The file starts with " + with_commas(stray) + " stray byte(s) in front of its '" +
                                  first.type + "' box -- " +
                                  (coverable ? "covering them and that box (which players do not need) with one "
                                               "placeholder of " + with_commas(placeholder) + " byte(s)"
                                             : "covering them with a placeholder of " + with_commas(stray) + " byte(s)") +
                                  ", and moving every chunk offset in the index (moov) at byte " +
                                  with_commas(moov.offset) + " by " + with_commas(stray) +
                                  " byte(s) to match, so that every frame is found where it now lies.");
                e.leading_bytes_patched = placeholder;
                e.may_differ.emplace_back(0, std::min<std::uint64_t>(placeholder, 24));
                e.may_differ.emplace_back(moov.offset, moov.offset + moov.size);
                break;
            }
            case NoteKind::Trimmed: {
                const TopLevelBox& moov = box_of(boxes, "moov", 0);
                e.notes.push_back("The recording was cut short: its media data ends at byte " +
                                  with_commas(damaged_size) + ", but the index (moov) at byte " +
                                  with_commas(moov.offset) +
                                  " lists samples beyond that -- trimming the index to the samples the file still "
                                  "holds, " + ANY_LENGTH + " of the recording's " + ANY_LENGTH +
                                  ", and leaving the bytes it no longer needs as free space.");
                e.may_differ.emplace_back(moov.offset, moov.offset + moov.size);
                break;
            }
            case NoteKind::CopyDoesNotOpen:
                if (check_runs(c, program_checks))
                    e.notes.push_back("The box structure could not be made to open: even after the repair, a player "
                                      "cannot open the copy (" + ANY_TEXT + "), so no copy was saved.");
                break;
            case NoteKind::Ransomware: e.notes.push_back(RANSOMWARE_NOTE); break;
            case NoteKind::NoIndex: e.notes.push_back(NO_INDEX_NOTE); break;
            case NoteKind::IndexCutOff: e.notes.push_back(index_cut_off_note(box_of(boxes, n.box, n.nth).offset)); break;
            case NoteKind::NoStructure: e.notes.push_back(NO_STRUCTURE_NOTE); break;
            case NoteKind::Clean: e.notes.push_back(CLEAN_NOTE); break;
            case NoteKind::IntactStart: e.notes.push_back(INTACT_START_NOTE); break;
            case NoteKind::Trailer:
                e.notes.push_back(TRAILER_NOTE);
                e.may_differ.emplace_back(damaged_size - RANSOMWARE_TRAILER_LEN, damaged_size - RANSOMWARE_TRAILER_LEN + 8);
                break;
            case NoteKind::LeadingRegion: {
                const std::uint64_t found = box_of(boxes, n.box, n.nth).offset;
                e.notes.push_back(leading_region_note(found));
                if (repaired_as_run(c, program_checks)) e.leading_bytes_patched = found;
                // A region of 24 bytes or more keeps the input's bytes behind
                // a 16-byte ftyp and an mdat header; a shorter one is all
                // synthetic boxes.
                const std::uint64_t synthetic =
                    found < 24 ? found : (found - 16 > 0xFFFFFFFFull ? 32 : 24);
                e.may_differ.emplace_back(0, synthetic);
                break;
            }
            case NoteKind::Correction: {
                const TopLevelBox& b = box_of(boxes, n.box, n.nth);
                const std::uint64_t size =
                    n.corrected == Corrected::ToOriginalSize ? b.size : damaged_size - b.offset;
                e.notes.push_back(correction_note(n.box, b.offset, size));
                e.may_differ.emplace_back(b.offset, b.offset + 4);
                break;
            }
        }
    }
    return e;
}

// ---------------------------------------------------------------------------
// The fixture: the tools, a temporary folder per case, each sample measured once.

struct Sample {
    std::vector<std::uint8_t> bytes;
    std::vector<TopLevelBox> boxes;
    ProbeResult probe;
    std::size_t total_frames = 0;
};

// Whether `got` reads as `want`, where ANY_LENGTH stands for a length as
// minutes:seconds and ANY_TEXT for any text.
bool note_matches(std::string_view want, std::string_view got) {
    const std::size_t marker = want.find_first_of("\x01\x02");
    if (marker == std::string_view::npos) return want == got;
    if (got.substr(0, marker) != want.substr(0, marker)) return false;
    const std::string_view rest_want = want.substr(marker + 1);
    for (std::size_t length = 0; marker + length <= got.size(); ++length) {
        const std::string_view part = got.substr(marker, length);
        if (want[marker] == '\x01') {
            const std::size_t colon = part.find(':');
            const bool minutes_and_seconds = colon != std::string_view::npos && colon > 0 && part.size() == colon + 3 &&
                                             part.find_first_not_of("0123456789:") == std::string_view::npos;
            if (!minutes_and_seconds) continue;
        }
        if (note_matches(rest_want, got.substr(marker + length))) return true;
    }
    return false;
}

bool notes_match(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    if (want.size() != got.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!note_matches(want[i], got[i])) return false;
    return true;
}

std::string minutes_and_seconds_of(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds);
    const std::string s = std::to_string(whole % 60);
    return std::to_string(whole / 60) + ":" + (s.size() < 2 ? "0" : "") + s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// What the playback check must say of a repaired copy, from where the
// original's packets lie: "ends_early" when the index lists packets past the
// copy's end, "does_not_decode" when a frame the check decodes (the first
// and last keyframe of each video stream, the first packet of each audio
// stream) lies in damaged bytes, "plays" otherwise.
std::string expected_check_verdict(const ProbeResult& original, const DamagedFile& damaged, bool index_trimmed) {
    const std::uint64_t copy_size = damaged.bytes.size();
    // A trimmed index lists only the packets the file still holds.
    const auto listed = [&](const PacketInfo& p) {
        return !index_trimmed || (p.size <= copy_size && p.pos <= copy_size - p.size);
    };
    const auto spared = [&](const PacketInfo& p) {
        return p.pos >= damaged.intact_begin && p.size <= damaged.intact_end && p.pos <= damaged.intact_end - p.size;
    };
    std::map<int, std::string> kinds;
    for (const StreamInfo& s : original.streams) kinds[s.index] = s.codec_type;
    std::map<int, const PacketInfo*> first;
    std::map<int, const PacketInfo*> last_key;
    for (const PacketInfo& p : original.packets) {
        if (!listed(p)) continue;
        if (p.size > copy_size || p.pos > copy_size - p.size) return "ends_early";
        const std::string& kind = kinds[p.stream];
        if (kind == "video" && p.keyframe) {
            first.try_emplace(p.stream, &p);
            last_key[p.stream] = &p;
        } else if (kind == "audio") {
            first.try_emplace(p.stream, &p);
        }
    }
    for (const auto& checked : {first, last_key})
        for (const auto& [stream, packet] : checked)
            if (!spared(*packet)) return "does_not_decode";
    return "plays";
}

// Whether the program checks the copies it writes: its --version says so
// when it was built without FFmpeg.
bool program_checks_copies(const std::vector<std::string>& command, const fs::path& scratch) {
    std::vector<std::string> args = command;
    args.emplace_back("--version");
    return run_program(args, scratch).out.find("without FFmpeg") == std::string::npos;
}

class RecordingRepair : public ::testing::TestWithParam<RecordingCase> {
protected:
    void SetUp() override {
        ffprobe_ = find_on_path("ffprobe");
        ffmpeg_ = find_on_path("ffmpeg");
        if (!ffprobe_ || !ffmpeg_)
            GTEST_SKIP() << "ffmpeg and ffprobe are not on PATH -- install Debian's ffmpeg package "
                            "(apt-get install ffmpeg) to check repaired recordings with a real decoder";
        if (cli_command_.empty()) {
            ASSERT_TRUE(fs::is_regular_file(cli_)) << "the repair program is missing: " << utf8(cli_);
            cli_command_ = {utf8(cli_)};
        }

        std::random_device seed;
        work_ = fs::temp_directory_path() /
                ("vr_recordings_" + GetParam().name + "_" + std::to_string(seed() % 1000000u));
        fs::remove_all(work_);
        fs::create_directories(work_ / "in");
        fs::create_directories(work_ / "scratch");
        tools_.emplace(*ffprobe_, *ffmpeg_, work_ / "scratch");
    }

    void TearDown() override {
        if (!work_.empty()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    const Sample& sample(const std::string& name) {
        static std::map<std::string, Sample> cache;
        auto found = cache.find(name);
        if (found != cache.end()) return found->second;
        Sample s;
        const fs::path path = sample_path(name);
        s.bytes = video_repair::fixtures::read_file(path);
        s.boxes = list_top_level_boxes(s.bytes);
        s.probe = tools_->probe(path);
        s.total_frames = tools_->frame_hashes(path, std::nullopt).size();
        return cache.emplace(name, std::move(s)).first->second;
    }

    ProcessResult run_cli(const RecordingCase& c, bool json, const fs::path& input, const fs::path& output) {
        std::vector<std::string> args = cli_command_;
        if (c.mode == Mode::Ransomware) args.emplace_back("--ransomware");
        if (json) args.emplace_back("--json");
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        args.push_back(utf8(input));
        args.push_back(utf8(output));
        return run_program(args, work_ / "scratch");
    }

    fs::path cli_ = fs::path(VR_CLI_PATH);
    // VR_CLI_COMMAND's words run another build of the program instead, such
    // as the Windows one: "wine /path/video_repair_cli.exe".
    std::vector<std::string> cli_command_ = words_of(std::getenv("VR_CLI_COMMAND"));
    std::optional<fs::path> ffprobe_;
    std::optional<fs::path> ffmpeg_;
    std::optional<MediaTools> tools_;
    fs::path work_;
};

TEST_P(RecordingRepair, RepairsAsAUserNeedsIt) {
    const RecordingCase& c = GetParam();
    const std::string needs = c.needs_trailer_rule ? " [this case needs the 334-byte ransomware trailer rule]" : "";
    const Sample& s = sample(c.sample);
    ASSERT_FALSE(s.boxes.empty()) << c.sample << " is not an intact sample";
    ASSERT_EQ(s.probe.exit_code, 0) << "ffprobe cannot read the intact " << c.sample << ": " << s.probe.errors;

    const DamagedFile damaged = apply_damage(c, s.bytes, s.boxes, s.probe);
    const std::string extension = fs::path(c.sample).extension().string();
#ifdef _WIN32
    const std::string stem = c.name;
#else
    const std::string stem = c.unusual_file_name ? "Urlaub am Meer \xE2\x80\x93 \xC3\x86r\xC3\xB8 (2024)" : c.name;
#endif
    const fs::path input = work_ / "in" / path_from_utf8(stem + extension);
    const fs::path output = work_ / "out" / path_from_utf8(stem + "_repaired" + extension);
    video_repair::fixtures::write_file(input, damaged.bytes);
    const bool program_checks = program_checks_copies(cli_command_, work_ / "scratch");
    const Expected expected = expectations(c, s.boxes, damaged.bytes.size(), program_checks);
    const bool repaired = repaired_as_run(c, program_checks);
    const bool index_trimmed = has_note(c, NoteKind::Trimmed);

    // The repair, as a script would run it.
    const ProcessResult run = run_cli(c, true, input, output);
    ASSERT_EQ(run.exit_code, repaired ? 0 : 1) << "stdout: " << run.out << "\nstderr: " << run.err << needs;
    CliReport report;
    ASSERT_NO_THROW(report = parse_cli_report(run.out)) << run.out;
    const bool checked = repaired && check_runs(c, program_checks);
    std::vector<std::string> keys{"repaired", "output_path", "notes", "leading_bytes_patched", "index_rebuilt"};
    if (checked) keys.emplace_back("check");
    EXPECT_EQ(report.keys, keys);
    if (checked) {
        // The check, on a copy the damage may have left unplayable, against
        // where the frames it decodes lie.
        EXPECT_EQ(report.check_verdict, expected_check_verdict(s.probe, damaged, index_trimmed)) << report.check_message;
        const std::string starts = report.check_verdict == "plays" ? "The repaired copy plays: " : "Warning: ";
        EXPECT_EQ(report.check_message.rfind(starts, 0), 0U) << report.check_message;
        std::cout << "[ check    ] " << c.name << ": " << report.check_message << "\n";
    }
    EXPECT_EQ(report.repaired, repaired) << needs;
    EXPECT_TRUE(notes_match(expected.notes, report.notes)) << needs << [&] {
        std::string text = "\nwant:";
        for (const std::string& n : expected.notes) text += "\n  " + n;
        text += "\ngot:";
        for (const std::string& n : report.notes) text += "\n  " + n;
        return text;
    }();
    EXPECT_EQ(report.leading_bytes_patched, expected.leading_bytes_patched) << needs;
    EXPECT_EQ(video_repair::fixtures::read_file(input), damaged.bytes) << "the input was changed";

    if (!repaired) {
        EXPECT_FALSE(report.output_path.has_value());
        EXPECT_FALSE(fs::exists(work_ / "out")) << "a result that is not repaired left something behind";
    } else {
        ASSERT_TRUE(report.output_path.has_value());
        EXPECT_EQ(*report.output_path, utf8(output));
        ASSERT_TRUE(fs::is_regular_file(output)) << needs;
        EXPECT_EQ(files_under(work_ / "out"), std::vector<fs::path>{output}) << "stray files beside the copy";

        // Same length, and the input's own bytes everywhere but in the
        // placeholder's headers and the rewritten size fields.
        const std::vector<std::uint8_t> copy = video_repair::fixtures::read_file(output);
        ASSERT_EQ(copy.size(), damaged.bytes.size());
        std::vector<std::uint64_t> unexplained;
        for (std::size_t i = 0; i < copy.size(); ++i) {
            if (copy[i] == damaged.bytes[i]) continue;
            const bool explained = std::any_of(expected.may_differ.begin(), expected.may_differ.end(),
                                               [i](const auto& r) { return i >= r.first && i < r.second; });
            if (!explained) unexplained.push_back(i);
        }
        EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " byte(s) changed outside the placeholder's "
                                         << "headers and the corrected size fields, the first at offset "
                                         << (unexplained.empty() ? 0 : unexplained.front());
        if (c.restores_original) {
            EXPECT_TRUE(copy == s.bytes) << "the copy is not the undamaged recording";
        }
    }
    // A copy saved although it does not open: only where nothing checked it.
    if (repaired && !has_note(c, NoteKind::CopyDoesNotOpen)) {

        // A real decoder opens the copy and finds the same streams.
        const ProbeResult opened = tools_->probe(output);
        ASSERT_EQ(opened.exit_code, 0) << "ffprobe cannot open the copy: " << opened.errors;
        ASSERT_EQ(opened.streams.size(), s.probe.streams.size());
        for (std::size_t i = 0; i < opened.streams.size(); ++i) {
            EXPECT_EQ(opened.streams[i].codec_type, s.probe.streams[i].codec_type);
            EXPECT_EQ(opened.streams[i].codec_name, s.probe.streams[i].codec_name);
        }

        // Every frame that depends only on spared bytes decodes as before.
        const ComparablePlan plan = plan_comparable_frames(s.probe, damaged.intact_begin, damaged.intact_end);
        const fs::path original_path = sample_path(c.sample);
        const FrameHashes before = tools_->frame_hashes(original_path, plan.seek_seconds);
        const FrameHashes after = tools_->frame_hashes(output, plan.seek_seconds);
        std::size_t comparable = 0;
        std::size_t recovered = 0;
        std::vector<std::string> lost;
        for (const FrameKey& key : plan.frames) {
            const auto want = before.find(key);
            if (want == before.end()) continue;  // before the point where decoding starts
            ++comparable;
            const auto got = after.find(key);
            if (got != after.end() && got->second == want->second) {
                ++recovered;
            } else if (lost.size() < 5) {
                lost.push_back("stream " + std::to_string(key.first) + " pts " + std::to_string(key.second));
            }
        }
        ASSERT_GT(comparable, 0u) << "the case leaves no intact frame to compare";
        EXPECT_EQ(recovered, comparable) << "frames that decode differently, among them: " << [&] {
            std::string text;
            for (const std::string& l : lost) text += l + "; ";
            return text;
        }();
        std::cout << "[ frames   ] " << c.name << ": " << recovered << " of " << s.total_frames
                  << " frames decode as in the original (" << comparable << " lie past the damage)\n";

        if (index_trimmed) {
            // The copy lists exactly the packets that lie wholly before the
            // cut, plays them without an error, and says how long it is.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> kept, listed;
            for (const PacketInfo& p : s.probe.packets)
                if (p.pos + p.size <= damaged.bytes.size()) kept.emplace_back(p.pos, p.size);
            for (const PacketInfo& p : opened.packets) listed.emplace_back(p.pos, p.size);
            std::sort(kept.begin(), kept.end());
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, kept) << "the trimmed index lists other samples than those before the cut";
            EXPECT_EQ(decoder_errors(*ffmpeg_, output, work_ / "scratch"), "");
            // The stream the cut shortened says so; none grew.
            bool shorter = false;
            for (std::size_t i = 0; i < opened.streams.size(); ++i) {
                EXPECT_LE(opened.streams[i].duration_seconds, s.probe.streams[i].duration_seconds);
                shorter = shorter || opened.streams[i].duration_seconds < s.probe.streams[i].duration_seconds;
            }
            EXPECT_TRUE(shorter) << "no stream of the copy is shorter than the original's";
            EXPECT_LE(opened.duration_seconds, s.probe.duration_seconds);
            const std::string& note = report.notes.back();
            const std::size_t of = note.find(" of the recording's ");
            const std::string kept_length = note.substr(note.rfind(' ', of - 1) + 1, of - note.rfind(' ', of - 1) - 1);
            const std::string total_length = note.substr(of + 20, note.find(',', of) - of - 20);
            EXPECT_EQ(kept_length, minutes_and_seconds_of(opened.duration_seconds)) << note;
            EXPECT_EQ(total_length, minutes_and_seconds_of(s.probe.duration_seconds)) << note;
            std::cout << "[ trimmed  ] " << c.name << ": " << listed.size() << " of " << s.probe.packets.size()
                      << " packets, " << opened.duration_seconds << " s of " << s.probe.duration_seconds << " s\n";
        }
        RecordProperty("frames_recovered", static_cast<int>(recovered));
        RecordProperty("frames_total", static_cast<int>(s.total_frames));
    }

    // The same repair without --json prints the lines the desktop log shows,
    // and writes the same copy again.
    const fs::path second_output = work_ / "again" / output.filename();
    const ProcessResult text_run = run_cli(c, false, input, second_output);
    EXPECT_EQ(text_run.exit_code, run.exit_code);
    std::vector<std::string> want_lines;
    for (const std::string& note : report.notes) want_lines.push_back("- " + note);
    if (checked) want_lines.push_back(report.check_message);
    want_lines.emplace_back("");
    want_lines.push_back(repaired ? "Done. Repaired copy saved to: " + utf8(second_output)
                                  : "Could not repair this file.");
    EXPECT_EQ(lines_of(text_run.out), want_lines) << needs;
    if (repaired && fs::exists(output)) {
        EXPECT_TRUE(video_repair::fixtures::read_file(second_output) == video_repair::fixtures::read_file(output)) << "two runs wrote different copies";
    } else {
        EXPECT_FALSE(fs::exists(second_output));
    }
}

INSTANTIATE_TEST_SUITE_P(DamagedRecordings, RecordingRepair, ::testing::ValuesIn(recording_cases()),
                         [](const ::testing::TestParamInfo<RecordingCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// A still image (HEIF, HEIC, AVIF) is a healthy picture, not a damaged video:
// it is named as one, never called damaged or said to have lost its index,
// and nothing is written.

class StillImage : public ::testing::TestWithParam<Still> {
protected:
    void SetUp() override {
        ffmpeg_ = find_on_path("ffmpeg");
        if (!ffmpeg_) GTEST_SKIP() << "ffmpeg is not on PATH -- install Debian's ffmpeg package (apt-get install ffmpeg)";
        if (cli_command_.empty()) {
            ASSERT_TRUE(fs::is_regular_file(VR_CLI_PATH)) << "the repair program is missing: " << VR_CLI_PATH;
            cli_command_ = {VR_CLI_PATH};
        }
        std::random_device seed;
        work_ = fs::temp_directory_path() /
                ("vr_still_" + still_name(GetParam()) + "_" + std::to_string(seed() % 1000000u));
        fs::remove_all(work_);
        fs::create_directories(work_ / "in");
        fs::create_directories(work_ / "scratch");
    }
    void TearDown() override {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    std::vector<std::string> cli_command_ = words_of(std::getenv("VR_CLI_COMMAND"));
    std::optional<fs::path> ffmpeg_;
    fs::path work_;
};

TEST_P(StillImage, IsNamedNotAVideo) {
    const Still kind = GetParam();
    const fs::path photo = work_ / "in" / ("photo" + still_extension(kind));
    write_still(kind, photo, *ffmpeg_, fs::path(VR_SAMPLES_DIR) / "reference_pairs" / "hevc_aac_reference.mp4",
                work_ / "scratch");
    const std::vector<std::uint8_t> bytes = video_repair::fixtures::read_file(photo);

    std::vector<std::string> args = cli_command_;
    args.insert(args.end(), {"--json", utf8(photo), utf8(work_ / "out" / ("photo_repaired" + still_extension(kind)))});
    const ProcessResult run = run_program(args, work_ / "scratch");
    CliReport report;
    ASSERT_NO_THROW(report = parse_cli_report(run.out)) << "stdout: " << run.out << "\nstderr: " << run.err;
    std::string notes;
    for (const std::string& note : report.notes) notes += "\n  " + note;
    std::cout << "[ still    ] " << still_name(kind) << ":" << notes << "\n";

    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_FALSE(report.repaired);
    EXPECT_FALSE(report.output_path.has_value());
    EXPECT_FALSE(fs::exists(work_ / "out")) << "something was written for a still image";
    EXPECT_EQ(video_repair::fixtures::read_file(photo), bytes) << "the still image was changed";
    const auto says = [&](const std::string& words) {
        return std::any_of(report.notes.begin(), report.notes.end(), [&](std::string note) {
            std::transform(note.begin(), note.end(), note.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            return note.find(words) != std::string::npos;
        });
    };
    EXPECT_TRUE(says("not a video")) << "no note names it a still image, not a video:" << notes;
    EXPECT_FALSE(says("damaged")) << "a note calls the still image damaged:" << notes;
    for (const std::string& note : report.notes) {
        EXPECT_NE(note, NO_INDEX_NOTE) << "a still image has no index to lose";
        EXPECT_NE(note, NO_STRUCTURE_NOTE) << "a still image's structure is intact";
    }
}

INSTANTIATE_TEST_SUITE_P(HeifStills, StillImage, ::testing::Values(Still::Avif, Still::Heic, Still::Heif),
                         [](const ::testing::TestParamInfo<Still>& param) { return still_name(param.param); });

}  // namespace
}  // namespace recording_tests
