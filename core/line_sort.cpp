#include "line_sort.h"

#include "entry.h"
#include "entry_order.h"
#include "fresh_memory.h"
#include "two_threads.h"
#include "word_bytes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace kelmor {
namespace {

// Below this many lines a sort is quick enough on one thread.
constexpr std::size_t ParallelFrom = 1 << 16;

// The radix sort's digits: eleven bits, so six passes cover a key where
// bytes would take eight, and a pass's buckets still fit the cache.
constexpr int DigitBits = 11;
constexpr int Digits = (64 + DigitBits - 1) / DigitBits;
constexpr std::size_t Radix = std::size_t{1} << DigitBits;

// The ranks of up to eight bytes of a line from p on, most significant first,
// 0 past the line's end (its '\n', which the caller guarantees is there).
// Keys order lines as CompareEntries orders them, up to ties among lines
// that agree in those eight ranks.
std::uint64_t keyAt(const unsigned char* p) noexcept {
    std::uint64_t key = 0;
    for (int i = 0; i < 8 && p[i] != '\n'; ++i)
        key |= std::uint64_t{order::Rank[p[i]]} << (56 - 8 * i);
    return key;
}

// The '\n' bytes of eight bytes w, as the top bit of each such byte.
constexpr std::uint64_t newlinesIn(std::uint64_t w) noexcept {
    return detail::bytesEqual(w, '\n');
}

// Calls fn(offset, mask) for each eight bytes of text from offset on that
// hold a '\n', mask as newlinesIn gives it (byte k of the text at bit 8k+7).
// A word at a time: this runs over every byte of the file, and a memchr per
// line of some 25 bytes spends most of its time getting started.
template <typename Fn> void forEachNewlineWord(std::string_view text, Fn fn) {
    const char* base = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, base + i, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        if (const std::uint64_t m = newlinesIn(w)) fn(i, m);
    }
    std::uint64_t m = 0;
    for (std::size_t k = 0; i + k < size; ++k)
        if (base[i + k] == '\n') m |= std::uint64_t{0x80} << (8 * k);
    if (m) fn(i, m);
}

// The number of '\n' in text. Without a branch per word, which would be
// mispredicted at about every line end; the marks are added up with a
// multiply, as std::popcount is a loop of its own on x86-64 builds that may
// not assume the popcnt instruction.
std::size_t countNewlines(std::string_view text) noexcept {
    const char* base = text.data();
    std::size_t i = 0, n = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, base + i, 8);
        n += ((newlinesIn(w) >> 7) * 0x0101010101010101ULL) >> 56;
    }
    for (; i < text.size(); ++i)
        n += base[i] == '\n';
    return n;
}

// Calls fn with the offset of every '\n' in text, in order.
template <typename Fn> void forEachNewline(std::string_view text, Fn fn) {
    forEachNewlineWord(text, [&](std::size_t i, std::uint64_t m) {
        for (; m != 0; m &= m - 1)
            fn(i + (std::countr_zero(m) >> 3));
    });
}

// keyAt for a line of at least eight bytes, without a branch per byte.
std::uint64_t keyOf8(const unsigned char* p) noexcept {
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i)
        key = key << 8 | order::Rank[p[i]];
    return key;
}

// keyAt for a line of any length within the text that ends at end: where
// eight bytes can be read, the ranks past the line's end are masked off
// rather than found byte by byte.
std::uint64_t keyFrom(const unsigned char* p, const unsigned char* end) noexcept {
    if (end - p < 8) return keyAt(p);
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const std::uint64_t key = keyOf8(p);
    const std::uint64_t nl = newlinesIn(w);
    if (nl == 0) return key;
    const int len = std::countr_zero(nl) >> 3;
    return len == 0 ? 0 : key & (~std::uint64_t{0} << (64 - 8 * len));
}

struct Keyed {
    std::uint64_t key;
    std::uint32_t start;
};

