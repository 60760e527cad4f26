#pragma once

// Looking at eight bytes at a time. The load's passes and the save's
// conversion run over every byte of the file, and a memchr or memcpy per line
// of some 25 bytes spends most of its time getting started. Internal to the
// core.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelmor::detail {

/// The eight bytes at p as one word, p[0] its lowest byte on any machine.
inline std::uint64_t loadWord(const void* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

/// The n < 8 bytes at p as loadWord gives them, the missing bytes 0.
inline std::uint64_t loadShortWord(const void* p, std::size_t n) noexcept {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, p, n);
    return loadWord(bytes);
}

/// The bytes of w (in memory order, lowest first) equal to c, as the top bit
/// of each such byte. Exact for every byte (the usual w - 0x01.. trick can
/// mark a byte beside a hit).
constexpr std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) noexcept {
    constexpr std::uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = w ^ (0x0101010101010101ULL * c);
    return ~(((x & Low7) + Low7) | x | Low7);
}

/// The '\n' bytes of w, as bytesEqual marks them.
constexpr std::uint64_t newlinesIn(std::uint64_t w) noexcept {
    return bytesEqual(w, '\n');
}

/// The index (0..7) of the first byte marked in a mask that is not 0.
constexpr std::size_t firstMarked(std::uint64_t marks) noexcept {
    return static_cast<std::size_t>(std::countr_zero(marks) >> 3);
}

/// The marks of the first n (< 8) bytes only.
constexpr std::uint64_t marksOfFirst(std::uint64_t marks, std::size_t n) noexcept {
    return marks & ((std::uint64_t{1} << (8 * n)) - 1);
}

/// How many of the first n bytes at a and at b agree before one differs.
inline std::size_t sameBytes(const char* a, const char* b, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (const std::uint64_t x = loadWord(a + i) ^ loadWord(b + i)) return i + firstMarked(x);
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

/// The offset of the first byte of [p, p + n) that marksOf marks, or n.
template <typename MarksOf>
std::size_t findMarked(const char* p, std::size_t n, MarksOf marksOf) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (const std::uint64_t m = marksOf(loadWord(p + i))) return i + firstMarked(m);
    if (i < n)
        if (const std::uint64_t m = marksOfFirst(marksOf(loadShortWord(p + i, n - i)), n - i))
            return i + firstMarked(m);
    return n;
}

} // namespace kelmor::detail
