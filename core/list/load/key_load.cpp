// The load by keys, for a text whose lines crowd into too few groups for
// the load by groups: the lines sorted and put in place with one copy of
// the text in memory. Its first reading takes each line's sort key (its
// first eight bytes) and length, and the one sort of the keys gives every
// line its place; the second reading copies each line straight to its place
// in one buffer, which the list then keeps as its bytes. Lines whose keys
// tie are next to each other in that buffer and are finished there, where
// they lie together.

#include "core/list/load/key_load.h"

#include "core/errors.h"
#include "core/list/fresh_memory.h"
#include "core/list/load/rank_sort.h"
#include "core/list/load/readings.h"
#include "core/list/two_threads.h"
#include "core/text/line_rules.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::detail {
namespace {
// Values gathered line by line while the count is not yet known, in segments,
// then moved into one array a segment at a time.
template <typename T> class Segments {
  public:
    void push(T v) {
        if (used_ == Segment) {
            segments_.emplace_back(Segment);
            used_ = 0;
        }
        segments_.back()[used_++] = v;
    }
    std::size_t size() const noexcept { return segments_.size() * Segment - (Segment - used_); }
    // Hands each value with its index to put, and lets the segments go.
    template <typename Put> void drain(Put put) noexcept {
        for (std::size_t k = 0; k < segments_.size(); ++k) {
            const std::size_t m = k + 1 == segments_.size() ? used_ : Segment;
            for (std::size_t i = 0; i < m; ++i)
                put(k * Segment + i, segments_[k].get()[i]);
            segments_[k] = {};
        }
        segments_.clear();
        used_ = Segment;
    }

  private:
    static constexpr std::size_t Segment = 1 << 16;
    // Mappings of their own, so that freeing them gives the memory back.
    std::vector<FreshArray<T>> segments_;
    std::size_t used_ = Segment;
};

// What the first reading of one half learns.
struct alignas(128) HalfReading {
    Segments<std::uint64_t> keys;
    Segments<std::uint32_t> lengths;
    std::uint64_t bytes = 0; // of all lines with their '\n'
    std::uint64_t hash = 0;
    std::uint64_t firstKey = 0, lastKey = 0;
    bool inOrder = true;    // the keys never fall
    bool endedText = false; // a NUL ended the text in this half
};

void readHalf(LineSource& source, int half, HalfReading& r) {
    source.rewind(half);
    bool any = false;
    for (std::string_view chunk; !r.endedText && !(chunk = source.next(half)).empty();) {
        r.hash = hashChunk(r.hash, chunk);
        r.endedText = forEachLine(chunk, [&](const char* p, std::size_t len) {
            const std::uint64_t key = lineKey(p, len);
            if (!any) r.firstKey = key;
            any = true;
            r.inOrder &= key >= r.lastKey;
            r.lastKey = key;
            r.keys.push(key);
            r.lengths.push(static_cast<std::uint32_t>(len));
            r.bytes += len + 1;
        });
    }
}

// The sort's memory, then the text's: one mapping that holds the keyed
// lines and memory to sort them, two words a line each; at least as large as
// the text, whose buffer it becomes once the order has given every line its
// place. So the kernel clears fresh pages for the larger of the two, not for
// both. Each half is mapped in as the step that needs it comes, so that no
// more is in memory at once than each step needs.
class SortMemory {
  public:
    SortMemory() = default;
    SortMemory(std::size_t lines, std::uint64_t bytes)
        : lines_(lines),
          words_(std::max<std::size_t>(4 * lines, static_cast<std::size_t>((bytes + 7) / 8)),
                 FreshArray<std::uint64_t>::Map::Later) {}

    Keyed* keyed() const noexcept { return reinterpret_cast<Keyed*>(words_.get()); }
    Keyed* spare() const noexcept { return keyed() + lines_; }

    void mapKeyed() const noexcept { words_.mapIn(0, 2 * lines_); }
    void mapSpare() const noexcept { words_.mapIn(2 * lines_, 2 * lines_); }

