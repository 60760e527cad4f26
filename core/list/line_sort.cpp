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

// The radix sort's digits: twelve or thirteen bits, so five passes cover a
// key where bytes would take eight (fewer passes over the keys pay for the
// wider buckets, which still fit the cache). Only the bits in which keys
// differ get digits: a byte that every line shares costs no pass.
constexpr int MaxDigitBits = 13;
constexpr std::size_t MaxRadix = std::size_t{1} << MaxDigitBits;

using Buckets = std::array<std::uint32_t, MaxRadix>;

struct Digit {
    int shift;
    std::uint64_t mask;
    std::size_t of(std::uint64_t key) const noexcept { return (key >> shift) & mask; }
};

// The digits that cover the bits in which the keys differ, lowest first.
// The lowest digit is the one the reading counted when its bits differ.
std::vector<Digit> digitsFor(std::uint64_t differ) {
    std::vector<Digit> digits;
    constexpr std::uint64_t FirstMask = (std::uint64_t{1} << detail::FirstDigitBits) - 1;
    if (differ & FirstMask) digits.push_back({0, FirstMask});
    const std::uint64_t rest = differ >> detail::FirstDigitBits;
    if (rest == 0) return digits;
    const int bits = 64 - std::countl_zero(rest);
    const int passes = (bits + MaxDigitBits - 1) / MaxDigitBits;
    int shift = detail::FirstDigitBits;
    for (int k = 0; k < passes; ++k) {
        const int width = bits / passes + (k < bits % passes ? 1 : 0);
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        if ((differ >> shift) & mask) digits.push_back({shift, mask});
        shift += width;
    }
    return digits;
}

// A stable LSD radix sort of the keys with their places. Each pass scatters
// the two halves at once: the second half's keys go after the first half's
// in every bucket, so the sort stays stable. A pass counts, for each half
// of where its keys land, the next pass's digit, so that no pass reads the
// keys only to count them.
class RadixSort {
  public:
    RadixSort(std::uint32_t* ids, std::uint32_t* spareIds, std::uint64_t* keys,
              std::uint64_t* spareKeys, std::size_t n, std::size_t half, bool split)
        : ids_(ids), other_(spareIds), keys_(keys), keys2_(spareKeys), n_(n), half_(half),
          split_(split), counts_(std::make_unique<Buckets[]>(4)) {}

    // Returns where the sorted keys are.
    const std::uint64_t* run(const detail::KeyStats stats[2]) {
        const std::uint64_t differ = (stats[0].any | stats[1].any) & ~(stats[0].all & stats[1].all);
        const std::vector<Digit> used = digitsFor(differ);
        if (used.empty()) {
            std::iota(ids_, ids_ + n_, 0u);
            return keys_;
        }
        // The reading's counts are the first pass's when its digit is the
        // lowest; otherwise the keys are counted once here.
        Buckets have[2]{};
        if (used[0].shift == 0) {
            for (int h = 0; h < 2; ++h)
                std::copy(stats[h].counts.begin(), stats[h].counts.end(), have[h].begin());
        } else {
            inTwoHalves(split_, [&](int k) {
                for (std::size_t i = k == 0 ? 0 : half_, e = k == 0 ? half_ : n_; i < e; ++i)
                    ++have[k][used[0].of(keys_[i])];
            });
        }
        // An odd number of passes ends in ids itself.
        std::uint32_t* const other = other_;
        std::uint32_t* from = nullptr;
        std::uint32_t* to = used.size() % 2 == 1 ? ids_ : other;
        for (std::size_t d = 0; d < used.size(); ++d) {
            const Digit* next = d + 1 < used.size() ? &used[d + 1] : nullptr;
            pass(used[d], next, from, to, have);
            from = to;
            to = to == ids_ ? other : ids_;
        }
        return keys_;
    }

  private:
    // Scatters by digit d, ids from `from` (the text's order when null) to
    // `to`; have holds d's counts for each half and gets next's.
    void pass(const Digit& d, const Digit* next, const std::uint32_t* from, std::uint32_t* to,
              Buckets (&have)[2]) {
        Buckets at[2];
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v <= d.mask; ++v) {
            at[0][v] = sum;
            at[1][v] = sum + have[0][v];
            sum += have[0][v] + have[1][v];
        }
        Buckets* counts = counts_.get();
        if (next)
            for (int k = 0; k < 4; ++k)
                std::fill_n(counts[k].begin(), next->mask + 1, 0u);
        inTwoHalves(split_, [&](int k) {
            const std::size_t b = k == 0 ? 0 : half_, e = k == 0 ? half_ : n_;
            Buckets* c = counts + 2 * k;
            if (from) {
                if (next)
                    scatter<true, true>(b, e, d, next, from, to, at[k], c);
                else
                    scatter<true, false>(b, e, d, next, from, to, at[k], c);
            } else {
                if (next)
                    scatter<false, true>(b, e, d, next, from, to, at[k], c);
                else
                    scatter<false, false>(b, e, d, next, from, to, at[k], c);
            }
        });
        if (next)
            for (int h = 0; h < 2; ++h)
                for (std::size_t v = 0; v <= next->mask; ++v)
                    have[h][v] = counts[h][v] + counts[2 + h][v];
        std::swap(keys_, keys2_);
    }

    template <bool HaveIds, bool Count>
    void scatter(std::size_t b, std::size_t e, const Digit& d, const Digit* next,
                 const std::uint32_t* from, std::uint32_t* to, Buckets& at, Buckets* c) {
        const std::uint64_t* keys = keys_;
        std::uint64_t* keys2 = keys2_;
        const int shift = d.shift;
        const std::uint64_t mask = d.mask;
        const int nshift = Count ? next->shift : 0;
        const std::uint64_t nmask = Count ? next->mask : 0;
        for (std::size_t i = b; i < e; ++i) {
            const std::uint64_t key = keys[i];
            const std::uint32_t dest = at[(key >> shift) & mask]++;
            keys2[dest] = key;
            to[dest] = HaveIds ? from[i] : static_cast<std::uint32_t>(i);
            if constexpr (Count) ++c[dest >= half_][(key >> nshift) & nmask];
        }
    }

    std::uint32_t* ids_;
    std::uint32_t* other_;
    std::uint64_t* keys_;  // in the current order
    std::uint64_t* keys2_; // where a pass puts them
    const std::size_t n_, half_;
    const bool split_;
    // Per thread, per half of the destination: the next digit's counts.
    std::unique_ptr<Buckets[]> counts_;
};

} // namespace

namespace detail {

const std::uint64_t* sortByKeys(std::uint32_t* ids, std::uint32_t* spareIds, std::uint64_t* keys,
                                std::uint64_t* spareKeys, std::size_t n, std::size_t half,
                                const KeyStats stats[2], bool split) {
    if (n < 2) {
        std::iota(ids, ids + n, 0u);
        return keys;
    }
    return RadixSort(ids, spareIds, keys, spareKeys, n, half, split).run(stats);
}

} // namespace detail

} // namespace kelmor
