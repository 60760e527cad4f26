#include "core/list/load/group_load.h"

#include "core/errors.h"
#include "core/list/fresh_memory.h"
#include "core/list/load/first_entries.h"
#include "core/list/load/rank_sort.h"
#include "core/list/load/readings.h"
#include "core/list/two_threads.h"
#include "core/text/entry_order.h"
#include "core/text/line_rules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::detail {
namespace {

// Which bucket a line goes in, by the ranks of its first bytes (0 past its
// end): below the space, one for each rank of the first byte and of the
// second; for the space that begins nearly every line, one for each rank of
// the second byte and of the third; above it, one for each rank of the
// first byte and pair of ranks of the second. So the buckets come in the
// list's order, and even a text whose words are made of few syllables fills
// a few hundred of them. The lines of a bucket agree in the ranks of their
// first depth(bucket) bytes.
class BucketMap {
  public:
    BucketMap() noexcept
        : space_(order::Rank[' ']),
          ranks_(*std::max_element(order::Rank.begin(), order::Rank.end()) + 1u) {
        std::uint32_t at = 0;
        for (std::uint32_t r = 0; r < ranks_; ++r) {
            base_[r] = at;
            at += r < space_ ? 256 : r == space_ ? ranks_ * ranks_ : 128;
        }
        aboveSpace_ = base_[space_ + 1];
        size_ = at;
    }

    std::size_t size() const noexcept { return size_; }

    std::uint32_t of(const char* p, std::size_t len) const noexcept {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const std::uint32_t first = len > 0 ? order::Rank[u[0]] : 0;
        const std::uint32_t second = len > 1 ? order::Rank[u[1]] : 0;
        if (first < space_) return base_[first] + second;
        if (first > space_) return base_[first] + (second >> 1);
        const std::uint32_t third = len > 2 ? order::Rank[u[2]] : 0;
        return base_[first] + second * ranks_ + third;
    }

    std::size_t depth(std::size_t bucket) const noexcept {
        if (bucket >= aboveSpace_) return 1;
        return bucket >= base_[space_] ? 3 : 2;
    }

  private:
    const std::uint32_t space_, ranks_;
    std::array<std::uint32_t, 256> base_{};
    std::size_t aboveSpace_ = 0, size_ = 0;
};

// What the first reading of one half counts of each bucket, side by side
// so that a line touches one cache line of the counts. A half of fewer than
// 2^32 bytes cannot overflow them.
struct Tally {
    std::uint32_t lines = 0;
    std::uint32_t bytes = 0; // with each '\n'
};

// What the first reading of one half learns.
struct HalfCount {
    std::vector<Tally> buckets;
    FirstEntries first; // the lines of its lowest buckets
    std::uint64_t hash = 0;
    bool ended = false; // a NUL ended the text in this half
};

void countHalf(LineSource& source, int h, const BucketMap& map, HalfCount& c) {
    c.buckets.resize(map.size());
    Tally* const tally = c.buckets.data();
    std::uint64_t hash = 0;
    bool ended = false;
    // Where the lowest buckets' lines are kept aside, for those that want the
    // list's first entries.
    std::uint32_t keepBelow = source.wantsFirst() ? c.first.bound() : 0;
    source.rewind(h);
    for (std::string_view chunk; !ended && !(chunk = source.next(h)).empty();) {
        hash = hashChunk(hash, chunk);
        ended = forEachLine(chunk, [&](const char* p, std::size_t len) {
            const std::uint32_t bucket = map.of(p, len);
            if (bucket < keepBelow) keepBelow = c.first.keep(bucket, p, len);
            Tally& t = tally[bucket];
            ++t.lines;
            t.bytes += static_cast<std::uint32_t>(len) + 1;
        });
    }
    c.hash = hash;
    c.ended = ended;
}

// The next byte of a bucket's span in one half, and its end.
struct Span {
    std::uint32_t at, end;
};

// The lines and bytes the first reading counted in the used halves.
std::pair<std::size_t, std::uint64_t> countedLines(const HalfCount* halves, int used) {
    std::size_t lines = 0;
    std::uint64_t bytes = 0;
    for (int h = 0; h < used; ++h)
        for (const Tally& t : halves[h].buckets) {
            lines += t.lines;
            bytes += t.bytes;
        }
    return {lines, bytes};
}

// Where the lines go: each bucket's bytes start where the one before it
// ends, the first half's lines of the bucket before the second half's.
struct Spans {
    const std::size_t buckets;
    std::vector<std::uint32_t> start = std::vector<std::uint32_t>(buckets + 1);
    std::vector<std::uint32_t> count = std::vector<std::uint32_t>(buckets);
    std::vector<Span> span[2]; // per half

