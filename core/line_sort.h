#pragma once

// The load's sort of its lines by their first eight bytes. Internal to the
// core.

#include "entry_order.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelmor::detail {

/// The bits of the lowest digit of a sort key, the one the reading counts.
inline constexpr int FirstDigitBits = 12;

/// How often each value of the lowest digit of a set of keys occurs.
using FirstDigitCounts = std::array<std::uint32_t, std::size_t{1} << FirstDigitBits>;

/// What a reading learns of its keys for the sort: the lowest digit's
/// counts, and which bits any two keys differ in.
struct KeyStats {
    FirstDigitCounts counts{};
    std::uint64_t all = ~std::uint64_t{0}; // bits set in every key
    std::uint64_t any = 0;                 // bits set in some key

    void add(std::uint64_t key) noexcept {
        ++counts[key & (counts.size() - 1)];
        all &= key;
        any |= key;
    }
};

/// The sort key of the len bytes of a line at p: the ranks of its first
/// eight bytes, most significant first, 0 past its end. Keys order lines as
/// CompareEntries does, up to ties among lines that agree in those ranks.
inline std::uint64_t LineKey(const char* p, std::size_t len) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    std::uint64_t key = 0;
    if (len >= 8) {
        for (int i = 0; i < 8; ++i)
            key = key << 8 | order::Rank[u[i]];
        return key;
    }
    for (std::size_t i = 0; i < len; ++i)
        key |= std::uint64_t{order::Rank[u[i]]} << (56 - 8 * i);
    return key;
}

/// Sorts the n keys, stably, and puts in ids (n of them) the place in the
/// text of each key in sorted order; spareIds and spareKeys (n each) are
/// room to work in. The keys [0, half) and [half, n) are the two parts whose
/// stats are stats[0] and stats[1]. With split, the passes run in two halves
/// at once. Returns where the sorted keys are, keys or spareKeys. Throws
/// std::bad_alloc.
const std::uint64_t* SortByKeys(std::uint32_t* ids, std::uint32_t* spareIds, std::uint64_t* keys,
                                std::uint64_t* spareKeys, std::size_t n, std::size_t half,
                                const KeyStats stats[2], bool split);

} // namespace kelmor::detail