// Sorts each run of equal keys (keys[i] belongs to starts[i]) into
// CompareEntries order, overwriting keys. Ties go on by the key of the next
// eight bytes, level by level over all runs at once, rather than to the full
// comparison: in a word list most lines share their first eight bytes with
// others (" " and a common word start), and a packed key is many times
// cheaper to compare than lines that must first find their own ends. Each
// level reads the lines in list order, which is random in the text, so the
// reads are prefetched well ahead.
//
// Within a run the starts ascend (the radix sort is stable), and ordering by
// (key, start) keeps that, so equal lines stay in text order.
void FinishTiesIn(std::string_view text, std::uint32_t* starts, std::uint64_t* keys,
                  std::size_t first, std::size_t last) {
    const auto* base = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = base + text.size();
    struct Run {
        std::uint32_t from, to;
    };
    auto line = [&](std::uint32_t s) {
        const char* p = text.data() + s;
        return std::string_view(p, static_cast<const char*>(std::memchr(p, '\n', text.size() - s)) -
                                       p);
    };
    // A run whose key ended inside its eight bytes holds lines of one length
    // whose ranks are all equal: only their raw bytes (then text order) tell
    // them apart.
    auto finishEnded = [&](std::size_t from, std::size_t to) {
        // Mostly these are copies of one line (blank lines, repeats), which
        // are in text order already.
        const std::string_view first = line(starts[from]);
        std::size_t i = from + 1;
        while (i < to && line(starts[i]) == first)
            ++i;
        if (i == to) return;
        std::sort(starts + from, starts + to, [&](std::uint32_t a, std::uint32_t b) {
            const int c = CompareEntries(line(a), line(b));
            return c != 0 ? c < 0 : a < b;
        });
    };
    std::vector<Run> runs, next;
    auto collect = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to;) {
            std::size_t j = i + 1;
            while (j < to && keys[j] == keys[i])
                ++j;
            if (j - i > 1) {
                if ((keys[i] & 0xFF) == 0)
                    finishEnded(i, j);
                else
                    next.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
            }
            i = j;
        }
    };
    collect(first, last);
    std::vector<Keyed> work;
    for (std::size_t depth = 8; !next.empty(); depth += 8) {
        runs.swap(next);
        next.clear();

        constexpr int Ahead = 32;
        std::size_t pr = 0, pi = runs[0].from;
        auto prefetchNext = [&] {
            if (pr == runs.size()) return;
            __builtin_prefetch(base + starts[pi] + depth);
            if (++pi == runs[pr].to && ++pr < runs.size()) pi = runs[pr].from;
        };
        for (int k = 0; k < Ahead; ++k)
            prefetchNext();
        for (const Run& r : runs)
            for (std::size_t i = r.from; i < r.to; ++i) {
                prefetchNext();
                keys[i] = keyFrom(base + starts[i] + depth, end);
            }

        for (const Run& r : runs) {
            const std::size_t m = r.to - r.from;
            if (m <= 16) {
                // Most runs are a handful of lines: sort them where they lie.
                for (std::size_t i = r.from + 1; i < r.to; ++i) {
                    const std::uint64_t k = keys[i];
                    const std::uint32_t st = starts[i];
                    std::size_t j = i;
                    for (; j > r.from && keys[j - 1] > k; --j) {
                        keys[j] = keys[j - 1];
                        starts[j] = starts[j - 1];
                    }
                    keys[j] = k;
                    starts[j] = st;
                }
            } else {
                work.resize(m);
                for (std::size_t i = 0; i < m; ++i)
                    work[i] = {keys[r.from + i], starts[r.from + i]};
                std::sort(work.begin(), work.end(), [](const Keyed& a, const Keyed& b) {
                    return a.key != b.key ? a.key < b.key : a.start < b.start;
                });
                for (std::size_t i = 0; i < m; ++i) {
                    keys[r.from + i] = work[i].key;
                    starts[r.from + i] = work[i].start;
                }
            }
            collect(r.from, r.to);
        }
    }
}

// FinishTiesIn over all n lines, the two halves at once, split between runs.
void FinishTies(std::string_view text, std::uint32_t* starts, std::uint64_t* keys, std::size_t n) {
    if (n < ParallelFrom) return FinishTiesIn(text, starts, keys, 0, n);
    std::size_t mid = n / 2;
    while (mid < n && keys[mid] == keys[mid - 1])
        ++mid;
    InTwoParts(true, [&](int part) {
        if (part == 0)
            FinishTiesIn(text, starts, keys, 0, mid);
        else
            FinishTiesIn(text, starts, keys, mid, n);
    });
}

} // namespace

