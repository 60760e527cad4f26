#include "line_sort.h"

#include "entry.h"
#include "entry_order.h"
#include "fresh_memory.h"
#include "two_threads.h"
#include "word_bytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace kelmor {
namespace {

using detail::firstMarked;
using detail::loadWord;
using detail::newlinesIn;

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

// Runs of equal keys up to this long are sorted where they lie.
constexpr std::size_t ShortRun = 16;

constexpr auto newlines = [](std::uint64_t w) { return newlinesIn(w); };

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
    const std::uint64_t key = keyOf8(p);
    const std::uint64_t nl = newlinesIn(loadWord(p));
    if (nl == 0) return key;
    const std::size_t len = firstMarked(nl);
    return len == 0 ? 0 : key & (~std::uint64_t{0} << (64 - 8 * len));
}

// The number of '\n' in text. Without a branch per word, which would be
// mispredicted at about every line end; the marks are added up with a
// multiply, as std::popcount is a loop of its own on x86-64 builds that may
// not assume the popcnt instruction.
std::size_t countNewlines(std::string_view text) noexcept {
    std::size_t n = 0;
    detail::forEachWord(text.data(), text.size(), newlines, [&](std::size_t, std::uint64_t m) {
        n += ((m >> 7) * 0x0101010101010101ULL) >> 56;
    });
    return n;
}

// Calls fn with the offset of every '\n' in text, in order.
template <typename Fn> void forEachNewline(std::string_view text, Fn fn) {
    detail::forEachWord(text.data(), text.size(), newlines, [&](std::size_t i, std::uint64_t m) {
        for (; m != 0; m &= m - 1)
            fn(i + firstMarked(m));
    });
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
class TieFinisher {
  public:
    TieFinisher(std::string_view text, std::uint32_t* starts, std::uint64_t* keys)
        : text_(text), base_(reinterpret_cast<const unsigned char*>(text.data())),
          end_(base_ + text.size()), starts_(starts), keys_(keys) {}

    void run(std::size_t first, std::size_t last) {
        collectRuns(first, last);
        for (std::size_t depth = 8; !next_.empty(); depth += 8) {
            runs_.swap(next_);
            next_.clear();
            rekey(depth);
            for (const Run& r : runs_) {
                sortByKey(r);
                collectRuns(r.from, r.to);
            }
        }
    }

  private:
    struct Run {
        std::uint32_t from, to;
    };

    std::string_view line(std::uint32_t s) const noexcept {
        return text_.substr(s, detail::findNewline(text_.data() + s, text_.size() - s));
    }

    // Finishes the runs of equal keys in [from, to) whose key ended inside its
    // eight bytes, and keeps the others for the next level.
    void collectRuns(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to;) {
            std::size_t j = i + 1;
            while (j < to && keys_[j] == keys_[i])
                ++j;
            if (j - i > 1) {
                if ((keys_[i] & 0xFF) == 0)
                    finishEnded(i, j);
                else
                    next_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
            }
            i = j;
        }
    }

    // A run whose key ended inside its eight bytes holds lines of one length
    // whose ranks are all equal: only their raw bytes (then text order) tell
    // them apart.
    void finishEnded(std::size_t from, std::size_t to) {
        // Mostly these are copies of one line (blank lines, repeats), which
        // are in text order already.
        const std::string_view first = line(starts_[from]);
        std::size_t i = from + 1;
        while (i < to && line(starts_[i]) == first)
            ++i;
        if (i == to) return;
        std::sort(starts_ + from, starts_ + to, [&](std::uint32_t a, std::uint32_t b) {
            const int c = CompareEntries(line(a), line(b));
            return c != 0 ? c < 0 : a < b;
        });
    }

    // The keys of the eight bytes at depth of every line in the runs, read in
    // list order with the reads prefetched well ahead.
    void rekey(std::size_t depth) noexcept {
        constexpr int Ahead = 32;
        std::size_t pr = 0, pi = runs_[0].from;
        auto prefetchNext = [&] {
            if (pr == runs_.size()) return;
            __builtin_prefetch(base_ + starts_[pi] + depth);
            if (++pi == runs_[pr].to && ++pr < runs_.size()) pi = runs_[pr].from;
        };
        for (int k = 0; k < Ahead; ++k)
            prefetchNext();
        for (const Run& r : runs_)
            for (std::size_t i = r.from; i < r.to; ++i) {
                prefetchNext();
                keys_[i] = keyFrom(base_ + starts_[i] + depth, end_);
            }
    }

    // Orders the run by (key, start).
    void sortByKey(const Run& r) {
        if (r.to - r.from <= ShortRun)
            insertionSort(r);
        else
            sortApart(r);
    }

    // Most runs are a handful of lines: sort them where they lie.
    void insertionSort(const Run& r) noexcept {
        for (std::size_t i = r.from + 1; i < r.to; ++i) {
            const std::uint64_t k = keys_[i];
            const std::uint32_t st = starts_[i];
            std::size_t j = i;
            for (; j > r.from && keys_[j - 1] > k; --j) {
                keys_[j] = keys_[j - 1];
                starts_[j] = starts_[j - 1];
            }
            keys_[j] = k;
            starts_[j] = st;
        }
    }

    // A long run is sorted as (key, start) pairs and copied back.
    void sortApart(const Run& r) {
        const std::size_t m = r.to - r.from;
        work_.resize(m);
        for (std::size_t i = 0; i < m; ++i)
            work_[i] = {keys_[r.from + i], starts_[r.from + i]};
        std::sort(work_.begin(), work_.end(), [](const Keyed& a, const Keyed& b) {
            return a.key != b.key ? a.key < b.key : a.start < b.start;
        });
        for (std::size_t i = 0; i < m; ++i) {
            keys_[r.from + i] = work_[i].key;
            starts_[r.from + i] = work_[i].start;
        }
    }

    std::string_view text_;
    const unsigned char* base_;
    const unsigned char* end_;
    std::uint32_t* starts_;
    std::uint64_t* keys_;
    std::vector<Run> runs_, next_;
    std::vector<Keyed> work_;
};

