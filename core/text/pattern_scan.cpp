#include "core/text/pattern_scan.h"

#include <cstring>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define KELMOR_X86 1
#endif

namespace kelmor::detail {
namespace {

// A search for a word that is not there reads the whole list, so the scan
// should run at the speed of memory. memmem looks at the pattern's first
// byte, a space, which starts every word: it stops several times per entry.
// The vector paths look for two bytes of the pattern at once, at their
// distance apart, picked among those that are not spaces, and compare the
// whole pattern only where both are found.
struct Anchors {
    std::size_t first, second;
};

Anchors anchorsOf(std::string_view pattern) noexcept {
    const std::size_t first = pattern.find_first_not_of(' ');
    if (first == std::string_view::npos) return {0, pattern.size() - 1};
    // Two different bytes where the pattern has them: a text that repeats
    // one letter then matches neither everywhere.
    const char other[2] = {' ', pattern[first]};
    const std::size_t second = pattern.find_last_not_of(std::string_view(other, 2));
    return {first, second != std::string_view::npos ? second : pattern.find_last_not_of(' ')};
}

// A text that matches both anchors nearly everywhere (one letter over and
// over) would cost a whole compare per byte; past this share of starts the
// rest goes to memmem, which is linear whatever the text.
constexpr std::size_t ConfirmsBeforeGivingUp = 4096;
bool tooManyConfirms(std::size_t confirms, std::size_t scanned) noexcept {
    return confirms > ConfirmsBeforeGivingUp && confirms > scanned / 8;
}

// Checks every start from `from` to the last one byte by byte.
std::size_t finishScalar(std::string_view text, std::string_view pattern,
                         std::size_t from) noexcept {
    const std::size_t last = text.size() - pattern.size();
    for (std::size_t i = from; i <= last; ++i)
        if (text[i] == pattern[0] &&
            std::memcmp(text.data() + i, pattern.data(), pattern.size()) == 0)
            return i;
    return text.size();
}

std::size_t findPortable(std::string_view text, std::string_view pattern) noexcept {
    const void* hit = ::memmem(text.data(), text.size(), pattern.data(), pattern.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : text.size();
}

#ifdef KELMOR_X86

// The starts i + k (bit k of mask) whose whole pattern matches; the smallest
// such start, or npos.
inline std::size_t confirm(std::string_view text, std::string_view pattern, std::size_t i,
                           unsigned mask) noexcept {
    for (; mask != 0; mask &= mask - 1) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (std::memcmp(text.data() + at, pattern.data(), pattern.size()) == 0) return at;
    }
    return std::string_view::npos;
}

std::size_t findSse2(std::string_view text, std::string_view pattern) noexcept {
    if (text.size() < pattern.size()) return text.size();
    const Anchors an = anchorsOf(pattern);
    const __m128i a = _mm_set1_epi8(pattern[an.first]);
    const __m128i b = _mm_set1_epi8(pattern[an.second]);
    const char* pa = text.data() + an.first;
    const char* pb = text.data() + an.second;
    // Starts i .. i + 31 are all checked at once; the last one read is
    // i + 31 + an.second, within the text while i + 31 is a valid start.
    const std::size_t starts = text.size() - pattern.size() + 1;
    std::size_t i = 0, confirms = 0;
    for (; i + 32 <= starts; i += 32) {
        const auto* qa = reinterpret_cast<const __m128i*>(pa + i);
        const auto* qb = reinterpret_cast<const __m128i*>(pb + i);
        const __m128i m0 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(qa), a),
                                         _mm_cmpeq_epi8(_mm_loadu_si128(qb), b));
        const __m128i m1 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(qa + 1), a),
                                         _mm_cmpeq_epi8(_mm_loadu_si128(qb + 1), b));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m0)) |
                              static_cast<unsigned>(_mm_movemask_epi8(m1)) << 16;
        if (mask != 0) {
            const std::size_t at = confirm(text, pattern, i, mask);
            if (at != std::string_view::npos) return at;
            confirms += static_cast<std::size_t>(__builtin_popcount(mask));
            if (tooManyConfirms(confirms, i))
                return i + 32 + findPortable(text.substr(i + 32), pattern);
        }
    }
    return finishScalar(text, pattern, i);
}

__attribute__((target("avx2"))) std::size_t findAvx2(std::string_view text,
                                                     std::string_view pattern) noexcept {
    if (text.size() < pattern.size()) return text.size();
    const Anchors an = anchorsOf(pattern);
    const __m256i a = _mm256_set1_epi8(pattern[an.first]);
    const __m256i b = _mm256_set1_epi8(pattern[an.second]);
    const char* pa = text.data() + an.first;
    const char* pb = text.data() + an.second;
    const std::size_t starts = text.size() - pattern.size() + 1;
    std::size_t i = 0, confirms = 0;
    // 64 starts a step, the two halves' masks tested together: most steps
    // find nothing.
    for (; i + 64 <= starts; i += 64) {
        const auto* qa = reinterpret_cast<const __m256i*>(pa + i);
        const auto* qb = reinterpret_cast<const __m256i*>(pb + i);
        const __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(qa), a),
                                            _mm256_cmpeq_epi8(_mm256_loadu_si256(qb), b));
        const __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(qa + 1), a),
                                            _mm256_cmpeq_epi8(_mm256_loadu_si256(qb + 1), b));
        if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
        const auto lo = static_cast<unsigned>(_mm256_movemask_epi8(m0));
        const auto hi = static_cast<unsigned>(_mm256_movemask_epi8(m1));
        std::size_t at = confirm(text, pattern, i, lo);
        if (at != std::string_view::npos) return at;
        at = confirm(text, pattern, i + 32, hi);
        if (at != std::string_view::npos) return at;
        confirms += static_cast<std::size_t>(__builtin_popcount(lo) + __builtin_popcount(hi));
        if (tooManyConfirms(confirms, i))
            return i + 64 + findPortable(text.substr(i + 64), pattern);
    }
    return finishScalar(text, pattern, i);
}

bool haveAvx2() noexcept {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

} // namespace

bool scanPathAvailable(ScanPath path) noexcept {
    switch (path) {
    case ScanPath::Portable:
        return true;
#ifdef KELMOR_X86
    case ScanPath::Sse2:
        return true;
    case ScanPath::Avx2:
        return haveAvx2();
#else
    default:
        return false;
#endif
    }
    return false;
}

std::size_t findPatternBy(ScanPath path, std::string_view text, std::string_view pattern) noexcept {
    switch (path) {
#ifdef KELMOR_X86
    case ScanPath::Avx2:
        return findAvx2(text, pattern);
    case ScanPath::Sse2:
        return findSse2(text, pattern);
#endif
    default:
        return findPortable(text, pattern);
    }
}

std::size_t findPattern(std::string_view text, std::string_view pattern) noexcept {
#ifdef KELMOR_X86
    if (haveAvx2()) return findAvx2(text, pattern);
    return findSse2(text, pattern);
#else
    return findPortable(text, pattern);
#endif
}

} // namespace kelmor::detail
