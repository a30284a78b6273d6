/*
 * Measures how much of an original recording a rebuilt copy brings back. decode_recording runs
 * ffmpeg and keys each frame's hash by stream and exact time, while frames_to_recover works from a
 * probe of the original to pick the frames that damage left decodable. judge_copy joins the two:
 * it looks up each wanted frame's hash in the original, estimates one time shift per stream and
 * damaged stretch, and counts the frames the copy has at the shifted time. Frames judged by packet
 * are found only if add_packets has filled in the copy first.
 */
#include "frame_judge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>
#include <sstream>

#include "media.h"

namespace recording_tests {
namespace {

// Strips blanks only, not tabs or line ends; text of nothing but blanks becomes empty.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Succeeds only when the number takes up the whole text, so "12x" and "" fail. Leading blanks fail
// as well, hence the trimming before. After a failure such as "12x", value may already hold 12.
template <typename T>
bool parse_number(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end;
}

// An empty part between two separators is kept, but nothing follows a final separator: "a,,b"
// gives three parts and "a,b," two.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(trimmed(part));
    return parts;
}

// The header lines of ffmpeg's framemd5 output name each output stream's
// type and time base: "#media_type 1: audio", "#tb 1: 1/44100".
struct OutputStream {
    std::string media_type;
    std::int64_t tb_num = 1;
    std::int64_t tb_den = 1;
};

// For "#tb 1: 1/44100" the space is at 3 and the colon at 5, which gives the name "tb", the index
// 1 and the value "1/44100". Lines without a stream index, such as "#format: frame checksums",
// have their colon before the first space and are passed over.
void read_header_line(const std::string& line, std::map<int, OutputStream>& outputs) {
    const auto space = line.find(' ');
    const auto colon = line.find(':');
    if (space == std::string::npos || colon == std::string::npos || colon < space) return;
    const std::string name = line.substr(1, space - 1);
    int index = 0;
    if (!parse_number(trimmed(line.substr(space + 1, colon - space - 1)), index)) return;
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "media_type") {
        // Indexing creates the entry, so the type and time base of a stream may arrive in either
        // order.
        outputs[index].media_type = value;
    } else if (name == "tb") {
        const auto slash = value.find('/');
        if (slash == std::string::npos) return;
        parse_number(value.substr(0, slash), outputs[index].tb_num);
        parse_number(value.substr(slash + 1), outputs[index].tb_den);
    }
}

bool is_pcm(const std::string& codec_name) { return codec_name.rfind("pcm_", 0) == 0; }

// Stretches are half-open. With [100, 200) damaged, 10 bytes at 90 and a packet at 200 lie
// outside, while 11 bytes at 90 touch it. The sum pos + size must not overflow; the caller checks
// the packet against its end first.
bool lies_outside(std::uint64_t pos, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& damaged) {
    return std::none_of(damaged.begin(), damaged.end(), [&](const auto& stretch) {
        return pos < stretch.second && pos + size > stretch.first;
    });
}

}  // namespace

// Equality compares numerator and denominator, so each time must have one form only: 3003 in units
// of 1/90000 becomes 1001/30000. Zero becomes 0/1, because the gcd of 0 and the denominator is the
// denominator itself.
Instant instant_of(std::int64_t pts, std::int64_t time_base_num, std::int64_t time_base_den) {
    std::int64_t num = pts * time_base_num;
    std::int64_t den = time_base_den;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const std::int64_t divisor = std::gcd(num, den);
    if (divisor > 1) {
        num /= divisor;
        den /= divisor;
    }
    return {num, den};
}

// Goes through instant_of to reduce the result again: 1/10 + 1/20 is 30/200, stored as 3/20.
Instant operator+(const Instant& a, const Instant& b) {
    return instant_of(a.num * b.den + b.num * a.den, 1, a.den * b.den);
}

Instant operator-(const Instant& a, const Instant& b) { return a + Instant{-b.num, b.den}; }

