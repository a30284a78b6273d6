// The largest samples the rebuild takes: a reference's picture of up to
// 64 MiB, and in the damaged recording NAL units up to the scan's bound, four
// times the reference's largest picture but no less than 1 MiB and no more
// than 64 MiB. Exactly at a bound is taken; one byte beyond is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "engine/rebuild/media_data.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"
#include "tests/support/box_builder.h"
#include "tests/support/files.h"
#include "tests/support/grown_samples.h"

namespace video_repair::detail {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::user_data_sei;
using fixtures::with_nal_at;

constexpr std::uint64_t MiB = 1 << 20;

// An H.264 recording without sound, its index behind its media data: the
// first picture holds an SEI, a keyframe every two seconds.
fs::path pair_file(const char* role) { return fs::path(VR_PAIRS_DIR) / (std::string("video_only_") + role + ".mp4"); }

ReferenceReading read(const Bytes& file) {
    MemoryReader reader(file);
    return read_reference(reader, file.size());
}

Bytes reference_with_first_picture_of(std::uint64_t size) {
    return fixtures::with_first_picture_of(fixtures::read_file(pair_file("reference")), size);
}

TEST(ReferenceSampleLimit, APictureOf64MiBIsTakenOneByteMoreIsNot) {
    const ReferenceReading at_limit = read(reference_with_first_picture_of(64 * MiB));
    ASSERT_TRUE(at_limit.reference) << at_limit.problem->detail;
    const ReferenceTrack& video = at_limit.reference->tracks[at_limit.reference->video_track];
    EXPECT_EQ(video.max_sample_size, 64 * MiB);

    const ReferenceReading over = read(reference_with_first_picture_of(64 * MiB + 1));
    ASSERT_TRUE(over.problem);
    EXPECT_FALSE(over.reference);
    EXPECT_EQ(over.problem->kind, ReferenceProblem::Kind::Damaged);
    EXPECT_EQ(over.problem->detail, "it holds video samples that do not parse as H.264/HEVC");
}

struct NalLimitCase {
    const char* name;
    bool large_reference;  // the reference's first picture 64 MiB: the bound is 64 MiB, else 1 MiB
    std::int64_t beyond;   // the unit's length against the bound
    bool behind_damage;    // noise right in front of the picture
};

void PrintTo(const NalLimitCase& c, std::ostream* os) { *os << c.name; }

class NalUnitSizeLimit : public ::testing::TestWithParam<NalLimitCase> {};

ScanResult scan(const Bytes& victim, const Reference& ref) {
    MemoryReader reader(victim);
    const auto mdat = find_media_data(reader, victim.size());
    Progress progress;
    return scan_samples(reader, mdat->scan_from, mdat->scan_to, ref, std::vector<bool>(ref.tracks.size(), true), progress);
}

TEST_P(NalUnitSizeLimit, AUnitAtTheBoundIsTakenOneByteMoreIsDamage) {
    const NalLimitCase& c = GetParam();
    const Bytes reference = c.large_reference ? reference_with_first_picture_of(64 * MiB) : fixtures::read_file(pair_file("reference"));
    const ReferenceReading reading = read(reference);
    ASSERT_TRUE(reading.reference);
    const Reference& ref = *reading.reference;
    const std::uint64_t bound = c.large_reference ? 64 * MiB : MiB;
    if (!c.large_reference) {
        ASSERT_LE(ref.tracks[ref.video_track].max_sample_size * 4, MiB);
    }

    // The victim as recorded, then with the unit in front of its second
    // keyframe's own.
    const Bytes recorded = fixtures::read_file(pair_file("victim"));
    const ScanResult before = scan(recorded, ref);
    ASSERT_TRUE(before.skipped.empty());
    std::optional<VideoSample> keyframe;
    for (std::size_t i = 1; i < before.video.size() && !keyframe; ++i)
        if (before.video[i].keyframe) keyframe = before.video[i];
    ASSERT_TRUE(keyframe);
    const std::uint64_t at = keyframe->offset;
    const std::uint64_t length = static_cast<std::uint64_t>(static_cast<std::int64_t>(bound) + c.beyond);
    Bytes victim = with_nal_at(recorded, at, user_data_sei(length));
    constexpr std::uint64_t NOISE = 4096;
    if (c.behind_damage) {
        std::mt19937 noise(5);
        for (std::uint64_t i = at - NOISE; i < at; ++i) victim[i] = static_cast<std::uint8_t>(noise());
    }
    const ScanResult after = scan(victim, ref);

    const auto found = std::find_if(after.video.begin(), after.video.end(), [&](const VideoSample& v) { return v.offset == at; });
    if (c.beyond > 0) {
        EXPECT_EQ(found, after.video.end()) << "a unit beyond the bound was taken";
        EXPECT_TRUE(std::any_of(after.skipped.begin(), after.skipped.end(),
                                [&](const SkippedStretch& s) { return s.from <= at && at < s.to; }))
            << "the picture is not inside a skipped stretch";
        return;
    }
    ASSERT_NE(found, after.video.end()) << "the picture with the unit at the bound was not taken";
    EXPECT_EQ(found->size, keyframe->size + 4 + length);
    EXPECT_TRUE(found->keyframe);
    if (c.behind_damage) {
        ASSERT_EQ(after.skipped.size(), 1U);
        EXPECT_EQ(after.skipped[0].to, at) << "the scan did not resume at the picture";
    } else {
        // Everything else as before, behind the unit moved on by it.
        EXPECT_TRUE(after.skipped.empty());
        ASSERT_EQ(after.video.size(), before.video.size());
        for (std::size_t i = 0; i < before.video.size(); ++i) {
            VideoSample want = before.video[i];
            if (want.offset == at) want.size += static_cast<std::uint32_t>(4 + length);
            else if (want.offset > at) want.offset += 4 + length;
            EXPECT_EQ(after.video[i], want) << "picture " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, NalUnitSizeLimit,
    ::testing::Values(NalLimitCase{"one_mib_at_the_bound", false, 0, false},
                      NalLimitCase{"one_mib_one_byte_beyond", false, 1, false},
                      NalLimitCase{"one_mib_at_the_bound_behind_damage", false, 0, true},
                      NalLimitCase{"sixty_four_mib_at_the_bound", true, 0, false},
                      NalLimitCase{"sixty_four_mib_one_byte_beyond", true, 1, false},
                      NalLimitCase{"sixty_four_mib_at_the_bound_behind_damage", true, 0, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace video_repair::detail
