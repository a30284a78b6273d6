// Whether a reference recording fits a damaged file: proven on the damaged
// file's own pictures before anything is written, and on what the scan
// found before the copy is called rebuilt. A reference from another camera,
// or made with other settings, reads the damaged file's pictures wrongly:
// their slice headers stop following each other, the stream's own
// parameter sets (where it carries them) say other things, and a decoder
// given the reference's configuration fails on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>

#include "engine/progress.h"
#include "engine/reader.h"
#include "engine/rebuild/reference_reader.h"
#include "engine/rebuild/sample_scanner.h"

namespace video_repair::detail {

// How far into the media data the first pictures are looked for.
inline constexpr std::uint64_t FIT_SCAN_SPAN = 8 * 1024 * 1024;

// The reference's tracks the scan looks for: its video, its PCM and
// metadata tracks, and its AAC tracks where this build can split AAC.
std::vector<bool> tracks_looked_for(const Reference& ref);

// The proof on the first pictures of the media data [from, to): whether the
// reference fits, and when it does not, why (empty when no picture of its
// video was found at all).
struct FitProof {
    bool fits = false;
    std::string why;
    std::optional<std::uint64_t> decoded_from;  // the keyframe whose pictures decoded, where one was tried
    // The pictures' slice headers stop following each other: the reason
    // for `why` where nothing else differs.
    bool out_of_order = false;
};
FitProof prove_fit(const Reference& ref, Reader& input, std::uint64_t from, std::uint64_t to,
                   const std::atomic<bool>* cancel);

// Why the reference does not fit the damaged file, in a user's words ("its
// pictures are 640x360, this file's are 1280x720"), judged from `first`,
// the scan of the start of the media data [from, to); none when it fits
// (or when nothing could prove otherwise). `out_of_order`: the reason is
// that the pictures' slice headers stop following each other.
std::optional<std::string> misfit(const Reference& ref, Reader& input, const ScanResult& first, std::uint64_t from,
                                  std::uint64_t to, bool& out_of_order);

// Whether every picture of `scan` follows the one before it by its slice
// header (frame number, picture order), counted afresh behind each damaged
// stretch. Where the sound between the pictures is stepped over rather
// than split (no AAC decoder), bytes inside it may read as a picture: this
// tells such a scan from a true one without decoding.
bool pictures_follow_each_other(const Reference& ref, Reader& input, const ScanResult& scan, const Progress& progress);

// The first damaged stretch behind which the pictures do not decode with
// the reference's configuration (their first keyframe is tried), by index
// into scan.skipped; none when every one decodes or nothing can decode.
std::optional<std::size_t> first_undecodable_resumption(const Reference& ref, Reader& input, const ScanResult& scan);

// The first keyframe among the first few of `video` whose pictures decode
// with the reference's configuration (the first one where no decoder is to
// be had), by index; none where there is no keyframe or every one tried
// failed. `failed`: a keyframe tried before it, or every one, failed.
struct DecodableKeyframe {
    std::optional<std::size_t> index;
    bool failed = false;
    std::size_t first = 0;  // the first keyframe tried
};
DecodableKeyframe decodable_keyframe(const Reference& ref, Reader& input, const VideoSamples& video);

// The same for the pictures of the whole scan (not tried again where
// `proof` decoded them already).
DecodableKeyframe first_decodable_keyframe(const Reference& ref, Reader& input, const ScanResult& scan,
                                           const FitProof& proof);

// Drops the pictures the scan found before its picture `picture`, and the
// sound that plays with them: behind a first keyframe that is damaged, the
// copy plays from a later one.
void drop_scan_before(ScanResult& scan, std::size_t picture, const Reference& ref);

// Drops everything the scan found from the damaged stretch `stretch` on:
// what follows it cannot be played.
void cut_scan_at(ScanResult& scan, std::size_t stretch, const Reference& ref);

}  // namespace video_repair::detail