    // The whole as the text's buffer of size bytes, mapped in.
    FreshArray<char> intoText(std::size_t size) && noexcept {
        FreshArray<char> text = std::move(words_).reuseAs<char>();
        text.keepFirst(size);
        text.mapIn(0, size);
        return text;
    }

  private:
    std::size_t lines_ = 0;
    FreshArray<std::uint64_t> words_;
};

// What the first reading learns of all the lines.
struct FirstReading {
    SortMemory memory; // with the keyed lines
    FreshArray<std::uint32_t> lengths;
    std::size_t lines = 0;
    std::size_t halfLines[2] = {0, 0};
    std::uint64_t halfHash[2] = {0, 0};
    std::uint64_t halfBytes[2] = {0, 0};
    std::uint64_t bytes = 0;
    bool inOrder = true;
};

// Moves the keys and lengths the used halves read into r's arrays, each line
// keyed with its place in the text.
void gather(HalfReading* reading, int used, FirstReading& r) {
    r.memory = SortMemory(r.lines, r.bytes);
    r.memory.mapKeyed();
    r.lengths = FreshArray<std::uint32_t>(r.lines);
    Keyed* const keyed = r.memory.keyed();
    std::uint32_t* const lengths = r.lengths.get();
    inTwoHalves(used == 2, [&](int k) {
        if (k >= used) return;
        const std::size_t at = k == 0 ? 0 : r.halfLines[0];
        reading[k].keys.drain([&](std::size_t i, std::uint64_t key) {
            keyed[at + i] = {key, static_cast<std::uint32_t>(at + i), 0};
        });
        reading[k].lengths.drain([&](std::size_t i, std::uint32_t len) { lengths[at + i] = len; });
    });
}

// Reads the halves at once and joins what they learnt; a half after one that
// ended the text counts for nothing.
void readFirst(LineSource& source, FirstReading& r) {
    const int halves = source.halves();
    auto reading = std::make_unique<HalfReading[]>(2);
    inTwoHalves(halves == 2, [&](int k) {
        if (k < halves) readHalf(source, k, reading[k]);
    });
    const int used = halves == 2 && !reading[0].endedText ? 2 : 1;
    for (int k = 0; k < used; ++k) {
        r.halfLines[k] = reading[k].keys.size();
        r.halfHash[k] = reading[k].hash;
        r.halfBytes[k] = reading[k].bytes;
        r.lines += r.halfLines[k];
        r.bytes += reading[k].bytes;
        r.inOrder &= reading[k].inOrder;
    }
    if (used == 2 && r.halfLines[0] > 0 && r.halfLines[1] > 0)
        r.inOrder &= reading[1].firstKey >= reading[0].lastKey;
    if (r.lines > static_cast<std::size_t>(MaxCount) || r.bytes > UINT32_MAX) throw InsertError();
    gather(reading.get(), used, r);
}

// A block to be: lines [first, first + count) of the order, bytes
// [start, start + size) of the buffer.
struct Span {
    std::uint32_t start, size;
    std::int32_t first, count;
};

// Bit i set: line i of the order has the same key as line i - 1.
class TieBits {
  public:
    explicit TieBits(std::size_t n) : bits_((n + 63) / 64) {}
    bool operator[](std::size_t i) const noexcept { return bits_[i / 64] >> (i % 64) & 1; }

    // From the keys in order, words [from, to) of the bits.
    void fill(const Keyed* keys, std::size_t n, std::size_t from, std::size_t to) noexcept {
        for (std::size_t w = from; w < to; ++w) {
            std::uint64_t word = 0;
            for (std::size_t i = std::max<std::size_t>(w * 64, 1), e = std::min(n, w * 64 + 64);
                 i < e; ++i)
                word |= std::uint64_t{keys[i].key == keys[i - 1].key} << (i % 64);
            bits_[w] = word;
        }
    }
    std::size_t words() const noexcept { return bits_.size(); }

