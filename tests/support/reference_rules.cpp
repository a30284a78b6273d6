#include "tests/support/reference_rules.h"

#include <algorithm>

#include "tests/support/reference_index.h"
#include <utility>

namespace video_repair::reference {

namespace {

constexpr std::string_view KNOWN[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "udta",
                                      "uuid", "meta", "junk", "moof", "mfra", "styp", "sidx", "jP  "};
// Boxes that live only inside an index, a track or a fragment.
constexpr std::string_view NESTED_ONLY[] = {"mvhd", "tkhd", "mdhd", "hdlr", "minf", "vmhd", "smhd", "dinf",
                                            "dref", "stbl", "stsd", "stts", "ctts", "stss", "stsc", "stsz",
                                            "stz2", "stco", "co64", "elst", "trak", "mdia", "edts", "mehd",
                                            "trex", "tfhd", "tfdt", "trun", "traf", "mfhd"};
constexpr std::string_view SEARCHED[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "moof", "styp", "sidx"};

constexpr std::uint64_t MAX_U32 = 4'294'967'295;
// A size to the end of the file is written as 0 once it no longer fits below 2^32 - 1.
constexpr std::uint64_t MAX_WRITTEN_END_OF_FILE_SIZE = 4'294'967'294;

Bytes be(std::uint64_t value, int width) {
    Bytes b;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(value >> shift));
    return b;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void append(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }

std::string_view text_at(std::span<const std::uint8_t> bytes, std::uint64_t at, std::size_t length) {
    return {reinterpret_cast<const char*>(bytes.data() + at), length};
}

// The top-level walk from `start`, collecting size corrections into `plan`;
// returns whether it met a `moov`.
class Walk {
public:
    Walk(Reading& reading, std::uint64_t size, bool strict) : r_(&reading), size_(size), strict_(strict) {}

    bool moov = false;
    std::optional<std::uint64_t> cut_off_at;
    Plan plan_;  // its writes and notes
    // The first box's size and the first moov, where the walk took their sizes as they stand.
    std::optional<std::uint64_t> first_size;
    std::optional<std::uint64_t> index_at;

    void run(std::uint64_t pos) {
        const std::uint64_t start = pos;
        bool fragmented = false;
        while (pos < size_) {
            const auto h = r_->header(pos);
            if (!h || !Reading::valid_type(h->type)) break;
            const bool first_moov = h->type == "moov" && !moov;
            if (h->type == "moov") {
                moov = true;
                if (r_->holds_mvex(pos, *h)) fragmented = true;
            }
            if (h->size == 0 && pos + h->header_len < size_) {
                if (moov && !fragmented) break;  // extends to the end of the file
                const auto next = search_behind(pos, *h);
                if (!next) break;
                correct(pos, *h, *next - pos);
                pos = *next;
                continue;
            }
            if (plausible(pos, *h)) {
                if (pos == start) first_size = h->size;
                if (first_moov) index_at = pos;
                pos += h->size;
                continue;
            }
            if (const auto next = search_behind(pos, *h)) {
                correct(pos, *h, *next - pos);
                pos = *next;
                continue;
            }
            if (first_moov && h->size > size_ - pos && r_->cut_off(pos, *h)) {
                cut_off_at = pos;
                return;
            }
            if (size_ - pos <= MAX_WRITTEN_END_OF_FILE_SIZE) {
                correct(pos, *h, size_ - pos);
            } else {
                plan_.writes.push_back({pos, be(0, 4)});
                plan_.notes.push_back(end_of_file_note(h->type, pos));
            }
            break;
        }
    }

private:
    bool plausible(std::uint64_t pos, const Reading::Header& h) const {
        if (h.size < h.header_len || h.size > size_ - pos) return false;  // size 0 included
        if (pos + h.size == size_) return true;
        const auto next = r_->header(pos + h.size);
        if (!next || !Reading::valid_type(next->type) || is_nested_only_type(next->type)) return false;
        if (is_known_type(next->type)) return true;
        if (strict_ && !r_->confirms(pos + h.size)) return false;
        return !((h.type == "moov" || h.type == "moof") && r_->shorter_than_a_child(pos, h));
    }

