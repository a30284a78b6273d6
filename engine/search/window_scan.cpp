#include "engine/search/window_scan.h"

#include <array>
#include <bit>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#define VIDEO_REPAIR_SCAN_X86 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define VIDEO_REPAIR_AVX2_FUNCTION
#else
#define VIDEO_REPAIR_AVX2_FUNCTION __attribute__((target("avx2")))
#endif
#endif

// Each kernel begins on a cache line, so that its loops' speed does not
// depend on where the linker happens to place it: a kernel moved 48 bytes
// off a line by unrelated code elsewhere scanned some 15% slower.
#if defined(_MSC_VER) && !defined(__clang__)
#define VIDEO_REPAIR_SCAN_KERNEL
#else
#define VIDEO_REPAIR_SCAN_KERNEL __attribute__((aligned(64)))
#endif

namespace video_repair::detail {

namespace {

// The first test of a position, before the exact one: each distinct pair
// of first and last letters among the search types is one group, a bit of
// a byte (groups beyond eight share bits, which only lets more positions
// through to the exact test). A byte's `first` class holds the groups of
// the pairs it begins, its `last` class those it ends; a position whose
// first byte's and fourth byte's classes share a group has the first and
// last letters of a search type. Random bytes pass about once in 8,000
// positions.
struct LetterClasses {
    std::array<std::uint8_t, 256> first{};
    std::array<std::uint8_t, 256> last{};
};

constexpr LetterClasses LETTER_CLASSES = [] {
    LetterClasses classes;
    std::array<std::pair<char, char>, TOP_LEVEL_SEARCH_TYPES.size()> pairs{};
    std::size_t distinct = 0;
    for (const FourCC& type : TOP_LEVEL_SEARCH_TYPES) {
        const std::pair<char, char> pair{type[0], type[3]};
        std::size_t group = 0;
        while (group < distinct && pairs[group] != pair) ++group;
        if (group == distinct) pairs[distinct++] = pair;
        const auto bit = static_cast<std::uint8_t>(1U << (group % 8));
        classes.first[static_cast<std::uint8_t>(type[0])] |= bit;
        classes.last[static_cast<std::uint8_t>(type[3])] |= bit;
    }
    return classes;
}();

bool could_be_search_type(const std::uint8_t* p) {
    return (LETTER_CLASSES.first[p[0]] & LETTER_CLASSES.last[p[3]]) != 0;
}

VIDEO_REPAIR_SCAN_KERNEL std::size_t scan_plain(const std::uint8_t* data, std::size_t from, std::size_t end,
                                               std::size_t* hits, std::size_t capacity, std::size_t& resume) {
    std::size_t n = 0;
    std::size_t i = from;
    for (; i < end && n < capacity; ++i)
        if (could_be_search_type(data + i) && is_search_type_at(data + i)) hits[n++] = i;
    resume = i;
    return n;
}

#ifdef VIDEO_REPAIR_SCAN_X86

// Hands the positions of the set bits of `mask` (bit k: position i + k) that
// are exact search types to `hits`.
std::size_t take_hits(const std::uint8_t* data, std::size_t i, std::uint64_t mask, std::size_t* hits, std::size_t n) {
    while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
        if (is_search_type_at(data + at)) hits[n++] = at;
        mask &= mask - 1;
    }
    return n;
}

// The distinct letters that begin (or end) a search type, for the SSE2
// kernel, which compares bytes with letters one letter at a time.
struct LetterSet {
    std::array<char, TOP_LEVEL_SEARCH_TYPES.size()> letters{};
    std::size_t count = 0;
};

constexpr LetterSet distinct_letters(std::size_t at) {
    LetterSet set;
    for (const FourCC& type : TOP_LEVEL_SEARCH_TYPES) {
        const char c = type[at];
        std::size_t k = 0;
        while (k < set.count && set.letters[k] != c) ++k;
        if (k == set.count) set.letters[set.count++] = c;
    }
    return set;
}

constexpr LetterSet FIRST_LETTERS = distinct_letters(0);
constexpr LetterSet LAST_LETTERS = distinct_letters(3);

// The bytes of `v` that equal one of `SET`'s letters, all ones; the others zero.
template <const LetterSet& SET, std::size_t... K>
__m128i equals_one_of(__m128i v, std::index_sequence<K...>) {
    __m128i any = _mm_setzero_si128();
    ((any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(SET.letters[K])))), ...);
    return any;
}

template <const LetterSet& SET>
__m128i equals_one_of(__m128i v) {
    return equals_one_of<SET>(v, std::make_index_sequence<SET.count>{});
}

// SSE2, which every x86-64 processor has: 16 positions a step, first and
// fourth bytes compared against the letters above.
VIDEO_REPAIR_SCAN_KERNEL std::size_t scan_sse2(const std::uint8_t* data, std::size_t from, std::size_t end,
                                              std::size_t* hits, std::size_t capacity, std::size_t& resume) {
    std::size_t n = 0;
    std::size_t i = from;
    for (; i + 16 <= end && capacity - n >= SCAN_BATCH_SLACK; i += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 3));
        const __m128i both = _mm_and_si128(equals_one_of<FIRST_LETTERS>(first), equals_one_of<LAST_LETTERS>(fourth));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(both));
        if (mask != 0) n = take_hits(data, i, mask, hits, n);
    }
    if (capacity - n >= SCAN_BATCH_SLACK) return n + scan_plain(data, i, end, hits + n, capacity - n, resume);
    resume = i;
    return n;
}

