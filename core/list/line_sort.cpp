#include "core/list/line_sort.h"

#include "core/list/two_threads.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace kelmor {
namespace {

// The sort goes from the most significant digit down. The first pass puts
// every key in its bucket by the highest sixteen bits, whose counts the
// reading took; nearly all lines begin with a space, so those buckets hold
// lines by their first letter, each a few thousand to a few hundred thousand
// keys. Each bucket is then sorted alone by radix passes over the bits its
// keys differ in, and a handful of keys by insertion. Every step keeps keys
// that are equal in text order.

constexpr std::size_t Top = std::size_t{1} << detail::TopDigitBits;
constexpr int TopShift = 64 - detail::TopDigitBits;
// Up to this many keys are sorted by insertion.
constexpr std::size_t FewKeys = 32;

// A run of keys with their places, and room of the same size beside it.
struct Keys {
    std::uint64_t* key;
    std::uint32_t* id;
    std::uint64_t* spareKey;
    std::uint32_t* spareId;

    Keys from(std::size_t at) const noexcept {
        return {key + at, id + at, spareKey + at, spareId + at};
    }
};

void insertionSort(const Keys& k, std::size_t m) noexcept {
    for (std::size_t i = 1; i < m; ++i) {
        const std::uint64_t key = k.key[i];
        const std::uint32_t id = k.id[i];
        std::size_t j = i;
        for (; j > 0 && k.key[j - 1] > key; --j) {
            k.key[j] = k.key[j - 1];
            k.id[j] = k.id[j - 1];
        }
        k.key[j] = key;
        k.id[j] = id;
    }
}

// A digit of the keys: the bits [shift, shift + width).
struct Digit {
    int shift;
    std::uint64_t mask;
    std::size_t of(std::uint64_t key) const noexcept { return key >> shift & mask; }
};

// Digits of up to MaxDigitBits bits that cover the bits set in differ,
// lowest first, each about as wide as the others.
constexpr int MaxDigitBits = 11;
constexpr std::size_t MaxDigits = (64 + MaxDigitBits - 1) / MaxDigitBits;

std::size_t digitsFor(std::uint64_t differ, Digit (&out)[MaxDigits]) noexcept {
    if (differ == 0) return 0;
    const int low = std::countr_zero(differ);
    const int bits = 64 - std::countl_zero(differ) - low;
    const int count = (bits + MaxDigitBits - 1) / MaxDigitBits;
    std::size_t used = 0;
    for (int d = 0, shift = low; d < count; ++d) {
        const int width = bits / count + (d < bits % count ? 1 : 0);
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        if (differ >> shift & mask) out[used++] = {shift, mask};
        shift += width;
    }
    return used;
}

// Sorts the m keys, which agree in their highest digit, by the bits below
// it: a least significant digit first radix sort over the bits in which
// they differ, counted in one reading.
void sortBucket(const Keys& k, std::size_t m) {
    if (m <= FewKeys) {
        insertionSort(k, m);
        return;
    }
    std::uint64_t all = ~std::uint64_t{0}, any = 0;
    for (std::size_t i = 0; i < m; ++i) {
        all &= k.key[i];
        any |= k.key[i];
    }
    Digit digits[MaxDigits];
    const std::size_t used = digitsFor(any & ~all, digits);
    if (used == 0) return;
    std::vector<std::array<std::uint32_t, std::size_t{1} << MaxDigitBits>> at(used);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t d = 0; d < used; ++d)
            ++at[d][digits[d].of(k.key[i])];
    for (std::size_t d = 0; d < used; ++d) {
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v <= digits[d].mask; ++v)
            sum += std::exchange(at[d][v], sum);
    }
    std::uint64_t* key = k.key;
    std::uint32_t* id = k.id;
    std::uint64_t* toKey = k.spareKey;
    std::uint32_t* toId = k.spareId;
    for (std::size_t d = 0; d < used; ++d) {
        auto& to = at[d];
        const Digit digit = digits[d];
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t dest = to[digit.of(key[i])]++;
            toKey[dest] = key[i];
            toId[dest] = id[i];
        }
        std::swap(key, toKey);
        std::swap(id, toId);
    }
    if (key != k.key) {
        std::memcpy(k.key, key, m * sizeof *key);
        std::memcpy(k.id, id, m * sizeof *id);
    }
}

} // namespace

namespace detail {

const std::uint64_t* sortByKeys(std::uint32_t* ids, std::uint32_t* spareIds, std::uint64_t* keys,
                                std::uint64_t* spareKeys, std::size_t n, std::size_t half,
                                const KeyStats stats[2], bool split) {
    if (n < 2) {
        std::iota(ids, ids + n, 0u);
        return keys;
    }
    // Where each half's keys of each bucket go: the first half's first, so
    // that equal keys stay in text order.
    const auto at = std::make_unique<std::array<std::uint32_t, Top>[]>(2);
    std::vector<std::uint32_t> bucketStart(Top + 1);
    std::uint32_t sum = 0;
    for (std::size_t v = 0; v < Top; ++v) {
        bucketStart[v] = sum;
        at[0][v] = sum;
        at[1][v] = sum + (*stats[0].counts)[v];
        sum += (*stats[0].counts)[v] + (*stats[1].counts)[v];
    }
    bucketStart[Top] = sum;
    inTwoHalves(split, [&](int h) {
        std::array<std::uint32_t, Top>& to = at[h];
        for (std::size_t i = h == 0 ? 0 : half, e = h == 0 ? half : n; i < e; ++i) {
            const std::uint32_t d = to[keys[i] >> TopShift]++;
            spareKeys[d] = keys[i];
            ids[d] = static_cast<std::uint32_t>(i);
        }
    });
    // The buckets, each sorted alone; the second thread takes those from the
    // middle of the keys on. The keys in text order are no longer needed,
    // so they are the room the buckets sort in.
    const Keys sorted{spareKeys, ids, keys, spareIds};
    const auto mid = static_cast<std::size_t>(
        std::lower_bound(bucketStart.begin(), bucketStart.end(), n / 2) - bucketStart.begin());
    inTwoHalves(split, [&](int h) {
        for (std::size_t v = h == 0 ? 0 : mid, e = h == 0 ? mid : Top; v < e; ++v) {
            const std::size_t m = bucketStart[v + 1] - bucketStart[v];
            if (m > 1) sortBucket(sorted.from(bucketStart[v]), m);
        }
    });
    return spareKeys;
}

} // namespace detail

} // namespace kelmor
