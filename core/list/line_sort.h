#pragma once

// The load's sort of its lines by their first eight bytes. Internal to the
// core.

#include "core/text/entry_order.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelmor::detail {

/// The bits of the highest digit of a sort key, the one the reading counts.
inline constexpr int TopDigitBits = 16;

/// How often each value of the highest digit of a set of keys occurs.
using TopDigitCounts = std::array<std::uint32_t, std::size_t{1} << TopDigitBits>;

/// What a reading learns of its keys for the sort: how often each value of
/// the highest digit occurs.
struct KeyStats {
    std::unique_ptr<TopDigitCounts> counts = std::make_unique<TopDigitCounts>();

    void add(std::uint64_t key) noexcept { ++(*counts)[key >> (64 - TopDigitBits)]; }
};

/// The ranks of the eight bytes at p as one key, the first most
/// significant. Written out, so that the eight look-ups do not wait on each
/// other.
inline std::uint64_t rankWord(const char* p) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const auto& r = order::Rank;
    return std::uint64_t{r[u[0]]} << 56 | std::uint64_t{r[u[1]]} << 48 |
           std::uint64_t{r[u[2]]} << 40 | std::uint64_t{r[u[3]]} << 32 |
           std::uint64_t{r[u[4]]} << 24 | std::uint64_t{r[u[5]]} << 16 |
           std::uint64_t{r[u[6]]} << 8 | std::uint64_t{r[u[7]]};
}

/// The sort key of the len bytes of a line at p: the ranks of its first
/// eight bytes, most significant first, 0 past its end. Keys order lines as
/// CompareEntries does, up to ties among lines that agree in those ranks.
/// A short line whose buffer goes on for eight bytes from p (readable) is
/// keyed from all eight, the ranks past its end then cleared.
inline std::uint64_t lineKey(const char* p, std::size_t len, std::size_t readable = 0) noexcept {
    if (len >= 8) return rankWord(p);
    if (len == 0) return 0;
    if (readable >= 8) return rankWord(p) & ~std::uint64_t{0} << (8 * (8 - len));
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < len; ++i)
        key |= std::uint64_t{order::Rank[u[i]]} << (56 - 8 * i);
    return key;
}

/// Sorts the n keys, stably, and puts in ids (n of them) the place in the
/// text of each key in sorted order; spareIds and spareKeys (n each) are
/// room to work in, and keys becomes room too. The keys [0, half) and
/// [half, n) are the two halves whose stats are stats[0] and stats[1]. With
/// split, the work runs in two halves at once. Returns where the sorted keys
/// are, keys or spareKeys. Throws std::bad_alloc.
const std::uint64_t* sortByKeys(std::uint32_t* ids, std::uint32_t* spareIds, std::uint64_t* keys,
                                std::uint64_t* spareKeys, std::size_t n, std::size_t half,
                                const KeyStats stats[2], bool split);

} // namespace kelmor::detail
