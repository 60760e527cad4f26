// The list's load: the lines sorted and put in place with one copy of the
// text in memory.
//
// A text in order, as every save writes it, is read once: each chunk goes
// straight into the buffer the blocks keep as their bytes, its line ends
// are made '\n' where they lie, each line is checked against the one before
// it, and the blocks are cut as the lines come.
//
// At the first line out of order the load by groups takes over
// (bucket_load.h), with the lines taken so far in memory and the rest read
// twice: once to count the lines of each group of lines that begin alike,
// once to copy each into its group's room, where the group is then sorted.
// Should the lines crowd into so few groups that sorting one alone would
// need too much room, the sort by keys here reads them twice instead. Its
// first reading takes each line's sort key (its first eight bytes) and
// length, and a radix sort of the keys gives every line its place; the
// second reading copies each line straight to its place in one buffer,
// which the blocks then keep as their bytes. Lines whose keys tie are next
// to each other in that buffer and are finished there, where they lie
// together. Either way the text is never held twice, and the file's own
// copy, read from the page cache a chunk at a time, never joins the list's.

#include "core/errors.h"
#include "core/list/bucket_load.h"
#include "core/list/entry_block.h"
#include "core/list/entry_list.h"
#include "core/list/fresh_memory.h"
#include "core/list/line_sort.h"
#include "core/list/line_source.h"
#include "core/list/load_shared.h"
#include "core/list/two_threads.h"
#include "core/text/entry.h"
#include "core/text/line_rules.h"
#include "core/text/word_bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor {

namespace {

using detail::forEachLine;
using detail::hashChunk;
using detail::Loaded;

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
    void moveTo(T* out) noexcept {
        for (std::size_t k = 0; k < segments_.size(); ++k) {
            const std::size_t m = k + 1 == segments_.size() ? used_ : Segment;
            std::copy(segments_[k].get(), segments_[k].get() + m, out + k * Segment);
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
    detail::KeyStats stats;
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
            const std::uint64_t key = detail::lineKey(p, len);
            if (!any) r.firstKey = key;
            any = true;
            r.inOrder &= key >= r.lastKey;
            r.lastKey = key;
            r.stats.add(key);
            r.keys.push(key);
            r.lengths.push(static_cast<std::uint32_t>(len));
            r.bytes += len + 1;
        });
    }
}

// The sort's memory, then the text's: one mapping that holds the keys and
// room to sort them, a word a line each, then the order and room for it,
// half a word a line each; at least as large as the text, whose buffer it
// becomes once the order has given every line its place. So the kernel
// clears fresh pages for the larger of the two, not for both. Each of them is
// mapped in as the step that needs it comes, so that no more is in memory
// at once than each step needs.
class SortRoom {
  public:
    SortRoom() = default;
    SortRoom(std::size_t lines, std::uint64_t bytes)
        : lines_(lines),
          words_(std::max<std::size_t>(3 * lines, static_cast<std::size_t>((bytes + 7) / 8)),
                 FreshArray<std::uint64_t>::Map::Later) {}

    std::uint64_t* keys() const noexcept { return words_.get(); }
    std::uint64_t* spareKeys() const noexcept { return words_.get() + lines_; }
    std::uint32_t* order() const noexcept {
        return reinterpret_cast<std::uint32_t*>(words_.get() + 2 * lines_);
    }
    std::uint32_t* spareOrder() const noexcept { return order() + lines_; }

