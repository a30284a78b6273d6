#include "engine/rebuild/rebuild.h"

#include <algorithm>

#include "engine/platform/file_io.h"
#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/index_writer.h"
#include "engine/rebuild/media_copy.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/rebuild_notes.h"
#include "engine/rebuild/reference_choice.h"
#include "engine/rebuild/reference_fit.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"
#include "engine/staged_copy.h"

namespace video_repair::detail {

namespace fs = std::filesystem;

namespace {

RepairResult refused(std::vector<std::string> notes) {
    RepairResult r;
    r.notes = std::move(notes);
    r.index_lost = true;
    return r;
}

std::string file_name(const fs::path& path) { return platform::display_path(path.filename()); }

}  // namespace

RepairResult rebuild_index(const fs::path& input_path, const OutputTarget& output, const fs::path& reference_path,
                            const RepairControl& control) {
    platform::InputFile input(input_path);
    const std::uint64_t size_on_disk = input.size();
    const auto mdat = find_media_data(input, size_on_disk);
    if (!mdat) return refused({std::string(NO_MEDIA_DATA_NOTE)});

    // A folder of the user's recordings: the one that fits is chosen.
    std::vector<std::string> notes;
    fs::path chosen = reference_path;
    std::error_code not_a_folder;
    if (fs::is_directory(reference_path, not_a_folder)) {
        ReferenceChoice choice = choose_reference(reference_path, input, *mdat, {input_path, output.destination});
        if (!choice.chosen) return refused(std::move(choice.notes));
        chosen = *choice.chosen;
        notes = std::move(choice.notes);
    }
    const auto choice_notes = static_cast<std::ptrdiff_t>(notes.size());
    const std::string reference_name = file_name(chosen);
    ReferenceReading reading;
    {
        platform::InputFile reference(chosen);
        reading = read_reference(reference, reference.size(), control.cancel);
    }
    if (!reading.reference) return refused({reference_refused_note(reference_name, *reading.problem)});
    const Reference& ref = *reading.reference;

    // A second video track of the same codec whose pictures parse against
    // the main video's parameter sets would be taken for the main video's.
    for (std::size_t i = 0; i < ref.tracks.size(); ++i)
        if (i != ref.video_track && ref.tracks[i].kind == TrackKind::Video &&
            ref.tracks[i].codec == ref.tracks[ref.video_track].codec && !second_video_told_apart(ref, i))
            return refused({second_video_refused_note(reference_name, ref, i)});
    const std::vector<bool> wanted = tracks_looked_for(ref);
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
        const TrackKind kind = ref.tracks[i].kind;
        if (kind == TrackKind::Video && second_video_told_apart(ref, i))
            notes.push_back(track_left_out_note(ref, i, second_video_left_out_reason(ref.tracks[i])));
        else if (kind == TrackKind::Aac && !aac_splitting_available())
            notes.push_back(track_left_out_note(ref, i, "this build can't split AAC audio (" + aac_splitting_problem() + ")"));
        else if (!wanted[i])
            notes.push_back(track_left_out_note(ref, i, "its data can't be told apart in the damaged file"));
    }

    // Sound between the pictures that this build cannot split is stepped
    // over up to the next bytes that read as a picture, and bytes inside it
    // may: every picture must then follow on from the one before it, and
    // pictures that do not are that sound's, not another camera's.
    const bool sound_stepped_over = std::any_of(ref.gap_pattern.begin(), ref.gap_pattern.end(), [&](std::size_t t) {
        return ref.tracks[t].kind == TrackKind::Aac && !wanted[t];
    });

    // The reference must fit before anything is written: proven on the
    // first pictures of the media data.
    const FitProof proof = prove_fit(ref, input, mdat->scan_from, mdat->scan_to, control.cancel);
    if (!proof.fits && sound_stepped_over && proof.out_of_order)
        return refused({std::string(UNSPLIT_SOUND_MISREAD_NOTE)});
    if (!proof.fits)
        return refused({proof.why.empty() ? std::string(STREAM_MISMATCH_NOTE) : misfit_note(reference_name, proof.why)});

