/*
 * Computes the repair plan for a file held in memory by direct, byte-by-byte means: the outcome,
 * the notes and the overlays to write over a copy. reference_plan sets a trailer aside, picks the
 * start (offset 0, or the first offset from which boxes chain to the end), then walks the boxes
 * from there and corrects sizes that lead nowhere plausible. A second, stricter walk runs when the
 * first meets no moov. Searches and walks share one Reference object, whose cached verdicts keep
 * repeated chain checks cheap. Overlays survive only in a plan whose outcome is Repaired.
 */
#include "fuzz/reference_repair.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "engine/notes.h"

namespace video_repair::fuzzing {

namespace {

using detail::Overlay;
using detail::RepairPlan;
using Bytes = std::vector<std::uint8_t>;

// Counted back from the end of the input and including the marker, which is its last 38 bytes.
constexpr std::uint64_t TRAILER_LEN = 334;
constexpr std::string_view TRAILER_MARKER = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";
constexpr std::uint64_t MAX_U32 = 4'294'967'295;
// One below MAX_U32. A last box longer than this gets the size 0, meaning "to the end of the
// file", instead of a number.
constexpr std::uint64_t MAX_WRITTEN_END_OF_FILE_SIZE = 4'294'967'294;

constexpr std::string_view KNOWN[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "udta",
                                      "uuid", "meta", "junk", "moof", "mfra", "styp", "sidx"};
// A subset of KNOWN: the other six types are accepted where a box is expected, but a search does
// not stop at them.
constexpr std::string_view SEARCHED[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "moof", "styp", "sidx"};

// Inserts from the right so that earlier positions stay valid: 1234567 becomes 1234,567 and then
// 1,234,567.
std::string with_commas(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

// Big-endian, `width` bytes long; higher bytes of `value` are dropped. be(334, 4) gives 00 00 01
// 4E.
Bytes be(std::uint64_t value, int width) {
    Bytes b;
    b.reserve(8);
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(value >> shift));
    return b;
}

struct Header {
    std::uint64_t size;
    std::string type;
    std::uint64_t header_len;
};

class Reference {
public:
    // `size` may be less than the span's length, which hides a trailer from the analysis. The
    // bytes are borrowed and must outlive this object.
    Reference(std::span<const std::uint8_t> bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}

    std::uint64_t size() const { return size_; }