    void mapKeys() const noexcept { words_.mapIn(0, lines_); }
    // The order alone, for keys that need no sort.
    void mapOrder() const noexcept { words_.mapIn(2 * lines_, (lines_ + 1) / 2); }
    // The room for the keys, the order and the room for it.
    void mapSort() const noexcept { words_.mapIn(lines_, 2 * lines_); }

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
    SortRoom room; // with the keys
    FreshArray<std::uint32_t> lengths;
    detail::KeyStats stats[2];
    std::size_t lines = 0;
    std::size_t halfLines[2] = {0, 0};
    std::uint64_t halfHash[2] = {0, 0};
    std::uint64_t halfBytes[2] = {0, 0};
    std::uint64_t bytes = 0;
    bool inOrder = true;
};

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
        r.stats[k] = std::move(reading[k].stats);
        r.inOrder &= reading[k].inOrder;
    }
    if (used == 2 && r.halfLines[0] > 0 && r.halfLines[1] > 0)
        r.inOrder &= reading[1].firstKey >= reading[0].lastKey;
    if (r.lines > static_cast<std::size_t>(MaxCount) || r.bytes > UINT32_MAX) throw InsertError();
    r.room = SortRoom(r.lines, r.bytes);
    r.room.mapKeys();
    r.lengths = FreshArray<std::uint32_t>(r.lines);
    inTwoHalves(used == 2, [&](int k) {
        if (k >= used) return;
        const std::size_t at = k == 0 ? 0 : r.halfLines[0];
        reading[k].keys.moveTo(r.room.keys() + at);
        reading[k].lengths.moveTo(r.lengths.get() + at);
    });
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
    void fill(const std::uint64_t* keys, std::size_t n, std::size_t from, std::size_t to) noexcept {
        for (std::size_t w = from; w < to; ++w) {
            std::uint64_t word = 0;
            for (std::size_t i = std::max<std::size_t>(w * 64, 1), e = std::min(n, w * 64 + 64);
                 i < e; ++i)
                word |= std::uint64_t{keys[i] == keys[i - 1]} << (i % 64);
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
    LinePlacer(const std::uint32_t* order, std::uint32_t* lengthThenPlace, std::size_t n,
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
                __builtin_prefetch(slots_ + order_[Forwards ? k + Ahead : k - Ahead], 1);
            sum += std::uint64_t{slots_[order_[k]]} + 1;
        }
        return sum;
    }

    // Lines [i, j) one after another from at.
    void place(std::size_t i, std::size_t j, std::uint32_t at) const noexcept {
        for (std::size_t k = i; k < j; ++k) {
            std::uint32_t& slot = slots_[order_[k]];
            const std::uint32_t len = slot;
            slot = at;
            at += len + 1;
        }
    }

    const std::uint32_t* const order_;
    std::uint32_t* const slots_; // each line's length, then its offset
    const std::size_t n_;
    const TieBits& ties_;
    const std::size_t blockTarget_;
};

