// The window scanner behind the search: one pass over the bytes finds the
// occurrences of all nine search types.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VIDEO_REPAIR_SCAN_SSE2 1
#endif

namespace video_repair::detail {

inline bool is_search_type_at(const std::uint8_t* p) {
    const std::uint32_t word = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    switch (word) {
        case 0x66747970:  // ftyp
        case 0x6d6f6f76:  // moov
        case 0x6d646174:  // mdat
        case 0x66726565:  // free
        case 0x736b6970:  // skip
        case 0x77696465:  // wide
        case 0x6d6f6f66:  // moof
        case 0x73747970:  // styp
        case 0x73696478:  // sidx
            return true;
        default:
            return false;
    }
}

// Every search type begins with one of f, m, s, w and ends with one of
// p, v, t, e, f, x. Random bytes pass both filters about once in 2,700
// positions, so the exact test runs rarely.
inline bool could_be_search_type(const std::uint8_t* p) {
    const std::uint8_t a = p[0];
    const std::uint8_t d = p[3];
    return (a == 'f' || a == 'm' || a == 's' || a == 'w') &&
           (d == 'p' || d == 'v' || d == 't' || d == 'e' || d == 'f' || d == 'x');
}

template <class OnHit>
bool scan_for_search_types(std::span<const std::uint8_t> bytes, std::size_t from, OnHit&& on_hit) {
    if (bytes.size() < 4) return false;
    const std::uint8_t* data = bytes.data();
    const std::size_t last = bytes.size() - 4;  // the last position a type can begin at
    std::size_t i = from;
#ifdef VIDEO_REPAIR_SCAN_SSE2
    const auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Blocks of 16 positions whose fourth bytes still lie inside `bytes`.
    while (i + 16 <= last + 1) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 3));
        const __m128i first_ok =
            _mm_or_si128(_mm_or_si128(eq(first, 'f'), eq(first, 'm')), _mm_or_si128(eq(first, 's'), eq(first, 'w')));
        const __m128i fourth_ok =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(eq(fourth, 'p'), eq(fourth, 'v')),
                                      _mm_or_si128(eq(fourth, 't'), eq(fourth, 'e'))),
                         _mm_or_si128(eq(fourth, 'f'), eq(fourth, 'x')));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(first_ok, fourth_ok)));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (is_search_type_at(data + at) && on_hit(at)) return true;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    for (; i <= last; ++i) {
        if (could_be_search_type(data + i) && is_search_type_at(data + i) && on_hit(i)) return true;
    }
    return false;
}

}  // namespace video_repair::detail
