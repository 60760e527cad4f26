#include "core/list/load/rank_sort.h"

#include "core/text/word_bytes.h"

#include <algorithm>
#include <array>

namespace kelmor::detail {
namespace {

// So few lines are sorted by insertion.
constexpr std::size_t FewByInsertion = 24;

void insertionSort(Keyed* a, std::size_t m) noexcept {
    for (std::size_t i = 1; i < m; ++i) {
        const Keyed k = a[i];
        std::size_t j = i;
        for (; j > 0 && a[j - 1].key > k.key; --j)
            a[j] = a[j - 1];
        a[j] = k;
    }
}

void sortFrom(Keyed* a, Keyed* room, std::size_t m, int shift);

// How many lines have each value of a byte of their keys (at[v + 1] for
// value v), between the least and the most.
struct ByteCounts {
    std::array<std::uint32_t, 257> at;
    std::size_t lo, hi;
};

// Sorts the m lines, which agree in every bit of their keys above shift + 8
// and whose bytes at shift c counts: into buckets by that byte, through
// room, and each bucket so in turn.
void spread(Keyed* a, Keyed* room, std::size_t m, int shift, ByteCounts& c) {
    auto& at = c.at;
    for (std::size_t v = c.lo; v <= c.hi; ++v)
        at[v + 1] += at[v];
    std::array<std::uint32_t, 257> bounds;
    std::copy(at.begin() + static_cast<std::ptrdiff_t>(c.lo),
              at.begin() + static_cast<std::ptrdiff_t>(c.hi) + 2,
              bounds.begin() + static_cast<std::ptrdiff_t>(c.lo));
    for (std::size_t i = 0; i < m; ++i)
        room[at[a[i].key >> shift & 0xFF]++] = a[i];
    std::copy(room, room + m, a);
    for (std::size_t v = c.lo; v <= c.hi; ++v)
        if (bounds[v + 1] - bounds[v] > 1)
            sortFrom(a + bounds[v], room, bounds[v + 1] - bounds[v], shift - 8);
}

// Sorts the m lines, which agree in every bit of their keys above shift + 8:
// by the byte at shift, then the next; a few by insertion.
void sortFrom(Keyed* a, Keyed* room, std::size_t m, int shift) {
    for (; m > FewByInsertion && shift >= 0; shift -= 8) {
        // Only the values between the least and the most get counted and
        // walked: in a small bucket they are a few dozen of the 256.
        ByteCounts c;
        c.lo = 255;
        c.hi = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t v = a[i].key >> shift & 0xFF;
            c.lo = std::min(c.lo, v);
            c.hi = std::max(c.hi, v);
        }
        // A byte all share sorts nothing.
        if (c.lo == c.hi) continue;
        std::fill(c.at.begin() + static_cast<std::ptrdiff_t>(c.lo),
                  c.at.begin() + static_cast<std::ptrdiff_t>(c.hi) + 2, 0u);
        for (std::size_t i = 0; i < m; ++i)
            ++c.at[(a[i].key >> shift & 0xFF) + 1];
        spread(a, room, m, shift, c);
        return;
    }
    if (shift >= 0) insertionSort(a, m);
}

// How many bytes from depth on all the lines [from, to), each at least depth
// long, have the same.
std::uint32_t sharedFrom(const char* p, const Keyed* from, const Keyed* to,
                         std::uint32_t depth) noexcept {
    const char* const first = p + from->at + depth;
    std::uint32_t shared = from->size - 1 - depth;
    for (const Keyed* i = from + 1; i != to && shared > 0; ++i)
        shared = static_cast<std::uint32_t>(
            sameBytes(first, p + i->at + depth, std::min(shared, i->size - 1 - depth)));
    return shared;
}

// From this depth on, ties are first passed over their shared bytes.
constexpr std::uint32_t LongTie = 32;

} // namespace

void sortByKeys(Keyed* a, Keyed* room, std::size_t m) {
    sortFrom(a, room, m, 56);
}

bool TieSorter::sort(const char* p, std::size_t size, Keyed* from, Keyed* to, std::uint32_t depth) {
    p_ = p;
    end_ = p + size;
    moved_ = false;
    levels_.clear();
    levels_.push_back({0, static_cast<std::size_t>(to - from), depth});
    while (!levels_.empty()) {
        const Level l = levels_.back();
        levels_.pop_back();
        sortLevel(from, l);
    }
    return moved_;
}

// One level: its lines by their keys at its depth, its ties pushed for the
// next.
void TieSorter::sortLevel(Keyed* a, const Level& l) {
    Keyed* const from = a + l.from;
    Keyed* const to = a + l.to;
    if (to - from < 2) return;
    std::uint32_t depth = l.depth;
    // Lines shorter than depth here all have the same length and ranks
    // (their keys ended at the same place): only their raw bytes tell them
    // apart.
    if (from->size - 1 < depth) {
        auto raw = [this](const Keyed& x, const Keyed& y) {
            const int c = std::memcmp(p_ + x.at, p_ + y.at, x.size - 1);
            return c != 0 ? c < 0 : x.at < y.at;
        };
        if (!std::is_sorted(from, to, raw)) {
            std::sort(from, to, raw);
            moved_ = true;
        }
        return;
    }
    // Lines that tie this deep mostly share long beginnings byte for byte:
    // what all of them share is passed over at the speed of a compare
    // rather than eight bytes a level.
    if (depth >= LongTie) depth += sharedFrom(p_, from, to, depth);
    for (Keyed* i = from; i != to; ++i) {
        const std::uint32_t len = i->size - 1;
        const char* q = p_ + i->at + depth;
        i->key = len <= depth ? 0 : lineKey(q, len - depth, static_cast<std::size_t>(end_ - q));
    }
    const auto m = static_cast<std::size_t>(to - from);
    if (!std::is_sorted(from, to, [](const Keyed& x, const Keyed& y) { return x.key < y.key; })) {
        room_.resize(std::max(room_.size(), m));
        sortByKeys(from, room_.data(), m);
        moved_ = true;
    }
    for (std::size_t i = l.from; i < l.to;) {
        std::size_t j = i + 1;
        while (j < l.to && a[j].key == a[i].key)
            ++j;
        if (j - i > 1) levels_.push_back({i, j, depth + 8});
        i = j;
    }
}

void TieSorter::putInOrder(char* p, std::size_t size, const Keyed* lines, std::size_t n) {
    scratch_.resize(std::max(scratch_.size(), size));
    char* const to = scratch_.data();
    char* o = to;
    for (std::size_t i = 0; i < n; ++i) {
        copyLine(o, to + size, p + lines[i].at, p + size, lines[i].size);
        o += lines[i].size;
    }
    std::memcpy(p, to, size);
}

} // namespace kelmor::detail
