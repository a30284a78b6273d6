/*
 * Builds the sentences that tell the user what an index rebuild took, skipped, left out or
 * refused. The functions keep no state: each takes results that are already settled, such as a
 * scan, a reference or a reason in words, and returns finished text. Small helpers name tracks,
 * codecs and picture sizes, so that a track reads alike in several notes. Reasons passed in as
 * text land in the middle of a sentence, so they must be clauses without a capital or a full stop.
 */
#include "engine/rebuild/rebuild_notes.h"

#include <cstdio>

#include "engine/notes.h"

namespace video_repair::detail {

namespace {

std::string four(const FourCC& type) { return std::string(type.begin(), type.end()); }

std::string codec_name(const ReferenceTrack& t) {
    switch (t.kind) {
        // Any video codec other than H.264 is called HEVC, so a third codec would need its own
        // name here.
        case TrackKind::Video: return t.codec == VideoCodec::H264 ? "H.264" : "HEVC";
        case TrackKind::Aac: return "AAC";
        case TrackKind::Pcm: return "PCM";
        case TrackKind::Metadata:
        case TrackKind::Other: break;
    }
    return "unknown";
}

std::string track_name(const ReferenceTrack& t) {
    // Metadata has no codec name to show, so it returns before codec_name, which would call it
    // "unknown".
    if (t.kind == TrackKind::Metadata) return "metadata '" + four(t.format) + "'";
    const bool video = t.kind == TrackKind::Video;
    return std::string(video ? "video" : "audio") + " '" + four(t.format) + "' (" + codec_name(t) + ")";
}

}  // namespace

std::string reference_refused_note(const std::string& reference_name, const ReferenceProblem& problem) {
    const std::string what = problem.kind == ReferenceProblem::Kind::NotVideo ? "isn't a usable video" : "is damaged";
    return "The reference recording '" + reference_name + "' " + what + " (" + problem.detail +
           ") -- nothing was rebuilt. Choose a healthy recording made by the same camera or software.";
}

std::string tracks_taken_note(const std::string& reference_name, const Reference& ref, const std::vector<std::size_t>& kept) {
    std::string list;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The last name is joined with "and", the ones before it with commas: three tracks read
        // "A, B and C", two read "A and B".
        if (i > 0) list += i + 1 == kept.size() ? " and " : ", ";
        list += track_name(ref.tracks[kept[i]]);
    }
    return "Rebuilt the missing index (moov) from the reference recording '" + reference_name +
           "': tracks and codecs taken from it -- " + list + ".";
}

std::string track_left_out_note(const Reference& ref, std::size_t track, std::string_view why) {
    const ReferenceTrack& t = ref.tracks[track];
    const std::string handler = four(t.handler);
    // Tracks are counted from 0 in the code and from 1 in the note: index 0 reads as "track 1".
    // `why` gets its full stop here.
    return "The reference's track " + std::to_string(track + 1) + " ('" + four(t.format) + "', handler '" + handler +
           "') was left out -- " + std::string(why) + ".";
}

namespace {

// " (96x64)" for a track whose sample entry gives its picture size.
std::string picture_size_words(const ReferenceTrack& t) {
    const auto f = t.params.first_format();
    // A size that is unknown or zero gives empty text, so the sentence around it still reads well.
    if (!f || f->width == 0 || f->height == 0) return "";
    return " (" + std::to_string(f->width) + "x" + std::to_string(f->height) + ")";
}

}  // namespace

// The result is meant as the `why` of track_left_out_note, so it has no full stop of its own.
std::string second_video_left_out_reason(const ReferenceTrack& track) {
    return "it is a second video track" + picture_size_words(track) +
           ": its pictures were told apart by their own parameter sets and skipped, not rebuilt";
}

std::string second_video_refused_note(const std::string& reference_name, const Reference& ref, std::size_t track) {
    const ReferenceTrack& t = ref.tracks[track];
    std::string what = "track " + std::to_string(track + 1) + ", '" + four(t.format) + "'";
    // The size is added only where the parameter sets give one; without it the brackets hold just
    // the track number and format.
    if (const auto f = t.params.first_format(); f && f->width > 0 && f->height > 0)
        what += ", " + std::to_string(f->width) + "x" + std::to_string(f->height);
    return "The reference recording '" + reference_name + "' has a second video track (" + what +
           ") whose pictures name the same parameter sets as the main video's, so in the damaged file the two "
           "tracks' pictures can't be told apart -- nothing was rebuilt.";
}

