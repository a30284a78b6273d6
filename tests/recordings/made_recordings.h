// Recordings made for the tests from the committed ones, of kinds no encoder
// on Debian 12 writes: an H.264 recording carrying a second (3D) view, sound
// that reads as video, and HEIF still images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace recording_tests {

// `mp4` (an intact H.264 recording, its index before or after its media)
// with the NAL units of a second view in every picture, as two-view (MVC)
// cameras write them: a subset sequence parameter set (type 15) in front of
// each keyframe's slices, a prefix NAL unit (type 14) in front of every
// base-view slice, and after the picture's base-view slices a slice of the
// second view (type 20, its body a copy of the base view's). The sample sizes
// and chunk offsets are rewritten to match; the other tracks' samples are
// moved, unchanged. Decoders of the base view alone (FFmpeg's) skip those
// types, so every picture decodes as in `mp4`. Throws when `mp4` is not such
// a recording.
std::vector<std::uint8_t> with_second_view(const std::vector<std::uint8_t>& mp4);

// `mov` (an intact recording with H.264 video and PCM sound) with the first
// 200 bytes of one of its pictures (not a keyframe), length field and NAL
// header included, written over the sound at the start and in the middle of
// every chunk of sound: PCM that reads as the start of a picture, as any
// byte pattern may turn up in sound. Nothing moves; the sound changes where
// it is overwritten. Throws when `mov` is not such a recording.
std::vector<std::uint8_t> with_picture_bytes_in_its_sound(const std::vector<std::uint8_t>& mov);

// A HEIF still image of one HEVC picture: an `ftyp` (major brand
// `major_brand`, compatible `mif1` and `heic`), a `meta` box (handler `pict`,
// the primary item, its place, its `hvc1` item type, its `hvcC` and picture
// size) and an `mdat` holding the picture: the first keyframe of `hevc_mp4`,
// an intact recording with one HEVC track. Throws when it is not one.
std::vector<std::uint8_t> heif_still(const std::vector<std::uint8_t>& hevc_mp4, const std::string& major_brand);

// The still images phones and cameras write.
enum class Still {
    Avif,  // AV1 in HEIF ('avif'), as ffmpeg writes it
    Heic,  // HEVC in HEIF ('heic'), as phones write it
    Heif,  // the same under the general brand ('mif1')
};

std::string still_name(Still kind);        // "avif", "heic", "heif"
inline std::ostream& operator<<(std::ostream& os, Still kind) { return os << still_name(kind); }
std::string still_extension(Still kind);   // ".avif", ".heic", ".heif"

// Writes a still image of `kind` to `out`: the AVIF one with `ffmpeg`
// (libaom, one 64x64 picture), the others with heif_still from `hevc_mp4`.
// Throws when it cannot.
void write_still(Still kind, const std::filesystem::path& out, const std::filesystem::path& ffmpeg,
                 const std::filesystem::path& hevc_mp4, const std::filesystem::path& scratch);

}  // namespace recording_tests
