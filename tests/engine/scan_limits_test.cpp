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

namespace video_repair::detail {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

constexpr std::uint64_t MiB = 1 << 20;

// An H.264 recording without sound, its index behind its media data: the
// first picture holds an SEI, a keyframe every two seconds.
fs::path pair_file(const char* role) { return fs::path(VR_PAIRS_DIR) / (std::string("video_only_") + role + ".mp4"); }

// A user-data SEI NAL unit of exactly `length` bytes: its header, payload
// type 5, the payload's size in bytes of 255 and a last one, a 16-byte id and
// filler, the stop bit.
Bytes user_data_sei(std::uint64_t length) {
    std::uint64_t payload = length - 3 - (length - 3) / 256;
    while (2 + (payload / 255 + 1) + payload + 1 > length) --payload;
    while (2 + (payload / 255 + 1) + payload + 1 < length) ++payload;
    if (2 + (payload / 255 + 1) + payload + 1 != length) throw std::runtime_error("no SEI of that length");
    Bytes b = {0x06, 0x05};
    b.insert(b.end(), static_cast<std::size_t>(payload / 255), 0xFF);
    b.push_back(static_cast<std::uint8_t>(payload % 255));
    b.insert(b.end(), static_cast<std::size_t>(payload), 'U');
    b.push_back(0x80);
    return b;
}

std::uint32_t be32(const Bytes& b, std::uint64_t at) { return load_be32(b.data() + at); }

struct Box {
    std::uint64_t at = 0, size = 0;
    std::uint64_t end() const { return at + size; }
};

// The box of `type` among the boxes laid end to end in [from, to).
Box child(const Bytes& b, std::uint64_t from, std::uint64_t to, const std::string& type) {
    for (std::uint64_t p = from; p + 8 <= to;) {
        const std::uint64_t size = be32(b, p);
        if (size < 8) break;
        if (std::equal(type.begin(), type.end(), b.begin() + static_cast<std::ptrdiff_t>(p + 4))) return {p, size};
        p += size;
    }
    throw std::runtime_error("no '" + type + "' box");
}
Box child(const Bytes& b, const Box& parent, const std::string& type) { return child(b, parent.at + 8, parent.end(), type); }

// `file` (ftyp, mdat, then moov) with `nal` behind a 4-byte length put into
// its media data at `at`, where a video sample begins: the mdat grows, the
// chunks behind `at` move on, and with `grown`, that sample of the first
// track (by its index) holds the unit.
Bytes with_nal_at(const Bytes& file, std::uint64_t at, const Bytes& nal, std::optional<std::uint32_t> grown = {}) {
    Bytes unit(4);
    store_be32(unit.data(), static_cast<std::uint32_t>(nal.size()));
    unit.insert(unit.end(), nal.begin(), nal.end());
    Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    const Box mdat = child(out, 0, out.size(), "mdat");
    store_be32(out.data() + mdat.at, static_cast<std::uint32_t>(mdat.size + unit.size()));
    const Box moov = child(out, 0, out.size(), "moov");
    int track = 0;
    for (std::uint64_t p = moov.at + 8; p < moov.end(); p += be32(out, p)) {
        if (!std::equal(out.begin() + static_cast<std::ptrdiff_t>(p + 4), out.begin() + static_cast<std::ptrdiff_t>(p + 8), "trak"))
            continue;
        const Box stbl = child(out, child(out, child(out, Box{p, be32(out, p)}, "mdia"), "minf"), "stbl");
        const Box stco = child(out, stbl, "stco");
        for (std::uint32_t c = 0; c < be32(out, stco.at + 12); ++c) {
            std::uint8_t* entry = out.data() + stco.at + 16 + 4 * c;
            if (load_be32(entry) > at) store_be32(entry, static_cast<std::uint32_t>(load_be32(entry) + unit.size()));
        }
        if (grown && track == 0) {
            std::uint8_t* entry = out.data() + child(out, stbl, "stsz").at + 20 + 4 * *grown;
            store_be32(entry, static_cast<std::uint32_t>(load_be32(entry) + unit.size()));
        }
        ++track;
    }
    return out;
}

ReferenceReading read(const Bytes& file) {
    MemoryReader reader(file);
    return read_reference(reader, file.size());
}

// The size of the first sample of the first track, as its stsz gives it.
std::uint64_t first_sample_size(const Bytes& file) {
    Box box = child(file, 0, file.size(), "moov");
    for (const char* inner : {"trak", "mdia", "minf", "stbl", "stsz"}) box = child(file, box, inner);
    const std::uint32_t constant = be32(file, box.at + 12);
    return constant != 0 ? constant : be32(file, box.at + 20);
}

// The reference with its first picture grown to `size` bytes by an SEI in
// front of its own units.
Bytes reference_with_first_picture_of(std::uint64_t size) {
    const Bytes reference = fixtures::read_file(pair_file("reference"));
    MemoryReader reader(reference);
    const auto mdat = find_media_data(reader, reference.size());
    return with_nal_at(reference, mdat->scan_from, user_data_sei(size - first_sample_size(reference) - 4), 0);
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
