#pragma once

// What the load's two readings of a text share: a sum that tells them apart
// should the text change in between, and the search for line starts in a
// buffer of lines, which tells whether it holds the lines counted. Internal
// to the core.

#include "core/text/word_bytes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef __x86_64__
#include <emmintrin.h>
#endif

namespace kelmor::detail {

/// Tells two readings of a text apart should it change in between: a sum
/// that any change of a byte changes, cheap enough to run over every byte.
/// Four words at a time in four sums, so that the steps do not wait on each
/// other.
inline std::uint64_t hashChunk(std::uint64_t h, std::string_view chunk) noexcept {
    const char* p = chunk.data();
    std::uint64_t lane[4] = {h, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 32 <= chunk.size(); i += 32)
        for (int k = 0; k < 4; ++k)
            lane[k] = std::rotl(lane[k], 7) + loadWord(p + i + 8 * k);
    h = lane[0] + std::rotl(lane[1], 17) + std::rotl(lane[2], 31) + std::rotl(lane[3], 47);
    for (; i + 8 <= chunk.size(); i += 8)
        h = std::rotl(h, 7) + loadWord(p + i);
    if (i < chunk.size()) h = std::rotl(h, 7) + loadShortWord(p + i, chunk.size() - i);
    return std::rotl(h, 7) + chunk.size();
}

/// Puts in out (count + 1 of them) where each of the count lines in the
/// size bytes at p starts, and size after the last: one scan for the line
/// ends rather than one per line. Returns false unless the bytes hold
/// exactly count line ends, the last of them their last byte.
inline bool findLineStarts(const char* p, std::size_t size, std::size_t count,
                           std::uint32_t* out) noexcept {
    std::size_t k = 0;
    out[k++] = 0;
    std::size_t i = 0;
    auto take = [&](std::uint64_t marks, std::size_t bitsPerByte) {
        for (; marks != 0 && k <= count; marks &= marks - 1)
            out[k++] = static_cast<std::uint32_t>(
                i + static_cast<std::size_t>(std::countr_zero(marks)) / bitsPerByte + 1);
    };
#ifdef __x86_64__
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= size && k <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        take(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))), 1);
    }
#endif
    for (; i + 8 <= size && k <= count; i += 8)
        take(newlinesIn(loadWord(p + i)), 8);
    if (i < size && k <= count)
        take(marksOfFirst(newlinesIn(loadShortWord(p + i, size - i)), size - i), 8);
    // With more line ends the count-th is not the last byte.
    return k == count + 1 && out[count] == size;
}

} // namespace kelmor::detail
