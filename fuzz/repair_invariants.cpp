/*
 * Plans the repair of one input several times over and aborts when a plan, its notes, the rendered
 * copy or two runs contradict each other. Each run goes through a wrapper that records reads and
 * counts log messages. The notes are parsed back into numbers, and from those the bytes that may
 * differ in the copy are worked out; the rest must equal the input. A repaired copy is planned
 * again and must need nothing more. Further runs change the verdict memory, the search's reach,
 * the mode or the end of the input, and each must relate to the first plan in a fixed way.
 */
#include "fuzz/repair_invariants.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal.h"
#include "tests/support/reference_index.h"
#include "tests/support/reference_rules.h"

namespace video_repair::fuzzing {

namespace {

using detail::RepairPlan;
using Bytes = std::vector<std::uint8_t>;
using Outcome = RepairPlan::Outcome;

using reference::TRAILER_LEN;
using reference::TRAILER_MARKER;
using reference::has_trailer;
using reference::with_commas;
// Above this, two leading-search caps no longer agree on every small file.
constexpr std::uint64_t SMALL_INPUT = 8'388'608;
// One below the largest 32-bit value. A correction may leave a box open-ended only where the
// distance to the end of the analysed bytes is greater than this.
constexpr std::uint64_t MAX_WRITTEN_END_OF_FILE_SIZE = 4'294'967'294;

// The first argument is a printf format, so text that is not a literal format has to be passed
// through "%s", as `expect` does.
[[noreturn]] void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("repair invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// Does not return when the condition is false, so code after a call may rely on it, for example to
// dereference an optional just tested.
void expect(bool condition, const char* what) {
    if (!condition) fail("%s", what);
}

// Does no bounds check: the caller must know that four bytes lie at `at`. The bytes 00 00 01 4E
// give 334.
std::uint32_t be32(std::span<const std::uint8_t> b, std::uint64_t at) {
    const auto i = static_cast<std::size_t>(at);
    return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) |
           std::uint32_t{b[i + 3]};
}
void put_be32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_text(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }

// "1,234" -> 1234; none unless written exactly as the notes write numbers.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    bool any = false;
    for (const char c : text) {
        if (c == ',') continue;
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap. After 1,844,674,407,370,955,161 the
        // digit 5 still fits, giving the largest 64-bit value, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        any = true;
    }
    // The loop skips commas wherever they stand, so "12,34" also reaches 1,234. Writing the value
    // out again and comparing refuses misplaced commas and leading zeros.
    if (!any || with_commas(value) != text) return std::nullopt;
    return value;
}

// Needs four bytes at `at`, which it does not check. The result is a view into the input and must
// not outlive it.
std::string_view type_at(std::span<const std::uint8_t> b, std::uint64_t at) {
    return {reinterpret_cast<const char*>(b.data() + at), 4};
}

// One note of the form "Box 'xxxx' at byte N had a broken size field --
// corrected to ...".
struct Correction {
    std::string box_type;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size;  // none: "extends to end of file"
};

// Cuts the note down from the front, piece by piece, so each test looks at the start of what
// remains. "Box 'mdat' at byte 40 had a broken size field -- corrected to 1,000 byte(s)." gives
// the type mdat, offset 40 and size 1,000.
std::optional<Correction> parse_correction(std::string_view note) {
    constexpr std::string_view head = "Box '";
    constexpr std::string_view at_byte = "' at byte ";
    constexpr std::string_view middle = " had a broken size field -- corrected to ";
    constexpr std::string_view bytes_tail = " byte(s).";
    constexpr std::string_view eof_tail = "\"extends to end of file\".";
    if (!note.starts_with(head) || note.size() < head.size() + 4) return std::nullopt;
    Correction c;
    // The type is taken by its length and not by looking for the closing quote, so a type that
    // itself holds a quote character still parses.
    c.box_type = std::string(note.substr(head.size(), 4));
    note.remove_prefix(head.size() + 4);
    if (!note.starts_with(at_byte)) return std::nullopt;
    note.remove_prefix(at_byte.size());
    const std::size_t mid = note.find(middle);
    if (mid == std::string_view::npos) return std::nullopt;
    const auto offset = parse_count(note.substr(0, mid));
    if (!offset) return std::nullopt;
    c.offset = *offset;
    note.remove_prefix(mid + middle.size());
    // The one way to succeed without a size. An unreadable size returns no correction at all, so
    // the caller can tell the two apart.
    if (note == eof_tail) return c;
    if (!note.ends_with(bytes_tail)) return std::nullopt;
    c.size = parse_count(note.substr(0, note.size() - bytes_tail.size()));
    if (!c.size) return std::nullopt;
    return c;
}

// The offset in "The index (moov) at byte N is cut off by the end of the
// file -- ...", or none for any other text.
std::optional<std::uint64_t> parse_cut_off_index(std::string_view note) {
    constexpr std::string_view head = "The index (moov) at byte ";
    constexpr std::string_view tail =
        " is cut off by the end of the file -- players can't use it. This can't be rebuilt without a known-good "
        "reference file from the same camera/software.";
    // The length test makes sure that head and tail do not share characters; without it the
    // subtraction below could wrap.
    if (!note.starts_with(head) || !note.ends_with(tail) || note.size() < head.size() + tail.size())
        return std::nullopt;
    return parse_count(note.substr(head.size(), note.size() - head.size() - tail.size()));
}

// The number, written as the notes write numbers, that follows the first
// `marker` in `note`.
std::optional<std::uint64_t> number_after(std::string_view note, std::string_view marker) {
    // Only the first occurrence counts, so a marker must be wording that does not come earlier in
    // the note with another number behind it.
    const std::size_t at = note.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = note.substr(at + marker.size());
    std::size_t length = 0;
    while (length < rest.size() && (rest[length] == ',' || (rest[length] >= '0' && rest[length] <= '9'))) ++length;
    if (length > 0 && rest[length - 1] == ',') --length;  // the sentence's own comma
    // If no digit follows the marker the text is empty here, and `parse_count` answers none for
    // it.
    return parse_count(rest.substr(0, length));
}

// "The file starts with N stray byte(s) in front of its 'TYPE' box -- covering
// them ... placeholder of P byte(s), and moving every chunk offset in the
// index (moov) at byte M by N byte(s) ...", exactly as the rules word it.
struct StrayBytes {
    // How many bytes lie in front of the first box, which is also the distance the chunk offsets
    // move.
    std::uint64_t stray = 0;
    std::string first_type;
    // Longer than `stray` when the placeholder also covers the first box.
    std::uint64_t placeholder = 0;
    std::uint64_t index_at = 0;
};

std::optional<StrayBytes> parse_stray_bytes(std::string_view note) {
    constexpr std::string_view in_front = " stray byte(s) in front of its '";
    const std::size_t type_at = note.find(in_front);
    if (!note.starts_with("The file starts with ") || type_at == std::string_view::npos ||
        note.size() < type_at + in_front.size() + 4)
        return std::nullopt;
    StrayBytes s;
    s.first_type = std::string(note.substr(type_at + in_front.size(), 4));
    const auto stray = number_after(note, "The file starts with ");
    const auto placeholder = number_after(note, " placeholder of ");
    const auto index_at = number_after(note, "(moov) at byte ");
    if (!stray || !placeholder || !index_at) return std::nullopt;
    s = {*stray, s.first_type, *placeholder, *index_at};
    // The searches above accept their markers anywhere in the text. Writing the note again from
    // the four values and comparing makes the match exact, including the places where a value
    // appears a second time.
    if (note != reference::stray_bytes_note(s.stray, s.first_type, s.placeholder, s.index_at)) return std::nullopt;
    return s;
}

// Takes one or more digits of minutes, a colon and exactly two digits of seconds up to 59: "2:05"
// gives 125. The bound on the minutes keeps the sum below from wrapping.
std::optional<std::uint64_t> parse_minutes_and_seconds(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.size() != colon + 3) return std::nullopt;
    const auto minutes = parse_count(text.substr(0, colon));
    const char tens = text[colon + 1];
    const char ones = text[colon + 2];
    if (!minutes || tens < '0' || tens > '5' || ones < '0' || ones > '9' || *minutes > UINT64_MAX / 60 - 1)
        return std::nullopt;
    return *minutes * 60 + static_cast<std::uint64_t>((tens - '0') * 10 + (ones - '0'));
}