// A nonzero exit status is recorded, not thrown, and the frames printed up to then are kept. The
// question marks in the stream maps let a file without video or without audio decode as well.
DecodedRecording decode_recording(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                  const std::filesystem::path& scratch) {
    // The container's time stamps and every frame as decoded (no frame rate
    // conversion, no rescaling to the first frame's size); audio hashed as
    // 32-bit float so that no conversion can hide a difference.
    const ProcessResult run =
        run_program({utf8(ffmpeg), "-nostdin", "-v", "quiet", "-i", utf8(file), "-map", "0:v?", "-map", "0:a?",
                     "-copyts", "-enc_time_base", "-1", "-fps_mode", "passthrough", "-autoscale", "0", "-c:v",
                     "rawvideo", "-c:a", "pcm_f32le", "-f", "framemd5", "-"},
                    scratch);
    DecodedRecording decoded;
    decoded.exit_code = run.exit_code;
    std::map<int, OutputStream> outputs;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            read_header_line(line, outputs);
            continue;
        }
        // stream, dts, pts, duration, size, hash
        const std::vector<std::string> columns = split(line, ',');
        int index = 0;
        std::int64_t pts = 0;
        // Lines that don't have six columns with a readable stream and pts are skipped. A frame is
        // placed by its pts; the dts column is not used.
        if (columns.size() != 6 || !parse_number(columns[0], index) || !parse_number(columns[2], pts)) continue;
        const auto output = outputs.find(index);
        if (output == outputs.end()) continue;
        // Output streams come in the order mapped: video, then audio, each
        // in the input's order, so the ordinal is the output's rank in its type.
        int ordinal = 0;
        for (const auto& [other, stream] : outputs)
            if (other < index && stream.media_type == output->second.media_type) ++ordinal;
        const FrameId id{{output->second.media_type, ordinal},
                         instant_of(pts, output->second.tb_num, output->second.tb_den)};
        // emplace keeps the first hash when two frames of a stream share one time.
        decoded.hashes.emplace(id, columns[5]);
    }
    return decoded;
}

std::string decoder_errors(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                           const std::filesystem::path& scratch) {
    const ProcessResult run = run_program(
        {utf8(ffmpeg), "-nostdin", "-v", "error", "-i", utf8(file), "-map", "0:v?", "-map", "0:a?", "-f", "null", "-"},
        scratch);
    std::string errors = run.err;
    // Added so that a failed run never looks like clean playback, even if ffmpeg printed nothing.
    if (run.exit_code != 0) errors += "(ffmpeg exited with status " + std::to_string(run.exit_code) + ")";
    return errors;
}

// Counts up separately for each codec type, in the probe's order: video, audio, audio become
// "video 0", "audio 0", "audio 1". These keys have to agree with the ordinals decode_recording
// gives, or no hash would be found for a wanted frame.
std::map<int, StreamKey> stream_keys(const ProbeResult& probe) {
    std::map<int, StreamKey> keys;
    std::map<std::string, int> seen;
    for (const StreamInfo& s : probe.streams) keys[s.index] = {s.codec_type, seen[s.codec_type]++};
    return keys;
}

// Times are appended, so a second call with the same probe would list each packet twice. Packets
// of streams the probe does not describe are left out.
void add_packets(DecodedRecording& decoded, const ProbeResult& probe) {
    const std::map<int, StreamKey> keys = stream_keys(probe);
    std::map<int, const StreamInfo*> streams;
    for (const StreamInfo& s : probe.streams) streams[s.index] = &s;
    for (const PacketInfo& p : probe.packets) {
        const auto found = streams.find(p.stream);
        if (found == streams.end()) continue;
        decoded.packet_times[{keys.at(p.stream), {p.pos, p.size}}].push_back(
            instant_of(p.pts, found->second->time_base_num, found->second->time_base_den));
    }
}

// Walks the packets once and carries the state of each stream along, so the result depends on each
// stream's packets being listed in decoding order.
std::vector<WantedFrame> frames_to_recover(const ProbeResult& original, std::uint64_t begin, std::uint64_t end,
                                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& damaged) {
    const std::map<int, StreamKey> keys = stream_keys(original);
    std::map<int, const StreamInfo*> streams;
    for (const StreamInfo& s : original.streams) streams[s.index] = &s;

    std::vector<WantedFrame> frames;
    std::map<int, bool> group_intact;     // video: every packet since the keyframe is intact
    std::map<int, bool> previous_intact;  // AAC: the packet before is intact
    for (const PacketInfo& p : original.packets) {
        const auto found = streams.find(p.stream);
        if (found == streams.end()) continue;
        const StreamInfo& stream = *found->second;
        // p.size <= end comes before the subtraction because end - p.size would wrap around for a
        // larger packet.
        const bool intact =
            p.pos >= begin && p.size <= end && p.pos <= end - p.size && lies_outside(p.pos, p.size, damaged);
        // Counts the stretches that end at or before the packet: with [100, 200) damaged, a packet
        // at 200 has one before it and a packet at 50 has none.
        const int before = static_cast<int>(std::count_if(damaged.begin(), damaged.end(), [&](const auto& stretch) {
            return stretch.second <= p.pos;
        }));
        const WantedFrame frame{{keys.at(p.stream), instant_of(p.pts, stream.time_base_num, stream.time_base_den)},
                                before,
                                {p.pos, p.size},
                                stream.codec_type == "audio" && !is_pcm(stream.codec_name) && before > 0};
        if (stream.codec_type == "video") {
            // Starts as false, so packets ahead of the stream's first keyframe are not wanted:
            // nothing shows that what they refer to is there.
            bool& group = group_intact.try_emplace(p.stream, false).first->second;
            // Only a keyframe can make the group good again. Keyframe intact, next damaged, next
            // intact, keyframe intact gives wanted, not, not, wanted.
            group = p.keyframe ? intact : group && intact;
            if (group) frames.push_back(frame);
        } else if (stream.codec_type == "audio") {
            if (is_pcm(stream.codec_name)) {
                if (intact) frames.push_back(frame);
                continue;
            }
            // The first packet of a stream has nothing before it to depend on.
            bool& previous = previous_intact.try_emplace(p.stream, true).first->second;
            // Tested before previous is updated. Intact, damaged, intact, intact gives wanted,
            // not, not, wanted: the third packet is whole but overlaps the damaged one.
            if (intact && previous) frames.push_back(frame);
            previous = intact;
        }
    }
    return frames;
}