// Places the lines of the order in the buffer of bytes and cuts them into
// blocks: the first half of the order goes forwards from the buffer's start
// and the second, which starts a run, backwards from its end, each on its
// own thread with split.
std::vector<Span> placeLines(const std::uint32_t* order, std::uint32_t* lengthThenPlace,
                             std::size_t n, const TieBits& ties, std::size_t blockTarget,
                             std::uint64_t bytes, bool split) {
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

// Puts each run of lines with equal keys in the span into CompareEntries
// order (equal lines stay in text order, which is the order they were
// placed in) and makes the span's block, its bytes left where they are.
// Throws StreamReadError when the span does not hold its count of lines.
class SpanFinisher {
  public:
    SpanFinisher(char* buffer, const TieBits& ties) : buffer_(buffer), ties_(ties) {}

    std::unique_ptr<EntryList::Block> finish(const Span& s) {
        auto blk = std::make_unique<EntryList::Block>();
        blk->marks.reserve(EntryList::Block::marksFor(s.count));
        char* const base = buffer_ + s.start;
        end_ = base + s.size;
        // The text changed between the readings if the span's lines are not
        // what the first reading placed there.
        starts_.resize(static_cast<std::size_t>(s.count) + 1);
        if (!detail::findLineStarts(base, s.size, static_cast<std::size_t>(s.count),
                                    starts_.data()))
            throw StreamReadError();
        auto mark = [&](std::int32_t local, std::uint32_t pos) {
            if (local % MarkEvery == 0) blk->marks.push_back(pos);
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
            sortRun(base, starts_.data() + local, m);
            for (const Line& l : lines_) {
                mark(local++, pos);
                pos += l.len + 1;
            }
        }
        blk->bytes.view(base, s.size);
        blk->count = s.count;
        return blk;
    }

  private:
    struct Line {
        std::uint64_t next; // the key of the bytes after the eight all share
        std::uint32_t off, len;
    };

    // Sorts the m lines whose starts are at starts (their end after them) in
    // the block at base, which share the key of their first eight bytes: by
    // the keys of the next eight bytes, level by level, as the list's order
    // goes; only lines equal in rank to their end need their raw bytes.
    void sortRun(char* base, const std::uint32_t* starts, std::int32_t m) {
        lines_.clear();
        char* const p = base + starts[0];
        for (std::int32_t k = 0; k < m; ++k)
            lines_.push_back({0, starts[k] - starts[0], starts[k + 1] - starts[k] - 1});
        const std::uint32_t size = starts[m] - starts[0];
        bool moved = false;
        sortLevel(p, lines_.begin(), lines_.end(), 8, moved);
        if (!moved) return;
        // Most lines are short: copied as a whole word of Wide bytes, the
        // bytes past the line overwritten by the next, where that reads
        // nothing past the run.
        constexpr std::size_t Wide = 32;
        scratch_.resize(std::size_t{size} + Wide);
        char* o = scratch_.data();
        for (const Line& l : lines_) {
            const std::size_t n = std::size_t{l.len} + 1;
            if (n <= Wide && std::size_t{l.off} + Wide <= size)
                std::memcpy(o, p + l.off, Wide);
            else
                std::memcpy(o, p + l.off, n);
            o += n;
        }
        std::memcpy(p, scratch_.data(), size);
    }

    static bool byNext(const Line& a, const Line& b) noexcept {
        return a.next != b.next ? a.next < b.next : a.off < b.off;
    }

    // Sorts lines in place order by next, whose bits above shift + 8 they
    // all share. A long run goes into buckets by the byte at shift first, in
    // order, so that the sort by comparisons only meets a few lines at a
    // time: those lines tie on eight bytes, and differ mostly in the next.
    void sortByNext(std::vector<Line>::iterator from, std::vector<Line>::iterator to, int shift) {
        const auto m = static_cast<std::size_t>(to - from);
        if (m < 64 || shift < 0) {
            std::sort(from, to, byNext);
            return;
        }
        std::array<std::uint32_t, 257> at{};
        for (auto i = from; i != to; ++i)
            ++at[(i->next >> shift & 0xFF) + 1];
        for (std::size_t v = 0; v < 256; ++v)
            at[v + 1] += at[v];
        const std::array<std::uint32_t, 257> bounds = at;
        bucketed_.resize(std::max(bucketed_.size(), m));
        for (auto i = from; i != to; ++i)
            bucketed_[at[i->next >> shift & 0xFF]++] = *i;
        std::copy(bucketed_.begin(), bucketed_.begin() + static_cast<std::ptrdiff_t>(m), from);
        for (std::size_t v = 0; v < 256; ++v)
            if (bounds[v + 1] - bounds[v] > 1)
                sortByNext(from + bounds[v], from + bounds[v + 1], shift - 8);
    }

    // Lines that agree in rank up to depth, by (key at depth, place); ties
    // go a level deeper, eight bytes at a time. Lines may share a beginning
    // of any length, so the levels still to sort wait on a stack of their
    // own rather than on the call stack. Sets moved when the order changed.
    void sortLevel(const char* p, std::vector<Line>::iterator from, std::vector<Line>::iterator to,
                   std::uint32_t depth, bool& moved) {
        levels_.clear();
        levels_.push_back({from - lines_.begin(), to - lines_.begin(), depth});
        while (!levels_.empty()) {
            const Level l = levels_.back();
            levels_.pop_back();
            sortOneLevel(p, lines_.begin() + l.from, lines_.begin() + l.to, l.depth, moved);
        }
    }

    // One level of sortLevel: its ties pushed for the next.
    void sortOneLevel(const char* p, std::vector<Line>::iterator from,
                      std::vector<Line>::iterator to, std::uint32_t depth, bool& moved) {
        if (to - from < 2) return;
        // Lines shorter than depth here all have the same length and ranks
        // (their keys ended at the same place): only their raw bytes tell
        // them apart.
        if (from->len < depth) {
            auto raw = [p](const Line& a, const Line& b) {
                const int c = std::memcmp(p + a.off, p + b.off, a.len);
                return c != 0 ? c < 0 : a.off < b.off;
            };
            if (!std::is_sorted(from, to, raw)) {
                std::sort(from, to, raw);
                moved = true;
            }
            return;
        }
        // Lines that tie this deep mostly share long beginnings byte for
        // byte: what all of them share is passed over at the speed of a
        // compare rather than eight bytes a level.
        if (depth >= LongTie) depth += sharedFrom(p, from, to, depth);
        for (auto i = from; i != to; ++i) {
            if (i->len <= depth) {
                i->next = 0;
                continue;
            }
            // The block's bytes go on past a short line's end.
            const char* q = p + i->off + depth;
            i->next = detail::lineKey(q, i->len - depth, static_cast<std::size_t>(end_ - q));
        }
        if (!std::is_sorted(from, to, byNext)) {
            sortByNext(from, to, 56);
            moved = true;
        }
        for (auto i = from; i != to;) {
            auto j = i + 1;
            while (j != to && j->next == i->next)
                ++j;
            if (j - i > 1) levels_.push_back({i - lines_.begin(), j - lines_.begin(), depth + 8});
            i = j;
        }
    }

    // How many bytes from depth on all the lines [from, to), each at least
    // depth long, have the same.
    static std::uint32_t sharedFrom(const char* p, std::vector<Line>::const_iterator from,
                                    std::vector<Line>::const_iterator to,
                                    std::uint32_t depth) noexcept {
        const char* const first = p + from->off + depth;
        std::uint32_t shared = from->len - depth;
        for (auto i = from + 1; i != to && shared > 0; ++i)
            shared = static_cast<std::uint32_t>(
                detail::sameBytes(first, p + i->off + depth, std::min(shared, i->len - depth)));
        return shared;
    }

    // From this depth on, ties are first passed over their shared bytes.
    static constexpr std::uint32_t LongTie = 32;

    // Lines [from, to) of lines_ still to sort from depth on.
    struct Level {
        std::ptrdiff_t from, to;
        std::uint32_t depth;
    };

    char* buffer_;
    const char* end_ = nullptr; // of the span being finished
    const TieBits& ties_;
    std::vector<Line> lines_, bucketed_;
    std::vector<Level> levels_;
    std::vector<std::uint32_t> starts_;
    std::vector<char> scratch_;
};

// The general load: the lines of source in any order, sorted.
void loadSorted(LineSource& source, const BoundarySizes& sizes, Loaded& out) {
    std::vector<std::unique_ptr<EntryList::Block>>& blocks = out.blocks;
    EntryList::Arena* const arena = out.arena.get();
    FirstReading first;
    readFirst(source, first);
    const std::size_t n = first.lines;
    const bool split = n >= std::max<std::size_t>(sizes.twoThreadsFromLines, 2);

    std::vector<Span> spans;
    const SortRoom& room = first.room;
    std::uint32_t* const order = room.order();
    const std::uint64_t* sorted = room.keys();
    if (first.inOrder) {
        room.mapOrder();
        std::iota(order, order + n, 0u);
    } else {
        room.mapSort();
        sorted = detail::sortByKeys(order, room.spareOrder(), room.keys(), room.spareKeys(), n,
                                    first.halfLines[0], first.stats, split);
    }
    TieBits ties(n);
    const std::size_t midWord = split ? ties.words() / 2 : ties.words();
    inTwoHalves(split, [&](int k) {
        ties.fill(sorted, n, k == 0 ? 0 : midWord, k == 0 ? midWord : ties.words());
    });
    spans = placeLines(order, first.lengths.get(), n, ties, sizes.blockTarget, first.bytes, split);

    const auto bytes = static_cast<std::size_t>(first.bytes);
    arena->bytes = std::move(first.room).intoText(bytes);
    readSecond(source, first, first.lengths.get(), arena->bytes.get());
    source.finished();
    first.lengths = {};

    blocks.resize(spans.size());
    const std::size_t mid = split ? spans.size() / 2 : spans.size();
    inTwoHalves(split, [&](int k) {
        SpanFinisher finisher(arena->bytes.get(), ties);
        for (std::size_t b = k == 0 ? 0 : mid, e = k == 0 ? mid : spans.size(); b < e; ++b)
            blocks[b] = finisher.finish(spans[b]);
    });
    out.lines = n;
    out.bytes = first.bytes;
}

// One half of a text read straight into its place in a buffer, each chunk
// as it comes: its line ends made '\n' where they lie, each line checked
// against the one before it, and the lines cut into blocks. The half's bytes
// [0, raw) have become the lines [0, written) of the buffer; it stops at the
// first line out of order, which then starts at raw.
class OrderedHalf {
  public:
    OrderedHalf(char* base, std::size_t size, std::size_t blockTarget)
        : base_(base), size_(size), cutter_(base, blockTarget) {}

    // Reads the half; returns false where a line is out of order, or when
    // stop was set before it was all read.
    bool read(LineSource& source, int half, const FreshArray<char>& memory, std::size_t at,
              std::size_t chunk, const std::atomic<bool>& stop) {
        source.rewind(half);
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return false;
            const std::size_t want = std::min(chunk, size_ - filled_);
            memory.mapIn(at + filled_, want);
            const std::size_t got = want > 0 ? source.readBytes(half, base_ + filled_, want) : 0;
            const std::size_t seen = filled_;
            filled_ += got;
            const bool atEnd = got == 0 || filled_ == size_;
            // The bytes before seen end no line but maybe in a CR.
            const std::size_t cut =
                atEnd ? filled_
                      : detail::afterLastLineEnd(base_, seen > raw_ ? seen - 1 : raw_, filled_);
            if (cut > limit_) limit_ = cut;
            if (!takeLines()) return false;
            if (ended_ || atEnd) break;
        }
        cutter_.close();
        return true;
    }

    std::vector<std::unique_ptr<EntryList::Block>>& blocks() noexcept { return cutter_.blocks(); }
    std::size_t lines() const noexcept { return lines_; }
    std::size_t written() const noexcept { return written_; }
    bool ended() const noexcept { return ended_; }
    std::string_view first() const noexcept { return {base_, firstLen_}; }
    std::string_view last() const noexcept { return {base_ + lastAt_, lastLen_}; }
    // Where in the half the lines not taken start (its end once a NUL ended
    // the text).
    std::size_t resumeAt() const noexcept { return ended_ ? size_ : raw_; }

  private:
    // The lines in [raw, limit), which ends after a line end or at the
    // half's end, by the line rules.
    bool takeLines() {
        std::size_t r = raw_;
        while (r < limit_) {
            const char* p = base_ + r;
            const std::size_t len = detail::findLineEnd(p, limit_ - r);
            std::size_t next = r + len;
            bool nul = false;
            if (next < limit_) {
                const char c = p[len];
                nul = c == '\0';
                ++next;
                if (c == '\r' && next < limit_ && base_[next] == '\n') ++next;
            }
            if (!nul || len > 0) {
                if (lines_ > 0 && CompareEntries(last(), {p, len}) > 0) {
                    raw_ = r;
                    return false;
                }
                place(p, len);
            }
            r = next;
            if (nul) {
                ended_ = true;
                break;
            }
        }
        raw_ = r;
        return true;
    }

    void place(const char* p, std::size_t len) {
        char* const o = base_ + written_;
        if (o != p) std::memmove(o, p, len);
        o[len] = '\n';
        cutter_.take(len);
        if (lines_ == 0) firstLen_ = len;
        ++lines_;
        lastAt_ = written_;
        lastLen_ = len;
        written_ += len + 1;
    }

    char* const base_;
    const std::size_t size_;
    std::size_t filled_ = 0, raw_ = 0, limit_ = 0, written_ = 0;
    std::size_t lines_ = 0, firstLen_ = 0, lastAt_ = 0, lastLen_ = 0;
    bool ended_ = false;
    detail::BlockCutter cutter_;
};

