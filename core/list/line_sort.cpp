#include "core/list/line_sort.h"

#include "core/list/two_threads.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace kelmor {
namespace {

// The sort goes from the most significant digit down. The first pass puts
// every key in its bucket by the highest sixteen bits, whose counts the
// reading took; nearly all lines begin with a space, so those buckets hold
// lines by their first letter, each a few thousand to a few hundred thousand
// keys. Each bucket is then sorted alone, a byte at a time, while it sits in
// the cache, and a handful of keys by insertion. Every step keeps keys that
// are equal in text order.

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

// Sorts the m keys, which agree in every bit above shift + 8, by the byte
// at shift and the bits below it.
void sortBucket(const Keys& k, std::size_t m, int shift) {
    for (; m > FewKeys && shift >= 0; shift -= 8) {
        std::array<std::uint32_t, 257> at{};
        for (std::size_t i = 0; i < m; ++i)
            ++at[(k.key[i] >> shift & 0xFF) + 1];
        // A byte all the keys share sorts nothing.
        if (std::find(at.begin() + 1, at.end(), m) != at.end()) continue;
        for (std::size_t v = 0; v < 256; ++v)
            at[v + 1] += at[v];
        const std::array<std::uint32_t, 257> bounds = at;
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t d = at[k.key[i] >> shift & 0xFF]++;
            k.spareKey[d] = k.key[i];
            k.spareId[d] = k.id[i];
        }
        std::memcpy(k.key, k.spareKey, m * sizeof *k.key);
        std::memcpy(k.id, k.spareId, m * sizeof *k.id);
        for (std::size_t v = 0; v < 256; ++v)
            if (bounds[v + 1] - bounds[v] > 1)
                sortBucket(k.from(bounds[v]), bounds[v + 1] - bounds[v], shift - 8);
        return;
    }
    if (m > 1 && shift >= 0) insertionSort(k, m);
}

} // namespace

namespace detail {

const std::uint64_t* SortByKeys(std::uint32_t* ids, std::uint32_t* spareIds, std::uint64_t* keys,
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
    InTwoParts(split, [&](int h) {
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
    InTwoParts(split, [&](int h) {
        for (std::size_t v = h == 0 ? 0 : mid, e = h == 0 ? mid : Top; v < e; ++v) {
            const std::size_t m = bucketStart[v + 1] - bucketStart[v];
            if (m > 1) sortBucket(sorted.from(bucketStart[v]), m, TopShift - 8);
        }
    });
    return spareKeys;
}

} // namespace detail

} // namespace kelmor