std::vector<std::uint32_t> SortedLineStarts(std::string_view text) {
    const auto* base = reinterpret_cast<const unsigned char*>(text.data());

    // The text in two halves, split after a line end, scanned at once.
    const bool split = text.size() >= ParallelFrom * 16;
    std::size_t cut = split ? text.size() / 2 : text.size();
    while (cut < text.size() && text[cut - 1] != '\n')
        ++cut;
    const std::string_view halves[2] = {text.substr(0, cut), text.substr(cut)};

    std::size_t lines[2] = {0, 0};
    InTwoParts(split, [&](int k) { lines[k] = countNewlines(halves[k]); });
    const std::size_t n = lines[0] + lines[1];

    std::vector<std::uint32_t> starts;
    starts.reserve(n);
    PopulateForWrite(starts.data(), n * sizeof(std::uint32_t));
    starts.resize(n);
    FreshArray<std::uint64_t> keys(n);
    using Counts = std::array<std::array<std::uint32_t, Radix>, Digits>;
    // Too large for a thread's stack several times over.
    const auto partCounts = std::make_unique<Counts[]>(2);
    InTwoParts(split, [&](int k) {
        const std::size_t offset = k == 0 ? 0 : cut;
        std::size_t i = k == 0 ? 0 : lines[0];
        std::size_t pos = offset;
        Counts& counts = partCounts[k];
        forEachNewline(halves[k], [&](std::size_t nl) {
            nl += offset;
            const std::uint64_t key = nl - pos >= 8 ? keyOf8(base + pos) : keyAt(base + pos);
            keys[i] = key;
            starts[i] = static_cast<std::uint32_t>(pos);
            ++i;
            for (int d = 0; d < Digits; ++d)
                ++counts[d][(key >> (DigitBits * d)) & (Radix - 1)];
            pos = nl + 1;
        });
    });
    if (n < 2) return starts;

    // Stable LSD radix sort on the keys, skipping digits all keys share. Each
    // pass scatters the two halves at once: the second half's lines go after
    // the first half's in every bucket, so the sort stays stable.
    {
        FreshArray<std::uint64_t> keys2;
        FreshArray<std::uint32_t> starts2;
        std::uint32_t* from = starts.data();
        std::uint32_t* to = nullptr;
        const std::size_t half = split ? n / 2 : n;
        for (int d = 0; d < Digits; ++d) {
            const int shift = DigitBits * d;
            auto digit = [&](std::size_t i) { return (keys[i] >> shift) & (Radix - 1); };
            if (partCounts[0][d][digit(0)] + partCounts[1][d][digit(0)] == n) continue;
            if (!keys2) {
                keys2 = FreshArray<std::uint64_t>(n);
                starts2 = FreshArray<std::uint32_t>(n);
                to = starts2.get();
            }
            std::array<std::uint32_t, Radix> at[2]{};
            if (split) {
                InTwoParts(true, [&](int k) {
                    for (std::size_t i = k == 0 ? 0 : half, e = k == 0 ? half : n; i < e; ++i)
                        ++at[k][digit(i)];
                });
            } else {
                for (std::size_t v = 0; v < Radix; ++v)
                    at[0][v] = partCounts[0][d][v] + partCounts[1][d][v];
            }
            std::uint32_t sum = 0;
            for (std::size_t v = 0; v < Radix; ++v) {
                const std::uint32_t first = at[0][v], second = at[1][v];
                at[0][v] = sum;
                at[1][v] = sum + first;
                sum += first + second;
            }
            InTwoParts(split, [&](int k) {
                auto& next = at[k];
                for (std::size_t i = k == 0 ? 0 : half, e = k == 0 ? half : n; i < e; ++i) {
                    const std::uint32_t dest = next[digit(i)]++;
                    keys2[dest] = keys[i];
                    to[dest] = from[i];
                }
            });
            std::swap(keys, keys2);
            std::swap(from, to);
        }
        if (from != starts.data()) std::memcpy(starts.data(), from, n * sizeof(std::uint32_t));
    }

    FinishTies(text, starts.data(), keys.get(), n);
    return starts;
}

} // namespace kelmor