// The letter classes above split by nibble, for a lookup of 32 bytes at
// once: a byte's class is contained in low[its low nibble] & high[its high
// nibble], so no search type's letter is ever missed.
struct NibbleClasses {
    alignas(16) std::array<std::uint8_t, 16> low{};
    alignas(16) std::array<std::uint8_t, 16> high{};
};

constexpr NibbleClasses by_nibble(const std::array<std::uint8_t, 256>& classes) {
    NibbleClasses nibbles;
    for (std::size_t b = 0; b < classes.size(); ++b) {
        nibbles.low[b & 0x0f] |= classes[b];
        nibbles.high[b >> 4] |= classes[b];
    }
    return nibbles;
}

constexpr NibbleClasses FIRST_NIBBLES = by_nibble(LETTER_CLASSES.first);
constexpr NibbleClasses LAST_NIBBLES = by_nibble(LETTER_CLASSES.last);

// Every search type passes the first test of each kernel.
constexpr bool every_type_passes() {
    for (const FourCC& type : TOP_LEVEL_SEARCH_TYPES) {
        const auto a = static_cast<std::uint8_t>(type[0]);
        const auto d = static_cast<std::uint8_t>(type[3]);
        const auto first = FIRST_NIBBLES.low[a & 0x0f] & FIRST_NIBBLES.high[a >> 4];
        const auto last = LAST_NIBBLES.low[d & 0x0f] & LAST_NIBBLES.high[d >> 4];
        if ((LETTER_CLASSES.first[a] & LETTER_CLASSES.last[d]) == 0 || (first & last) == 0) return false;
    }
    return true;
}
static_assert(every_type_passes());

// AVX2: 64 positions a step, first and fourth bytes classified by the
// nibble lookups above.
VIDEO_REPAIR_AVX2_FUNCTION __m256i table(const std::array<std::uint8_t, 16>& nibbles) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nibbles.data())));
}

VIDEO_REPAIR_AVX2_FUNCTION __m256i classes(__m256i v, const NibbleClasses& nibbles) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i low = _mm256_shuffle_epi8(table(nibbles.low), _mm256_and_si256(v, nibble));
    const __m256i high = _mm256_shuffle_epi8(table(nibbles.high), _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_and_si256(low, high);
}

VIDEO_REPAIR_AVX2_FUNCTION std::uint32_t letter_pairs(const std::uint8_t* p) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i fourth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
    const __m256i shared = _mm256_and_si256(classes(first, FIRST_NIBBLES), classes(fourth, LAST_NIBBLES));
    const auto none = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(shared, _mm256_setzero_si256())));
    return ~none;
}

VIDEO_REPAIR_SCAN_KERNEL VIDEO_REPAIR_AVX2_FUNCTION std::size_t scan_avx2(const std::uint8_t* data, std::size_t from,
                                                                          std::size_t end, std::size_t* hits,
                                                                          std::size_t capacity, std::size_t& resume) {
    std::size_t n = 0;
    std::size_t i = from;
    for (; i + 64 <= end && capacity - n >= SCAN_BATCH_SLACK; i += 64) {
        const std::uint64_t mask = letter_pairs(data + i) | (std::uint64_t{letter_pairs(data + i + 32)} << 32);
        if (mask != 0) n = take_hits(data, i, mask, hits, n);
    }
    if (capacity - n >= SCAN_BATCH_SLACK) return n + scan_plain(data, i, end, hits + n, capacity - n, resume);
    resume = i;
    return n;
}

bool processor_has_avx2() {
#if defined(_MSC_VER) && !defined(__clang__)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    const bool os_saves_ymm = (info[2] & (1 << 27)) != 0 && (_xgetbv(0) & 6) == 6;  // OSXSAVE, XMM and YMM state
    __cpuidex(info, 7, 0);
    return os_saves_ymm && (info[1] & (1 << 5)) != 0;
#else
    return __builtin_cpu_supports("avx2");  // also checks that the system saves the AVX registers
#endif
}

#endif  // VIDEO_REPAIR_SCAN_X86

}  // namespace

std::vector<NamedScanKernel> available_scan_kernels() {
    std::vector<NamedScanKernel> kernels = {{"plain", scan_plain}};
#ifdef VIDEO_REPAIR_SCAN_X86
    kernels.push_back({"sse2", scan_sse2});
    if (processor_has_avx2()) kernels.push_back({"avx2", scan_avx2});
#endif
    return kernels;
}

ScanKernel fastest_scan_kernel() {
    static const ScanKernel kernel = available_scan_kernels().back().kernel;
    return kernel;
}

}  // namespace video_repair::detail