// A text whose halves each begin with lines already read, in memory, and go
// on with the rest of another source's half from a given byte.
class ResumedSource : public LineSource {
  public:
    explicit ResumedSource(LineSource& rest) : rest_(rest) {}

    void setHalf(int half, std::string_view taken, std::size_t restAt) {
        given_[half] = taken;
        restAt_[half] = restAt;
    }

    int halves() const noexcept override { return rest_.halves(); }
    std::size_t halfSize(int half) const noexcept override {
        return given_[half].size() + rest_.halfSize(half) - restAt_[half];
    }
    void rewindTo(int half, std::size_t at) override {
        const std::size_t take = std::min(at, given_[half].size());
        left_[half] = given_[half].substr(take);
        rest_.rewindTo(half, restAt_[half] + at - take);
    }
    std::string_view next(int half) override {
        if (!left_[half].empty()) return std::exchange(left_[half], {});
        return rest_.next(half);
    }
    void finished() noexcept override { rest_.finished(); }
    void sortedFirst(std::string_view entries) noexcept override { rest_.sortedFirst(entries); }
    std::size_t readBytes(int half, char* out, std::size_t n) override {
        if (left_[half].empty()) return rest_.readBytes(half, out, n);
        const std::size_t m = std::min(n, left_[half].size());
        std::memcpy(out, left_[half].data(), m);
        left_[half].remove_prefix(m);
        return m;
    }