  private:
    std::vector<std::uint64_t> bits_;
};

// Turns each line's length into its offset in the buffer, a run of equal
// keys at a time, and cuts the order into blocks of about blockTarget bytes,
// never inside such a run. The lengths are read in list order, at random in
// the array, so each line's is fetched well ahead, as the placing goes
// forwards or backwards.
class LinePlacer {
  public:
    LinePlacer(const Keyed* order, std::uint32_t* lengthThenPlace, std::size_t n,
               const TieBits& ties, std::size_t blockTarget)
        : order_(order), slots_(lengthThenPlace), n_(n), ties_(ties), blockTarget_(blockTarget) {}

    // The first line at or after i that starts a run (n at the end).
    std::size_t runStartFrom(std::size_t i) const noexcept {
        while (i < n_ && ties_[i])
            ++i;
        return i;
    }

    // Lines [0, mid) of the order, forwards from the buffer's start.
    std::vector<Span> forwards(std::size_t mid) const {
        std::vector<Span> out;
        Span cur{0, 0, 0, 0};
        std::uint32_t at = 0;
        for (std::size_t i = 0; i < mid;) {
            const std::size_t j = runEnd(i, mid);
            const std::uint64_t run = runBytes<true>(i, j);
            if (cur.count > 0 && cur.size + run > blockTarget_) {
                out.push_back(cur);
                cur = {at, 0, static_cast<std::int32_t>(i), 0};
            }
            place(i, j, at);
            at += static_cast<std::uint32_t>(run);
            cur.size += static_cast<std::uint32_t>(run);
            cur.count += static_cast<std::int32_t>(j - i);
            i = j;
        }
        if (cur.count > 0) out.push_back(cur);
        return out;
    }

    // Lines [mid, n) of the order, backwards from the buffer's end at end.
    std::vector<Span> backwards(std::size_t mid, std::uint32_t end) const {
        std::vector<Span> out;
        std::uint32_t at = end;
        Span cur{at, 0, static_cast<std::int32_t>(n_), 0};
        for (std::size_t j = n_; j > mid;) {
            const std::size_t i = runStart(mid, j);
            const std::uint64_t run = runBytes<false>(i, j);
            if (cur.count > 0 && cur.size + run > blockTarget_) {
                out.push_back(cur);
                cur = {at, 0, static_cast<std::int32_t>(j), 0};
            }
            at -= static_cast<std::uint32_t>(run);
            place(i, j, at);
            cur = {at, cur.size + static_cast<std::uint32_t>(run), static_cast<std::int32_t>(i),
                   cur.count + static_cast<std::int32_t>(j - i)};
            j = i;
        }
        if (cur.count > 0) out.push_back(cur);
        std::reverse(out.begin(), out.end());
        return out;
    }

  private:
    // The end of the run that starts at i, at most to.
    std::size_t runEnd(std::size_t i, std::size_t to) const noexcept {
        std::size_t j = i + 1;
        while (j < to && ties_[j])
            ++j;
        return j;
    }

    // The start of the run that ends at j, at least from.
    std::size_t runStart(std::size_t from, std::size_t j) const noexcept {
        std::size_t i = j - 1;
        while (i > from && ties_[i])
            --i;
        return i;
    }

    // The bytes of lines [i, j) with their '\n'.
    template <bool Forwards> std::uint64_t runBytes(std::size_t i, std::size_t j) const noexcept {
        constexpr std::size_t Ahead = 64;
        std::uint64_t sum = 0;
        for (std::size_t k = i; k < j; ++k) {
            if (Forwards ? k + Ahead < n_ : k >= Ahead)
                __builtin_prefetch(slots_ + order_[Forwards ? k + Ahead : k - Ahead].at, 1);
            sum += std::uint64_t{slots_[order_[k].at]} + 1;
        }
        return sum;
    }