    // Does no bounds check: the caller must know that four bytes exist at `at`.
    std::uint64_t u32(std::uint64_t at) const {
        std::uint64_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | bytes_[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
        return v;
    }

    // Empty when the header does not fit in the file. A size of 1 means that the real size is in
    // the eight bytes after the type. The size is not judged here; callers do that.
    std::optional<Header> header(std::uint64_t pos) const {
        if (pos > size_ || size_ - pos < 8) return std::nullopt;
        Header h{u32(pos), std::string(reinterpret_cast<const char*>(bytes_.data() + pos + 4), 4), 8};
        if (h.size == 1) {
            if (size_ - pos < 16) return std::nullopt;
            h.size = u32(pos + 8) << 32 | u32(pos + 12);
            h.header_len = 16;
        }
        return h;
    }

    static bool valid_type(const std::string& type) {
        // Works whether char is signed or not: bytes from 128 up are either negative or above 126.
        return std::all_of(type.begin(), type.end(), [](char c) { return c >= 32 && c <= 126; });
    }

    // Box by box to the end of the file, however many boxes; the verdict of
    // each start offset is kept so that the searches stay linear.
    bool confirms(std::uint64_t pos) {
        // The exact end of the file confirms, as a finished chain; an offset beyond it does not.
        if (pos >= size_) return pos == size_;
        // One entry for each file offset, made at first use: 0 not judged yet, 1 the chain reaches
        // the end, -1 it does not.
        if (verdicts_.empty()) verdicts_.assign(static_cast<std::size_t>(size_), 0);
        std::vector<std::uint64_t> path;
        bool verdict = false;
        for (std::uint64_t cur = pos;;) {
            if (const int known = verdicts_[static_cast<std::size_t>(cur)]; known != 0) {
                verdict = known > 0;
                break;
            }
            path.push_back(cur);
            const auto h = header(cur);
            if (!h || !valid_type(h->type)) break;
            if (h->size == 0) {
                verdict = true;  // the header was read whole, so it lies within the file
                break;
            }
            // Past this test the size is at least 8 and fits in the file, so the walk always
            // advances and the additions below can't wrap.
            if (h->size < h->header_len || h->size > size_ - cur) break;
            if (cur + h->size == size_) {
                verdict = true;
                break;
            }
            cur += h->size;
        }
        // All offsets on the path lead into the same chain, so they share its verdict.
        for (const std::uint64_t at : path) verdicts_[static_cast<std::size_t>(at)] = verdict ? 1 : -1;
        return verdict;
    }

    // Every offset from `start` whose first 8 bytes end by `limit`, in order.
    std::optional<std::uint64_t> search(std::uint64_t start, std::uint64_t limit) {
        for (std::uint64_t at = start; at < limit && limit - at >= 8; ++at) {
            const auto first = static_cast<char>(bytes_[static_cast<std::size_t>(at) + 4]);
            if (first != 'f' && first != 'm' && first != 's' && first != 'w') continue;  // no searched type
            const std::string_view type(reinterpret_cast<const char*>(bytes_.data() + at + 4), 4);
            if (std::find(std::begin(SEARCHED), std::end(SEARCHED), type) == std::end(SEARCHED)) continue;
            // Four matching letters can occur by chance in media data; only a chain of boxes to
            // the end of the file makes the offset a hit.
            if (header(at) && confirms(at)) return at;
        }
        return std::nullopt;
    }

    // Looks at the type alone. A first box with a known type and a wrong size is accepted here,
    // and the walk corrects its size.
    bool start_accepted() const {
        const auto h = header(0);
        return h && known(h->type);
    }

    static bool known(const std::string& type) {
        return std::find(std::begin(KNOWN), std::end(KNOWN), type) != std::end(KNOWN);
    }

    struct Child {
        Header h;
        std::uint64_t end;  // UINT64_MAX when offset + size passes 64 bits
    };

    // The children that begin in [from, to) and within the file, one after
    // the other. A child of size 0 reaches `to`, or ends the list when
    // `zero_ends` is set; an unreadable header or a size below its header
    // length ends it, and so does a child that ends beyond the file.
    std::vector<Child> children(std::uint64_t from, std::uint64_t to, bool zero_ends) const {
        std::vector<Child> list;
        for (std::uint64_t at = from; at < to && at < size_;) {
            const auto h = header(at);
            if (!h) break;
            if (h->size == 0 && zero_ends) break;
            if (h->size != 0 && h->size < h->header_len) break;
            // The end saturates instead of wrapping, so an oversized child still compares as
            // beyond the file. Such a child is listed before the loop stops, which lets callers
            // see that it is cut off.
            const std::uint64_t end = h->size == 0 ? to : h->size > UINT64_MAX - at ? UINT64_MAX : at + h->size;
            list.push_back({*h, end});
            if (end > size_) break;
            at = end;
        }
        return list;
    }

    static std::uint64_t end_of(std::uint64_t at, const Header& h) {
        return h.size > UINT64_MAX - at ? UINT64_MAX : at + h.size;
    }
    static std::uint64_t payload(std::uint64_t at, const Child& c) { return at + c.h.header_len; }

    // An mvex child marks a fragmented file, where more boxes are expected behind the moov. Size 0
    // is handled here because end_of would return the box's own start for it.
    bool holds_mvex(std::uint64_t pos, const Header& moov) const {
        const std::uint64_t to = moov.size == 0 ? size_ : end_of(pos, moov);
        for (const Child& c : children(pos + moov.header_len, to, false))
            if (c.h.type == "mvex") return true;
        return false;
    }

    // Needs a size already checked to fit the file. The first child to overrun the box decides: if
    // it still fits the file, the box's size is too small. With a moov at 100 of size 50 and a
    // child at 108 of size 80, the child ends at 188, past 150, so a 1,000-byte file gives true.
    bool shorter_than_a_child(std::uint64_t pos, const Header& h) const {
        const std::uint64_t declared_end = pos + h.size;
        for (const Child& c : children(pos + h.header_len, declared_end, true))
            if (c.end > declared_end) return c.end <= size_;
        return false;
    }

    // The first child of `type` among the children of the box at `at`.
    std::optional<std::pair<std::uint64_t, Child>> child(std::uint64_t at, const Child& box, const char* type) const {
        // Child stores only its end, so the start is tracked here: each child begins where the one
        // before ended.
        std::uint64_t child_at = at + box.h.header_len;
        for (const Child& c : children(child_at, box.end, false)) {
            if (c.h.type == type) return std::make_pair(child_at, c);
            child_at = c.end;
        }
        return std::nullopt;
    }
    bool has_whole(const std::optional<std::pair<std::uint64_t, Child>>& box, const char* a, const char* b = "") const {
        if (!box) return false;
        for (const Child& c : children(box->first + box->second.h.header_len, box->second.end, false))
            if ((c.h.type == a || c.h.type == b) && c.end <= size_) return true;
        return false;
    }

    // The first child that runs past the end of the file decides. A cut mvhd loses the index; a
    // cut box other than trak does not. A cut trak loses it unless the header boxes and sample
    // tables listed below are all whole, as when only something behind them is missing.
    bool cut_off(std::uint64_t pos, const Header& moov) const {
        std::uint64_t at = pos + moov.header_len;
        for (const Child& c : children(at, end_of(pos, moov), false)) {
            if (c.end > size_) {
                if (c.h.type == "mvhd") return true;
                if (c.h.type != "trak") return false;
                const auto trak = std::make_optional(std::make_pair(at, c));
                const auto mdia = child(at, c, "mdia");
                const auto minf = mdia ? child(mdia->first, mdia->second, "minf") : std::nullopt;
                const auto stbl = minf ? child(minf->first, minf->second, "stbl") : std::nullopt;
                return !(has_whole(trak, "tkhd") && has_whole(mdia, "mdhd") && has_whole(mdia, "hdlr") &&
                         has_whole(stbl, "stsd") && has_whole(stbl, "stts") && has_whole(stbl, "stsc") &&
                         has_whole(stbl, "stsz", "stz2") && has_whole(stbl, "stco", "co64"));
            }
            at = c.end;
        }
        return false;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t size_;
    std::vector<signed char> verdicts_;
};

// Recognises the trailer by the marker at the very end. Shorter inputs are taken whole, which also
// guarantees that the marker's bytes can be read.
std::uint64_t analysed_size(std::span<const std::uint8_t> input) {
    if (input.size() < TRAILER_LEN) return input.size();
    const std::string_view tail(reinterpret_cast<const char*>(input.data() + input.size() - TRAILER_MARKER.size()),
                                TRAILER_MARKER.size());
    return tail == TRAILER_MARKER ? input.size() - TRAILER_LEN : input.size();
}

Bytes placeholder_overlay(std::uint64_t length) {
    Bytes b;
    const auto append = [&b](const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); };
    const auto text = [&b](std::string_view t) { b.insert(b.end(), t.begin(), t.end()); };
    if (length < 8) return Bytes(static_cast<std::size_t>(length), 0);
    // Only the headers are returned, so the bytes behind them stay as they are. A length of 1,000
    // gives a 16-byte ftyp and an mdat header of size 984, 24 bytes in all; a 64-bit mdat size
    // makes it 32.
    if (length >= 24) {
        append(be(16, 4));
        text("ftypisom");
        append(be(0, 4));
        if (length - 16 <= MAX_U32) {
            append(be(length - 16, 4));
            text("mdat");
        } else {
            append(be(1, 4));
            text("mdat");
            append(be(length - 16, 8));
        }
        return b;
    }
    // An ftyp ends in four-byte brands, so below 24 only 16 and 20 can be filled exactly; 20 takes
    // one "mp42". Other lengths from 8 up become a zero-filled free box.
    if (length >= 16 && (length - 16) % 4 == 0) {
        append(be(length, 4));
        text("ftypisom");
        append(be(0, 4));
        while (b.size() < length) text("mp42");
        return b;
    }
    append(be(length, 4));
    text("free");
    b.resize(static_cast<std::size_t>(length), 0);
    return b;
}

}  // namespace

bool reference_start_is_intact(std::span<const std::uint8_t> input) {
    Reference f(input, analysed_size(input));
    // The order matters for an empty input: confirms(0) would accept it, but start_accepted has no
    // header to read and refuses first.
    return f.start_accepted() && f.confirms(0);
}

RepairPlan reference_plan(std::span<const std::uint8_t> input, std::uint64_t leading_search_cap) {
    const std::uint64_t file_size = analysed_size(input);
    const bool trailer = file_size != input.size();
    Reference f(input, file_size);
    RepairPlan plan;
    plan.copy_length = input.size();

    std::uint64_t start = 0;
    if (!f.start_accepted()) {
        // The cap limits where the first eight bytes of the found box may lie; its chain is still
        // followed to the end of the file.
        const auto found = f.search(0, std::min(file_size, leading_search_cap));
        if (!found || *found == 0) {
            plan.outcome = RepairPlan::Outcome::NoStructure;
            plan.notes = {std::string(detail::NO_STRUCTURE_NOTE)};
            return plan;
        }
        start = *found;
        // The length of the whole damaged stretch, not of the overlay, which is shorter from 25
        // bytes up.
        plan.leading_patch = start;
        const std::string n = with_commas(start);
        if (start >= 24)
            plan.notes.push_back("The first " + n +
                                 " byte(s) don't look like valid video structure -- covering the start of that "
                                 "stretch with a placeholder header (what it holds beyond that is kept, so intact "
                                 "frames in it still play) and using the intact structure found starting at byte " +
                                 n + ".");
        else
            plan.notes.push_back("The first " + n +
                                 " byte(s) don't look like valid video structure -- leaving that stretch as a "
                                 "placeholder (content in it, if any, is lost) and using the intact structure found "
                                 "starting at byte " +
                                 n + ".");
        plan.overlays.push_back({0, placeholder_overlay(start)});
    }

    // One walk from `start`: where it ended, its changes and notes.
    struct Walk {
        bool moov_found = false;
        std::optional<std::uint64_t> cut_off_at;
        std::vector<Overlay> overlays;
        std::vector<std::string> notes;
    };
    // The strict walk differs in one point: a next box of unknown type must also chain to the end
    // of the file.
    const auto walk = [&f, file_size, start](bool strict) {
        Walk w;
        const auto correct = [&w](std::uint64_t pos, const Header& h, std::uint64_t size) {
            // A size that fits 32 bits replaces the size field itself, even the 1 of a 16-byte
            // header. A larger one goes into the 64-bit field; search_behind never finds one for
            // an 8-byte header, since its hits lie at most MAX_U32 behind `pos`.
            if (size <= MAX_U32)
                w.overlays.push_back({pos, be(size, 4)});
            else
                w.overlays.push_back({pos + 8, be(size, 8)});
            w.notes.push_back("Box '" + h.type + "' at byte " + with_commas(pos) +
                              " had a broken size field -- corrected to " + with_commas(size) + " byte(s).");
        };
        // As far as the size field can say: 2^32 - 1 for a 32-bit size, the
        // whole file for a 64-bit one.
        const auto search_behind = [&f, file_size](std::uint64_t pos, const Header& h) {
            const std::uint64_t from = pos + h.header_len;
            const std::uint64_t limit = h.header_len == 8 ? std::min(file_size, from + MAX_U32) : file_size;
            return f.search(from, limit);
        };
        const auto plausible = [&f, file_size, strict](std::uint64_t pos, const Header& h) {
            // Comes first because the sums below rely on a size that stays within the file.
            if (h.size == 0 || h.size < h.header_len || h.size > file_size - pos) return false;
            if (pos + h.size == file_size) return true;
            const auto next = f.header(pos + h.size);
            if (!next || !Reference::valid_type(next->type)) return false;
            if (Reference::known(next->type)) return true;
            if (strict && !f.confirms(pos + h.size)) return false;
            // Reached only when the next type is printable but unknown, which bytes inside a moov
            // or moof can be by chance. A child overrunning the box shows that its size is too
            // small.
            return !((h.type == "moov" || h.type == "moof") && f.shorter_than_a_child(pos, h));
        };

        bool fragmented = false;
        std::uint64_t pos = start;
        while (pos < file_size) {
            const auto h = f.header(pos);
            if (!h || !Reference::valid_type(h->type)) break;
            // Must be read before moov_found is set below, or no moov would count as the first.
            const bool first_moov = h->type == "moov" && !w.moov_found;
            if (h->type == "moov") {
                w.moov_found = true;
                if (f.holds_mvex(pos, *h)) fragmented = true;
            }
            // Behind an unfragmented moov a size of 0 is taken at its word. Otherwise more
            // structure may follow: an mdat at 32 with size 0 and a box found at 5,000 gets the
            // size 4,968. With nothing found, the 0 stays.
            if (h->size == 0 && pos + h->header_len < file_size) {
                if (w.moov_found && !fragmented) break;  // extends to the end of the file
                const auto next = search_behind(pos, *h);
                if (!next) break;
                correct(pos, *h, *next - pos);
                pos = *next;
                continue;
            }
            if (plausible(pos, *h)) {
                pos += h->size;
                continue;
            }
            if (const auto next = search_behind(pos, *h)) {
                correct(pos, *h, *next - pos);
                pos = *next;
                continue;
            }
            // Tried only after the search behind the box has failed, so a moov with a wrong size
            // but structure behind it is corrected instead.
            if (first_moov && h->size > file_size - pos && f.cut_off(pos, *h)) {
                w.cut_off_at = pos;
                return w;
            }
            // Nothing follows this box, so it becomes the last one and takes the rest of the file.
            if (file_size - pos <= MAX_WRITTEN_END_OF_FILE_SIZE) {
                correct(pos, *h, file_size - pos);
            } else {
                w.overlays.push_back({pos, be(0, 4)});
                w.notes.push_back("Box '" + h->type + "' at byte " + with_commas(pos) +
                                  " had a broken size field -- corrected to \"extends to end of file\".");
            }
            break;
        }
        return w;
    };

    Walk w = walk(false);
    if (!w.moov_found) {
        // The strict result replaces the first walk's notes and overlays as a whole, and only if
        // it found a moov.
        Walk strict = walk(true);
        if (strict.moov_found) w = strict;
    }
    plan.notes.insert(plan.notes.end(), w.notes.begin(), w.notes.end());
    plan.overlays.insert(plan.overlays.end(), w.overlays.begin(), w.overlays.end());
    // Must come before the moov_found test: a cut-off moov sets that flag too and would pass for
    // repaired.
    if (w.cut_off_at) {
        plan.outcome = RepairPlan::Outcome::IndexCutOff;
        plan.notes.push_back("The index (moov) at byte " + with_commas(*w.cut_off_at) +
                             " is cut off by the end of the file -- players can't use it. This can't be rebuilt "
                             "without a known-good reference file from the same camera/software.");
        // Drops the placeholder at the start as well; the notes stay as findings.
        plan.overlays.clear();
        plan.leading_patch = 0;
        return plan;
    }
    if (!w.moov_found) {
        plan.outcome = RepairPlan::Outcome::NoIndex;
        plan.notes.push_back(std::string(detail::NO_INDEX_NOTE));
        plan.overlays.clear();
        plan.leading_patch = 0;
        return plan;
    }
    plan.outcome = RepairPlan::Outcome::Repaired;
    if (trailer) {
        // Turns the trailer into a free box of its full length, so that a reader skips it instead
        // of taking its bytes for a box header.
        Overlay free_header{file_size, be(TRAILER_LEN, 4)};
        free_header.bytes.insert(free_header.bytes.end(), {'f', 'r', 'e', 'e'});
        plan.overlays.push_back(free_header);
        plan.notes.push_back(std::string(detail::TRAILER_NOTE));
    } else if (plan.notes.empty()) {
        // Every overlay is added together with a note, so having no notes means that the copy
        // equals the input.
        plan.notes.push_back(std::string(detail::CLEAN_NOTE));
    }
    return plan;
}

}  // namespace video_repair::fuzzing