std::string recovered_note(std::uint64_t video_frames, std::uint64_t audio_frames, double seconds) {
    // One decimal is enough for a duration: 12.34 reads "12.3". snprintf is bounded by the buffer,
    // so an absurdly large value is cut short and does not overrun it.
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    std::string text = "Recovered " + format_count(video_frames) + " video frame(s)";
    // A recording without sound gets no "0 audio frame(s)"; the count covers AAC frames and PCM
    // frames together, as rebuild_index adds them up.
    if (audio_frames > 0) text += " and " + format_count(audio_frames) + " audio frame(s)";
    return text + " -- " + secs + " second(s) of recording.";
}

// The wording follows the reason the scan stopped. `data_end` is where the recovered data ends,
// `stopped_at` where the scan gave up, and the two may differ, so the notes give both where it
// matters.
std::string data_end_note(const ScanResult& scan, std::uint64_t file_size) {
    const std::string at = "The recoverable data ends at byte " + format_count(scan.data_end);
    switch (scan.why) {
        case DataEnd::ZeroTail:
            // The subtraction is unsigned: `stopped_at` must not lie beyond `file_size`, or the
            // count would wrap to a huge number.
            return at + " -- the rest of the file (" + format_count(file_size - scan.stopped_at) +
                   " byte(s)) is filled with zero bytes.";
        case DataEnd::IndexStart:
            return at + " -- the file's own index (moov) begins at byte " + format_count(scan.stopped_at) +
                   " and is cut off by the end of the file.";
        case DataEnd::Undecodable:
            return at + " -- from byte " + format_count(scan.stopped_at) +
                   " on, the data decodes as neither video nor audio.";
        // Leaves the switch for the two endings below: data that stops short of the end, and data
        // that reaches it exactly.
        case DataEnd::EndOfData: break;
    }
    // With data ending at 900 of 1000 bytes, the note says that the file ends 100 bytes later. The
    // comparison also keeps the subtraction from wrapping.
    if (scan.data_end < file_size)
        return at + " -- the file ends " + format_count(file_size - scan.data_end) + " byte(s) later, inside a frame.";
    return at + ", the end of the file.";
}

std::string skipped_note(const SkippedStretch& stretch) {
    // `to` is the first byte after the stretch, so the length is the plain difference: from 1000
    // to 1500 is 500 bytes.
    return "Skipped bytes " + format_count(stretch.from) + " to " + format_count(stretch.to) + " (" +
           format_count(stretch.to - stretch.from) +
           " byte(s)) -- they don't decode as video or audio; the sound resumes right after them, the picture at the next keyframe.";
}

std::string timing_refused_note(const std::string& problem) {
    return "The rebuilt index did not pass its own check (" + problem +
           ") -- nothing was rebuilt, since a copy that plays wrongly is worse than none.";
}

std::string misfit_note(const std::string& reference_name, const std::string& why) {
    // `why` follows a colon, for example "its pictures are 1280x720, this file's are 1920x1080".
    // rebuild_index uses the general mismatch note when it has no reason to give.
    return "The reference recording '" + reference_name + "' doesn't fit this file: " + why +
           " -- nothing was rebuilt. Choose a recording made by the same camera or software with the same settings.";
}

std::string undecodable_note(const std::string& reference_name) {
    return "The pictures found in this file don't decode with the settings of the reference recording '" +
           reference_name +
           "' -- nothing was rebuilt. Choose a recording made by the same camera or software with the same settings.";
}

std::string damaged_first_keyframe_note(std::uint64_t damaged, std::uint64_t resumed) {
    return "The first keyframe, at byte " + format_count(damaged) +
           ", is damaged: its pictures don't decode, so the recovery starts at the next keyframe that does, at byte " +
           format_count(resumed) + "; the sound and pictures before it are left out.";
}

std::string undecodable_resumption_note(const SkippedStretch& stretch) {
    return "The recovery stops at the damaged stretch at byte " + format_count(stretch.from) +
           ": the pictures behind it don't decode.";
}

std::optional<std::string> coverage_note(const ScanResult& scan, std::uint64_t media_from, std::uint64_t media_to) {
    // Only undecodable data says nothing of itself; a zero tail, a cut-off
    // index and the end of the file have their own words.
    if (scan.why != DataEnd::Undecodable || media_to <= media_from || scan.data_end <= media_from) return std::nullopt;
    // Both lengths count from the start of the media data, not of the file. The check above has
    // made sure that neither is zero or negative.
    const std::uint64_t found = scan.data_end - media_from, all = media_to - media_from;
    // Whole percent, rounded down: 989 of 1000 bytes gives 98 and a note, 990 gives 99 and none.
    const std::uint64_t percent = found * 100 / all;
    // Nearly all: what is left is a sample the end of the file cut.
    if (percent >= 99) return std::nullopt;
    return "The frames found reach " + std::to_string(percent) + " % into the file's media data (" + format_count(found) +
           " of " + format_count(all) + " byte(s)).";
}

}  // namespace video_repair::detail
