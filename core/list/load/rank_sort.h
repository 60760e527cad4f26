#pragma once

// The load's one sort: lines by the ranks of their bytes, eight at a time,
// as keys. Internal to the core.

#include "core/text/entry_order.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelmor::detail {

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

/// A line to sort: its key, and where it lies and its size with its '\n'
/// (or, before its bytes are anywhere, which line of the text it is).
struct Keyed {
    std::uint64_t key;
    std::uint32_t at, size;
};

/// Sorts the m lines of a by their keys, stably, through scratch (m of them).
void sortByKeys(Keyed* a, Keyed* scratch, std::size_t m);

/// Copies the n bytes of a line from src to dst. Most lines are short: they
/// go as one whole word of Wide bytes where both sides go on that far (to
/// srcEnd and dstEnd); the bytes past the line are then dst's own, which the
/// lines after it overwrite.
inline constexpr std::size_t Wide = 32;

inline void copyLine(char* dst, const char* dstEnd, const char* src, const char* srcEnd,
                     std::size_t n) noexcept {
    if (n <= Wide && dstEnd - dst >= static_cast<std::ptrdiff_t>(Wide) &&
        srcEnd - src >= static_cast<std::ptrdiff_t>(Wide))
        std::memcpy(dst, src, Wide);
    else
        std::memcpy(dst, src, n);
}

/// Puts lines that tie on their keys in the list's order, where they lie.
class TieSorter {
  public:
    /// Sorts the lines [from, to) in the size bytes at p, which agree in the
    /// ranks of their first depth bytes and are sorted by where they lie
    /// among themselves: by the ranks of the next eight bytes, level by
    /// level, and where the ranks run out, by their raw bytes. Lines may
    /// share a beginning of any length: the levels wait on a stack of their
    /// own, and what all of a level's lines share is passed over at once.
    /// Reads nothing past p + size. Returns whether the order changed.
    bool sort(const char* p, std::size_t size, Keyed* from, Keyed* to, std::uint32_t depth);

    /// Puts the lines of the size bytes at p in the order of lines (each
    /// line's place and size in those bytes).
    void putInOrder(char* p, std::size_t size, const Keyed* lines, std::size_t n);

    /// Scratch to sort n lines through before their ties are sorted; the same
    /// memory that putInOrder moves lines through, so valid until then.
    Keyed* scratchFor(std::size_t n) {
        if (spare_.size() < n) spare_.resize(n);
        return spare_.data();
    }

  private:
    struct Level {
        std::size_t from, to;
        std::uint32_t depth;
    };
    void sortLevel(Keyed* a, const Level& l);
    // Lines [from, to) by their raw bytes, all of one length.
    void sortRaw(Keyed* from, Keyed* to);
    // Keys lines [from, to) by their ranks from depth on, or from past the
    // bytes all of them share; returns that depth.
    std::uint32_t keyFrom(Keyed* from, Keyed* to, std::uint32_t depth) noexcept;

    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::vector<Keyed> scratch_;
    std::vector<Level> levels_;
    std::vector<Keyed> spare_;
    bool moved_ = false;
};

} // namespace kelmor::detail
