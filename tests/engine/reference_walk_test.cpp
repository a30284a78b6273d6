// The engine's chain test, search and repair plan against a plain reference:
// the rules written out the obvious way, with no remembered verdicts, no
// window tricks and a walk that goes on until it ends. Any speed-up that
// changes an answer shows up here as a difference on some generated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "tests/support/box_builder.h"

namespace video_repair::detail {
namespace {

using testing::Bytes;
using testing::append;
using testing::append_be32;
using testing::append_be64;
using testing::box;
using testing::box_declaring;
using testing::cat;
using testing::garbage;

constexpr std::uint64_t MiB = 1'048'576;

namespace reference {

struct Header {
    std::uint64_t size = 0;
    FourCC type{};
    std::uint64_t len = 8;
};

std::optional<Header> header(Reader& r, std::uint64_t pos, std::uint64_t file_size) {
    if (pos > file_size || file_size - pos < 8) return std::nullopt;
    std::uint8_t raw[16];
    const std::size_t got = r.read_at(pos, raw, static_cast<std::size_t>(std::min<std::uint64_t>(16, file_size - pos)));
    if (got < 8) return std::nullopt;
    Header h;
    h.size = load_be32(raw);
    std::copy(raw + 4, raw + 8, h.type.begin());
    if (h.size == 1) {
        if (got < 16) return std::nullopt;
        h.size = load_be64(raw + 8);
        h.len = 16;
    }
    return h;
}

bool valid(const FourCC& type) {
    return std::all_of(type.begin(), type.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 32 && b <= 126;
    });
}

FourCC fourcc_of(const char* text) { return {text[0], text[1], text[2], text[3]}; }

void append_all(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

bool known(const FourCC& type) {
    return std::find(KNOWN_BOX_TYPES.begin(), KNOWN_BOX_TYPES.end(), type) != KNOWN_BOX_TYPES.end();
}

// The chain test without a bound on its hops.
bool confirms(Reader& r, std::uint64_t pos, std::uint64_t file_size) {
    std::uint64_t cur = pos;
    while (cur < file_size) {
        const auto h = header(r, cur, file_size);
        if (!h || !valid(h->type)) return false;
        if (h->size == 0) return cur + h->len <= file_size;
        if (h->size < h->len) return false;
        if (h->size > file_size - cur) return false;
        const std::uint64_t next = cur + h->size;
        if (next == file_size) return true;
        cur = next;
    }
    return cur == file_size;
}

// The windowed search, one type after the other in list order.
std::optional<std::uint64_t> find_next(Reader& r, std::uint64_t start, std::uint64_t limit, std::uint64_t file_size) {
    std::uint64_t pos = start;
    while (pos < limit) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(1'048'576, limit - pos));
        Bytes chunk(wanted);
        chunk.resize(r.read_at(pos, chunk.data(), wanted));
        if (chunk.empty()) return std::nullopt;
        std::optional<std::uint64_t> best;
        for (const FourCC& type : TOP_LEVEL_SEARCH_TYPES) {
            for (std::size_t idx = 0; idx + 4 <= chunk.size(); ++idx) {
                if (chunk[idx] != static_cast<std::uint8_t>(type[0])) continue;
                if (!std::equal(type.begin(), type.end(), chunk.begin() + static_cast<std::ptrdiff_t>(idx),
                                [](char t, std::uint8_t b) { return static_cast<std::uint8_t>(t) == b; }))
                    continue;
                if (pos + idx < start + 4) continue;
                const std::uint64_t candidate = pos + idx - 4;
                if (best && candidate >= *best) continue;
                const auto h = header(r, candidate, file_size);
                if (h && h->type == type && confirms(r, candidate, file_size)) {
                    best = candidate;
                    break;
                }
            }
        }
        if (best) return best;
        if (pos + chunk.size() >= limit) return std::nullopt;
        if (chunk.size() < wanted) return std::nullopt;  // the input ended before the limit
        pos += chunk.size() - 8;
    }
    return std::nullopt;
}

struct Plan {
    RepairPlan::Outcome outcome = RepairPlan::Outcome::NoStructure;
    std::vector<std::string> notes;
    std::uint64_t leading_patch = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> writes;  // bytes written over the input
};

std::uint64_t analysed_size(Reader& r, std::uint64_t size_on_disk) {
    if (size_on_disk < 334) return size_on_disk;
    const std::string marker = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";
    Bytes tail(marker.size());
    r.read_at(size_on_disk - marker.size(), tail.data(), tail.size());
    return std::equal(tail.begin(), tail.end(), marker.begin(),
                      [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); })
               ? size_on_disk - 334
               : size_on_disk;
}

