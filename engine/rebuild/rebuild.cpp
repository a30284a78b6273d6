#include "engine/rebuild/rebuild.h"

#include <algorithm>

#include "engine/format/box_walk.h"
#include "engine/platform/file_io.h"
#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/index_writer.h"
#include "engine/rebuild/media_copy.h"
#include "engine/rebuild/rebuild_notes.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"
#include "engine/staged_copy.h"

namespace video_repair::detail {

namespace fs = std::filesystem;

namespace {

// Boxes that may stand right behind a media data box whose size is right.
bool follows_media_data(const FourCC& type) { return is_valid_type(type) && is_known_type(type); }

RepairResult refused(std::vector<std::string> notes) {
    RepairResult r;
    r.notes = std::move(notes);
    r.index_lost = true;
    return r;
}

void refuse_output_onto(const fs::path& other, const fs::path& output_path, const char* what) {
    if (platform::names_one_file(other, output_path))
        throw RepairRefused("The output '" + platform::display_path(output_path) + "' is the " + what +
                            " itself -- choose a different name for the repaired copy.");
}

std::string file_name(const fs::path& path) { return platform::display_path(path.filename()); }

// Writes the streamed index into the staged file from `at` on.
class StagedIndexSink final : public IndexSink {
public:
    StagedIndexSink(platform::StagedOutputFile& output, std::uint64_t at) : output_(output), at_(at) {}
    void write(ByteSpan bytes) override {
        output_.write_at(at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }

private:
    platform::StagedOutputFile& output_;
    std::uint64_t at_;
};

// The staged copy, its media data copied alongside the scan: the input's
// bytes up to the samples' end, the plan's overlays, then the index.
void complete_copy(platform::StagedOutputFile& staged, MediaCopy& copy, const RepairPlan& plan, const PlannedIndex& index,
                   Progress& progress, std::uint64_t scanned) {
    copy.finish(plan.copy_length, [&] { progress.update(scanned); });
    staged.set_length(plan.copy_length);
    for (const Overlay& o : plan.overlays) staged.write_at(o.offset, o.bytes.data(), o.bytes.size());
    StagedIndexSink sink(staged, plan.copy_length);
    index.write_to(sink);
}

}  // namespace

std::optional<MediaData> find_media_data(Reader& input, std::uint64_t file_size) {
    ReaderHeaders headers(input);
    BoxWalk walk(headers, 0, file_size);
    for (;;) {
        const BoxStep step = walk.next();
        if (!step.has_header() || !is_valid_type(step.box.box_type)) return std::nullopt;
        if (step.box.box_type == MDAT) {
            MediaData m;
            m.offset = step.box.offset;
            m.header_len = step.box.header_len;
            m.scan_from = m.offset + m.header_len;
            m.scan_to = file_size;
            // A size that lands on a real box is believed; 0, too small or
            // past the end (a recording cut short) leaves the whole rest.
            if (step.found == BoxFound::Box && step.box.size != 0 && step.end < file_size) {
                const BoxStep next = box_step_at(headers, step.end, file_size);
                if (next.has_header() && follows_media_data(next.box.box_type)) m.scan_to = step.end;
            }
            return m;
        }
        if (step.found != BoxFound::Box) return std::nullopt;
    }
}

bool index_cut_off(Reader& input, std::uint64_t file_size) {
    ReaderHeaders headers(input);
    BoxWalk walk(headers, 0, file_size);
    for (;;) {
        const BoxStep step = walk.next();
        if (!step.has_header() || !is_valid_type(step.box.box_type)) return false;
        if (step.found == BoxFound::PastRangeEnd) return step.box.box_type == MOOV;
        // A size-0 box reaches the end of the file, so nothing behind it is cut off.
        if (step.found != BoxFound::Box) return false;
    }
}

std::optional<RepairPlan> rebuild_plan(Reader& input, const MediaData& mdat, std::uint64_t data_end) {
    RepairPlan plan;
    plan.outcome = RepairPlan::Outcome::Repaired;
    plan.copy_length = data_end;
    const std::uint64_t size = data_end - mdat.offset;
    if (mdat.header_len == LARGE_HEADER_LEN) {
        Overlay o{mdat.offset + 8, std::vector<std::uint8_t>(8)};
        store_be64(o.bytes.data(), size);
        plan.overlays.push_back(std::move(o));
    } else if (size <= UINT32_MAX) {
        Overlay o{mdat.offset, std::vector<std::uint8_t>(4)};
        store_be32(o.bytes.data(), static_cast<std::uint32_t>(size));
        plan.overlays.push_back(std::move(o));
    } else {
        // An 8-byte free/wide/skip box right before the header is the room
        // writers leave for this: the two headers become one 16-byte header.
        if (mdat.offset < SHORT_HEADER_LEN) return std::nullopt;
        ReaderHeaders headers(input);
        const BoxStep before = box_step_at(headers, mdat.offset - SHORT_HEADER_LEN, mdat.offset);
        const FourCC& type = before.box.box_type;
        if (before.found != BoxFound::Box || before.box.size != SHORT_HEADER_LEN ||
            !(type == FREE || type == WIDE || type == SKIP))
            return std::nullopt;
        Overlay o{mdat.offset - SHORT_HEADER_LEN, std::vector<std::uint8_t>(LARGE_HEADER_LEN)};
        store_be32(o.bytes.data(), 1);
        std::copy(MDAT.begin(), MDAT.end(), o.bytes.begin() + 4);
        store_be64(o.bytes.data() + 8, size + SHORT_HEADER_LEN);
        plan.overlays.push_back(std::move(o));
    }
    return plan;
}

void refuse_output_onto_reference(const fs::path& reference_path, const fs::path& output_path, const fs::path& destination) {
    refuse_output_onto(reference_path, output_path, "reference recording");
    if (destination != output_path) refuse_output_onto(reference_path, destination, "reference recording");
}

RepairResult rebuild_index(const fs::path& input_path, const fs::path& output_path, const fs::path& destination,
                            const fs::path& reference_path, const RepairControl& control) {
    refuse_output_onto_reference(reference_path, output_path, destination);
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
            notes.push_back(track_left_out_note(ref, i, "this build can't split AAC audio (it was built without FFmpeg)"));
        else if (!wanted[i])
            notes.push_back(track_left_out_note(ref, i, "its data can't be told apart in the damaged file"));
    }

