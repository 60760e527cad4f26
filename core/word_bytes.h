#pragma once

// Looking at eight bytes at a time: a memchr per line of some 25 bytes
// spends most of its time getting started. Internal to the core.

#include <cstdint>

namespace kelmor::detail {

/// The bytes of w (in memory order, lowest first) equal to c, as the top bit
/// of each such byte. Exact for every byte (the usual w - 0x01.. trick can
/// mark a byte beside a hit).
constexpr std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) noexcept {
    constexpr std::uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = w ^ (0x0101010101010101ULL * c);
    return ~(((x & Low7) + Low7) | x | Low7);
}

} // namespace kelmor::detail