Bytes be32(std::uint64_t v) {
    Bytes b;
    append_be32(b, static_cast<std::uint32_t>(v));
    return b;
}

Bytes be64(std::uint64_t v) {
    Bytes b;
    append_be64(b, v);
    return b;
}

// The region's replacement: a 16-byte `ftyp` and an `mdat` header around the
// input's own bytes from 24 bytes on; the whole small layouts below that.
Bytes leading_region(std::uint64_t length) {
    if (length < 24) return _make_placeholder_region(length);
    Bytes b = testing::ftyp();
    if (length - 16 <= 0xFFFFFFFFu) {
        append(b, be32(length - 16));
        append(b, "mdat");
    } else {
        append(b, be32(1));
        append(b, "mdat");
        append(b, be64(length - 16));
    }
    return b;
}

// One child box: its header and its end (UINT64_MAX once past 64 bits).
struct Child {
    std::uint64_t at = 0;
    Header h;
    std::uint64_t end = 0;
};

std::uint64_t end_of(std::uint64_t at, std::uint64_t size) { return size > UINT64_MAX - at ? UINT64_MAX : at + size; }

// The children that begin in [from, to) and within the file, in order. Size 0
// reaches `to`, or ends the list when `zero_ends`; an unreadable header, a
// size below its header length, and a child past the end of the file end it.
std::vector<Child> children(Reader& r, std::uint64_t from, std::uint64_t to, std::uint64_t file_size, bool zero_ends) {
    std::vector<Child> list;
    for (std::uint64_t at = from; at < to && at < file_size;) {
        const auto h = header(r, at, file_size);
        if (!h || (h->size == 0 && zero_ends) || (h->size != 0 && h->size < h->len)) break;
        list.push_back({at, *h, h->size == 0 ? to : end_of(at, h->size)});
        if (list.back().end > file_size) break;
        at = list.back().end;
    }
    return list;
}

std::vector<Child> children(Reader& r, const Child& box, std::uint64_t file_size) {
    return children(r, box.at + box.h.len, box.end, file_size, false);
}

std::optional<Child> child(Reader& r, const std::optional<Child>& box, const char* type, std::uint64_t file_size) {
    if (box) {
        for (const Child& c : children(r, *box, file_size))
            if (c.h.type == fourcc_of(type)) return c;
    }
    return std::nullopt;
}

bool has_whole(Reader& r, const std::optional<Child>& box, std::initializer_list<const char*> types,
               std::uint64_t file_size) {
    if (!box) return false;
    for (const Child& c : children(r, *box, file_size))
        for (const char* type : types)
            if (c.h.type == fourcc_of(type) && c.end <= file_size) return true;
    return false;
}

// Whether the end of the file cuts the `moov` inside its mvhd, or inside a
// trak that then lacks a table players need.
bool index_cut_off(Reader& r, std::uint64_t pos, const Header& moov, std::uint64_t file_size) {
    for (const Child& c : children(r, pos + moov.len, end_of(pos, moov.size), file_size, false)) {
        if (c.end <= file_size) continue;
        if (c.h.type == fourcc_of("mvhd")) return true;
        if (c.h.type != fourcc_of("trak")) return false;
        const auto mdia = child(r, c, "mdia", file_size);
        const auto stbl = child(r, child(r, mdia, "minf", file_size), "stbl", file_size);
        return !(has_whole(r, c, {"tkhd"}, file_size) && has_whole(r, mdia, {"mdhd"}, file_size) &&
                 has_whole(r, mdia, {"hdlr"}, file_size) && has_whole(r, stbl, {"stsd"}, file_size) &&
                 has_whole(r, stbl, {"stts"}, file_size) && has_whole(r, stbl, {"stsc"}, file_size) &&
                 has_whole(r, stbl, {"stsz", "stz2"}, file_size) && has_whole(r, stbl, {"stco", "co64"}, file_size));
    }
    return false;
}