    // As far as the size field can say: 2^32 - 1 for a 32-bit size, the
    // whole file for a 64-bit one.
    std::optional<std::uint64_t> search_behind(std::uint64_t pos, const Reading::Header& h) {
        const std::uint64_t from = pos + h.header_len;
        const std::uint64_t limit = h.header_len == 8 ? std::min(size_, from + MAX_U32) : size_;
        return r_->find_next(from, limit);
    }

    void correct(std::uint64_t pos, const Reading::Header& h, std::uint64_t size) {
        if (size <= MAX_U32)
            plan_.writes.push_back({pos, be(size, 4)});
        else
            plan_.writes.push_back({pos + 8, be(size, 8)});
        plan_.notes.push_back(correction_note(h.type, pos, size));
    }

    Reading* r_;
    std::uint64_t size_;
    bool strict_;
};

}  // namespace

std::string with_commas(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

std::string leading_region_note(std::uint64_t found) {
    const std::string n = with_commas(found);
    if (found >= 24)
        return "The first " + n +
               " byte(s) don't look like valid video structure -- covering the start of that stretch with a "
               "placeholder header (what it holds beyond that is kept, so intact frames in it still play) and using "
               "the intact structure found starting at byte " +
               n + ".";
    return "The first " + n +
           " byte(s) don't look like valid video structure -- leaving that stretch as a placeholder (content in "
           "it, if any, is lost) and using the intact structure found starting at byte " +
           n + ".";
}

std::string index_cut_off_note(std::uint64_t pos) {
    return "The index (moov) at byte " + with_commas(pos) +
           " is cut off by the end of the file -- players can't use it. This can't be rebuilt without a known-good "
           "reference file from the same camera/software.";
}

std::string correction_note(std::string_view box_type, std::uint64_t pos, std::uint64_t size) {
    return "Box '" + std::string(box_type) + "' at byte " + with_commas(pos) +
           " had a broken size field -- corrected to " + with_commas(size) + " byte(s).";
}

std::string end_of_file_note(std::string_view box_type, std::uint64_t pos) {
    return "Box '" + std::string(box_type) + "' at byte " + with_commas(pos) +
           " had a broken size field -- corrected to \"extends to end of file\".";
}

bool is_known_type(std::string_view type) { return std::find(std::begin(KNOWN), std::end(KNOWN), type) != std::end(KNOWN); }

bool is_nested_only_type(std::string_view type) {
    return std::find(std::begin(NESTED_ONLY), std::end(NESTED_ONLY), type) != std::end(NESTED_ONLY);
}

bool is_search_type(std::string_view type) {
    return std::find(std::begin(SEARCHED), std::end(SEARCHED), type) != std::end(SEARCHED);
}

bool has_trailer(std::span<const std::uint8_t> input) {
    return input.size() >= TRAILER_LEN &&
           text_at(input, input.size() - TRAILER_MARKER.size(), TRAILER_MARKER.size()) == TRAILER_MARKER;
}

std::uint64_t analysed_size(std::span<const std::uint8_t> input) {
    return has_trailer(input) ? input.size() - TRAILER_LEN : input.size();
}

Bytes placeholder(std::uint64_t length) {
    if (length < 8) return Bytes(static_cast<std::size_t>(length), 0);
    Bytes b;
    const auto ftyp = [&b](std::uint64_t size) {
        append(b, be(size, 4));
        append(b, "ftypisom");
        append(b, be(0, 4));
    };
    if (length >= 24) {
        ftyp(16);
        if (length - 16 <= MAX_U32) {
            append(b, be(length - 16, 4));
            append(b, "mdat");
        } else {
            append(b, be(1, 4));
            append(b, "mdat");
            append(b, be(length - 16, 8));
        }
    } else if (length >= 16 && (length - 16) % 4 == 0) {
        ftyp(length);
        while (b.size() < length) append(b, "mp42");
    } else {
        append(b, be(length, 4));
        append(b, "free");
        b.resize(static_cast<std::size_t>(length), 0);
    }
    return b;
}

Reading::Reading(std::span<const std::uint8_t> bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}

std::optional<Reading::Header> Reading::header(std::uint64_t pos) const {
    if (pos > size_ || size_ - pos < 8) return std::nullopt;
    const auto u32 = [this](std::uint64_t at) {
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < 4; ++i) v = v << 8 | bytes_[static_cast<std::size_t>(at + i)];
        return v;
    };
    Header h{u32(pos), std::string(text_at(bytes_, pos + 4, 4)), 8};
    if (h.size == 1) {
        if (size_ - pos < 16) return std::nullopt;
        h.size = u32(pos + 8) << 32 | u32(pos + 12);
        h.header_len = 16;
    }
    return h;
}

bool Reading::valid_type(std::string_view type) {
    return std::all_of(type.begin(), type.end(), [](char c) { return c >= 32 && c <= 126; });
}

bool Reading::confirms(std::uint64_t pos) {
    if (pos >= size_) return pos == size_;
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
        if (h->size < h->header_len || h->size > size_ - cur) break;
        if (cur + h->size == size_) {
            verdict = true;
            break;
        }
        cur += h->size;
    }
    for (const std::uint64_t at : path) verdicts_[static_cast<std::size_t>(at)] = verdict ? 1 : -1;
    return verdict;
}

