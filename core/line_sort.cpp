#include "line_sort.h"

#include "entry_order.h"
#include "fresh_memory.h"
#include "two_threads.h"

#include <array>
#include <cstring>
#include <utility>

namespace kelmor {
namespace {

// The radix sort's digits: eleven bits, so six passes cover a key where
// bytes would take eight, and a pass's buckets still fit the cache.
constexpr int DigitBits = 11;
constexpr int Digits = (64 + DigitBits - 1) / DigitBits;
constexpr std::size_t Radix = std::size_t{1} << DigitBits;

using Buckets = std::array<std::uint32_t, Radix>;
// How many keys hold each value of each digit.
using Counts = std::array<Buckets, Digits>;

constexpr std::size_t digitOf(std::uint64_t key, int d) noexcept {
    return (key >> (DigitBits * d)) & (Radix - 1);
}

// The key of a line of at least eight bytes, without a branch per byte.
std::uint64_t keyOf8(const unsigned char* p) noexcept {
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i)
        key = key << 8 | order::Rank[p[i]];
    return key;
}

// A stable LSD radix sort of the keys with their starts, skipping digits all
// keys share. Each pass scatters the two halves at once: the second half's
// lines go after the first half's in every bucket, so the sort stays stable.
class RadixSort {
  public:
    RadixSort(std::uint32_t* starts, FreshArray<std::uint64_t>& keys, std::size_t n,
              const Counts* partCounts, bool split)
        : starts_(starts), keys_(keys), n_(n), half_(split ? n / 2 : n), partCounts_(partCounts),
          split_(split) {}

    void run() {
        from_ = starts_;
        for (int d = 0; d < Digits; ++d)
            if (!allShare(d)) pass(d);
        if (from_ != starts_) std::memcpy(starts_, from_, n_ * sizeof(std::uint32_t));
    }

  private:
    bool allShare(int d) const noexcept {
        const std::size_t v = digitOf(keys_[0], d);
        return partCounts_[0][d][v] + partCounts_[1][d][v] == n_;
    }

    void pass(int d) {
        if (!keys2_) {
            keys2_ = FreshArray<std::uint64_t>(n_);
            starts2_ = FreshArray<std::uint32_t>(n_);
            to_ = starts2_.get();
        }
        Buckets at[2]{};
        bucketStarts(d, at);
        InTwoParts(split_, [&](int k) {
            Buckets& next = at[k];
            for (std::size_t i = k == 0 ? 0 : half_, e = k == 0 ? half_ : n_; i < e; ++i) {
                const std::uint32_t dest = next[digitOf(keys_[i], d)]++;
                keys2_[dest] = keys_[i];
                to_[dest] = from_[i];
            }
        });
        std::swap(keys_, keys2_);
        std::swap(from_, to_);
    }

    // Where each half's keys go in each bucket of digit d. Split, the halves
    // of the current order are counted afresh; otherwise the counts taken
    // with the keys hold for every pass.
    void bucketStarts(int d, Buckets (&at)[2]) const {
        if (split_) {
            InTwoParts(true, [&](int k) {
                for (std::size_t i = k == 0 ? 0 : half_, e = k == 0 ? half_ : n_; i < e; ++i)
                    ++at[k][digitOf(keys_[i], d)];
            });
        } else {
            for (std::size_t v = 0; v < Radix; ++v)
                at[0][v] = partCounts_[0][d][v] + partCounts_[1][d][v];
        }
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v < Radix; ++v) {
            const std::uint32_t first = at[0][v], second = at[1][v];
            at[0][v] = sum;
            at[1][v] = sum + first;
            sum += first + second;
        }
    }

    std::uint32_t* starts_;
    FreshArray<std::uint64_t>& keys_;
    const std::size_t n_, half_;
    const Counts* partCounts_;
    const bool split_;
    FreshArray<std::uint64_t> keys2_;
    FreshArray<std::uint32_t> starts2_;
    std::uint32_t* from_ = nullptr;
    std::uint32_t* to_ = nullptr;
};

} // namespace

namespace detail {

std::uint64_t LineKey(const char* p, std::size_t len) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (len >= 8) return keyOf8(u);
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < len; ++i)
        key |= std::uint64_t{order::Rank[u[i]]} << (56 - 8 * i);
    return key;
}

void CountKeyDigits(std::uint64_t key, KeyDigitCounts& counts) noexcept {
    for (int d = 0; d < Digits; ++d)
        ++counts[d][digitOf(key, d)];
}

void SortByKeys(std::uint32_t* ids, FreshArray<std::uint64_t>& keys, std::size_t n,
                const KeyDigitCounts counts[2], bool split) {
    if (n < 2) return;
    RadixSort(ids, keys, n, counts, split).run();
}

} // namespace detail

} // namespace kelmor
