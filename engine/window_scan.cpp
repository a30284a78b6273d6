#include "engine/window_scan.h"

#include <bit>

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

namespace video_repair::detail {

namespace {

// Every search type begins with one of f, m, s, w and ends with one of
// p, v, t, e, f, x: a cheap first test before the exact one.
bool could_be_search_type(const std::uint8_t* p) {
    const std::uint8_t a = p[0];
    const std::uint8_t d = p[3];
    return (a == 'f' || a == 'm' || a == 's' || a == 'w') &&
           (d == 'p' || d == 'v' || d == 't' || d == 'e' || d == 'f' || d == 'x');
}

std::size_t scan_plain(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t* hits,
                       std::size_t capacity, std::size_t& resume) {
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

// SSE2, which every x86-64 processor has: 16 positions a step, first and
// fourth bytes compared against the letters above.
std::size_t scan_sse2(const std::uint8_t* data, std::size_t from, std::size_t end, std::size_t* hits,
                      std::size_t capacity, std::size_t& resume) {
    const auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    std::size_t n = 0;
    std::size_t i = from;
    for (; i + 16 <= end && capacity - n >= SCAN_BATCH_SLACK; i += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 3));
        const __m128i first_ok =
            _mm_or_si128(_mm_or_si128(eq(first, 'f'), eq(first, 'm')), _mm_or_si128(eq(first, 's'), eq(first, 'w')));
        const __m128i fourth_ok =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(eq(fourth, 'p'), eq(fourth, 'v')),
                                      _mm_or_si128(eq(fourth, 't'), eq(fourth, 'e'))),
                         _mm_or_si128(eq(fourth, 'f'), eq(fourth, 'x')));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(first_ok, fourth_ok)));
        if (mask != 0) n = take_hits(data, i, mask, hits, n);
    }
    if (capacity - n >= SCAN_BATCH_SLACK) return n + scan_plain(data, i, end, hits + n, capacity - n, resume);
    resume = i;
    return n;
}

// AVX2: 64 positions a step. Each position's first byte and fourth byte are
// classified by nibble lookups into the groups of search types they can
// belong to (ftyp, moov/moof, mdat, free, skip/styp, wide, sidx); a position
// whose two classes share a group has a search type's first and last
// letters. Random bytes pass about once in 8,000 positions.
VIDEO_REPAIR_AVX2_FUNCTION __m256i classes(__m256i v, __m256i low_table, __m256i high_table) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
    const __m256i high = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_and_si256(low, high);
}

VIDEO_REPAIR_AVX2_FUNCTION std::uint32_t letter_pairs(const std::uint8_t* p) {
    // Groups: 1 ftyp, 2 moov/moof, 4 mdat, 8 free, 16 skip/styp, 32 wide, 64 sidx.
    // First letters: f 0x66 (1|8), m 0x6d (2|4), s 0x73 (16|64), w 0x77 (32).
    const __m256i first_low = _mm256_setr_epi8(0, 0, 0, 80, 0, 0, 9, 32, 0, 0, 0, 0, 0, 6, 0, 0,  //
                                               0, 0, 0, 80, 0, 0, 9, 32, 0, 0, 0, 0, 0, 6, 0, 0);
    const __m256i first_high = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 15, 112, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                0, 0, 0, 0, 0, 0, 15, 112, 0, 0, 0, 0, 0, 0, 0, 0);
    // Last letters: p 0x70 (1|16), v 0x76 (2), f 0x66 (2), t 0x74 (4), e 0x65 (8|32), x 0x78 (64).
    const __m256i last_low = _mm256_setr_epi8(17, 0, 0, 0, 4, 40, 2, 0, 64, 0, 0, 0, 0, 0, 0, 0,  //
                                              17, 0, 0, 0, 4, 40, 2, 0, 64, 0, 0, 0, 0, 0, 0, 0);
    const __m256i last_high = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 42, 87, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                               0, 0, 0, 0, 0, 0, 42, 87, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i fourth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
    const __m256i shared = _mm256_and_si256(classes(first, first_low, first_high), classes(fourth, last_low, last_high));
    const auto none = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(shared, _mm256_setzero_si256())));
    return ~none;
}

VIDEO_REPAIR_AVX2_FUNCTION std::size_t scan_avx2(const std::uint8_t* data, std::size_t from, std::size_t end,
                                                 std::size_t* hits, std::size_t capacity, std::size_t& resume) {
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