std::optional<std::uint64_t> Reading::find_next(std::uint64_t start, std::uint64_t limit) {
    limit = std::min(limit, size_);
    for (std::uint64_t at = start; at < limit && limit - at >= 8; ++at)
        if (is_search_type(text_at(bytes_, at + 4, 4)) && header(at) && confirms(at)) return at;
    return std::nullopt;
}

std::vector<Reading::Child> Reading::children(std::uint64_t from, std::uint64_t to, bool zero_ends) const {
    std::vector<Child> list;
    for (std::uint64_t at = from; at < to && at < size_;) {
        const auto h = header(at);
        if (!h) break;
        if (h->size == 0 && zero_ends) break;
        if (h->size != 0 && h->size < h->header_len) break;
        const std::uint64_t end = h->size == 0 ? to : h->size > UINT64_MAX - at ? UINT64_MAX : at + h->size;
        list.push_back({*h, end});
        if (end > size_) break;
        at = end;
    }
    return list;
}

namespace {

std::uint64_t end_of(std::uint64_t at, const Reading::Header& h) {
    return h.size > UINT64_MAX - at ? UINT64_MAX : at + h.size;
}

// A box among the children: where it begins, and it.
using Placed = std::optional<std::pair<std::uint64_t, Reading::Child>>;

// The first child of `type` among the children of the box at `at`.
Placed child(const Reading& r, std::uint64_t at, const Reading::Child& box, const char* type) {
    std::uint64_t child_at = at + box.h.header_len;
    for (const Reading::Child& c : r.children(child_at, box.end, false)) {
        if (c.h.type == type) return std::make_pair(child_at, c);
        child_at = c.end;
    }
    return std::nullopt;
}

// Whether the box holds a child of type `a` (or `b`) that ends within the file.
bool has_whole(const Reading& r, std::uint64_t size, const Placed& box, const char* a, const char* b = "") {
    if (!box) return false;
    for (const Reading::Child& c : r.children(box->first + box->second.h.header_len, box->second.end, false))
        if ((c.h.type == a || c.h.type == b) && c.end <= size) return true;
    return false;
}

}  // namespace

bool Reading::holds_mvex(std::uint64_t pos, const Header& moov) const {
    const std::uint64_t to = moov.size == 0 ? size_ : end_of(pos, moov);
    for (const Child& c : children(pos + moov.header_len, to, false))
        if (c.h.type == "mvex") return true;
    return false;
}

bool Reading::shorter_than_a_child(std::uint64_t pos, const Header& h) const {
    const std::uint64_t declared_end = pos + h.size;
    for (const Child& c : children(pos + h.header_len, declared_end, true))
        if (c.end > declared_end) return c.end <= size_;
    return false;
}

bool Reading::cut_off(std::uint64_t pos, const Header& moov) const {
    std::uint64_t at = pos + moov.header_len;
    for (const Child& c : children(at, end_of(pos, moov), false)) {
        if (c.end > size_) {
            if (c.h.type == "mvhd") return true;
            if (c.h.type != "trak") return false;
            const Placed trak = std::make_pair(at, c);
            const Placed mdia = child(*this, at, c, "mdia");
            const Placed minf = mdia ? child(*this, mdia->first, mdia->second, "minf") : std::nullopt;
            const Placed stbl = minf ? child(*this, minf->first, minf->second, "stbl") : std::nullopt;
            return !(has_whole(*this, size_, trak, "tkhd") && has_whole(*this, size_, mdia, "mdhd") &&
                     has_whole(*this, size_, mdia, "hdlr") && has_whole(*this, size_, stbl, "stsd") &&
                     has_whole(*this, size_, stbl, "stts") && has_whole(*this, size_, stbl, "stsc") &&
                     has_whole(*this, size_, stbl, "stsz", "stz2") && has_whole(*this, size_, stbl, "stco", "co64"));
        }
        at = c.end;
    }
    return false;
}

