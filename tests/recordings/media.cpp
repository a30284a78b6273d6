/*
 * Runs ffprobe and ffmpeg on a recording, parses the text they print, and works out which frames
 * of a partly intact file can be compared. The packets from `probe` feed `plan_comparable_frames`.
 * The plan's seek time is in the form `frame_hashes` takes, and its frames are the same stream and
 * time stamp pairs that key the hashes. `MediaTools` keeps only three paths, so its calls share no
 * results. The box walk stands apart: it reads bytes in memory and starts no program.
 */
#include "media.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <sstream>


namespace recording_tests {
namespace {

// Big-endian, with no bounds check: the caller must know that `width` bytes remain at `pos`. Bytes
// 00 00 01 10 read with width 4 give 272.
std::uint64_t read_be(const std::vector<std::uint8_t>& bytes, std::uint64_t pos, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(pos) + static_cast<std::size_t>(i)];
    return value;
}

// ffprobe's "compact" writer prints one section per line: "name|key=value|...".
std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream tokens(line);
    std::string token;
    while (std::getline(tokens, token, '|')) {
        const auto eq = token.find('=');
        // Only the first '=' splits, so a value may itself contain one. The section name has none
        // and is dropped here, which is why `probe` tests the line's prefix instead.
        if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
    }
    return fields;
}

// The whole text must be the number. An empty string, ffprobe's "N/A", trailing characters or a
// value too large for T all give nullopt, so callers choose their own default or skip the line.
template <typename T>
std::optional<T> number(const std::string& text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::vector<TopLevelBox> list_top_level_boxes(const std::vector<std::uint8_t>& bytes) {
    std::vector<TopLevelBox> boxes;
    const std::uint64_t file_size = bytes.size();
    std::uint64_t pos = 0;
    // Each box must start where the one before ended. In a 40-byte file, a box of size 24 at 0 and
    // one of size 0 at 24 (taken as 16) end exactly at 40. Any misfit returns an empty list, not
    // the boxes found so far.
    while (pos < file_size) {
        if (file_size - pos < 8) return {};
        std::uint64_t size = read_be(bytes, pos, 4);
        std::uint64_t header = 8;
        // Size 1 means that the real size is the 64-bit number after the type, which makes the
        // header 16 bytes long.
        if (size == 1) {
            if (file_size - pos < 16) return {};
            size = read_be(bytes, pos + 8, 8);
            header = 16;
        }
        if (size == 0) size = file_size - pos;
        // A size below the header's would stall the walk or make it overlap itself. Comparing with
        // the bytes left, not adding to `pos`, keeps a huge 64-bit size from wrapping round.
        if (size < header || size > file_size - pos) return {};
        std::string type(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
        boxes.push_back({pos, size, type});
        pos += size;
    }
    return boxes;
}

MediaTools::MediaTools(std::filesystem::path ffprobe, std::filesystem::path ffmpeg, std::filesystem::path scratch)
    : ffprobe_(std::move(ffprobe)), ffmpeg_(std::move(ffmpeg)), scratch_(std::move(scratch)) {}

ProbeResult MediaTools::probe(const std::filesystem::path& file, bool every_sample) const {
    std::vector<std::string> args{utf8(ffprobe_), "-v", "error"};
    // An input option, so it has to come before the file name in the arguments.
    if (every_sample) args.insert(args.end(), {"-ignore_editlist", "1"});
    args.insert(args.end(), {"-show_entries",
                             "stream=index,codec_type,codec_name,time_base,duration:"
                             "packet=stream_index,pts,pos,size,flags:format=duration",
                             "-of", "compact", utf8(file)});
    const ProcessResult run = run_program(args, scratch_);
    ProbeResult result;
    // A failed run does not throw: whatever was printed is still parsed, and the caller has to
    // look at `exit_code` and `errors`.
    result.exit_code = run.exit_code;
    result.errors = run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto fields = fields_of(line);
        if (line.rfind("stream|", 0) == 0) {
            StreamInfo stream;
            stream.index = number<int>(fields.count("index") ? fields.at("index") : "").value_or(-1);
            stream.codec_type = fields.count("codec_type") ? fields.at("codec_type") : "";
            stream.codec_name = fields.count("codec_name") ? fields.at("codec_name") : "";
            const std::string tb = fields.count("time_base") ? fields.at("time_base") : "";
            const auto slash = tb.find('/');
            // "1/90000" becomes 1 and 90000; without a slash the defaults of 1/1 stay.
            if (slash != std::string::npos) {
                stream.time_base_num = number<std::int64_t>(tb.substr(0, slash)).value_or(1);
                stream.time_base_den = number<std::int64_t>(tb.substr(slash + 1)).value_or(1);
            }
            stream.duration_seconds =
                number<double>(fields.count("duration") ? fields.at("duration") : "").value_or(0);
            result.streams.push_back(stream);
        } else if (line.rfind("format|", 0) == 0) {
            result.duration_seconds = number<double>(fields.count("duration") ? fields.at("duration") : "").value_or(0);
        } else if (line.rfind("packet|", 0) == 0) {
            const auto stream = number<int>(fields.count("stream_index") ? fields.at("stream_index") : "");
            const auto pts = number<std::int64_t>(fields.count("pts") ? fields.at("pts") : "");
            const auto pos = number<std::uint64_t>(fields.count("pos") ? fields.at("pos") : "");
            const auto size = number<std::uint64_t>(fields.count("size") ? fields.at("size") : "");
            // Packets without a time stamp or a position cannot be matched or
            // placed; the samples have none.
            if (!stream || !pts || !pos || !size) continue;
            const std::string flags = fields.count("flags") ? fields.at("flags") : "";
            // ffprobe puts 'K' first in the flags of a keyframe packet, as in "K__".
            result.packets.push_back({*stream, *pts, *pos, *size, !flags.empty() && flags[0] == 'K'});
        }
    }
    return result;
}

FrameHashes MediaTools::frame_hashes(const std::filesystem::path& file,
                                     const std::optional<std::string>& seek_seconds) const {
    std::vector<std::string> args{utf8(ffmpeg_), "-nostdin", "-v", "quiet"};
    if (seek_seconds) {
        // No accurate seek: decoding starts at the keyframe and nothing is
        // trimmed, so both files hand the decoder the same packets.
        args.insert(args.end(), {"-noaccurate_seek", "-ss", *seek_seconds});
    }
    // Keep the container's time stamps and every frame as decoded (no frame
    // rate conversion, no rescaling to the first frame's size), and hash the
    // audio as 32-bit float so no conversion can hide a difference.
    args.insert(args.end(), {"-i", utf8(file), "-map", "0", "-copyts", "-enc_time_base", "-1", "-fps_mode",
                             "passthrough", "-autoscale", "0", "-c:v", "rawvideo", "-c:a", "pcm_f32le", "-f",
                             "framemd5", "-"});
    const ProcessResult run = run_program(args, scratch_);

    FrameHashes hashes;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // framemd5 starts its header lines with '#'; the rest are one frame each.
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash
        std::vector<std::string> columns;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) columns.push_back(trimmed(cell));
        if (columns.size() != 6) continue;
        const auto stream = number<int>(columns[0]);
        const auto pts = number<std::int64_t>(columns[2]);
        if (!stream || !pts) continue;
        // The time stamp counts in the stream's own ticks, which `-copyts` and `-enc_time_base -1`
        // ask ffmpeg to keep, so that it can equal a packet's `pts` from `probe`. If a key comes
        // twice, the first hash stays.
        hashes.emplace(FrameKey{*stream, *pts}, columns[5]);
    }
    return hashes;
}

