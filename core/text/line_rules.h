#pragma once

// The line rules, as the load applies them to each chunk of a text: CR LF,
// LF and CR each end a line, a NUL ends the text, and the end of a chunk ends
// its last line. Declared apart so the tests can run them on chunks that end
// exactly where their buffer does. Internal to the core.

#include "core/text/word_bytes.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef __x86_64__
#include <emmintrin.h>
#endif

namespace kelmor::detail {

/// The CR, LF and NUL bytes of w, as bytesEqual marks them. (A lambda rather
/// than a function, so that the scan inlines it.)
inline constexpr auto lineEndsIn = [](std::uint64_t w) noexcept {
    return bytesEqual(w, '\r') | bytesEqual(w, '\n') | bytesEqual(w, 0);
};

#ifdef __x86_64__
/// The offset of the first CR, LF or NUL in [p, p + n), or n.
// Sixteen bytes at a time where vectors are there (SSE2 is on every x86-64),
// as each line of every chunk is scanned for its end.
inline std::size_t findLineEnd(const char* p, std::size_t n) noexcept {
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                         _mm_cmpeq_epi8(v, nul));
        if (const int m = _mm_movemask_epi8(hit))
            return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    return i + findMarked(p + i, n - i, lineEndsIn);
}
#else
inline std::size_t findLineEnd(const char* p, std::size_t n) noexcept {
    return findMarked(p, n, lineEndsIn);
}
#endif

/// Where the whole lines among the bytes [from, to) of base end, as an
/// offset in base: after the last LF, or after the last CR that has a byte
/// after it (which then is no LF); 0 when there is neither.
inline std::size_t afterLastLineEnd(const char* base, std::size_t from, std::size_t to) noexcept {
    const std::size_t n = to - from;
    const void* lf = ::memrchr(base + from, '\n', n);
    const void* cr = n > 1 ? ::memrchr(base + from, '\r', n - 1) : nullptr;
    std::size_t cut = 0;
    if (lf) cut = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
    if (cr) cut = std::max(cut, static_cast<std::size_t>(static_cast<const char*>(cr) - base) + 1);
    return cut;
}

/// The CR, LF and NUL bytes among the first n (at most 64) at p, as the
/// bits of a word, the first byte lowest. Reads no byte past them.
inline std::uint64_t lineEndBits(const char* p, std::size_t n) noexcept {
    char tail[64];
    if (n < 64) {
        std::memcpy(tail, p, n);
        std::memset(tail + n, 1, 64 - n);
        p = tail;
    }
    std::uint64_t bits = 0;
#ifdef __x86_64__
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                         _mm_cmpeq_epi8(v, nul));
        bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hit))} << (16 * k);
    }
#else
    for (int k = 0; k < 64; ++k) {
        const char c = p[k];
        bits |= std::uint64_t{c == '\r' || c == '\n' || c == '\0'} << k;
    }
#endif
    return bits;
}

/// Calls fn(p, len) for each line of chunk by the line rules, the bytes
/// taken as they are rather than first rewritten with '\n' after each line.
/// Returns true when a NUL ended the text. The chunk must not end between
/// the CR and the LF of a CR LF.
// The line ends of 64 bytes at a time are found at once, as bits: a line of
// a few dozen bytes then costs one step, not a scan of its own.
template <typename Fn> bool forEachLine(std::string_view chunk, Fn fn) {
    const char* const p = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t start = 0; // of the line being read
    for (std::size_t block = 0; block < n; block += 64) {
        for (std::uint64_t bits = lineEndBits(p + block, std::min<std::size_t>(n - block, 64));
             bits != 0; bits &= bits - 1) {
            const std::size_t end = block + static_cast<std::size_t>(std::countr_zero(bits));
            // The LF of a CR LF, taken with its CR.
            if (end < start) continue;
            const char c = p[end];
            if (c == '\0') {
                if (end > start) fn(p + start, end - start);
                return true;
            }
            fn(p + start, end - start);
            start = end + 1;
            if (c == '\r' && start < n && p[start] == '\n') ++start;
        }
    }
    if (start < n) fn(p + start, n - start);
    return false;
}

} // namespace kelmor::detail
