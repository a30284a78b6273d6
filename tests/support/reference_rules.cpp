#include "tests/support/reference_rules.h"

#include <algorithm>

namespace video_repair::reference {

namespace {

constexpr std::string_view KNOWN[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "udta",
                                      "uuid", "meta", "junk", "moof", "mfra", "styp", "sidx"};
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
    Walk(Reading& reading, std::uint64_t size, Plan& plan) : r_(reading), size_(size), plan_(plan) {}

    bool run(std::uint64_t pos) {
        bool moov = false;
        while (pos < size_) {
            const auto h = r_.header(pos);
            if (!h || !Reading::valid_type(h->type)) break;
            if (h->type == "moov") moov = true;
            if (h->size == 0 && pos + h->header_len < size_) {
                if (moov) break;  // extends to the end of the file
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
            if (size_ - pos <= MAX_WRITTEN_END_OF_FILE_SIZE) {
                correct(pos, *h, size_ - pos);
            } else {
                plan_.writes.push_back({pos, be(0, 4)});
                plan_.notes.push_back(end_of_file_note(h->type, pos));
            }
            break;
        }
        return moov;
    }

private:
    bool plausible(std::uint64_t pos, const Reading::Header& h) const {
        if (h.size < h.header_len || h.size > size_ - pos) return false;  // size 0 included
        if (pos + h.size == size_) return true;
        const auto next = r_.header(pos + h.size);
        return next && Reading::valid_type(next->type);
    }

    // As far as the size field can say: 2^32 - 1 for a 32-bit size, the
    // whole file for a 64-bit one.
    std::optional<std::uint64_t> search_behind(std::uint64_t pos, const Reading::Header& h) {
        const std::uint64_t from = pos + h.header_len;
        const std::uint64_t limit = h.header_len == 8 ? std::min(size_, from + MAX_U32) : size_;
        return r_.find_next(from, limit);
    }

    void correct(std::uint64_t pos, const Reading::Header& h, std::uint64_t size) {
        if (size <= MAX_U32)
            plan_.writes.push_back({pos, be(size, 4)});
        else
            plan_.writes.push_back({pos + 8, be(size, 8)});
        plan_.notes.push_back(correction_note(h.type, pos, size));
    }

    Reading& r_;
    std::uint64_t size_;
    Plan& plan_;
};

}  // namespace

std::string with_commas(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

std::string leading_region_note(std::uint64_t found) {
    const std::string n = with_commas(found);
    return "The first " + n +
           " byte(s) don't look like valid video structure -- leaving that stretch as a placeholder (content in "
           "it, if any, is lost) and using the intact structure found starting at byte " +
           n + ".";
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

    if (!Walk(r, size, p).run(start)) {
        p.outcome = Plan::Outcome::NoIndex;
        p.notes.push_back(std::string(NO_INDEX_NOTE));
        p.writes.clear();
        p.leading_patch = 0;
        return p;
    }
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
