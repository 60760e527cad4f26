#pragma once

// The load's sort of its lines by their first eight bytes. Internal to the
// core.

#include "fresh_memory.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelmor::detail {

/// How often each value of each eleven-bit digit of a set of keys occurs.
using KeyDigitCounts = std::array<std::array<std::uint32_t, 2048>, 6>;

/// The sort key of the len bytes of a line at p: the ranks of its first
/// eight bytes, most significant first, 0 past its end. Keys order lines as CompareEntries does, up
/// to ties among lines that agree in those ranks.
std::uint64_t LineKey(const char* p, std::size_t len) noexcept;

/// Counts key in counts.
void CountKeyDigits(std::uint64_t key, KeyDigitCounts& counts) noexcept;

/// Sorts the n keys, stably, and ids along with them. counts are those of
/// all the keys (the sum of the two). With split, the passes run in two
/// halves at once. Throws std::bad_alloc.
void SortByKeys(std::uint32_t* ids, FreshArray<std::uint64_t>& keys, std::size_t n,
                const KeyDigitCounts counts[2], bool split);

} // namespace kelmor::detail