    Spans(const HalfCount* halves, int used, std::size_t n) : buckets(n) {
        for (int h = 0; h < used; ++h)
            span[h].resize(buckets);
        std::uint64_t sum = 0;
        for (std::size_t v = 0; v < buckets; ++v) {
            start[v] = static_cast<std::uint32_t>(sum);
            for (int h = 0; h < used; ++h) {
                const Tally& t = halves[h].buckets[v];
                span[h][v].at = static_cast<std::uint32_t>(sum);
                sum += t.bytes;
                span[h][v].end = static_cast<std::uint32_t>(sum);
                count[v] += t.lines;
            }
        }
        start[buckets] = static_cast<std::uint32_t>(sum);
    }

    std::uint32_t size(std::size_t v) const noexcept { return start[v + 1] - start[v]; }

    // Whether every span of half h is full.
    bool filled(int h) const noexcept {
        return std::all_of(span[h].begin(), span[h].end(),
                           [](const Span& r) { return r.at == r.end; });
    }

    // Once every line is in its span, only where the spans start is needed.
    void placed() noexcept {
        for (auto& r : span)
            r = {};
    }
};

// The second reading of one half: every line to the next byte of its
// bucket's span. Throws StreamReadError when the lines are not those the
// first reading counted.
void placeHalf(LineSource& source, int h, const BucketMap& map, const HalfCount& c, Spans& spans,
               char* out) {
    Span* const span = spans.span[h].data();
    std::uint64_t hash = 0;
    source.rewind(h);
    bool ended = false;
    for (std::string_view chunk; !ended && !(chunk = source.next(h)).empty();) {
        hash = hashChunk(hash, chunk);
        const char* const chunkEnd = chunk.data() + chunk.size();
        ended = forEachLine(chunk, [&](const char* p, std::size_t len) {
            Span& r = span[map.of(p, len)];
            const std::uint32_t o = r.at;
            if (len >= r.end - o) throw StreamReadError();
            char* const q = out + o;
            copyLine(q, out + r.end, p, chunkEnd, len);
            q[len] = '\n';
            r.at = o + static_cast<std::uint32_t>(len) + 1;
        });
    }
    if (hash != c.hash || !spans.filled(h)) throw StreamReadError();
}

// Sorts runs of buckets where they lie, one bucket after another, and cuts
// their lines into runs of the list as they come.
class BucketSorter {
  public:
    BucketSorter(char* base, const BoundarySizes& sizes)
        : base_(base), blockTarget_(sizes.blockTarget) {}

    // Sorts buckets [from, to) in turn, and gives their lines' runs.
    std::vector<LoadedRun> sortRun(const Spans& spans, const BucketMap& map, std::size_t from,
                                   std::size_t to) {
        cutter_.emplace(base_ + spans.start[from], blockTarget_);
        for (std::size_t v = from; v < to; ++v)
            if (spans.count[v] > 0)
                sortBucket(spans.start[v], spans.size(v), spans.count[v], map.depth(v));
        cutter_->close();
        return std::move(cutter_->runs());
    }