    // Lines [i, j) one after another from at.
    void place(std::size_t i, std::size_t j, std::uint32_t at) const noexcept {
        for (std::size_t k = i; k < j; ++k) {
            std::uint32_t& slot = slots_[order_[k].at];
            const std::uint32_t len = slot;
            slot = at;
            at += len + 1;
        }
    }

    const Keyed* const order_;
    std::uint32_t* const slots_; // each line's length, then its offset
    const std::size_t n_;
    const TieBits& ties_;
    const std::size_t blockTarget_;
};

// Places the lines of the order in the buffer of bytes and cuts them into
// blocks: the first half of the order goes forwards from the buffer's start
// and the second, which starts a run, backwards from its end, each on its
// own thread with split.
std::vector<Span> placeLines(const Keyed* order, std::uint32_t* lengthThenPlace, std::size_t n,
                             const TieBits& ties, std::size_t blockTarget, std::uint64_t bytes,
                             bool split) {
    const LinePlacer placer(order, lengthThenPlace, n, ties, blockTarget);
    const std::size_t mid = placer.runStartFrom(split ? n / 2 : n);
    std::vector<Span> spans[2];
    inTwoHalves(split, [&](int k) {
        spans[k] = k == 0 ? placer.forwards(mid)
                          : placer.backwards(mid, static_cast<std::uint32_t>(bytes));
    });
    spans[0].insert(spans[0].end(), spans[1].begin(), spans[1].end());
    return std::move(spans[0]);
}

// The second reading, the halves at once: every line to its place. Throws
// StreamReadError when the lines are not those of the first reading.
void readSecond(LineSource& source, const FirstReading& first, const std::uint32_t* place,
                char* out) {
    inTwoHalves(first.halfLines[1] > 0, [&](int k) {
        if (k == 1 && first.halfLines[1] == 0) return;
        const std::size_t begin = k == 0 ? 0 : first.halfLines[0];
        const std::size_t end = begin + first.halfLines[k];
        std::size_t j = begin;
        std::uint64_t hash = 0, bytes = 0;
        source.rewind(k);
        bool ended = false;
        for (std::string_view chunk; !ended && !(chunk = source.next(k)).empty();) {
            hash = hashChunk(hash, chunk);
            ended = forEachLine(chunk, [&](const char* p, std::size_t len) {
                if (j >= end || place[j] + len + 1 > first.bytes) throw StreamReadError();
                if (j + 16 < end) __builtin_prefetch(out + place[j + 16], 1);
                char* o = out + place[j];
                std::memcpy(o, p, len);
                o[len] = '\n';
                bytes += len + 1;
                ++j;
            });
        }
        if (j != end || bytes != first.halfBytes[k] || hash != first.halfHash[k])
            throw StreamReadError();
    });
}

// Puts each run of lines with equal keys in the span into the list's order
// (equal lines stay in text order, which is the order they were placed in)
// and gives the span's run of the list, its bytes left where they are.
// Throws StreamReadError when the span does not hold its count of lines.
class SpanFinisher {
  public:
    SpanFinisher(char* buffer, const TieBits& ties) : buffer_(buffer), ties_(ties) {}

    LoadedRun finish(const Span& s) {
        LoadedRun run{buffer_ + s.start, s.size, s.count, {}};
        run.marks.reserve((static_cast<std::size_t>(s.count) + MarkEvery - 1) / MarkEvery);
        // The text changed between the readings if the span's lines are not
        // what the first reading placed there.
        starts_.resize(static_cast<std::size_t>(s.count) + 1);
        if (!findLineStarts(run.bytes, s.size, static_cast<std::size_t>(s.count), starts_.data()))
            throw StreamReadError();
        auto mark = [&](std::int32_t local, std::uint32_t pos) {
            if (local % MarkEvery == 0) run.marks.push_back(pos);
        };
        for (std::int32_t local = 0; local < s.count;) {
            const std::size_t i = static_cast<std::size_t>(s.first + local);
            std::int32_t m = 1;
            while (local + m < s.count && ties_[i + static_cast<std::size_t>(m)])
                ++m;
            std::uint32_t pos = starts_[static_cast<std::size_t>(local)];
            if (m == 1) {
                mark(local++, pos);
                continue;
            }
            // The starts inside the run are stale once it is sorted; its end
            // is not.
            sortRun(run.bytes, starts_.data() + local, m);
            for (const Keyed& l : lines_) {
                mark(local++, pos);
                pos += l.size;
            }
        }
        return run;
    }