namespace {

using HashTimes = std::map<std::pair<StreamKey, std::string>, std::vector<Instant>>;

// Where the copy has the frame `f`, by hash or by packet; none when nowhere.
const std::vector<Instant>* times_in_copy(const WantedFrame& f, const std::string& hash, const DecodedRecording& copy,
                                          const HashTimes& copy_times) {
    // The returned pointers lead into the maps passed in and hold only while those stay unchanged.
    if (f.by_packet) {
        const auto found = copy.packet_times.find({f.id.stream, f.place});
        return found == copy.packet_times.end() ? nullptr : &found->second;
    }
    const auto found = copy_times.find({f.id.stream, hash});
    return found == copy_times.end() ? nullptr : &found->second;
}

// How far `frames` (one stream, after one stretch) moved in the copy. With
// exact times: the shift that puts the most of them onto their copies, the
// smallest such shift when several do as well. With a tolerance, where each
// frame moved by a slightly different amount: the median shift of the
// frames found once in the copy.
Instant best_shift(const std::vector<const WantedFrame*>& frames, const DecodedRecording& original,
                   const DecodedRecording& copy, const HashTimes& copy_times, double tolerance_seconds) {
    std::map<Instant, std::size_t> votes;
    std::vector<Instant> single;
    for (const WantedFrame* f : frames) {
        const auto want = original.hashes.find(f->id);
        if (want == original.hashes.end()) continue;
        const std::vector<Instant>* times = times_in_copy(*f, want->second, copy, copy_times);
        if (times == nullptr) continue;
        // Equal frames, such as silence, share a hash and so vote for several shifts. The true
        // shift collects a vote from each frame that came back, while chance matches tend to
        // scatter.
        for (const Instant& t : *times) ++votes[t - f->id.time];
        // A frame found at several places would bring wrong shifts into the median.
        if (times->size() == 1) single.push_back(times->front() - f->id.time);
    }
    if (tolerance_seconds > 0) {
        // Without a frame that is found exactly once there is nothing to measure, and the shift is
        // zero.
        if (single.empty()) return {};
        std::sort(single.begin(), single.end());
        // For an even number this is the upper of the two middle values: the third of four.
        return single[single.size() / 2];
    }
    Instant best{};
    std::size_t most = 0;
    // The first shift always replaces the zero start, since its count is at least 1. If -1/10 and
    // 1/10 tie, the negative one stays, because it comes first in the map and the other is not
    // strictly nearer.
    for (const auto& [shift, count] : votes) {
        const bool nearer = std::abs(shift.seconds()) < std::abs(best.seconds());
        if (count > most || (count == most && nearer)) {
            best = shift;
            most = count;
        }
    }
    return best;
}

}  // namespace

