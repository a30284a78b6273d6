/*
 * Builds the sentences that tell a user what a repair found, changed or refused. Each function is
 * a pure conversion from the values passed in to one finished string, with no shared state and no
 * order of calls. Byte counts and positions go through format_count so that large numbers read
 * alike in every note, while text arguments are inserted as given. Nothing here checks that a note
 * fits the file, so the caller must pick the right one and pass matching values.
 */
#include "engine/notes.h"

#include "engine/placeholder.h"

namespace video_repair::detail {

std::string format_count(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    // A third of the digit count is never less than the commas needed: 1048576 has 7 digits,
    // reserves 9 and fills exactly 9.
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come form whole groups of three. For 1048576
        // that is at i = 1 (6 left) and i = 4 (3 left). The test on i keeps 123456 from starting
        // with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string leading_region_note(std::uint64_t found) {
    const std::string n = format_count(found);
    // Must stay the same threshold placeholder_overlay uses: below it the overlay replaces the
    // whole region, so promising that frames survive would be false. The region starts at byte 0,
    // so its length is also the position where the intact structure begins.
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
    // The type has no terminating zero, so the string is built from its iterator range.
    return "Box '" + std::string(box_type.begin(), box_type.end()) + "' at byte " + format_count(pos) +
           " had a broken size field -- corrected to " + format_count(corrected_size) + " byte(s).";
}

std::string end_of_file_correction_note(const FourCC& box_type, std::uint64_t pos) {
    return "Box '" + std::string(box_type.begin(), box_type.end()) + "' at byte " + format_count(pos) +
           " had a broken size field -- corrected to \"extends to end of file\".";
}

std::string stray_bytes_note(std::uint64_t stray, const FourCC& first_type, std::uint64_t placeholder,
                             std::uint64_t index_pos) {
    const std::string n = format_count(stray);
    // A placeholder longer than the stray bytes also swallows the first box: 5 stray bytes with a
    // placeholder of 25 name both, with a placeholder of 5 only the stray bytes. The second
    // wording prints the stray count, so the placeholder must never be shorter than that.
    const std::string covering =
        placeholder > stray ? "covering them and that box (which players do not need) with one placeholder of " +
                                  format_count(placeholder) + " byte(s)"
                            : "covering them with a placeholder of " + n + " byte(s)";
    return "The file starts with " + n + " stray byte(s) in front of its '" +
           std::string(first_type.begin(), first_type.end()) + "' box -- " + covering +
           ", and moving every chunk offset in the index (moov) at byte " + format_count(index_pos) + " by " + n +
           " byte(s) to match, so that every frame is found where it now lies.";
}

std::string offsets_overflow_note(std::uint64_t stray, std::uint64_t index_pos, const FourCC& table,
                                  std::uint64_t offset, std::uint64_t largest) {
    const std::string n = format_count(stray);
    // The caller has already found that offset plus stray exceeds largest, for instance
    // 4,294,967,290 + 10 against a limit of 4,294,967,295.
    return "The file starts with " + n + " stray byte(s), so every chunk offset in the index (moov) at byte " +
           format_count(index_pos) + " would have to move by " + n + " byte(s) -- but its '" +
           std::string(table.begin(), table.end()) + "' table holds the offset " + format_count(offset) +
           ", which would then pass " + format_count(largest) +
           ", the largest that table can hold (a wider table would change the file's length). No copy was made.";
}

std::string trimmed_index_note(std::uint64_t end, std::uint64_t index_pos, const std::string& kept,
                               const std::string& total) {
    return "The recording was cut short: its media data ends at byte " + format_count(end) +
           ", but the index (moov) at byte " + format_count(index_pos) +
           " lists samples beyond that -- trimming the index to the samples the file still holds, " + kept +
           " of the recording's " + total + ", and leaving the bytes it no longer needs as free space.";
}

std::string copy_does_not_open_note(const std::string& problem) {
    // The problem lands inside parentheses in mid-sentence, so it should be a phrase without a
    // closing full stop.
    return "The box structure could not be made to open: even after the repair, a player cannot open the copy (" +
           problem + "), so no copy was saved.";
}

std::string attributes_not_kept_note(std::string_view what, std::string_view calls) {
    return "The repaired copy was saved without the original's " + std::string(what) +
           ": the file system of its folder refused them (" + std::string(calls) + ").";
}

}  // namespace video_repair::detail