  private:
    LineSource& rest_;
    std::string_view given_[2], left_[2];
    std::size_t restAt_[2] = {0, 0};
};

// The load of a text in order: one reading, each half straight into the
// list's memory. At the first line out of order it falls back to the
// general load, which takes the lines read so far from memory and reads
// only the rest.
class InOrderLoad {
  public:
    InOrderLoad(LineSource& source, const BoundarySizes& sizes)
        : source_(source), sizes_(sizes), halves_(source.halves()), size0_(source.halfSize(0)),
          // The text's bytes, and one more for a '\n' after a last line with
          // no line end.
          memory_(size0_ + (halves_ == 2 ? source.halfSize(1) : 0) + 1,
                  FreshArray<char>::Map::Later) {
        half_[0].emplace(memory_.get(), size0_, sizes.blockTarget);
        if (halves_ == 2)
            half_[1].emplace(memory_.get() + size0_, source.halfSize(1), sizes.blockTarget);
    }

    // Reads the halves at once; returns whether all the lines that count are
    // in order.
    bool read() {
        bool inOrder[2] = {true, true};
        std::atomic<bool> stop{false};
        const std::atomic<bool> never{false};
        inTwoHalves(halves_ == 2, [&](int k) {
            if (k >= halves_) return;
            // Once the first half has a line out of order, the second stops:
            // its lines go to the general load anyway. The first reads on
            // when the second stopped, as what it reads is kept.
            inOrder[k] = half_[k]->read(source_, k, memory_, k == 0 ? 0 : size0_, sizes_.loadChunk,
                                        k == 0 ? never : stop);
            // Nor is the second half wanted once the first has ended the text.
            if (k == 0 && (!inOrder[0] || half_[0]->ended()))
                stop.store(true, std::memory_order_relaxed);
        });
        // A half after one that ended the text counts for nothing.
        used_ = halves_ == 2 && !(inOrder[0] && half_[0]->ended()) ? 2 : 1;
        if (!inOrder[0] || (used_ == 2 && !inOrder[1])) return false;
        return used_ == 1 || half_[0]->lines() == 0 || half_[1]->lines() == 0 ||
               CompareEntries(half_[0]->last(), half_[1]->first()) <= 0;
    }

