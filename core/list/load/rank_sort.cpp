#include "core/list/load/rank_sort.h"

#include "core/text/word_bytes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace kelmor::detail {
namespace {

// So few lines are sorted by insertion.
constexpr std::size_t FewByInsertion = 32;

void insertionSort(Keyed* a, std::size_t m) noexcept {
    for (std::size_t i = 1; i < m; ++i) {
        const Keyed k = a[i];
        std::size_t j = i;
        for (; j > 0 && a[j - 1].key > k.key; --j)
            a[j] = a[j - 1];
        a[j] = k;
    }
}

// A digit of the keys: the bits [shift, shift + width), the highest in
// which some keys differ, and the least and most of its values among them
// (keys that agree above it have their digits in the order of the keys).
struct Digit {
    int shift;
    std::size_t mask, lo, hi;
    std::size_t of(std::uint64_t key) const noexcept { return key >> shift & mask; }
};

// Finds the digit the m keys are spread by next: up to WideDigit bits for
// many keys, 8 for fewer; returns false when all keys are equal.
constexpr int WideDigit = 11;
constexpr std::size_t ManyKeys = std::size_t{1} << 12;

bool nextDigit(const Keyed* a, std::size_t m, Digit& d) noexcept {
    std::uint64_t all = ~std::uint64_t{0}, any = 0, least = ~std::uint64_t{0}, most = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t k = a[i].key;
        all &= k;
        any |= k;
        least = std::min(least, k);
        most = std::max(most, k);
    }
    const std::uint64_t differ = any & ~all;
    if (differ == 0) return false;
    const int width = m >= ManyKeys ? WideDigit : 8;
    d.shift = std::max(0, 64 - std::countl_zero(differ) - width);
    d.mask = (std::size_t{1} << width) - 1;
    d.lo = d.of(least);
    d.hi = d.of(most);
    return true;
}

void sortFrom(Keyed* a, Keyed* scratch, Keyed* out, std::size_t m);

// Puts the m lines of a in scratch by digit d, Values of which it can take,
// and sorts each digit's lines on their own from there, a and scratch trading
// places.
template <std::size_t Values>
void spread(Keyed* a, Keyed* scratch, Keyed* out, std::size_t m, const Digit& d) {
    // Once the lines are in scratch, at[v] is where the lines of value v end.
    std::array<std::uint32_t, Values + 1> at;
    std::fill(at.begin() + static_cast<std::ptrdiff_t>(d.lo),
              at.begin() + static_cast<std::ptrdiff_t>(d.hi) + 2, 0u);
    for (std::size_t i = 0; i < m; ++i)
        ++at[d.of(a[i].key) + 1];
    at[d.lo] = 0;
    for (std::size_t v = d.lo; v <= d.hi; ++v)
        at[v + 1] += at[v];
    for (std::size_t i = 0; i < m; ++i)
        scratch[at[d.of(a[i].key)]++] = a[i];
    for (std::size_t v = d.lo, from = 0; v <= d.hi; from = at[v++])
        if (at[v] > from) sortFrom(scratch + from, a + from, out + from, at[v] - from);
}

// Sorts the m lines of a, stably, into out (a itself, or scratch, the same
// size beside it): by the highest digit in which their keys differ, each
// digit's lines then on their own; a few by insertion.
void sortFrom(Keyed* a, Keyed* scratch, Keyed* out, std::size_t m) {
    Digit d;
    if (m > FewByInsertion && nextDigit(a, m, d)) {
        if (d.mask > 0xFF)
            spread<std::size_t{1} << WideDigit>(a, scratch, out, m, d);
        else
            spread<256>(a, scratch, out, m, d);
        return;
    }
    if (m <= FewByInsertion) insertionSort(a, m);
    if (out != a) std::copy(a, a + m, out);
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

void sortByKeys(Keyed* a, Keyed* scratch, std::size_t m) {
    sortFrom(a, scratch, a, m);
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
    // Lines shorter than depth here all have the same length and ranks
    // (their keys ended at the same place): only their raw bytes tell them
    // apart.
    if (from->size - 1 < l.depth) {
        sortRaw(from, to);
        return;
    }
    const std::uint32_t depth = keyFrom(from, to, l.depth);
    const auto m = static_cast<std::size_t>(to - from);
    if (!std::is_sorted(from, to, [](const Keyed& x, const Keyed& y) { return x.key < y.key; })) {
        scratch_.resize(std::max(scratch_.size(), m));
        sortByKeys(from, scratch_.data(), m);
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

void TieSorter::sortRaw(Keyed* from, Keyed* to) {
    auto raw = [this](const Keyed& x, const Keyed& y) {
        const int c = std::memcmp(p_ + x.at, p_ + y.at, x.size - 1);
        return c != 0 ? c < 0 : x.at < y.at;
    };
    if (!std::is_sorted(from, to, raw)) {
        std::sort(from, to, raw);
        moved_ = true;
    }
}

std::uint32_t TieSorter::keyFrom(Keyed* from, Keyed* to, std::uint32_t depth) noexcept {
    // Lines that tie this deep mostly share long beginnings byte for byte:
    // what all of them share is passed over at the speed of a compare
    // rather than eight bytes a level.
    if (depth >= LongTie) depth += sharedFrom(p_, from, to, depth);
    for (Keyed* i = from; i != to; ++i) {
        const std::uint32_t len = i->size - 1;
        const char* q = p_ + i->at + depth;
        i->key = len <= depth ? 0 : lineKey(q, len - depth, static_cast<std::size_t>(end_ - q));
    }
    return depth;
}

void TieSorter::putInOrder(char* p, std::size_t size, const Keyed* lines, std::size_t n) {
    char* const to =
        reinterpret_cast<char*>(scratchFor((size + sizeof(Keyed) - 1) / sizeof(Keyed)));
    char* o = to;
    constexpr std::size_t Ahead = 16;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + Ahead < n) __builtin_prefetch(p + lines[i + Ahead].at);
        copyLine(o, to + size, p + lines[i].at, p + size, lines[i].size);
        o += lines[i].size;
    }
    std::memcpy(p, to, size);
}

} // namespace kelmor::detail
