/*
 * Rebuilds an index for arbitrary bytes and aborts the process as soon as a result contradicts
 * itself, which a fuzzer reports as a crash. The input plays two parts: it is read as a reference
 * and, if that succeeds, its own media data is rebuilt from it; then it is scanned as a damaged
 * file beside a fixed sample reference. Both parts go through one routine that finds samples,
 * checks their spans, repeats the scan in batches, and only then writes an index and checks it.
 * The scan result is what passes from step to step.
 */
#include "fuzz/rebuild_invariants.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "engine/progress.h"
#include "engine/rebuild/box_bytes.h"
#include "engine/rebuild/index_writer.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"

namespace video_repair::fuzzing {

namespace {

using namespace video_repair::detail;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "rebuild invariant broken: %s\n", what);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Every sample inside [from, to), none overlapping another.
void check_samples(const ScanResult& scan, const Reference& ref, std::uint64_t from, std::uint64_t to) {
    // Spans are half open, start then end, and those of all tracks go into one list, so a video
    // sample overlapping an audio sample is caught as well.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const VideoSample& v : scan.video) spans.emplace_back(v.offset, v.offset + v.size);
    for (std::size_t i = 0; i < scan.audio.size(); ++i) {
        for (const AudioSample& a : scan.audio[i].samples) spans.emplace_back(a.offset, a.offset + a.size);
        // A PCM run counts frames, not bytes: 100 frames of 4 bytes at offset 1,000 give the span
        // 1,000 to 1,400. Entry i of the scan's audio belongs to track i of the reference.
        for (const PcmRun& r : scan.audio[i].pcm) spans.emplace_back(r.offset, r.offset + r.frames * ref.tracks[i].pcm_frame_bytes);
    }
    std::sort(spans.begin(), spans.end());
    // With no samples `last` stays 0, so an empty scan must report a data end of 0, not `from`.
    std::uint64_t end = from, last = 0;
    for (const auto& [a, b] : spans) {
        expect(a < b, "an empty sample");
        // Once sorted, comparing with the previous end is enough to find an overlap. Touching
        // spans pass: 10 to 20, then 20 to 30.
        expect(a >= end, "samples overlap or lie before the media data");
        expect(b <= to, "a sample runs past the media data");
        end = b;
        last = std::max(last, b);
    }
    expect(scan.data_end == last, "the data's end is not the last sample's end");
    for (const SkippedStretch& s : scan.skipped) expect(s.from < s.to && s.to <= to, "a skipped stretch out of bounds");
}

void check_index(const std::vector<std::uint8_t>& moov) {
    const auto boxes = inner_boxes(moov);
    // The box's size must equal the whole buffer's, which rules out bytes in front of it or behind
    // it.
    expect(boxes.size() == 1 && boxes[0].type == MOOV && boxes[0].whole.size() == moov.size(), "the new index is not one moov box");
}

void rebuild_with(const Reference& ref, std::span<const std::uint8_t> input) {
    MemoryReader reader(input);
    const auto mdat = find_media_data(reader, input.size());
    // Without a media data box the whole input is scanned.
    const std::uint64_t from = mdat ? mdat->scan_from : 0;
    const std::uint64_t to = mdat ? mdat->scan_to : input.size();
    std::vector<bool> wanted(ref.tracks.size());
    for (std::size_t i = 0; i < ref.tracks.size(); ++i) wanted[i] = ref.tracks[i].kind != TrackKind::Other;
    Progress progress;
    const ScanResult scan = scan_samples(reader, from, to, ref, wanted, progress, ScanOptions{false, 1});
    check_samples(scan, ref, from, to);
    // Splitting the audio in batches on threads finds the same samples.
    const ScanResult batched = scan_samples(reader, from, to, ref, wanted, progress, ScanOptions{true, 2});
    expect(batched.video == scan.video && batched.audio == scan.audio && batched.data_end == scan.data_end &&
               batched.why == scan.why && batched.stopped_at == scan.stopped_at && batched.skipped == scan.skipped,
           "the scan in batches found other samples than the scan one chunk at a time");
    // The video track is kept even when no sample of it was found; another wanted track needs at
    // least one.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < ref.tracks.size(); ++i)
        if (wanted[i] && (i == ref.video_track || sample_count(ref.tracks[i], scan, i) > 0)) kept.push_back(i);
    const auto moov = write_index(ref, scan, kept);
    check_index(moov);
    // The data end is 0 when nothing was found, and then there is no media data whose size could
    // be written.
    if (mdat && scan.data_end > mdat->offset) {
        const auto plan = rebuild_plan(reader, *mdat, scan.data_end);
        expect(plan.has_value(), "a small file's media data size could not be written");
    }
}

const std::optional<Reference>& sample_reference() {
    // Read once, on the first call, and shared by later inputs. A reference that does not read
    // aborts here, so the optional returned holds a value and the caller may dereference it
    // unchecked.
    static const std::optional<Reference> ref = [] () -> std::optional<Reference> {
        std::ifstream in(VR_FUZZ_REFERENCE, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        MemoryReader reader(bytes);
        auto reading = read_reference(reader, bytes.size());
        if (!reading.reference) {
            std::fprintf(stderr, "the sample reference %s does not read\n", VR_FUZZ_REFERENCE);
            std::abort();
        }
        return std::move(reading.reference);
    }();
    return ref;
}

}  // namespace

void check_rebuild_invariants(std::span<const std::uint8_t> input) {
    MemoryReader reader(input);
    const ReferenceReading reading = read_reference(reader, input.size());
    // Exactly one of the two must be set; both or neither breaks the rule.
    expect(reading.reference.has_value() != reading.problem.has_value(), "a reference neither read nor refused");
    if (reading.reference) rebuild_with(*reading.reference, input);
    rebuild_with(*sample_reference(), input);
}

}  // namespace video_repair::fuzzing