// The ties of all n lines finished, the two halves at once, split between
// runs.
void FinishTies(std::string_view text, std::uint32_t* starts, std::uint64_t* keys, std::size_t n,
                const BoundarySizes& sizes) {
    if (n < std::max<std::size_t>(sizes.twoThreadsFromLines, 2))
        return TieFinisher(text, starts, keys).run(0, n);
    std::size_t mid = n / 2;
    while (mid < n && keys[mid] == keys[mid - 1])
        ++mid;
    InTwoParts(true, [&](int part) {
        TieFinisher(text, starts, keys).run(part == 0 ? 0 : mid, part == 0 ? mid : n);
    });
}

// The text cut in two halves, after a line end, for the passes that run on
// two threads; a small text is all in the first.
struct Halves {
    std::string_view part[2];
    std::size_t cut;
    bool split;

    Halves(std::string_view text, const BoundarySizes& sizes) {
        split = text.size() >= std::max<std::size_t>(sizes.twoThreadsFromBytes, 2);
        cut = split ? text.size() / 2 : text.size();
        while (cut < text.size() && text[cut - 1] != '\n')
            ++cut;
        part[0] = text.substr(0, cut);
        part[1] = text.substr(cut);
    }
};

// Each line's start and key, and how often each value of each digit occurs
// in the keys of each half.
void readKeys(std::string_view text, const Halves& halves, std::size_t linesBefore2,
              std::uint32_t* starts, std::uint64_t* keys, Counts* partCounts) {
    const auto* base = reinterpret_cast<const unsigned char*>(text.data());
    InTwoParts(halves.split, [&](int k) {
        const std::size_t offset = k == 0 ? 0 : halves.cut;
        std::size_t i = k == 0 ? 0 : linesBefore2;
        std::size_t pos = offset;
        Counts& counts = partCounts[k];
        forEachNewline(halves.part[k], [&](std::size_t nl) {
            nl += offset;
            const std::uint64_t key = nl - pos >= 8 ? keyOf8(base + pos) : keyAt(base + pos);
            keys[i] = key;
            starts[i] = static_cast<std::uint32_t>(pos);
            ++i;
            for (int d = 0; d < Digits; ++d)
                ++counts[d][digitOf(key, d)];
            pos = nl + 1;
        });
    });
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

std::vector<std::uint32_t> SortedLineStarts(std::string_view text, const BoundarySizes& sizes) {
    const Halves halves(text, sizes);
    std::size_t lines[2] = {0, 0};
    InTwoParts(halves.split, [&](int k) { lines[k] = countNewlines(halves.part[k]); });
    const std::size_t n = lines[0] + lines[1];

    std::vector<std::uint32_t> starts;
    starts.reserve(n);
    PopulateForWrite(starts.data(), n * sizeof(std::uint32_t));
    starts.resize(n);
    FreshArray<std::uint64_t> keys(n);
    // Too large for a thread's stack several times over.
    const auto partCounts = std::make_unique<Counts[]>(2);
    readKeys(text, halves, lines[0], starts.data(), keys.get(), partCounts.get());
    if (n < 2) return starts;

    RadixSort(starts.data(), keys, n, partCounts.get(), halves.split).run();
    FinishTies(text, starts.data(), keys.get(), n, sizes);
    return starts;
}

} // namespace kelmor
