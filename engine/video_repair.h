// Quorvel Video Repair engine: the public interface.
//
// The engine repairs the top-level box structure of MP4/MOV/M4V/3GP files.
// It never modifies its input: it writes a repaired copy of exactly the
// input's length, so every absolute offset the file's index holds stays
// valid. It keeps no state between calls and needs no Qt.
//
// Front ends (the desktop program, video_repair_cli) call one function:
// repair(), with RepairOptions saying which repair to run. repair_mp4() and
// repair_ransomware_prefix() are the two named operations repair() hands a
// file to (RepairMode::Normal and RepairMode::Ransomware); a rebuild from a
// reference recording is reached only through repair().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace video_repair {

// One parsed top-level box header, as read from the file.
struct BoxInfo {
    std::uint64_t offset = 0;         // absolute offset of the box's size field
    std::uint64_t size = 0;           // declared size, header included; 0 = to end of file
    std::array<char, 4> box_type{};   // the type field as stored, not validated
    std::uint8_t header_len = 8;      // 8, or 16 when a 64-bit size follows the type

    friend bool operator==(const BoxInfo&, const BoxInfo&) = default;
};

// What a rebuilt index holds.
struct RecoveredMedia {
    std::uint64_t video_frames = 0;
    std::uint64_t audio_frames = 0;  // AAC frames, or PCM sample frames
    double seconds = 0;              // the video's length
};

// The outcome of one repair.
struct RepairResult {
    bool repaired = false;
    // The output path exactly as the caller passed it; absent when not repaired.
    std::optional<std::filesystem::path> output_path;
    // User-facing findings, UTF-8, in the order in which they were made.
    std::vector<std::string> notes;
    // Bytes at the start of the copy replaced by a placeholder; 0 when none.
    std::uint64_t leading_bytes_patched = 0;
    // The file's index is lost: no `moov` was found, or the one found is cut
    // off by the end of the file. Only a rebuild from a reference recording
    // can help such a file.
    bool index_lost = false;
    // Not repaired because no structure was found before the leading search's
    // cap, which lies before the end of the file: the damage may reach further.
    bool leading_search_cut_short = false;
    // The copy holds a new index rebuilt from the reference recording.
    bool index_rebuilt = false;
    // Not repaired because the file is a still image (HEIF, HEIC, AVIF): a
    // healthy picture, not a damaged video.
    bool not_a_video = false;
    std::optional<RecoveredMedia> recovered;
};

// Receives the engine's single progress message (see repair_mp4).
using LogCallback = std::function<void(const std::string&)>;

// Receives (bytes done, bytes in all) from the repairing thread, a few times
// a second at most, and always once more at the end with done == total.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a front end's playback check found in a finished copy.
struct CopyVerdict {
    bool opens = true;    // false: a player cannot open the copy at all
    std::string problem;  // why not, as the end of a sentence ("FFmpeg says ..."); empty when it opens
};

// Checks a finished copy before it is saved. `copy` names the staged copy,
// readable for as long as the call runs; the check must only read it. (On
// Windows, whose build has no playback check, the staged copy is open
// without sharing: another handle cannot read it.)
using CopyCheck = std::function<CopyVerdict(const std::filesystem::path& copy)>;

// Optional controls for a long repair. Each may be left empty.
struct RepairControl {
    ProgressCallback progress;
    // When set to true from any thread, the repair stops within about a
    // second by throwing RepairCancelled; no output is left behind.
    const std::atomic<bool>* cancel = nullptr;
    // When set, the copy never replaces anything at the output path: the
    // repair ends with OutputExists instead (also when another program
    // takes the name while the repair runs), and leaves nothing behind.
    bool keep_existing_output = false;
    // When set, called once on the finished copy, repaired or rebuilt,
    // before it is saved, on the repairing thread. A copy it finds does not
    // open is not saved: the result is not repaired, with a note that says
    // why (after a rebuild, with index_lost set: another reference may do).
    CopyCheck check_copy = {};
};

// The leading search's cap: how far from the start of the file the search for
// the point where intact structure begins may reach. The normal mode's
// default is 8 MiB.
inline constexpr std::uint64_t DEFAULT_LEADING_SEARCH_CAP = 8'388'608;
// Ransomware mode's default cap: the whole file.
inline constexpr std::uint64_t RANSOMWARE_LEADING_SEARCH_CAP = UINT64_MAX;

// A file-system failure: the message names the file and carries the
// platform's own words for what went wrong.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request the engine refuses before touching any file (for example an
// output path that names the input itself).
class RepairRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The output path is taken and RepairControl::keep_existing_output was set.
class OutputExists : public RepairRefused {
public:
    using RepairRefused::RepairRefused;
};

// Thrown when RepairControl::cancel was raised.
class RepairCancelled : public std::runtime_error {
public:
    RepairCancelled() : std::runtime_error("The repair was cancelled.") {}
};

// The normal repair, one of the two operations repair() dispatches to:
// repairs `input_path` into a new file at `output_path`. Findings about the
// file come back as a RepairResult; file-system failures as FileError.
// `log`, when given, receives at most one message per call, just before the
// search for the real start of a file whose start is damaged.
RepairResult repair_mp4(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path,
                        const LogCallback& log = {},
                        std::uint64_t leading_search_cap = DEFAULT_LEADING_SEARCH_CAP,
                        const RepairControl& control = {});

// Ransomware mode, the other operation repair() dispatches to: refuses a
// file whose start is already intact, otherwise repairs it with a leading
// search that reaches `max_prefix_search` bytes.
RepairResult repair_ransomware_prefix(const std::filesystem::path& input_path,
                                      const std::filesystem::path& output_path,
                                      const LogCallback& log = {},
                                      std::uint64_t max_prefix_search = RANSOMWARE_LEADING_SEARCH_CAP,
                                      const RepairControl& control = {});

// Which repair a front end asks for.
enum class RepairMode {
    Normal,      // repair_mp4
    Ransomware,  // repair_ransomware_prefix
};

// Everything a front end chooses about one repair, passed as one value.
struct RepairOptions {
    RepairMode mode = RepairMode::Normal;
    // The leading search's cap: how far the search for the real start
    // reaches; unset means the mode's own default (DEFAULT_LEADING_SEARCH_CAP,
    // or RANSOMWARE_LEADING_SEARCH_CAP, the whole file).
    std::optional<std::uint64_t> leading_search_cap;
    LogCallback log;
    RepairControl control;
    // A healthy recording from the same camera or software. When the file's
    // own index is lost, a new one is rebuilt from it; when the index is
    // intact, the repair runs as without it and a note says so.
    std::optional<std::filesystem::path> reference;
};

// Whether this build can rebuild AAC audio tracks (it needs FFmpeg's
// decoder); video and PCM audio are rebuilt in every build.
bool rebuild_supports_aac();

// The leading search's cap for these options: the one they give, or their
// mode's default.
std::uint64_t leading_search_cap_for(const RepairOptions& options);

// The entry point front ends call: runs the repair the options describe.
// Without a reference it hands the file to repair_mp4 or
// repair_ransomware_prefix as `options.mode` says; with one, it rebuilds a
// lost index from the reference, or repairs as without it when the file's
// own index is intact.
RepairResult repair(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                    const RepairOptions& options = {});

}  // namespace video_repair
