#include "engine/notes.h"

#include "engine/placeholder.h"

namespace video_repair::detail {

std::string format_count(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string leading_region_note(std::uint64_t found) {
    const std::string n = format_count(found);
    if (found >= MIN_WRAPPING_LEN) {
        // The placeholder wraps the input's own bytes, so frames in it still play.
        return "The first " + n +
               " byte(s) don't look like valid video structure -- covering the start of that stretch with a "
               "placeholder header (what it holds beyond that is kept, so intact frames in it still play) and "
               "using the intact structure found starting at byte " +
               n + ".";
    }
    return "The first " + n +
           " byte(s) don't look like valid video structure -- leaving that stretch as a placeholder (content "
           "in it, if any, is lost) and using the intact structure found starting at byte " +
           n + ".";
}

std::string index_cut_off_note(std::uint64_t pos) {
    return "The index (moov) at byte " + format_count(pos) +
           " is cut off by the end of the file -- players can't use it. This can't be rebuilt without a "
           "known-good reference file from the same camera/software.";
}

std::string correction_note(const FourCC& box_type, std::uint64_t pos, std::uint64_t corrected_size) {
    return "Box '" + std::string(box_type.begin(), box_type.end()) + "' at byte " + format_count(pos) +
           " had a broken size field -- corrected to " + format_count(corrected_size) + " byte(s).";
}

std::string end_of_file_correction_note(const FourCC& box_type, std::uint64_t pos) {
    return "Box '" + std::string(box_type.begin(), box_type.end()) + "' at byte " + format_count(pos) +
           " had a broken size field -- corrected to \"extends to end of file\".";
}

std::string attributes_not_kept_note(std::string_view what, std::string_view calls) {
    return "The repaired copy was saved without the original's " + std::string(what) +
           ": the file system of its folder refused them (" + std::string(calls) + ").";
}

}  // namespace video_repair::detail