Plan plan(std::span<const std::uint8_t> input, std::uint64_t leading_search_cap) {
    const std::uint64_t size = analysed_size(input);
    Reading r(input, size);
    Plan p;

    std::uint64_t start = 0;
    const auto first = r.header(0);
    if (!first || !is_known_type(first->type)) {
        const auto found = r.find_next(0, std::min(size, leading_search_cap));
        if (!found || *found == 0) {
            p.notes = {std::string(NO_STRUCTURE_NOTE)};
            return p;
        }
        start = *found;
        p.leading_patch = start;
        p.notes.push_back(leading_region_note(start));
        p.writes.push_back({0, placeholder(start)});
    }

    Walk w(r, size, false);
    w.run(start);
    if (!w.moov && !w.cut_off_at) {
        Walk strict(r, size, true);
        strict.run(start);
        if (strict.moov || strict.cut_off_at) w = std::move(strict);
    }
    p.notes.insert(p.notes.end(), w.plan_.notes.begin(), w.plan_.notes.end());
    p.writes.insert(p.writes.end(), w.plan_.writes.begin(), w.plan_.writes.end());
    if (w.cut_off_at || !w.moov) {
        p.outcome = w.cut_off_at ? Plan::Outcome::IndexCutOff : Plan::Outcome::NoIndex;
        p.notes.push_back(w.cut_off_at ? index_cut_off_note(*w.cut_off_at) : std::string(NO_INDEX_NOTE));
        p.writes.clear();
        p.leading_patch = 0;
        return p;
    }

    Walked walked{start, start > 0 ? r.header(start)->type : "", w.first_size, w.index_at};
    const IndexEdit edit = index_edit(input, size, walked);
    if (edit.stop_note) {
        p.outcome = Plan::Outcome::IndexCannotMove;
        p.notes = w.plan_.notes;
        p.notes.push_back(*edit.stop_note);
        p.writes.clear();
        p.leading_patch = 0;
        return p;
    }
    if (edit.placeholder > 0) {
        p.leading_patch = edit.placeholder;
        p.notes.front() = *edit.stray_note;
        p.writes.front() = {0, placeholder(edit.placeholder)};
    }
    if (edit.trim_note) p.notes.push_back(*edit.trim_note);
    p.writes.insert(p.writes.end(), edit.writes.begin(), edit.writes.end());
    std::stable_sort(p.writes.begin(), p.writes.end(), [](const Write& a, const Write& b) { return a.offset < b.offset; });
    p.outcome = Plan::Outcome::Repaired;
    if (size != input.size()) {
        Bytes free_header = be(TRAILER_LEN, 4);
        append(free_header, "free");
        p.writes.push_back({size, free_header});
        p.notes.push_back(std::string(TRAILER_NOTE));
    } else if (p.notes.empty()) {
        p.notes.push_back(std::string(CLEAN_NOTE));
    }
    return p;
}

bool start_is_intact(std::span<const std::uint8_t> input) {
    Reading r(input, analysed_size(input));
    const auto first = r.header(0);
    return first && is_known_type(first->type) && r.confirms(0);
}

Plan ransomware_plan(std::span<const std::uint8_t> input, std::uint64_t leading_search_cap) {
    if (start_is_intact(input)) {
        Plan refused;
        refused.outcome = Plan::Outcome::IntactStart;
        refused.notes = {std::string(INTACT_START_NOTE)};
        return refused;
    }
    Plan p = plan(input, leading_search_cap);
    if (p.outcome == Plan::Outcome::Repaired && p.leading_patch != 0)
        p.notes.insert(p.notes.begin(), std::string(RANSOMWARE_NOTE));
    return p;
}

Bytes render(std::span<const std::uint8_t> input, const Plan& p) {
    Bytes out(input.begin(), input.end());
    for (const Write& w : p.writes)
        std::copy(w.bytes.begin(), w.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(w.offset));
    return out;
}

}  // namespace video_repair::reference