  private:
    // The count lines in bytes [at, at + size) of the buffer, which agree in
    // the ranks of their first depth bytes: keyed once, sorted by their keys
    // and then their ties, and moved into their order once.
    void sortBucket(std::size_t at, std::size_t size, std::size_t count, std::size_t depth) {
        char* const p = base_ + at;
        bool moved = keyLines(p, size, count, depth);
        if (moved) sortByKeys(keyed_.data(), ties_.scratchFor(count), count);
        const auto deeper = static_cast<std::uint32_t>(depth + 8);
        // The lines lie all over the bucket in their order: the bytes the
        // ties are sorted by are fetched ahead.
        constexpr std::size_t Ahead = 16;
        std::size_t tieFrom = 0;
        for (std::size_t i = 1; i <= count; ++i) {
            if (i + Ahead < count) __builtin_prefetch(p + keyed_[i + Ahead].at + deeper);
            if (i < count && keyed_[i].key == keyed_[tieFrom].key) continue;
            if (i - tieFrom > 1) moved |= ties_.sort(p, size, &keyed_[tieFrom], &keyed_[i], deeper);
            tieFrom = i;
        }
        if (moved) ties_.putInOrder(p, size, keyed_.data(), count);
        for (const Keyed& k : keyed_)
            cutter_->take(k.size - 1);
    }

    // Puts in keyed_ the count lines in the size bytes at p, each keyed by
    // the ranks of its bytes from depth on; returns whether they are out of
    // order by those keys. Throws StreamReadError unless the bytes hold
    // count lines, as the first reading counted.
    bool keyLines(const char* p, std::size_t size, std::size_t count, std::size_t depth) {
        starts_.resize(count + 1);
        if (!findLineStarts(p, size, count, starts_.data())) throw StreamReadError();
        keyed_.resize(count);
        const char* const end = p + size;
        bool outOfOrder = false;
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t at = starts_[i], n = starts_[i + 1] - at;
            const char* const q = p + at + depth;
            const std::uint64_t key =
                n - 1 <= depth ? 0 : lineKey(q, n - 1 - depth, static_cast<std::size_t>(end - q));
            keyed_[i] = {key, at, n};
            outOfOrder |= key < last;
            last = key;
        }
        return outOfOrder;
    }

    char* const base_;
    const std::size_t blockTarget_;
    std::vector<std::uint32_t> starts_; // of the bucket, as found
    std::vector<Keyed> keyed_;
    TieSorter ties_;
    std::optional<RunCutter> cutter_; // of the run being sorted
};

// Whether some bucket of more than one line holds more bytes than its sort
// should have span for: a sixteenth of the text, or floor if more.
bool crowded(const Spans& spans, std::uint64_t bytes, std::size_t floor) {
    const std::uint64_t most = std::max<std::uint64_t>(bytes / 16, floor);
    for (std::size_t v = 0; v < spans.buckets; ++v)
        if (spans.count[v] > 1 && spans.size(v) > most) return true;
    return false;
}

// The bytes of a screen or two: as much of the list's first entries as a
// load tells before the rest, and as the first reading gathers of them.
constexpr std::size_t FirstMost = FirstEntries::WantBytes;

// Tells source the list's first entries as the first reading found them;
// returns whether it could.
bool tellCounted(LineSource& source, HalfCount* count, int used) {
    if (!source.wantsFirst()) return false;
    if (used == 2) count[0].first.merge(count[1].first);
    const std::string first = count[0].first.sorted(FirstMost);
    if (first.empty()) return false;
    source.sortedFirst(first);
    return true;
}

// Tells source the first entries of runs, the list's first: up to the
// bytes of a screen or two.
void tellFirst(LineSource& source, const std::vector<LoadedRun>& runs) {
    if (runs.empty()) return;
    const LoadedRun& first = runs.front();
    std::string_view bytes(first.bytes, std::min(first.size, FirstMost));
    if (bytes.size() < first.size) {
        const std::size_t nl = bytes.rfind('\n');
        if (nl == std::string_view::npos) return; // a long entry: no screen of lines
        bytes = bytes.substr(0, nl + 1);
    }
    source.sortedFirst(bytes);
}

