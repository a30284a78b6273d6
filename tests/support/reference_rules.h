// A plain second reading of the repair rules, for the tests and the fuzz
// checks to compare the engine with. It is written from the rules alone and
// shares nothing with the engine: its own box types, notes, placeholder and
// walk. Every offset of a search is tried one by one, every chain walked box
// by box, no windows, no scan kernels. Meant for inputs in memory of a few
// MiB at most.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace video_repair::reference {

using Bytes = std::vector<std::uint8_t>;

// The ransomware trailer: 334 bytes behind the file, ending in this marker.
inline constexpr std::uint64_t TRAILER_LEN = 334;
inline constexpr std::string_view TRAILER_MARKER = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";

inline constexpr std::string_view NO_STRUCTURE_NOTE =
    "Could not find any recognizable MP4/MOV structure in this file -- it may not be a video file, or the "
    "corruption is too severe to repair without a known-good reference file from the same camera/software.";
inline constexpr std::string_view NO_INDEX_NOTE =
    "No index (moov) found anywhere in the file -- the structural information needed to play it back is "
    "completely gone. This can't be rebuilt without a known-good reference file from the same "
    "camera/software.";
inline constexpr std::string_view CLEAN_NOTE =
    "No structural corruption found -- this file's box structure already looks valid.";
inline constexpr std::string_view INTACT_START_NOTE =
    "This file's start already looks like an intact, valid video structure -- it doesn't match the "
    "\"encrypted leading chunk\" pattern this mode targets. Try regular Video Repair instead.";
inline constexpr std::string_view RANSOMWARE_NOTE =
    "This matches a common ransomware pattern: many strains only encrypt the first chunk of a large file to "
    "save time, leaving the rest untouched. The portion replaced below is still encrypted and NOT recoverable "
    "by this tool -- only decrypting it (a working decryptor, or the original backup) can bring that part "
    "back. Everything after it should now play normally.";
inline constexpr std::string_view TRAILER_NOTE =
    "The last 334 bytes are a ransomware trailer (an encrypted key block, an ID and a marker) -- kept at the "
    "end of the copy inside a 'free' box; the original file keeps it unchanged for a decryptor.";

// 1234567 -> "1,234,567".
std::string with_commas(std::uint64_t value);
std::string leading_region_note(std::uint64_t found);
std::string index_cut_off_note(std::uint64_t pos);
std::string correction_note(std::string_view box_type, std::uint64_t pos, std::uint64_t size);
std::string end_of_file_note(std::string_view box_type, std::uint64_t pos);

// The 16 types a file may start with, and the 9 the search looks for.
bool is_known_type(std::string_view type);
bool is_search_type(std::string_view type);
// The types of boxes that never stand at the top level of a file: a walk
// that lands on one has met a child out of place.
bool is_nested_only_type(std::string_view type);

bool has_trailer(std::span<const std::uint8_t> input);
// Where the analysis takes the file to end: before a trailer, if any.
std::uint64_t analysed_size(std::span<const std::uint8_t> input);

// The bytes the copy writes at the start over a damaged leading region of
// `length` bytes: below 24 the whole region as small boxes (zeros below 8);
// from 24 on a 16-byte `ftyp` and the header of an `mdat` around the rest.
Bytes placeholder(std::uint64_t length);

// The chain test and the search over `bytes` taken to end at `size`.
class Reading {
public:
    Reading(std::span<const std::uint8_t> bytes, std::uint64_t size);

    struct Header {
        std::uint64_t size = 0;
        std::string type;
        std::uint64_t header_len = 8;
    };
    // The header at `pos` when it lies whole within the file.
    std::optional<Header> header(std::uint64_t pos) const;
    static bool valid_type(std::string_view type);

    // Whether boxes follow one another from `pos` to the end of the file.
    bool confirms(std::uint64_t pos);
    // The first offset from `start` whose first 8 bytes end by `limit`, that
    // holds a searched type and confirms.
    std::optional<std::uint64_t> find_next(std::uint64_t start, std::uint64_t limit);
    struct Child {
        Header h;
        std::uint64_t end;  // UINT64_MAX when offset + size passes 64 bits
    };
    // The children that begin in [from, to) and within the file, one after
    // the other. A child of size 0 reaches `to`, or ends the list when
    // `zero_ends` is set; an unreadable header or a size below its header
    // length ends it, and so does a child that ends beyond the file.
    std::vector<Child> children(std::uint64_t from, std::uint64_t to, bool zero_ends) const;
    // Whether a `moov` holds an `mvex` among its children.
    bool holds_mvex(std::uint64_t pos, const Header& moov) const;
    // Whether a child of the box ends past its declared end but within the file.
    bool shorter_than_a_child(std::uint64_t pos, const Header& h) const;
    // Whether a `moov` whose end lies past the file is cut off where players need it.
    bool cut_off(std::uint64_t pos, const Header& moov) const;

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t size_;
    // Each start offset's verdict once known (+1, -1), so that searches stay
    // linear; 0 for not yet judged.
    std::vector<signed char> verdicts_;
};

struct Write {
    std::uint64_t offset = 0;
    Bytes bytes;

    friend bool operator==(const Write&, const Write&) = default;
};

struct Plan {
    enum class Outcome { NoStructure, NoIndex, IndexCutOff, IntactStart, IndexCannotMove, Repaired };

    Outcome outcome = Outcome::NoStructure;
    std::vector<std::string> notes;
    std::uint64_t leading_patch = 0;
    std::vector<Write> writes;  // in increasing offset order
};

// The normal mode's plan for `input` with a leading search that reaches
// `leading_search_cap` bytes.
Plan plan(std::span<const std::uint8_t> input, std::uint64_t leading_search_cap);

// Whether ransomware mode turns `input` away as already intact.
bool start_is_intact(std::span<const std::uint8_t> input);

// Ransomware mode's plan: the refusal of an intact start, or the normal plan
// with its own note in front of a replaced leading region.
Plan ransomware_plan(std::span<const std::uint8_t> input, std::uint64_t leading_search_cap);

// The input with the plan's writes over it.
Bytes render(std::span<const std::uint8_t> input, const Plan& plan);

}  // namespace video_repair::reference