    // Gives out the lines read, which are in order. Throws InsertError when
    // the list cannot hold them.
    void handOver(Loaded& out) {
        std::size_t lines = 0;
        std::uint64_t bytes = 0;
        for (int k = 0; k < used_; ++k) {
            lines += half_[k]->lines();
            bytes += half_[k]->written();
        }
        if (lines > static_cast<std::size_t>(MaxCount) || bytes > UINT32_MAX) throw InsertError();
        for (int k = 0; k < used_; ++k) {
            auto& b = half_[k]->blocks();
            out.blocks.insert(out.blocks.end(), std::make_move_iterator(b.begin()),
                              std::make_move_iterator(b.end()));
        }
        // The second half's memory is not the list's when the first ended
        // the text (as in a UTF-16 file).
        if (used_ < halves_) memory_.keepFirst(half_[0]->written());
        out.arena->bytes = std::move(memory_);
        out.lines = lines;
        out.bytes = bytes;
    }

    // The general load instead, for a text with a line out of order. The
    // lines taken move out of the mapping, which then goes back to the
    // system before the general load maps its own: most often a file out of
    // order is so from its first lines, and the mapping holds little more
    // than its first chunks, read again from where the lines taken end
    // rather than kept beside the general load's memory.
    void sortInstead(Loaded& out) {
        std::string kept[2];
        ResumedSource rest(source_);
        for (int k = 0; k < halves_; ++k) {
            kept[k].assign(memory_.get() + (k == 0 ? 0 : size0_), half_[k]->written());
            // A half whose text a NUL ended says so to the general load too.
            if (half_[k]->ended()) kept[k].push_back('\0');
            rest.setHalf(k, kept[k], half_[k]->resumeAt());
        }
        half_[0].reset();
        half_[1].reset();
        memory_ = {};
        if (!detail::loadByBuckets(rest, sizes_, out)) loadSorted(rest, sizes_, out);
    }