  private:
    // Sorts the m lines whose starts are at starts (their end after them) in
    // the span at base, which share the key of their first eight bytes.
    void sortRun(char* base, const std::uint32_t* starts, std::int32_t m) {
        lines_.clear();
        char* const p = base + starts[0];
        for (std::int32_t k = 0; k < m; ++k)
            lines_.push_back({0, starts[k] - starts[0], starts[k + 1] - starts[k]});
        const std::uint32_t size = starts[m] - starts[0];
        if (tieSorter_.sort(p, size, lines_.data(), lines_.data() + lines_.size(), 8))
            tieSorter_.putInOrder(p, size, lines_.data(), lines_.size());
    }

    char* buffer_;
    const TieBits& ties_;
    std::vector<Keyed> lines_;
    std::vector<std::uint32_t> starts_;
    TieSorter tieSorter_;
};

// Sorts the keyed lines of memory by their keys, stably, and gives where they
// are then. With split, each half of the text on its own thread, the two
// then merged, the first half's before the second's where keys are equal.
const Keyed* sortKeyed(const SortMemory& memory, const FirstReading& first, bool split) {
    memory.mapSpare();
    Keyed* const keyed = memory.keyed();
    Keyed* const spare = memory.spare();
    const std::size_t n = first.lines, half = split ? first.halfLines[0] : n;
    inTwoHalves(split, [&](int k) {
        if (k == 0)
            sortByKeys(keyed, spare, half);
        else
            sortByKeys(keyed + half, spare + half, n - half);
    });
    if (!split) return keyed;
    std::merge(keyed, keyed + half, keyed + half, keyed + n, spare,
               [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    return spare;
}

// The spans of the buffer finished as the list's runs, in two halves at once
// with split.
std::vector<LoadedRun> finishSpans(char* buffer, const std::vector<Span>& spans,
                                   const TieBits& ties, bool split) {
    std::vector<LoadedRun> runs(spans.size());
    const std::size_t mid = split ? spans.size() / 2 : spans.size();
    inTwoHalves(split, [&](int k) {
        SpanFinisher finisher(buffer, ties);
        for (std::size_t b = k == 0 ? 0 : mid, e = k == 0 ? mid : spans.size(); b < e; ++b)
            runs[b] = finisher.finish(spans[b]);
    });
    return runs;
}

} // namespace

void loadByKeys(LineSource& source, const BoundarySizes& sizes, Loaded& out) {
    FirstReading first;
    readFirst(source, first);
    const std::size_t n = first.lines;
    const bool split = n >= std::max<std::size_t>(sizes.twoThreadsFromLines, 2);
    const SortMemory& memory = first.memory;
    const Keyed* const sorted = first.inOrder ? memory.keyed() : sortKeyed(memory, first, split);
    TieBits ties(n);
    const std::size_t midWord = split ? ties.words() / 2 : ties.words();
    inTwoHalves(split, [&](int k) {
        ties.fill(sorted, n, k == 0 ? 0 : midWord, k == 0 ? midWord : ties.words());
    });
    const std::vector<Span> spans =
        placeLines(sorted, first.lengths.get(), n, ties, sizes.blockTarget, first.bytes, split);
    const auto bytes = static_cast<std::size_t>(first.bytes);
    out.text = std::move(first.memory).intoText(bytes);
    readSecond(source, first, first.lengths.get(), out.text.get());
    source.finished();
    first.lengths = {};
    out.runs = finishSpans(out.text.get(), spans, ties, split);
    out.lines = n;
    out.bytes = first.bytes;
}

} // namespace kelmor::detail