ComparablePlan plan_comparable_frames(const ProbeResult& original, std::uint64_t intact_begin,
                                      std::uint64_t intact_end) {
    std::map<int, const StreamInfo*> streams;
    for (const StreamInfo& s : original.streams) streams[s.index] = &s;

    ComparablePlan plan;
    std::map<int, bool> chain_intact;   // video: the group of pictures so far is intact
    std::map<int, bool> previous_intact;  // audio: the packet before is intact
    std::set<int> video_seen;
    std::optional<int> first_video;
    bool seek_decided = false;

    // Relies on the packets being in decoding order within each stream, since both maps carry the
    // state of the packets before.
    for (const PacketInfo& p : original.packets) {
        const auto found = streams.find(p.stream);
        if (found == streams.end()) continue;
        const StreamInfo& stream = *found->second;
        // Checking the size first keeps the subtraction from wrapping below zero. With the stretch
        // [100, 500), a packet at 450 of size 50 is intact (450 <= 450), one of size 51 is not
        // (450 > 449).
        const bool intact = p.pos >= intact_begin && p.size <= intact_end && p.pos <= intact_end - p.size;
        const FrameKey key{p.stream, p.pts};

        if (stream.codec_type == "video") {
            if (!first_video) first_video = p.stream;
            const bool first_packet_of_stream = video_seen.insert(p.stream).second;
            if (p.keyframe) {
                // A keyframe starts afresh, whatever was damaged before it.
                chain_intact[p.stream] = intact;
                if (intact && !seek_decided && p.stream == *first_video) {
                    seek_decided = true;
                    // When the stream's very first packet is this keyframe, nothing of the stream
                    // lies in front of it and decoding can start at the beginning.
                    if (!first_packet_of_stream) {
                        // Start just past the keyframe's time so rounding can
                        // never land on the damaged group before it.
                        char text[64];
                        const double seconds = static_cast<double>(p.pts) *
                                                   static_cast<double>(stream.time_base_num) /
                                                   static_cast<double>(stream.time_base_den) +
                                               0.000001;
                        // Six decimals are needed to keep the added microsecond: pts 180000 at
                        // 1/90000 gives "2.000001".
                        std::snprintf(text, sizeof text, "%.6f", seconds);
                        plan.seek_seconds = text;
                    }
                }
            } else {
                // One damaged packet rules out the rest of its group, even later packets that are
                // intact. A stream that opens without a keyframe starts as false, so nothing
                // qualifies until one comes.
                chain_intact[p.stream] = chain_intact[p.stream] && intact;
            }
            if (chain_intact[p.stream]) plan.frames.push_back(key);
        } else if (stream.codec_type == "audio") {
            // The first packet of a stream has nothing before it to depend on.
            const auto previous = previous_intact.try_emplace(p.stream, true).first;
            if (intact && previous->second) plan.frames.push_back(key);
            // Set after the test, ready for the next packet. For intact, damaged, intact, intact,
            // only the first and fourth frames qualify.
            previous->second = intact;
        }
    }
    return plan;
}

}  // namespace recording_tests
