// The texts the engine shows to users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/format/box_header.h"

namespace video_repair::detail {

// The fixed messages are views of string literals, which last as long as the program, so a view
// can be kept or passed on without copying the text.
inline constexpr std::string_view SEARCH_MESSAGE =
    "No valid box at the start of the file -- searching for the real start...";

inline constexpr std::string_view NO_STRUCTURE_NOTE =
    "Could not find any recognizable MP4/MOV structure in this file -- it may not be a video file, or the "
    "corruption is too severe to repair without a known-good reference file from the same camera/software.";

inline constexpr std::string_view NO_INDEX_NOTE =
    "No index (moov) found anywhere in the file -- the structural information needed to play it back is "
    "completely gone. This can't be rebuilt without a known-good reference file from the same "
    "camera/software.";

inline constexpr std::string_view STILL_IMAGE_NOTE =
    "This file is a still image (HEIF, HEIC or AVIF), not a video -- there is no video in it to repair, and "
    "nothing was changed.";

// Speaks of the box structure alone and promises nothing about the frames inside.
inline constexpr std::string_view CLEAN_NOTE =
    "No structural corruption found -- this file's box structure already looks valid.";

inline constexpr std::string_view INTACT_START_NOTE =
    "This file's start already looks like an intact, valid video structure -- it doesn't match the "
    "\"encrypted leading chunk\" pattern this mode targets. Try regular Video Repair instead.";

// The wording points to a replaced portion "below", so this text has to come before the message
// that describes that portion.
inline constexpr std::string_view RANSOMWARE_NOTE =
    "This matches a common ransomware pattern: many strains only encrypt the first chunk of a large file to "
    "save time, leaving the rest untouched. The portion replaced below is still encrypted and NOT recoverable "
    "by this tool -- only decrypting it (a working decryptor, or the original backup) can bring that part "
    "back. Everything after it should now play normally.";

// The length is written out in the text, so it does not follow a change made to a constant
// elsewhere.
inline constexpr std::string_view TRAILER_NOTE =
    "The last 334 bytes are a ransomware trailer (an encrypted key block, an ID and a marker) -- kept at the "
    "end of the copy inside a 'free' box; the original file keeps it unchanged for a decryptor.";

// 1048576 -> "1,048,576".
std::string format_count(std::uint64_t value);

std::string leading_region_note(std::uint64_t found);
std::string index_cut_off_note(std::uint64_t pos);
std::string correction_note(const FourCC& box_type, std::uint64_t pos, std::uint64_t corrected_size);
std::string end_of_file_correction_note(const FourCC& box_type, std::uint64_t pos);
// The copy was saved without `what` of the original ("permission bits",
// "permission bits and times"), which the file system refused; `calls`
// says which calls refused and why ("fchmod: Function not implemented").
std::string attributes_not_kept_note(std::string_view what, std::string_view calls);

// Stray bytes in front of the first box, covered by a placeholder of
// `placeholder` bytes (with that box, when it is longer than them), and the
// index at `index_pos` moved to match.
std::string stray_bytes_note(std::uint64_t stray, const FourCC& first_type, std::uint64_t placeholder,
                             std::uint64_t index_pos);
// The chunk offset `offset` of a `table` cannot move by the stray bytes.
std::string offsets_overflow_note(std::uint64_t stray, std::uint64_t index_pos, const FourCC& table,
                                  std::uint64_t offset, std::uint64_t largest);
// The index at `index_pos` trimmed to a recording whose media data ends at
// `end`; `kept` and `total` as minutes:seconds.
std::string trimmed_index_note(std::uint64_t end, std::uint64_t index_pos, const std::string& kept,
                               const std::string& total);
// The playback check found that the repaired copy does not open at all.
std::string copy_does_not_open_note(const std::string& problem);

}  // namespace video_repair::detail