class Walk {
public:
    // `strict`: a declared end short of the end of the file must land on a
    // known type or on a confirmed chain.
    Walk(Reader& r, std::uint64_t file_size, bool strict) : r_(r), size_(file_size), strict_(strict) {}

    Plan plan;  // the walk's changes and notes
    std::optional<std::uint64_t> cut_off_at;

    bool run(std::uint64_t pos) {
        bool moov = false;
        bool fragmented = false;
        while (pos < size_) {
            const auto h = header(r_, pos, size_);
            if (!h || !valid(h->type)) break;
            const bool first_moov = h->type == MOOV && !moov;
            if (h->type == MOOV) {
                moov = true;
                const std::uint64_t to = h->size == 0 ? size_ : end_of(pos, h->size);
                for (const Child& c : children(r_, pos + h->len, to, size_, false))
                    fragmented = fragmented || c.h.type == fourcc_of("mvex");
            }
            if (h->size == 0 && pos + h->len < size_) {
                if (moov && !fragmented) break;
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
            if (first_moov && h->size > size_ - pos && index_cut_off(r_, pos, *h, size_)) {
                cut_off_at = pos;
                return true;
            }
            const std::uint64_t to_end = size_ - pos;
            if (to_end <= 4'294'967'294u) {
                correct(pos, *h, to_end);
            } else {
                plan.writes.emplace_back(pos, be32(0));
                plan.notes.push_back(end_of_file_correction_note(h->type, pos));
            }
            break;
        }
        return moov;
    }

private:
    bool plausible(std::uint64_t pos, const Header& h) {
        if (h.size < h.len || h.size > size_ - pos) return false;  // size 0 included
        const std::uint64_t end = pos + h.size;
        if (end == size_) return true;
        const auto next = header(r_, end, size_);
        if (!next || !valid(next->type)) return false;
        if (known(next->type)) return true;
        if (strict_ && !confirms(r_, end, size_)) return false;
        if (h.type != MOOV && h.type != fourcc_of("moof")) return true;
        for (const Child& c : children(r_, pos + h.len, end, size_, true))
            if (c.end > end) return c.end > size_;
        return true;
    }

    std::optional<std::uint64_t> search_behind(std::uint64_t pos, const Header& h) {
        const std::uint64_t from = pos + h.len;
        const std::uint64_t limit = h.len == 8 ? std::min(size_, from + 4'294'967'295u) : size_;
        return find_next(r_, from, limit, size_);
    }

    void correct(std::uint64_t pos, const Header& h, std::uint64_t size) {
        if (size <= 0xFFFFFFFFu)
            plan.writes.emplace_back(pos, be32(size));
        else
            plan.writes.emplace_back(pos + 8, be64(size));
        plan.notes.push_back(correction_note(h.type, pos, size));
    }

    Reader& r_;
    std::uint64_t size_;
    bool strict_;
};

Plan plan(Reader& r, std::uint64_t size_on_disk, std::uint64_t cap) {
    Plan p;
    const std::uint64_t size = analysed_size(r, size_on_disk);
    std::uint64_t start = 0;
    const auto first = header(r, 0, size);
    if (!first || !valid(first->type) || !known(first->type)) {
        const auto found = find_next(r, 0, std::min(size, cap), size);
        if (!found || *found == 0) {
            p.notes = {std::string(NO_STRUCTURE_NOTE)};
            return p;
        }
        start = *found;
        p.leading_patch = start;
        p.notes.push_back(leading_region_note(start));
        p.writes.emplace_back(0, leading_region(start));
    }
    Walk lenient(r, size, false);
    Walk strict(r, size, true);
    const bool lenient_moov = lenient.run(start);
    const bool strict_moov = !lenient_moov && strict.run(start);
    const Walk& walk = strict_moov ? strict : lenient;
    const bool moov = lenient_moov || strict_moov;
    append_all(p.notes, walk.plan.notes);
    p.writes.insert(p.writes.end(), walk.plan.writes.begin(), walk.plan.writes.end());
    if (!moov || walk.cut_off_at) {
        p.outcome = moov ? RepairPlan::Outcome::IndexCutOff : RepairPlan::Outcome::NoIndex;
        p.notes.push_back(moov ? index_cut_off_note(*walk.cut_off_at) : std::string(NO_INDEX_NOTE));
        p.writes.clear();
        p.leading_patch = 0;
        return p;
    }
    p.outcome = RepairPlan::Outcome::Repaired;
    if (size != size_on_disk) {
        Bytes free_header = be32(334);
        append(free_header, "free");
        p.writes.emplace_back(size, free_header);
        p.notes.push_back(std::string(TRAILER_NOTE));
    } else if (p.notes.empty()) {
        p.notes.push_back(std::string(CLEAN_NOTE));
    }
    return p;
}

bool start_is_intact(Reader& r, std::uint64_t size_on_disk) {
    const std::uint64_t size = analysed_size(r, size_on_disk);
    const auto first = header(r, 0, size);
    return first && valid(first->type) && known(first->type) && confirms(r, 0, size);
}

Bytes render(const Bytes& input, const Plan& p) {
    Bytes out = input;
    for (const auto& [at, bytes] : p.writes)
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

}  // namespace reference

// ---------------------------------------------------------------------------
// Comparing the engine with the reference on one input.

// Every offset's chain verdict, asked in increasing order of one view (as the
// search asks), then in decreasing order of another.
void expect_same_chain_verdicts(Reader& r, std::uint64_t size, VerdictLimits limits) {
    InputView rising(r, size, nullptr, limits);
    for (std::uint64_t pos = 0; pos <= size + 1; ++pos)
        ASSERT_EQ(_confirms_box_chain(rising, pos, size), reference::confirms(r, pos, size)) << "rising, pos " << pos;
    InputView falling(r, size, nullptr, limits);
    for (std::uint64_t pos = size + 2; pos-- > 0;)
        ASSERT_EQ(_confirms_box_chain(falling, pos, size), reference::confirms(r, pos, size)) << "falling, pos " << pos;
}

// Searches from a series of rising starts on one view, the way the walk's
// corrections reuse it, and on fresh views.
void expect_same_searches(Reader& r, std::uint64_t size, std::mt19937_64& rng, int searches, VerdictLimits limits) {
    InputView shared(r, size, nullptr, limits);
    std::uint64_t start = 0;
    for (int i = 0; i < searches && start <= size; ++i) {
        const std::uint64_t limit = i % 2 == 0 ? size : start + rng() % (size - start + 1);
        const auto expected = reference::find_next(r, start, limit, size);
        ASSERT_EQ(_find_next_box_offset(shared, start, limit, size), expected) << "shared, " << start << ".." << limit;
        InputView fresh(r, size, nullptr, limits);
        ASSERT_EQ(_find_next_box_offset(fresh, start, limit, size), expected) << "fresh, " << start << ".." << limit;
        start += 1 + rng() % (size / 4 + 1);
    }
}

void expect_same_plan(Reader& r, const Bytes* bytes, std::uint64_t size_on_disk, std::uint64_t cap,
                      VerdictLimits limits) {
    Progress progress;
    const RepairPlan got = _plan_repair(r, size_on_disk, {}, cap, progress, limits);
    const reference::Plan want = reference::plan(r, size_on_disk, cap);
    ASSERT_EQ(got.outcome, want.outcome) << "cap " << cap;
    ASSERT_EQ(got.notes, want.notes) << "cap " << cap;
    ASSERT_EQ(got.leading_patch, want.leading_patch) << "cap " << cap;
    if (bytes != nullptr && got.outcome == RepairPlan::Outcome::Repaired) {
        ASSERT_EQ(_render_repaired_copy(r, got), reference::render(*bytes, want)) << "cap " << cap;
    }
}

// How much of the comparison to run on one input: the reference's cost grows
// with the square of the candidates, so larger inputs compare less.
struct Checks {
    bool every_offset = true;
    int searches = 6;
};

// The verdict memory as the engine sizes it, and shrunk to a few dozen
// offsets so that small inputs move its span, fill and thin its far table
// and overflow its remembered path.
const VerdictLimits FULL_MEMORY{};
const VerdictLimits TINY_MEMORY{5, 5, 3, 3};

void expect_engine_matches_reference(const Bytes& file, std::uint64_t seed, Checks checks = {}) {
    MemoryReader r(file);
    for (const VerdictLimits& limits : {FULL_MEMORY, TINY_MEMORY}) {
        SCOPED_TRACE(limits.near_span_bits == FULL_MEMORY.near_span_bits ? "full verdict memory" : "tiny verdict memory");
        std::mt19937_64 rng(seed);
        if (checks.every_offset) expect_same_chain_verdicts(r, file.size(), limits);
        expect_same_searches(r, file.size(), rng, checks.searches, limits);
        for (const std::uint64_t cap :
             {DEFAULT_LEADING_SEARCH_CAP, NO_SEARCH_LIMIT, std::uint64_t{rng() % (file.size() + 9)}})
            expect_same_plan(r, &file, file.size(), cap, limits);
    }
    ASSERT_EQ(_start_is_intact(r, file.size()), reference::start_is_intact(r, file.size()));
}

// ---------------------------------------------------------------------------
// Generated inputs.

const char* const TYPE_POOL[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "moof", "styp", "sidx",
                                 "udta", "uuid", "zz z", "abcd", "\x01xyz", "mo\x7fv"};

void append_trailer(Bytes& out, std::mt19937_64& rng) {
    const std::string marker = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";
    for (std::size_t i = 0; i < 334 - marker.size(); ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    append(out, marker);
}

// A random run of boxes: mostly well-formed, with wrong, zero, 64-bit and
// huge sizes, invalid types, stray bytes, and now and then a trailer.
Bytes box_soup(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out;
    if (rng() % 3 == 0) append(out, garbage(rng() % 200, static_cast<std::uint32_t>(seed)));
    const std::size_t boxes = 1 + rng() % 24;
    for (std::size_t i = 0; i < boxes; ++i) {
        const char* type = TYPE_POOL[rng() % std::size(TYPE_POOL)];
        const std::uint32_t length = static_cast<std::uint32_t>(8 + rng() % 120);
        switch (rng() % 10) {
            case 0: append(out, box_declaring(0, type, length)); break;
            case 1: append(out, box_declaring(length + static_cast<std::uint32_t>(rng() % 40), type, length)); break;
            case 2: append(out, box_declaring(static_cast<std::uint32_t>(rng() % 8), type, length)); break;
            case 3: append(out, testing::large_box(rng() % 3 == 0 ? rng() : length + 8, type, length + 8)); break;
            case 4: append(out, garbage(rng() % 16, static_cast<std::uint32_t>(rng()))); break;
            case 5: append(out, box_declaring(0xFFFFFFFFu, type, length)); break;
            default: append(out, box(length, type, static_cast<std::uint8_t>(rng()))); break;
        }
    }
    if (rng() % 6 == 0) append_trailer(out, rng);
    return out;
}

// Tiny files from tokens that make headers often: every rule's edge cases
// in a few bytes.
Bytes token_file(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    static const std::uint32_t sizes[] = {0, 1, 7, 8, 9, 12, 16, 20, 24, 0xFFFFFFFF};
    Bytes out;
    const std::size_t tokens = rng() % 12;
    for (std::size_t i = 0; i < tokens; ++i) {
        switch (rng() % 4) {
            case 0: append(out, TYPE_POOL[rng() % std::size(TYPE_POOL)]); break;
            case 1: append_be64(out, rng() % 4 == 0 ? 0 : sizes[rng() % std::size(sizes)]); break;
            case 2: out.push_back(static_cast<std::uint8_t>(rng())); break;
            default: append_be32(out, sizes[rng() % std::size(sizes)]); break;
        }
    }
    return out;
}

// A genuine chain that begins at `at` and reaches `total` bytes: `ftyp`,
// `moov`, and an `mdat` to the end.
Bytes chain_from(std::size_t at, std::size_t total) {
    return cat(testing::ftyp(), box(24, "moov"), box(static_cast<std::uint32_t>(total - at - 40), "mdat", 0x11));
}

// Densely packed false candidates before a genuine chain.
Bytes hostile(const std::string& shape, std::size_t region) {
    Bytes r(region, 0);
    const auto put = [&r](std::size_t at, std::uint32_t size, const char* type) {
        if (at + 8 > r.size()) return;
        testing::put_be32(r, at, size);
        std::copy(type, type + 4, r.begin() + static_cast<std::ptrdiff_t>(at + 4));
    };
    std::fill_n(r.begin(), 8, 0xFF);
    std::size_t at = 8;
    if (shape == "free_run") {
        for (; at + 16 <= region; at += 8) put(at, 8, "free");
        put(at, 7, "free");
    } else if (shape == "moov_every_4") {
        for (; at + 4 <= region; at += 4) std::copy_n("moov", 4, r.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (shape == "alternating_12_8") {
        for (; at + 40 <= region; at += 20) {
            put(at, 12, "skip");
            std::copy_n("mdat", 4, r.begin() + static_cast<std::ptrdiff_t>(at + 8));
            put(at + 12, 8, "wide");
        }
        put(at, 3, "free");
    } else if (shape == "large_header_run") {
        for (; at + 32 <= region; at += 16) {
            put(at, 1, "moof");
            testing::put_be32(r, at + 12, 16);
        }
        put(at, 3, "free");
    } else if (shape == "all_types_run") {
        for (std::size_t i = 0; at + 16 <= region; at += 8, ++i) put(at, 8, TYPE_POOL[i % 9]);
        put(at, 7, "free");
    } else if (shape == "runs_into_the_chain") {
        // Chains that reach the genuine one only through a broken box.
        for (; at + 16 <= region; at += 8) put(at, static_cast<std::uint32_t>(region - at + 4), "skip");
    }
    return r;
}

// ---------------------------------------------------------------------------
// The tests.

TEST(ReferenceWalkTest, RandomBoxSoups) {
    for (std::uint64_t seed = 0; seed < 5000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_engine_matches_reference(box_soup(seed), seed);
        if (HasFatalFailure()) return;
    }
}

TEST(ReferenceWalkTest, TinyTokenFiles) {
    for (std::uint64_t seed = 0; seed < 4000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_engine_matches_reference(token_file(seed), seed);
        if (HasFatalFailure()) return;
    }
}

class HostileRegionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileRegionTest, SameAnswersBeforeAGenuineChain) {
    for (const std::size_t region : {std::size_t{24}, std::size_t{1000}, std::size_t{6000}}) {
        SCOPED_TRACE("region " + std::to_string(region));
        const Bytes file = cat(hostile(GetParam(), region), chain_from(region, region + 4000));
        expect_engine_matches_reference(file, region, {region <= 1000, 6});
        // The same region after a broken first box: the correction search meets it.
        const Bytes behind = cat(box_declaring(3, "ftyp", 16), hostile(GetParam(), region),
                                 chain_from(region + 16, region + 4016));
        expect_engine_matches_reference(behind, region, {false, 2});
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileRegionTest,
                         ::testing::Values("free_run", "moov_every_4", "alternating_12_8", "large_header_run",
                                           "all_types_run", "runs_into_the_chain"),
                         [](const auto& row) { return row.param; });

// Every scan kernel this processor runs finds exactly the positions a plain
// comparison finds: planted types at every alignment and at both ends,
// near-misses that share first and last letters, and dense runs.
TEST(ReferenceWalkTest, EveryScanKernelFindsWhatAPlainComparisonFinds) {
    const char* const near_misses[] = {"fyyp", "mzzv", "mooo", "ffff", "sxxp", "wxxe", "sidy", "FTYP", "m\x80\x80t"};
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        std::mt19937_64 rng(seed);
        // Every tenth buffer is long and dense with types, more than one batch of hits.
        Bytes bytes(seed % 10 == 0 ? 3000 + rng() % 3000 : rng() % 700);
        const std::string letters = "fmswpvtexoadrkiy";  // the letters of the types, often
        for (auto& b : bytes)
            b = rng() % 3 == 0 ? static_cast<std::uint8_t>(letters[rng() % letters.size()]) : static_cast<std::uint8_t>(rng());
        for (std::size_t k = seed % 10 == 0 ? bytes.size() / 3 : rng() % 60; k-- > 0 && bytes.size() >= 4;) {
            const char* word = rng() % 2 == 0 ? TYPE_POOL[rng() % 9] : near_misses[rng() % std::size(near_misses)];
            std::copy_n(word, 4, bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() - 3)));
        }
        const std::size_t from = bytes.empty() ? 0 : rng() % bytes.size();
        std::vector<std::size_t> expected;
        for (std::size_t i = from; i + 4 <= bytes.size(); ++i)
            if (std::any_of(std::begin(TYPE_POOL), std::begin(TYPE_POOL) + 9,
                            [&](const char* t) {
                                return std::equal(t, t + 4, bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                                  [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
                            }))
                expected.push_back(i);
        for (const NamedScanKernel& k : available_scan_kernels()) {
            std::vector<std::size_t> found;
            scan_for_search_types(std::span<const std::uint8_t>(bytes), from, [&](std::size_t i) {
                found.push_back(i);
                return false;
            }, k.kernel);
            ASSERT_EQ(found, expected) << k.name << ", seed " << seed;
        }
    }
}

// Genuine and false candidates placed around the ends of the first search
// windows, where a type's bytes or its size field straddle two windows.
TEST(ReferenceWalkTest, CandidatesAroundWindowBoundaries) {
    const std::size_t total = 2 * MiB + 200;
    const std::size_t window_ends[] = {MiB, 2 * MiB - 8};
    for (const std::size_t end : window_ends) {
        for (std::size_t back = 0; back <= 12; ++back) {
            SCOPED_TRACE("chain at window end - " + std::to_string(back));
            const std::size_t at = end - back;
            // A false candidate just before the genuine one, across the same boundary.
            Bytes file = cat(garbage(at - 16), box_declaring(9999, "free", 16), chain_from(at, total));
            expect_engine_matches_reference(file, at, {false, 1});
            if (HasFatalFailure()) return;
        }
    }
}

// Long chains that stay inside one window and chains that cross many.
TEST(ReferenceWalkTest, LongChainsAcrossWindows) {
    // Every false candidate of a broken run costs the reference a walk to its
    // end, so the runs of small boxes are shorter.
    for (const std::uint32_t box_len : {8u, 12u, 4096u, 300'000u}) {
        SCOPED_TRACE("boxes of " + std::to_string(box_len));
        const std::size_t length = box_len < 4096 ? 64 * 1024 : 3 * MiB;
        Bytes file = garbage(333);
        while (file.size() < length) append(file, box(box_len, "moof", 0x22));
        Bytes broken = file;
        append(broken, Bytes{0, 0, 0, 5});  // stray bytes: every chain fails
        append(file, chain_from(file.size(), file.size() + 100));
        expect_engine_matches_reference(file, box_len, {false, 4});
        expect_engine_matches_reference(broken, box_len, {false, 2});
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace video_repair::detail