std::vector<StreamVerdict> judge_copy(const DecodedRecording& original, const DecodedRecording& copy,
                                      const std::vector<WantedFrame>& wanted, double tolerance_seconds) {
    std::map<StreamKey, StreamVerdict> verdicts;
    // Gives each stream of the original a verdict, even one with no wanted frames, whose expected
    // count then stays 0.
    for (const auto& [id, hash] : original.hashes) verdicts[id.stream].stream = id.stream;
    HashTimes copy_times;
    // Turns the copy's map around, from hash to times, so that a frame can be found wherever it
    // went.
    for (const auto& [id, hash] : copy.hashes) copy_times[{id.stream, hash}].push_back(id.time);

    // The shift of each stream after each stretch.
    std::map<std::pair<StreamKey, int>, std::vector<const WantedFrame*>> groups;
    for (const WantedFrame& f : wanted) groups[{f.id.stream, f.stretches_before}].push_back(&f);
    std::map<std::pair<StreamKey, int>, Instant> shifts;
    for (const auto& [key, frames] : groups) {
        // Frames before the first stretch get no shift: they have to be at their own times.
        if (key.second == 0) continue;
        shifts[key] = best_shift(frames, original, copy, copy_times, tolerance_seconds);
        std::vector<Instant>& list = verdicts[key.first].shift_after_stretch;
        // Slots are numbered from stretch 1. If the only wanted frames come after stretch 3, the
        // list grows to three and the first two slots hold zero.
        if (list.size() < static_cast<std::size_t>(key.second)) list.resize(static_cast<std::size_t>(key.second));
        list[static_cast<std::size_t>(key.second - 1)] = shifts[key];
    }

    for (const WantedFrame& f : wanted) {
        const auto want = original.hashes.find(f.id);
        if (want == original.hashes.end()) continue;
        StreamVerdict& verdict = verdicts[f.id.stream];
        ++verdict.expected;
        Instant expected_at = f.id.time;
        // at() finds an entry here, since the loop above stored a shift for every group of wanted
        // frames behind a stretch.
        if (f.stretches_before > 0) expected_at = expected_at + shifts.at({f.id.stream, f.stretches_before});
        const std::vector<Instant>* times = times_in_copy(f, want->second, copy, copy_times);
        const bool same = times != nullptr && std::any_of(times->begin(), times->end(), [&](const Instant& t) {
            // The tolerance is inclusive: with 0.1 s, a frame expected at 0.4 s may be found at
            // 0.42 s. Without one the fractions must be equal, with no rounding involved.
            return tolerance_seconds > 0 ? std::abs((t - expected_at).seconds()) <= tolerance_seconds
                                         : t == expected_at;
        });
        if (same) {
            ++verdict.identical;
            continue;
        }
        if (times != nullptr) ++verdict.at_other_times;
        if (verdict.first_lost.size() < 4) {
            // "differs" means the copy has some frame of this stream exactly at the expected time,
            // "missing" that it has none there. The text gives the frame's time in the original,
            // before any shift.
            const bool occupied = copy.hashes.count({f.id.stream, expected_at}) > 0;
            char text[64];
            std::snprintf(text, sizeof text, "%.3f s %s", f.id.time.seconds(), occupied ? "differs" : "missing");
            verdict.first_lost.emplace_back(text);
        }
    }
    std::vector<StreamVerdict> list;
    // Map order puts audio streams ahead of video streams, whatever their order in the file.
    for (auto& [key, verdict] : verdicts) list.push_back(std::move(verdict));
    return list;
}

// Compares only stretches for which both streams have a slot. Shifts of -0.2 s and -0.15 s give
// 0.05; a single stream gives 0.
double largest_drift(const std::vector<StreamVerdict>& verdicts) {
    double drift = 0;
    for (const StreamVerdict& a : verdicts)
        for (const StreamVerdict& b : verdicts)
            for (std::size_t i = 0; i < std::min(a.shift_after_stretch.size(), b.shift_after_stretch.size()); ++i)
                drift = std::max(drift, std::abs(a.shift_after_stretch[i].seconds() - b.shift_after_stretch[i].seconds()));
    return drift;
}

// With a share of 0.97, a stream expecting 8 frames needs all 8, since 7 is below 7.76. A stream
// expecting none passes, and so does an empty list.
bool every_stream_recovered(const std::vector<StreamVerdict>& verdicts, double share) {
    return std::all_of(verdicts.begin(), verdicts.end(), [share](const StreamVerdict& v) {
        if (v.expected == 0) return true;
        return v.identical > 0 &&
               static_cast<double>(v.identical) >= share * static_cast<double>(v.expected);
    });
}

// One stream reads like "video 0: 7 of 8 (1 more at other times) (moved -0.200 s after damaged
// stretch 1) (lost: 0.300 s missing;)".
std::string describe(const std::vector<StreamVerdict>& verdicts) {
    std::string text;
    for (const StreamVerdict& v : verdicts) {
        if (!text.empty()) text += ", ";
        text += v.stream.label() + ": " + std::to_string(v.identical) + " of " + std::to_string(v.expected);
        if (v.at_other_times > 0) text += " (" + std::to_string(v.at_other_times) + " more at other times)";
        for (std::size_t i = 0; i < v.shift_after_stretch.size(); ++i) {
            char shift[80];
            std::snprintf(shift, sizeof shift, " (moved %+.3f s after damaged stretch %zu)",
                          v.shift_after_stretch[i].seconds(), i + 1);
            text += shift;
        }
        if (!v.first_lost.empty()) {
            text += " (lost:";
            for (const std::string& lost : v.first_lost) text += " " + lost + ";";
            text += ")";
        }
    }
    return text;
}

}  // namespace recording_tests
