#include "engine/notes.h"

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
    return "The first " + n +
           " byte(s) don't look like valid video structure -- leaving that stretch as a placeholder (content "
           "in it, if any, is lost) and using the intact structure found starting at byte " +
           n + ".";
}

std::string correction_note(const FourCC& box_type, std::uint64_t pos, std::uint64_t corrected_size) {
    return "Box '" + std::string(box_type.begin(), box_type.end()) + "' at byte " + format_count(pos) +
           " had a broken size field -- corrected to " + format_count(corrected_size) + " byte(s).";
}

std::string end_of_file_correction_note(const FourCC& box_type, std::uint64_t pos) {
    return "Box '" + std::string(box_type.begin(), box_type.end()) + "' at byte " + format_count(pos) +
           " had a broken size field -- corrected to \"extends to end of file\".";
}

}  // namespace video_repair::detail