    // The copy of the media data starts now and runs beside the scan; one
    // bar counts both. It is dropped, with the staged file and any folders
    // made for it, when the rebuild ends in any other way than its commit.
    Progress progress(control);
    progress.set_total(mdat->scan_to + mdat->scan_to);
    StagedCopy staged(input, output);
    MediaCopy copy(input, staged.file(), mdat->scan_to, control.cancel, [&] { progress.update(mdat->scan_to); });
    progress.count_alongside(&copy.copied());
    ScanResult scan = scan_samples(input, mdat->scan_from, mdat->scan_to, ref, wanted, progress);
    if (scan.video.empty()) return refused({std::string(STREAM_MISMATCH_NOTE)});
    if (scan.why == DataEnd::EndOfData && mdat->scan_to < size_on_disk && index_cut_off(input, size_on_disk)) {
        scan.why = DataEnd::IndexStart;
        scan.stopped_at = mdat->scan_to;
    }
    // What will be called rebuilt must play: from the first keyframe on,
    // and behind each damaged stretch, or the recovery ends before it. A
    // first keyframe that is damaged itself spoils its own pictures only:
    // the copy then plays from the next one that decodes.
    const DecodableKeyframe start = first_decodable_keyframe(ref, input, scan, proof);
    if (start.failed && !start.index) return refused({undecodable_note(reference_name)});
    std::optional<std::string> start_note;
    if (start.failed) {
        start_note = damaged_first_keyframe_note(scan.video[start.first].offset, scan.video[*start.index].offset);
        drop_scan_before(scan, *start.index, ref);
    }
    std::optional<std::string> stop_note;
    if (const auto stretch = first_undecodable_resumption(ref, input, scan)) {
        stop_note = undecodable_resumption_note(scan.skipped[*stretch]);
        cut_scan_at(scan, *stretch, ref);
    }

    if (sound_stepped_over && !pictures_follow_each_other(ref, input, scan, progress))
        return refused({std::string(UNSPLIT_SOUND_MISREAD_NOTE)});

    std::vector<std::size_t> kept;
    std::uint64_t audio_frames = 0;
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
        if (!wanted[i]) continue;
        const std::uint64_t n = sample_count(ref.tracks[i], scan, i);
        if (n == 0) {
            notes.push_back(track_left_out_note(ref, i, "none of its data was found in the damaged file"));
            continue;
        }
        kept.push_back(i);
        if (ref.tracks[i].kind == TrackKind::Aac || ref.tracks[i].kind == TrackKind::Pcm) audio_frames += n;
    }
    auto plan = rebuild_plan(input, *mdat, scan.data_end);
    if (!plan) return refused({std::string(NO_ROOM_FOR_LARGE_SIZE_NOTE)});
    // What is called rebuilt must hold its own timing: a fault here is the
    // rebuild's, and no copy is better than a wrong one.
    if (const auto problem = timing_problem(ref, scan, kept)) return refused({timing_refused_note(*problem)});
    const PlannedIndex index = plan_index(ref, scan, kept);
    plan->tail.write = [&index](ByteSink& sink) { index.write_to(sink); };
    const double seconds = index.seconds;
    notes.insert(notes.begin() + choice_notes, tracks_taken_note(reference_name, ref, kept));
    notes.push_back(recovered_note(scan.video.size(), audio_frames, seconds));
    if (start_note) notes.push_back(*start_note);
    for (const SkippedStretch& s : scan.skipped) notes.push_back(skipped_note(s));
    if (stop_note) notes.push_back(*stop_note);
    notes.push_back(data_end_note(scan, mdat->scan_to));
    if (const auto coverage = coverage_note(scan, mdat->scan_from, mdat->scan_to)) notes.push_back(*coverage);

    staged.write(*plan, copy);
    const std::optional<std::string> attributes_note = staged.commit(progress);
    progress.finish();
    if (attributes_note) notes.push_back(*attributes_note);

    RepairResult result;
    result.repaired = true;
    result.output_path = output.path;
    result.notes = std::move(notes);
    result.index_lost = true;
    result.index_rebuilt = true;
    result.recovered = RecoveredMedia{scan.video.size(), audio_frames, seconds};
    return result;
}

}  // namespace video_repair::detail