  private:
    LineSource& source_;
    const BoundarySizes& sizes_;
    const int halves_;
    const std::size_t size0_;
    FreshArray<char> memory_;
    std::optional<OrderedHalf> half_[2];
    int used_ = 1; // the halves that count
};

void loadLines(LineSource& source, const BoundarySizes& sizes, Loaded& out) {
    InOrderLoad load(source, sizes);
    if (load.read())
        load.handOver(out);
    else
        load.sortInstead(out);
}

} // namespace

void EntryList::assignLines(LineSource& source) {
    Loaded loaded;
    std::vector<std::int32_t> firsts;
    try {
        loadLines(source, sizes_, loaded);
        setLongEntriesApart(loaded.blocks, loaded.arena, sizes_.blockTarget);
        firsts.reserve(loaded.blocks.size());
        std::int32_t index = 0;
        for (const auto& blk : loaded.blocks) {
            firsts.push_back(index);
            index += blk->count;
        }
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }

    if (listener_) listener_->beginReset();
    dropAll();
    blocks_ = std::move(loaded.blocks);
    blockFirst_ = std::move(firsts);
    arena_ = std::move(loaded.arena);
    count_ = static_cast<std::int32_t>(loaded.lines);
    textSize_ = static_cast<std::int64_t>(loaded.bytes - loaded.lines);
    if (listener_) listener_->endReset();
}

} // namespace kelmor