// "The recording was cut short: its media data ends at byte E, but the index
// (moov) at byte M lists samples beyond that -- ..., K of the recording's T, ..."
struct Trimmed {
    std::uint64_t end = 0;
    std::uint64_t index_at = 0;
};

std::optional<Trimmed> parse_trimmed(std::string_view note) {
    if (!note.starts_with("The recording was cut short: ")) return std::nullopt;
    const auto end = number_after(note, "ends at byte ");
    const auto index_at = number_after(note, "(moov) at byte ");
    constexpr std::string_view holds = "the file still holds, ";
    constexpr std::string_view of = " of the recording's ";
    const std::size_t kept_at = note.find(holds);
    // These three positions enclose the two durations. The order tests below keep both lengths
    // from wrapping when the phrases come in another order.
    const std::size_t of_at = note.find(of);
    const std::size_t total_end = note.find(", and leaving");
    if (!end || !index_at || kept_at == std::string_view::npos || of_at == std::string_view::npos ||
        total_end == std::string_view::npos || of_at < kept_at + holds.size() || total_end < of_at + of.size())
        return std::nullopt;
    const auto kept = parse_minutes_and_seconds(note.substr(kept_at + holds.size(), of_at - kept_at - holds.size()));
    const auto total = parse_minutes_and_seconds(note.substr(of_at + of.size(), total_end - of_at - of.size()));
    // The durations are needed only to write the note again for the exact comparison; later checks
    // use just the two byte positions.
    if (!kept || !total || note != reference::trimmed_index_note(*end, *index_at, *kept, *total)) return std::nullopt;
    return Trimmed{*end, *index_at};
}