// Sorts every bucket of the size bytes at text where it lies and gives
// their lines' runs in order. With split, two threads share the work: the
// buckets come in shares of about equal bytes, and each thread takes the
// next share when done with one, so that neither waits long on the other
// should one core be slower.
std::vector<LoadedRun> sortBuckets(char* text, std::size_t size, const Spans& spans,
                                   const BucketMap& map, const BoundarySizes& sizes, bool split,
                                   LineSource& source, bool told) {
    constexpr std::size_t Shares = 32;
    const std::size_t shares = split ? Shares : 1;
    std::vector<std::size_t> firstBucket(shares + 1, spans.buckets);
    for (std::size_t r = 0; r < shares; ++r)
        firstBucket[r] = static_cast<std::size_t>(
            std::lower_bound(spans.start.begin(), spans.start.end() - 1, size * r / shares) -
            spans.start.begin());
    std::vector<std::vector<LoadedRun>> sorted(shares);
    // The first share with buckets of its own holds the list's first entries.
    std::size_t first = 0;
    while (first + 1 < shares && firstBucket[first] == firstBucket[first + 1])
        ++first;
    std::atomic<std::size_t> next{0};
    inTwoHalves(split, [&](int) {
        BucketSorter sorter(text, sizes);
        for (std::size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < shares;) {
            if (firstBucket[r] < firstBucket[r + 1])
                sorted[r] = sorter.sortRun(spans, map, firstBucket[r], firstBucket[r + 1]);
            if (r == first && shares > 1 && !told) tellFirst(source, sorted[r]);
        }
    });
    std::vector<LoadedRun> all;
    for (auto& share : sorted)
        all.insert(all.end(), std::make_move_iterator(share.begin()),
                   std::make_move_iterator(share.end()));
    return all;
}

// The first reading, the halves at once; returns how many count: a half
// after one that ended the text counts for nothing.
int countHalves(LineSource& source, const BucketMap& map, HalfCount* count) {
    const int halves = source.halves();
    inTwoHalves(halves == 2, [&](int h) {
        if (h < halves) countHalf(source, h, map, count[h]);
    });
    return halves == 2 && !count[0].ended ? 2 : 1;
}

// The second reading, the used halves at once, into the text's size bytes,
// whose pages come in two halves at once with split.
FreshArray<char> placeAll(LineSource& source, const BucketMap& map, const HalfCount* count,
                          int used, Spans& spans, std::size_t size, bool split) {
    FreshArray<char> text(size, FreshArray<char>::Map::Later);
    inTwoHalves(split, [&](int h) {
        text.mapIn(h == 0 ? 0 : size / 2, h == 0 ? size / 2 : size - size / 2);
    });
    inTwoHalves(used == 2, [&](int h) {
        if (h < used) placeHalf(source, h, map, count[h], spans, text.get());
    });
    source.finished();
    spans.placed();
    return text;
}

} // namespace

bool loadByGroups(LineSource& source, const BoundarySizes& sizes, Loaded& out) {
    const BucketMap map;
    // The counts hold a half of fewer than 2^32 bytes, and the list no more
    // than that in all: a larger text goes to the sort by keys, which tells.
    const std::uint64_t given =
        std::uint64_t{source.halfSize(0)} + (source.halves() == 2 ? source.halfSize(1) : 0);
    if (given >= UINT32_MAX) return false;
    const auto count = std::make_unique<HalfCount[]>(2);
    const int used = countHalves(source, map, count.get());
    const auto [lines, bytes] = countedLines(count.get(), used);
    if (lines > static_cast<std::size_t>(MaxCount) || bytes > UINT32_MAX) throw InsertError();
    if (lines == 0) return true;
    // The window can show the list's first entries now. Then the rest waits
    // while the program's start holds the second core: the start is what the
    // user waits for, and the rest's page faults and memory traffic beside it
    // would slow it by a fifth.
    const bool told = tellCounted(source, count.get(), used);
    if (told) waitWhileSecondCoreHeld();
    Spans spans(count.get(), used, map.size());
    if (crowded(spans, bytes, sizes.bucketBytesFloor)) return false;
    for (int h = 0; h < 2; ++h) {
        count[h].buckets = {};
        count[h].first = {};
    }
    const bool split = lines >= std::max<std::size_t>(sizes.twoThreadsFromLines, 2);
    const auto size = static_cast<std::size_t>(bytes);
    FreshArray<char> text = placeAll(source, map, count.get(), used, spans, size, split);

    out.runs = sortBuckets(text.get(), size, spans, map, sizes, split, source, told);
    out.text = std::move(text);
    out.lines = lines;
    out.bytes = bytes;
    return true;
}

} // namespace kelmor::detail