    // The copy of the media data starts now and runs beside the scan; one
    // bar counts both. It is dropped, with the staged file and any folders
    // made for it, when the rebuild ends in any other way than its commit.
    Progress progress(control);
    progress.set_total(mdat->scan_to + mdat->scan_to);
    const fs::path folder = destination.parent_path();
    platform::CreatedFolders folders(folder.empty() ? fs::path(".") : folder);
    platform::StagedOutputFile staged(destination, &input);
    MediaCopy copy(input, staged, mdat->scan_to, control.cancel);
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
    const auto plan = rebuild_plan(input, *mdat, scan.data_end);
    if (!plan) return refused({std::string(NO_ROOM_FOR_LARGE_SIZE_NOTE)});
    const PlannedIndex index = plan_index(ref, scan, kept);
    const double seconds = index.seconds;
    notes.insert(notes.begin(), tracks_taken_note(reference_name, ref, kept));
    notes.push_back(recovered_note(scan.video.size(), audio_frames, seconds));
    for (const SkippedStretch& s : scan.skipped) notes.push_back(skipped_note(s));
    notes.push_back(data_end_note(scan, mdat->scan_to));

    complete_copy(staged, copy, *plan, index, progress, mdat->scan_to);
    // What was read must still be the file: a copy of a file that was
    // shortened and regrown would hold zeros where its index was.
    input.check_unchanged();
    progress.check_cancel();
    staged.commit(!control.keep_existing_output);
    folders.keep();
    progress.finish();
    if (const std::optional<std::string> note = refused_attributes_note(staged)) notes.push_back(*note);

    RepairResult result;
    result.repaired = true;
    result.output_path = output_path;
    result.notes = std::move(notes);
    result.index_lost = true;
    result.index_rebuilt = true;
    result.recovered = RecoveredMedia{scan.video.size(), audio_frames, seconds};
    return result;
}

}  // namespace video_repair::detail