// "The file starts with N stray byte(s), so every chunk offset in the index
// (moov) at byte M would have to move by N byte(s) -- but its 'TABLE' table
// holds the offset O, which would then pass L, ...".
bool is_offsets_overflow_note(std::string_view note) {
    constexpr std::string_view its = "-- but its '";
    const std::size_t table_at = note.find(its);
    if (table_at == std::string_view::npos || note.size() < table_at + its.size() + 4) return false;
    const std::string table(note.substr(table_at + its.size(), 4));
    const auto stray = number_after(note, "The file starts with ");
    const auto index_at = number_after(note, "(moov) at byte ");
    const auto offset = number_after(note, "holds the offset ");
    const auto largest = number_after(note, "would then pass ");
    if (!stray || !index_at || !offset || !largest) return false;
    // The limit follows the width of the table's entries: 32 bits in `stco`, 64 bits in `co64`.
    const std::uint64_t limit = table == "stco" ? UINT32_MAX : UINT64_MAX;
    // Asks whether offset plus stray passes the limit without computing a sum that could itself
    // wrap. With 10 stray bytes, an `stco` offset of 4,294,967,290 is above 4,294,967,285 and so
    // cannot move.
    return (table == "stco" || table == "co64") && *largest == limit && *offset > limit - *stray &&
           note == reference::offsets_overflow_note(*stray, *index_at, table, *offset, *largest);
}

// The comparison of `at` with the end has to come first: it keeps the subtraction from wrapping,
// and the test for 8 bytes then makes reading the type valid.
bool is_moov_header(std::span<const std::uint8_t> b, std::uint64_t analysed, std::uint64_t at) {
    return at <= analysed && analysed - at >= 8 && type_at(b, at + 4) == "moov";
}

// Remembers where the analysis read.
class RecordingReader final : public Reader {
public:
    explicit RecordingReader(std::span<const std::uint8_t> bytes) : inner_(bytes) {}

    // Notes the length asked for, not the length delivered, so a request that reaches too far
    // shows up even if the inner reader shortens it.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
        reads.push_back({offset, length});
        return inner_.read_at(offset, buffer, length);
    }

    struct Read {
        std::uint64_t offset;
        std::size_t length;
    };
    std::vector<Read> reads;

private:
    MemoryReader inner_;
};

struct Analysis {
    RepairPlan plan;
    int log_calls = 0;
};

enum class Mode { Normal, Ransomware };

// One run of the planner under observation. The callback holds a reference to the local result, so
// it is valid only while the planner runs.
Analysis analyse(std::span<const std::uint8_t> input, std::uint64_t cap, detail::VerdictLimits limits = {},
                 Mode mode = Mode::Normal) {
    RecordingReader reader(input);
    detail::Progress progress;
    Analysis a;
    const LogCallback log = [&a](const std::string& message) {
        expect(message == detail::SEARCH_MESSAGE, "log received something other than the search message");
        ++a.log_calls;
    };
    // Both planners must keep the same signature, since one pointer stands for either of them.
    const auto planner = mode == Mode::Normal ? detail::plan_repair : detail::plan_ransomware_repair;
    a.plan = planner(reader, input.size(), log, cap, progress, limits);

    if (has_trailer(input)) {
        // Only the look at the marker may touch the trailer.
        const std::uint64_t end = input.size() - TRAILER_LEN;
        for (const auto& r : reader.reads) {
            // Only a read with exactly the marker's offset and length counts as the look at the
            // marker; one byte more or less is held to the bound below.
            const bool marker_read =
                r.offset == input.size() - TRAILER_MARKER.size() && r.length == TRAILER_MARKER.size();
            // Written as two comparisons instead of a sum, so a huge offset or length cannot wrap
            // past the test. A read that stops exactly at the trailer's first byte is allowed.
            if (!marker_read && (r.offset > end || r.length > end - r.offset))
                fail("a read of %zu bytes at %llu reaches into the trailer at %llu", r.length,
                     static_cast<unsigned long long>(r.offset), static_cast<unsigned long long>(end));
        }
    }
    return a;
}

// The reference's plan in the engine's terms.
RepairPlan engine_form(const reference::Plan& p, std::uint64_t input_size) {
    RepairPlan plan;
    // The outcomes are mapped one by one, so the two enums need not list them in the same order.
    // An outcome added to the rules needs a case here, or the plan keeps its default.
    switch (p.outcome) {
        case reference::Plan::Outcome::NoStructure: plan.outcome = Outcome::NoStructure; break;
        case reference::Plan::Outcome::NoIndex: plan.outcome = Outcome::NoIndex; break;
        case reference::Plan::Outcome::IndexCutOff: plan.outcome = Outcome::IndexCutOff; break;
        case reference::Plan::Outcome::IntactStart: plan.outcome = Outcome::IntactStart; break;
        case reference::Plan::Outcome::IndexCannotMove: plan.outcome = Outcome::IndexCannotMove; break;
        case reference::Plan::Outcome::Repaired: plan.outcome = Outcome::Repaired; break;
    }
    plan.notes = p.notes;
    plan.leading_patch = p.leading_patch;
    for (const reference::Write& w : p.writes) plan.overlays.push_back({w.offset, w.bytes});
    // A repair never changes the file's length, so the length to copy follows from the input
    // alone.
    plan.copy_length = input_size;
    return plan;
}

RepairPlan reference_plan(std::span<const std::uint8_t> input, std::uint64_t cap) {
    return engine_form(reference::plan(input, cap), input.size());
}

// Each comparison between two runs rests on this, so a field added to the plan has to be added
// here, or a difference in it goes unnoticed.
bool same_plan(const RepairPlan& a, const RepairPlan& b) {
    return a.outcome == b.outcome && a.notes == b.notes && a.leading_patch == b.leading_patch &&
           a.overlays == b.overlays && a.copy_length == b.copy_length;
}

