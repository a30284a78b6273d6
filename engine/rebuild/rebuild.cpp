#include "engine/rebuild/rebuild.h"

#include "engine/platform/file_io.h"
#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/index_writer.h"
#include "engine/rebuild/media_copy.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/rebuild_notes.h"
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
    const std::string reference_name = file_name(reference_path);
    ReferenceReading reading;
    {
        platform::InputFile reference(reference_path);
        reading = read_reference(reference, platform::file_size(reference_path));
    }
    if (!reading.reference) return refused({reference_refused_note(reference_name, *reading.problem)});
    const Reference& ref = *reading.reference;

    platform::InputFile input(input_path);
    const std::uint64_t size_on_disk = input.size();
    const auto mdat = find_media_data(input, size_on_disk);
    if (!mdat) return refused({std::string(NO_MEDIA_DATA_NOTE)});

    std::vector<std::string> notes;
    std::vector<bool> wanted(ref.tracks.size(), false);
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) {
        const TrackKind kind = ref.tracks[i].kind;
        wanted[i] = kind == TrackKind::Video ? i == ref.video_track : kind == TrackKind::Pcm || (kind == TrackKind::Aac && aac_splitting_available());
        if (kind == TrackKind::Aac && !aac_splitting_available())
            notes.push_back(track_left_out_note(ref, i, "this build can't split AAC audio (" + aac_splitting_problem() + ")"));
        else if (!wanted[i])
            notes.push_back(track_left_out_note(ref, i, "its data can't be told apart in the damaged file"));
    }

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
        if (i != ref.video_track) audio_frames += n;
    }
    auto plan = rebuild_plan(input, *mdat, scan.data_end);
    if (!plan) return refused({std::string(NO_ROOM_FOR_LARGE_SIZE_NOTE)});
    const PlannedIndex index = plan_index(ref, scan, kept);
    plan->tail.write = [&index](ByteSink& sink) { index.write_to(sink); };
    const double seconds = index.seconds;
    notes.insert(notes.begin(), tracks_taken_note(reference_name, ref, kept));
    notes.push_back(recovered_note(scan.video.size(), audio_frames, seconds));
    for (const SkippedStretch& s : scan.skipped) notes.push_back(skipped_note(s));
    notes.push_back(data_end_note(scan, mdat->scan_to));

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
