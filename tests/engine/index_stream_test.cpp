// The streamed index writer against a writer that builds the index whole in
// memory: for every reference pair, and for the damage that gives the new
// index pauses, resumed periods and 64-bit offsets, the two must write the
// same moov, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "engine/rebuild/index_writer.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"
#include "engine/video_repair.h"
#include "tests/engine/whole_index_writer.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

const std::vector<std::string> PAIRS = {
    "h264_high_aac_stereo.mp4", "h264_baseline_aac_mono.mp4", "hevc_aac.mp4",   "mov_pcm.mov",
    "mov_lpcm.mov",             "video_only.mp4",             "vfr_h264_aac.mp4", "aac_stereo_mono.mp4",
    "two_aac_stereo.mp4",
};

fs::path pair_file(const std::string& pair, const char* role) {
    const fs::path p(pair);
    return fs::path(VR_PAIRS_DIR) / (p.stem().string() + "_" + role + p.extension().string());
}

// How the victim's media data is given to the scan.
enum class Damage { None, CutShort, NoiseInside, BeyondFourGiB };

const char* name_of(Damage d) {
    switch (d) {
        case Damage::None: return "as recorded";
        case Damage::CutShort: return "cut short";
        case Damage::NoiseInside: return "noise inside";
        case Damage::BeyondFourGiB: return "beyond 4 GiB";
    }
    return "";
}

// Every sample moved this far on, as if the recording lay behind 5 GiB of
// other data: the chunk offsets need 64 bits.
constexpr std::uint64_t FAR_ON = 5ULL << 30;

void move_far_on(ScanResult& scan) {
    for (VideoSample& v : scan.video) v.offset += FAR_ON;
    for (ScannedAudio& a : scan.audio) {
        for (AudioSample& s : a.samples) s.offset += FAR_ON;
        for (PcmRun& r : a.pcm) r.offset += FAR_ON;
    }
    for (SkippedStretch& s : scan.skipped) {
        s.from += FAR_ON;
        s.to += FAR_ON;
    }
}

struct Rebuilt {
    Reference ref;
    ScanResult scan;
    std::vector<std::size_t> kept;
};

Rebuilt scanned(const std::string& pair, Damage damage) {
    const Bytes reference = fixtures::read_file(pair_file(pair, "reference"));
    Bytes victim = fixtures::read_file(pair_file(pair, "victim"));
    MemoryReader ref_reader(reference);
    auto reading = read_reference(ref_reader, reference.size());
    EXPECT_TRUE(reading.reference) << pair;
    Rebuilt r{std::move(*reading.reference), {}, {}};
    MemoryReader probe(victim);
    const auto mdat = find_media_data(probe, victim.size());
    EXPECT_TRUE(mdat) << pair;
    std::uint64_t to = mdat->scan_to;
    if (damage == Damage::CutShort) to = mdat->scan_from + (to - mdat->scan_from) * 6 / 10;
    if (damage == Damage::NoiseInside) {
        std::mt19937 noise(7);
        const std::uint64_t at = mdat->scan_from + (to - mdat->scan_from) / 2;
        for (std::uint64_t i = at; i < at + 4096 && i < to; ++i) victim[i] = static_cast<std::uint8_t>(noise());
    }
    MemoryReader input(victim);
    const std::vector<bool> wanted(r.ref.tracks.size(), true);
    Progress progress;
    r.scan = scan_samples(input, mdat->scan_from, to, r.ref, wanted, progress);
    // Noise that falls on PCM sound is kept as sound: it has no syntax to
    // fail; a build that cannot split AAC steps over AAC to the next picture.
    const bool pcm = pair.rfind("mov_", 0) == 0;
    const bool noise_shows = pair == "video_only.mp4" || (!pcm && rebuild_supports_aac());
    if (damage == Damage::NoiseInside && noise_shows) {
        EXPECT_FALSE(r.scan.skipped.empty()) << pair << ": the noise went unnoticed";
    }
    if (damage == Damage::BeyondFourGiB) move_far_on(r.scan);
    for (std::size_t i = 0; i < r.ref.tracks.size(); ++i)
        if (i == r.ref.video_track || (r.ref.tracks[i].kind != TrackKind::Other && sample_count(r.ref.tracks[i], r.scan, i) > 0))
            r.kept.push_back(i);
    return r;
}

// Records every write the streamed index makes.
class CountingSink final : public ByteSink {
public:
    void write(ByteSpan bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
        ++writes;
    }
    Bytes out;
    std::size_t writes = 0;
};

TEST(IndexStreamTest, WritesTheSameIndexAsTheWholeWriterForEveryPair) {
    for (const std::string& pair : PAIRS) {
        for (Damage damage : {Damage::None, Damage::CutShort, Damage::NoiseInside, Damage::BeyondFourGiB}) {
            SCOPED_TRACE(pair + ", " + name_of(damage));
            const Rebuilt r = scanned(pair, damage);
            ASSERT_FALSE(r.scan.video.empty());
            double whole_seconds = 0, streamed_seconds = 0;
            const Bytes whole = whole::whole_index(r.ref, r.scan, r.kept, &whole_seconds);
            const Bytes streamed = write_index(r.ref, r.scan, r.kept, &streamed_seconds);
            EXPECT_EQ(streamed, whole);
            EXPECT_EQ(streamed_seconds, whole_seconds);

            // The plan's size is what it writes, and a table seen twice
            // comes out the same.
            const PlannedIndex plan = plan_index(r.ref, r.scan, r.kept);
            EXPECT_EQ(plan.size, whole.size());
            CountingSink twice;
            plan.write_to(twice);
            plan.write_to(twice);
            EXPECT_EQ(twice.out.size(), 2 * whole.size());
            EXPECT_TRUE(std::equal(whole.begin(), whole.end(), twice.out.begin() + static_cast<std::ptrdiff_t>(whole.size())));
        }
    }
}

// The composition offsets the streamed writer hands out one at a time must
// equal the whole writer's table where the picture order counts are odd:
// absurd counts at the limits of the record, periods of one picture, and
// counts that do not fit the step.
TEST(IndexStreamTest, CompositionOffsetsMatchTheWholeWriterOnOddCounts) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::int64_t>> pictures;
        std::vector<std::uint64_t> resumed;
    };
    const std::vector<Case> cases = {
        {"saturated counts", {{0, 0}, {0, INT64_C(1) << 40}, {0, -(INT64_C(1) << 40)}, {0, 4}}, {}},
        {"one picture a period", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {2}},
        {"mixed steps", {{0, 0}, {0, 4}, {0, 2}, {1, 0}, {1, 3}, {1, 6}, {2, 0}, {2, 2}}, {3, 6}},
        {"no pictures", {}, {}},
    };
    for (const Case& c : cases) {
        VideoSamples video;
        for (const auto& [period, poc] : c.pictures) {
            VideoSample s;
            s.period = period;
            s.poc = saturated_poc(poc);
            video.push_back(s);
        }
        EXPECT_EQ(composition_offsets(video, 1001, 2002, c.resumed), whole::composition_offsets(video, 1001, 2002, c.resumed))
            << c.name;
    }
}

}  // namespace
}  // namespace video_repair::detail