// The notes, outcome and planned changes agree with each other and with the
// input; for a repaired plan, so does the rendered copy, which is returned.
std::optional<Bytes> check_plan(std::span<const std::uint8_t> input, const Analysis& analysis, std::uint64_t cap) {
    const RepairPlan& plan = analysis.plan;
    const bool trailer = has_trailer(input);
    // The bytes the rules apply to. The trailer counts for the copy's length but not for the walk,
    // so the bounds below use this value and not the input's size.
    const std::uint64_t analysed = trailer ? input.size() - TRAILER_LEN : input.size();
    // The start is accepted when a whole header of a known type lies at 0.
    const bool header_at_start = analysed >= 8 && (be32(input, 0) != 1 || analysed >= 16);
    // A size field of 1 announces a 64-bit size behind the type, which makes the header 16 bytes
    // long: 12 bytes that begin with such a field are not accepted, 12 bytes with an ordinary size
    // are. The type is read only once the header is known to be whole.
    const bool start_accepted = header_at_start && reference::is_known_type(type_at(input, 4));

    expect(plan.copy_length == input.size(), "the planned copy does not have the input's length");
    expect(analysis.log_calls == (start_accepted ? 0 : 1),
           "the search message must come exactly once, and only when the start is not accepted");

    if (plan.outcome == Outcome::NoStructure) {
        expect(!start_accepted, "no-structure result for a file whose start was accepted");
        expect(plan.notes == std::vector<std::string>{std::string(detail::NO_STRUCTURE_NOTE)},
               "the no-structure result must carry exactly its own note");
    }
    if (plan.outcome != Outcome::Repaired) {
        expect(plan.overlays.empty() && plan.leading_patch == 0, "a result that is not repaired plans changes");
        if (plan.outcome == Outcome::NoIndex)
            expect(!plan.notes.empty() && plan.notes.back() == detail::NO_INDEX_NOTE,
                   "the no-index result must end with the no-index note");
        if (plan.outcome == Outcome::IndexCannotMove)
            expect(!plan.notes.empty() && is_offsets_overflow_note(plan.notes.back()),
                   "the result that cannot move the index must end with its note");
        if (plan.outcome == Outcome::IndexCutOff) {
            // The index named is a `moov` header whose declared end lies past the end of the file.
            const auto pos = plan.notes.empty() ? std::nullopt : parse_cut_off_index(plan.notes.back());
            expect(pos.has_value(), "the cut-off result must end with the cut-off note");
            expect(*pos <= analysed && analysed - *pos >= 8 &&
                       std::string_view(reinterpret_cast<const char*>(input.data() + *pos + 4), 4) == "moov",
                   "the cut-off note names no moov header");
            // The 64-bit size is read only if 16 bytes remain. Otherwise the 1 itself is taken as
            // the size, and the next test fails on it. A `moov` with 32 bytes left and a declared
            // size of 100 passes.
            const std::uint64_t size = be32(input, *pos) == 1 && analysed - *pos >= 16
                                           ? std::uint64_t{be32(input, *pos + 8)} << 32 | be32(input, *pos + 12)
                                           : be32(input, *pos);
            expect(size > analysed - *pos, "the cut-off index does not reach past the end of the file");
        }
    }

    // Walk the notes in order.
    std::size_t next_note = 0;
    // A refusal's last note belongs to its outcome and was checked above, so the walk stops in
    // front of it. Those checks also made sure that there is such a note, which keeps the
    // subtraction from wrapping.
    const std::size_t end_notes = plan.notes.size() - (plan.outcome == Outcome::Repaired ? 0 : 1);
    // Where the first intact box begins, or 0 for an accepted start. The walk over the corrections
    // starts here.
    std::uint64_t leading = 0;
    // Stray bytes in front: the placeholder's length and the index moved.
    std::optional<StrayBytes> stray;
    // Two refusals are left out: one found no structure, and the other tells of the stray bytes in
    // its own last note.
    if (!start_accepted && plan.outcome != Outcome::NoStructure && plan.outcome != Outcome::IndexCannotMove) {
        expect(next_note < end_notes, "a repair past a damaged start has no leading-region note");
        const std::string& note = plan.notes[next_note++];
        if (note.starts_with("The file starts with ")) {
            stray = parse_stray_bytes(note);
            expect(stray.has_value(), "the stray bytes' note is malformed");
            leading = stray->stray;
            // The patch is as long as the placeholder, which can be more than the stray bytes;
            // `leading` keeps the position of the first box.
            expect(plan.outcome == Outcome::Repaired && plan.leading_patch == stray->placeholder,
                   "leading_bytes_patched differs from the stray bytes' placeholder");
            expect(type_at(input, leading + 4) == stray->first_type, "the stray bytes' note names another box");
            const bool with_box = stray->placeholder > stray->stray;
            // A placeholder that also covers the box must end where that box ends: 4 stray bytes
            // before a box of 24 bytes need a placeholder of 28. For a box with a 64-bit size only
            // the total is held against the length of a 16-byte header.
            expect(!with_box || stray->placeholder - stray->stray == be32(input, leading) ||
                       (be32(input, leading) == 1 && stray->placeholder > 16),
                   "the placeholder covers the stray bytes and a box of another size");
            // A box header takes 8 bytes, so fewer stray bytes than that cannot become a box
            // alone; the placeholder has to take in the box behind them.
            expect(with_box || stray->stray >= 8, "stray bytes covered alone where no box fits");
            expect(is_moov_header(input, analysed, stray->index_at), "the stray bytes' note names no moov header");
        } else {
            expect(note.starts_with("The first "), "the first note is not the leading-region note");
            // The number begins at position 10, right behind "The first ", and runs up to the next
            // space.
            const std::size_t first_space = note.find(' ', 10);
            const auto found = parse_count(std::string_view(note).substr(10, first_space - 10));
            expect(found && note == reference::leading_region_note(*found), "the leading-region note is malformed");
            leading = *found;
            if (plan.outcome == Outcome::Repaired)
                expect(plan.leading_patch == leading, "leading_bytes_patched differs from the leading-region note");
        }
        // The whole 8-byte header must lie within both the file and the reach: a box found at 100
        // needs a reach of at least 108.
        expect(leading > 0 && leading + 8 <= std::min(analysed, cap), "leading region beyond the search's reach");
        expect(reference::is_search_type(type_at(input, leading + 4)), "the intact structure does not begin with a searched type");
    }
    if (start_accepted) expect(plan.leading_patch == 0, "a placeholder for a start that was accepted");

    std::vector<Correction> corrections;
    // Corrections come in one run. The first note that is not one ends the loop, and the tests
    // below must account for it.
    while (next_note < end_notes) {
        const auto c = parse_correction(plan.notes[next_note]);
        if (!c) break;
        corrections.push_back(*c);
        ++next_note;
    }
    std::optional<Trimmed> trimmed;
    // A trim is reported after the corrections and before the trailer's note, so a note in another
    // order ends up in the wrong test below and fails.
    if (plan.outcome == Outcome::Repaired && next_note < plan.notes.size() &&
        plan.notes[next_note].starts_with("The recording was cut short: ")) {
        trimmed = parse_trimmed(plan.notes[next_note++]);
        expect(trimmed.has_value(), "the trimmed index's note is malformed");
        expect(trimmed->end == analysed, "the trimmed index's note names another end of the media data");
        expect(is_moov_header(input, analysed, trimmed->index_at), "the trimmed index's note names no moov header");
        expect(!stray || stray->index_at == trimmed->index_at, "the stray bytes and the trim name two indexes");
    }
    // At most one note may be left. With a trailer it must be the trailer's; without one it must
    // be the clean note, and that only as the first and sole note.
    if (plan.outcome == Outcome::Repaired && next_note < plan.notes.size()) {
        if (trailer) {
            expect(plan.notes[next_note] == detail::TRAILER_NOTE, "the trailer note is missing or out of place");
        } else {
            expect(next_note == 0 && plan.notes[0] == detail::CLEAN_NOTE, "an unexpected note in a repaired result");
        }
        ++next_note;
    } else if (plan.outcome == Outcome::Repaired) {
        // With no note left over, an earlier one must have reported a change, and there can be no
        // trailer, whose own note would still be due.
        expect(!trailer && next_note > 0, "a repaired result whose notes do not say what happened");
    }
    if (plan.outcome == Outcome::IndexCannotMove)
        expect(!start_accepted, "stray bytes in front of a file whose start was accepted");
    // Catches what the steps above did not consume, such as a second outcome note or a correction
    // behind the trim.
    expect(next_note == end_notes, "a note that is neither a correction nor the outcome's note");

    // Every correction names a box header that lies in the walked stretch.
    std::uint64_t walked_from = leading;
    for (const Correction& c : corrections) {
        // Each correction must lie at or behind the end of the box corrected before it: one at 40
        // with size 100 means that the next begins at 140 or later.
        expect(c.offset >= walked_from && c.offset <= analysed && analysed - c.offset >= 8,
               "a correction outside the walked stretch, or out of order");
        expect(std::string_view(reinterpret_cast<const char*>(input.data() + c.offset + 4), 4) == c.box_type,
               "a correction note names a type the input does not hold there");
        const bool large_header = be32(input, c.offset) == 1;
        // A size of 0 means that the box runs to the end of the file, so there is no next box to
        // test.
        if (!c.size) {
            expect(analysed - c.offset > MAX_WRITTEN_END_OF_FILE_SIZE, "size 0 written where the distance fits");
            continue;
        }
        // A smaller size would end inside the box's own header, and the walk would then read
        // header bytes as the next box.
        expect(*c.size >= (large_header ? 16U : 8U) && *c.size <= analysed - c.offset,
               "a corrected size outside the box's own header and the end of the file");
        const std::uint64_t next = c.offset + *c.size;
        // Besides the exact end, the next position must leave room for a whole header, which also
        // makes it valid to read the type there.
        expect(next == analysed || (analysed - next >= 8 && reference::is_search_type(type_at(input, next + 4))),
               "a corrected size that reaches neither a searched type nor the end of the file");
        // A repair inserts no bytes, so a size beyond 32 bits can be written only where the box
        // already has the 16-byte header.
        if (*c.size > UINT32_MAX) expect(large_header, "a 64-bit size written into a box with an 8-byte header");
        walked_from = next;
    }

    if (plan.outcome != Outcome::Repaired) return std::nullopt;

    // The copy: the input, except in the bytes that the outcome names.
    MemoryReader reader(input);
    const Bytes copy = detail::render_repaired_copy(reader, plan);
    expect(copy.size() == input.size(), "the copy does not have the input's length");
    // The stretches that may differ, in increasing order; everything between
    // them must be the input's bytes.
    std::uint64_t same_from = 0;
    // Compares the stretch from `same_from` up to `end` and leaves `same_from` as it is. `end`
    // must not lie below it, or the length wraps.
    const auto expect_same_up_to = [&](std::uint64_t end) {
        // memcmp first: the byte-by-byte search below is instrumented, and slow.
        const auto n = static_cast<std::size_t>(end - same_from);
        if (n == 0 || std::memcmp(copy.data() + same_from, input.data() + same_from, n) == 0) return;
        const auto first = copy.begin() + static_cast<std::ptrdiff_t>(same_from);
        const auto last = copy.begin() + static_cast<std::ptrdiff_t>(end);
        // Only reached once the stretch is known to differ; it finds the first such byte for the
        // message.
        const auto diff = std::mismatch(first, last, input.begin() + static_cast<std::ptrdiff_t>(same_from));
        if (diff.first != last)
            fail("the copy differs from the input at byte %td", diff.first - copy.begin());
    };
    // Checks a stretch that was meant to change, then the untouched gap in front of it, and moves
    // `same_from` behind it. Calls must therefore come in increasing order. After a placeholder of
    // 28 bytes, a change at 40 has bytes 28 to 39 compared with the input.
    const auto expect_bytes = [&](std::uint64_t at, std::span<const std::uint8_t> want, const char* what) {
        expect(at >= same_from && at <= copy.size() && want.size() <= copy.size() - at, what);
        expect(std::equal(want.begin(), want.end(), copy.begin() + static_cast<std::ptrdiff_t>(at)), what);
        expect_same_up_to(at);
        same_from = at + want.size();
    };
    if (leading > 0) {
        const std::uint64_t length = stray ? stray->placeholder : leading;
        expect_bytes(0, reference::placeholder(length), "the placeholder's bytes are wrong");
    }
    // The index's bytes that may change: its whole payload where it was
    // trimmed; else, behind stray bytes, every chunk offset, moved by their count.
    std::vector<std::pair<std::uint64_t, Bytes>> index_bytes;
    // The trim comes first because its stretch is the whole payload, in which the index's offset
    // tables lie; adding them too would check the same bytes twice, and `expect_bytes` refuses to
    // go back.
    if (trimmed) {
        const std::uint64_t at = trimmed->index_at;
        const bool large = be32(input, at) == 1;
        const std::uint64_t size = large ? std::uint64_t{be32(input, at + 8)} << 32 | be32(input, at + 12) : be32(input, at);
        const std::uint64_t header = large ? 16 : 8;
        expect(size >= header && size <= analysed - at, "the trimmed index does not lie whole in the file");
        // These bytes come from the copy itself, so this only marks the stretch as one that may
        // differ from the input. What it holds is judged by the comparison of whole plans in
        // `check_one`.
        index_bytes.emplace_back(at + header, Bytes(copy.begin() + static_cast<std::ptrdiff_t>(at + header),
                                                    copy.begin() + static_cast<std::ptrdiff_t>(at + size)));
    } else if (stray) {
        for (const reference::OffsetTable& t : reference::chunk_offset_tables(input, stray->index_at)) {
            Bytes moved;
            // Works out each entry from the input's bytes and not from the plan: with 4 stray
            // bytes, an offset of 1,000 must read 1,004 in the copy.
            for (std::uint64_t i = 0; i < t.count; ++i) {
                const std::uint64_t at = t.first + t.width * i;
                std::uint64_t value = t.width == 4 ? be32(input, at) : std::uint64_t{be32(input, at)} << 32 | be32(input, at + 4);
                value += stray->stray;
                // An 8-byte entry gets its high half first; a 4-byte entry has only the low half.
                if (t.width == 8) put_be32(moved, static_cast<std::uint32_t>(value >> 32));
                put_be32(moved, static_cast<std::uint32_t>(value));
            }
            if (!moved.empty()) index_bytes.emplace_back(t.first, moved);
        }
    }
    // In the copy's own order, among the corrections.
    std::size_t next_index_bytes = 0;
    // Checks the index's stretches that begin before `end` and remembers how far it got. This
    // keeps the calls to `expect_bytes` in order when corrections and tables alternate: with
    // corrections at 40 and 900, a table at 500 is checked between them.
    const auto expect_index_bytes_up_to = [&](std::uint64_t end) {
        for (; next_index_bytes < index_bytes.size() && index_bytes[next_index_bytes].first < end; ++next_index_bytes)
            expect_bytes(index_bytes[next_index_bytes].first, index_bytes[next_index_bytes].second,
                         "the index's changed bytes are not the ones its notes name");
    };
    for (const Correction& c : corrections) {
        expect_index_bytes_up_to(c.offset);
        Bytes field;
        field.reserve(8);
        // An open-ended box gets 0 in its 32-bit field, and a size that fits in 32 bits is written
        // there as it is.
        if (!c.size || *c.size <= UINT32_MAX) {
            put_be32(field, c.size ? static_cast<std::uint32_t>(*c.size) : 0);
            expect_bytes(c.offset, field, "a corrected 32-bit size field is wrong in the copy");
        } else {
            put_be32(field, static_cast<std::uint32_t>(*c.size >> 32));
            put_be32(field, static_cast<std::uint32_t>(*c.size));
            // The 64-bit size stands behind the size field and the type. Because the check starts
            // at byte 8 of the box, those first 8 bytes must still be the input's.
            expect_bytes(c.offset + 8, field, "a corrected largesize is wrong in the copy");
        }
    }
    // The highest bound takes in the stretches behind the last correction.
    expect_index_bytes_up_to(UINT64_MAX);
    if (trailer) {
        // Only 8 bytes of the trailer change: its length and the type `free`, which make it a box
        // that players skip. The rest of the trailer must stay as it was.
        Bytes free_header;
        free_header.reserve(8);
        put_be32(free_header, static_cast<std::uint32_t>(TRAILER_LEN));
        put_text(free_header, "free");
        expect_bytes(analysed, free_header, "the trailer's 'free' header is wrong in the copy");
    }
    // Covers the bytes behind the last change, or the whole copy if nothing changed.
    expect_same_up_to(copy.size());
    return copy;
}

// A repaired copy has nothing left to repair: its start is accepted (unless
// the placeholder had no room for a box) and every size field on its walk
// holds.
void check_copy_is_final(const Bytes& copy, std::uint64_t leading) {
    if (leading > 0 && leading < 8) return;  // zero fill: the copy's start is searched for again
    const RepairPlan again = analyse(copy, DEFAULT_LEADING_SEARCH_CAP).plan;
    expect(again.outcome == Outcome::Repaired, "the repaired copy is not repairable itself");
    // The marker at the end is still there after a repair, so the trailer's note comes again. Its
    // header is then written over identical bytes, and the second copy must equal the first.
    if (has_trailer(copy)) {
        expect(again.notes == std::vector<std::string>{std::string(detail::TRAILER_NOTE)},
               "repairing the repaired copy found more to do");
        MemoryReader reader(copy);
        expect(detail::render_repaired_copy(reader, again) == copy, "repairing the repaired copy changed it");
    } else {
        expect(again.notes == std::vector<std::string>{std::string(detail::CLEAN_NOTE)} && again.overlays.empty(),
               "repairing the repaired copy found more to do");
    }
}

// Checks one input in both modes, and the relations between the runs;
// returns the normal mode's plan.
RepairPlan check_one(std::span<const std::uint8_t> input) {
    const Analysis normal = analyse(input, DEFAULT_LEADING_SEARCH_CAP);
    expect(same_plan(normal.plan, reference_plan(input, DEFAULT_LEADING_SEARCH_CAP)),
           "the engine and the plain reading of the rules disagree");
    // Only a repaired plan yields a copy, so refusals skip the second planning.
    if (const auto copy = check_plan(input, normal, DEFAULT_LEADING_SEARCH_CAP))
        check_copy_is_final(*copy, normal.plan.leading_patch);

    // A verdict the memory forgot is judged again, never judged otherwise:
    // a memory a few entries small must give the same result.
    const std::uint64_t size = input.size();
    detail::VerdictLimits tiny;
    // The limits are derived from the input's size, so they vary between inputs while one input is
    // always run the same way. A size of 1,000 gives spans of 1 and 3 bits, 3 slot bits and a
    // longest path of 3.
    tiny.near_span_bits = static_cast<unsigned>(size % 9);
    tiny.far_span_bits = static_cast<unsigned>(size / 9 % 9);
    tiny.sample_slot_bits = 1 + static_cast<unsigned>(size / 81 % 5);
    tiny.max_path = 1 + static_cast<std::size_t>(size / 405 % 8);
    expect(same_plan(normal.plan, analyse(input, DEFAULT_LEADING_SEARCH_CAP, tiny).plan),
           "a smaller verdict memory changed the result");

    // A shorter reach finds the same start, or nothing once that start lies beyond it.
    // Where the intact structure begins: behind the stray bytes when the
    // placeholder covers them and the box behind them.
    std::uint64_t start = normal.plan.leading_patch;
    // The patch length alone would be too far along when the placeholder covers a box: with 4
    // stray bytes and a placeholder of 28, the structure begins at 4.
    if (!normal.plan.notes.empty())
        if (const auto stray = parse_stray_bytes(normal.plan.notes.front())) start = stray->stray;
    if (size < SMALL_INPUT && start > 0) {
        // The shortest reach that still holds the whole header at the start, one byte longer for
        // inputs of odd size. A start at 100 gives 108 or 109.
        const std::uint64_t cap = start + 8 + (size % 2);
        const Analysis reaching = analyse(input, cap);
        check_plan(input, reaching, cap);
        expect(same_plan(normal.plan, reaching.plan), "a reach that still covers the start changed the result");
        expect(same_plan(reaching.plan, reference_plan(input, cap)),
               "the engine and the plain reading of the rules disagree on a shorter reach");
        // Takes back both additions and one more byte, so the reach always ends at start + 7, one
        // byte short of the header.
        const Analysis short_of_it = analyse(input, cap - 1 - (size % 2));
        check_plan(input, short_of_it, cap - 1 - (size % 2));
        expect(short_of_it.plan.outcome == Outcome::NoStructure, "a reach short of the start still found it");
    }

    // Ransomware mode, through its own planner: the refusal, or the same
    // analysis with no search limit behind the mode's note.
    MemoryReader reader(input);
    const bool intact = detail::start_is_intact(reader, size);
    expect(intact == reference::start_is_intact(input), "the engine and the plain reading disagree on an intact start");
    // Not const, because the mode's own note is taken out further down.
    Analysis ransomware = analyse(input, RANSOMWARE_LEADING_SEARCH_CAP, {}, Mode::Ransomware);
    expect(same_plan(ransomware.plan, engine_form(reference::ransomware_plan(input, RANSOMWARE_LEADING_SEARCH_CAP), size)),
           "the engine and the plain reading of the rules disagree in ransomware mode");
    // A refused file has no changes left to check, so this branch returns early. Its second normal
    // run does the work of the last comparison below, that equal input gives an equal plan.
    if (intact) {
        expect(ransomware.plan.outcome == Outcome::IntactStart && ransomware.plan.overlays.empty() &&
                   ransomware.plan.notes == std::vector<std::string>{std::string(detail::INTACT_START_NOTE)},
               "ransomware mode must turn an intact start away with its own note alone");
        expect(ransomware.log_calls == 0, "ransomware mode searched a file whose start is intact");
        expect(normal.plan.leading_patch == 0, "an intact start, yet the normal mode placed a placeholder");
        expect(same_plan(normal.plan, analyse(input, DEFAULT_LEADING_SEARCH_CAP).plan),
               "the same input gave two different results");
        return normal.plan;
    }
    expect(ransomware.plan.outcome != Outcome::IntactStart, "ransomware mode turned away a damaged start");
    // The mode's note is expected only where a placeholder was written; without one the plan must
    // already read like the normal mode's.
    if (ransomware.plan.outcome == Outcome::Repaired && ransomware.plan.leading_patch != 0) {
        expect(ransomware.plan.notes.size() >= 2 && ransomware.plan.notes[0] == detail::RANSOMWARE_NOTE &&
                   (ransomware.plan.notes[1].starts_with("The first ") ||
                    ransomware.plan.notes[1].starts_with("The file starts with ")),
               "ransomware mode's notes must open with its own note, then the leading-region note");
        // Must happen before the checks below: `check_plan` expects the leading-region note first,
        // and the comparison with the normal plan would fail on the extra note.
        ransomware.plan.notes.erase(ransomware.plan.notes.begin());
    }
    check_plan(input, ransomware, RANSOMWARE_LEADING_SEARCH_CAP);
    // On a small file both reaches cover the whole file, so this is also
    // the same analysis run twice.
    if (size < SMALL_INPUT)
        expect(same_plan(normal.plan, ransomware.plan), "the same input gave two different results");
    return normal.plan;
}

}  // namespace

void check_repair_invariants(std::span<const std::uint8_t> input) {
    const RepairPlan alone = check_one(input);
    // An input that already ends in a trailer has had it checked in the runs above.
    if (has_trailer(input)) return;

    // The same bytes hit by the ransomware that appends a 334-byte trailer:
    // the analysis must be the one of the bytes alone, plus the trailer's
    // own note and `free` header.
    Bytes with_trailer(input.begin(), input.end());
    // The fill takes what the 40 characters of the ID and the marker leave of the trailer's
    // length, so the three parts add up to exactly that length. An ID of another length needs
    // another number here.
    with_trailer.resize(input.size() + TRAILER_LEN - 40 - TRAILER_MARKER.size(), 0x5A);  // key block
    put_text(with_trailer, "0123456789ABCDEF0123456789ABCDEF01234567");           // ID
    put_text(with_trailer, TRAILER_MARKER);
    const Analysis trailed = analyse(with_trailer, DEFAULT_LEADING_SEARCH_CAP);
    check_plan(with_trailer, trailed, DEFAULT_LEADING_SEARCH_CAP);

    RepairPlan expected = alone;
    expected.copy_length += TRAILER_LEN;
    // A refusal stays the same apart from the longer copy: it gets neither the trailer's note nor
    // its header.
    if (alone.outcome == Outcome::Repaired) {
        // The clean note says that nothing had to change, which no longer holds once the trailer
        // gets a header, so the trailer's note replaces it. Other notes stay and the trailer's
        // follows them.
        if (expected.notes == std::vector<std::string>{std::string(detail::CLEAN_NOTE)}) expected.notes.clear();
        expected.notes.push_back(std::string(detail::TRAILER_NOTE));
        // Begins at the old end of the bytes, behind the other changes, so appending it keeps the
        // overlays in the order of their offsets.
        detail::Overlay free_header{input.size(), {}};
        free_header.bytes.reserve(8);
        put_be32(free_header.bytes, static_cast<std::uint32_t>(TRAILER_LEN));
        put_text(free_header.bytes, "free");
        expected.overlays.push_back(free_header);
    }
    expect(same_plan(expected, trailed.plan), "a trailer changed the analysis of the bytes before it");
    MemoryReader alone_reader(input);
    MemoryReader trailer_reader(with_trailer);
    // Both readers hold the same bytes up to the trailer, so the test of the start has to give the
    // same answer although the lengths passed in differ.
    expect(detail::start_is_intact(alone_reader, input.size()) ==
               detail::start_is_intact(trailer_reader, with_trailer.size()),
           "a trailer changed the ransomware start test");
}

}  // namespace video_repair::fuzzing
