#include "core/list/bucket_load.h"

#include "core/errors.h"
#include "core/list/entry_block.h"
#include "core/list/fresh_memory.h"
#include "core/list/line_sort.h"
#include "core/list/two_threads.h"
#include "core/text/entry.h"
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

// A bucket larger than the cache is spread by one byte after another, up to
// this far into its lines; beyond it, the lines share so long a beginning
// that spreading them costs more than sorting them where they are.
constexpr std::size_t MaxSpreadDepth = 2 + 16;

// Which bucket a line goes in, by the ranks of its first bytes (0 past its
// end): below the space, one for each rank of the first byte and of the
// second; for the space that begins nearly every line, one for each rank of
// the second byte and pair of ranks of the third; above it, one for each
// rank of the first byte and pair of ranks of the second. So the buckets
// come in the list's order, and each holds a few thousand lines of a
// million where one for each first two bytes would hold tens of thousands.
// The lines of a bucket agree in the ranks of their first depth(bucket)
// bytes.
class BucketMap {
  public:
    BucketMap() noexcept : space_(order::Rank[' ']) {
        const std::uint32_t most = *std::max_element(order::Rank.begin(), order::Rank.end());
        std::uint32_t at = 0;
        for (std::uint32_t r = 0; r <= most; ++r) {
            base_[r] = at;
            at += r < space_ ? 256 : r == space_ ? 256 * 128 : 128;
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
        return base_[first] + (second << 7 | third >> 1);
    }

    std::size_t depth(std::size_t bucket) const noexcept { return bucket < aboveSpace_ ? 2 : 1; }

  private:
    const std::uint32_t space_;
    std::array<std::uint32_t, 256> base_{};
    std::size_t aboveSpace_ = 0, size_ = 0;
};

// Copies the n bytes of a line from src to dst. Most lines are short: they
// go as one whole word of Wide bytes where both sides go on that far (to
// srcEnd and dstEnd); the bytes past the line are then dst's own, which the
// lines after it overwrite.
inline constexpr std::size_t Wide = 32;

inline void copyLine(char* dst, const char* dstEnd, const char* src, const char* srcEnd,
                     std::size_t n) noexcept {
    if (n <= Wide && dstEnd - dst >= static_cast<std::ptrdiff_t>(Wide) &&
        srcEnd - src >= static_cast<std::ptrdiff_t>(Wide))
        std::memcpy(dst, src, Wide);
    else
        std::memcpy(dst, src, n);
}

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
    std::uint64_t hash = 0;
    bool ended = false; // a NUL ended the text in this half
};

void countHalf(LineSource& source, int h, const BucketMap& map, HalfCount& c) {
    c.buckets.resize(map.size());
    Tally* const tally = c.buckets.data();
    std::uint64_t hash = 0;
    bool ended = false;
    source.rewind(h);
    for (std::string_view chunk; !ended && !(chunk = source.next(h)).empty();) {
        hash = hashChunk(hash, chunk);
        ended = forEachLine(chunk, [&](const char* p, std::size_t len) {
            Tally& t = tally[map.of(p, len)];
            ++t.lines;
            t.bytes += static_cast<std::uint32_t>(len) + 1;
        });
    }
    c.hash = hash;
    c.ended = ended;
}

// The next byte of a bucket's room in one half, and its end.
struct Room {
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
struct Rooms {
    const std::size_t buckets;
    std::vector<std::uint32_t> start = std::vector<std::uint32_t>(buckets + 1);
    std::vector<std::uint32_t> count = std::vector<std::uint32_t>(buckets);
    std::vector<Room> room[2]; // per half

    Rooms(const HalfCount* halves, int used, std::size_t n) : buckets(n) {
        for (int h = 0; h < used; ++h)
            room[h].resize(buckets);
        std::uint64_t sum = 0;
        for (std::size_t v = 0; v < buckets; ++v) {
            start[v] = static_cast<std::uint32_t>(sum);
            for (int h = 0; h < used; ++h) {
                const Tally& t = halves[h].buckets[v];
                room[h][v].at = static_cast<std::uint32_t>(sum);
                sum += t.bytes;
                room[h][v].end = static_cast<std::uint32_t>(sum);
                count[v] += t.lines;
            }
        }
        start[buckets] = static_cast<std::uint32_t>(sum);
    }

    std::uint32_t size(std::size_t v) const noexcept { return start[v + 1] - start[v]; }

    // Whether every room of half h is full.
    bool filled(int h) const noexcept {
        return std::all_of(room[h].begin(), room[h].end(),
                           [](const Room& r) { return r.at == r.end; });
    }

    // Once every line is in its room, only where the rooms start is needed.
    void placed() noexcept {
        for (auto& r : room)
            r = {};
    }
};

// The second reading of one half: every line to the next byte of its
// bucket's room. Throws StreamReadError when the lines are not those the
// first reading counted.
void placeHalf(LineSource& source, int h, const BucketMap& map, const HalfCount& c, Rooms& rooms,
               char* out) {
    Room* const room = rooms.room[h].data();
    std::uint64_t hash = 0;
    source.rewind(h);
    bool ended = false;
    for (std::string_view chunk; !ended && !(chunk = source.next(h)).empty();) {
        hash = hashChunk(hash, chunk);
        const char* const chunkEnd = chunk.data() + chunk.size();
        ended = forEachLine(chunk, [&](const char* p, std::size_t len) {
            Room& r = room[map.of(p, len)];
            const std::uint32_t o = r.at;
            if (len >= r.end - o) throw StreamReadError();
            char* const q = out + o;
            copyLine(q, out + r.end, p, chunkEnd, len);
            q[len] = '\n';
            r.at = o + static_cast<std::uint32_t>(len) + 1;
        });
    }
    if (hash != c.hash || !rooms.filled(h)) throw StreamReadError();
}

// A line's sort key from some byte on, with where the line lies among
// its bucket's bytes.
struct Keyed {
    std::uint64_t key;
    std::uint32_t at, size; // size with its '\n'
};

// So few keyed lines are sorted by insertion.
constexpr std::size_t FewByInsertion = 24;

// How many keyed lines have each value of a byte of their keys (at[v + 1]
// for value v), between the least and the most.
struct ByteCounts {
    std::array<std::uint32_t, 257> at;
    std::size_t lo, hi;
};

void sortKeyed(Keyed* a, Keyed* room, std::size_t m, int shift);

// Sorts the m keyed lines, which agree in every bit of their keys above
// shift + 8 and whose bytes at shift c counts, by their keys, stably: into
// buckets by that byte, through room, and each bucket so in turn.
void spreadKeyed(Keyed* a, Keyed* room, std::size_t m, int shift, ByteCounts& c) {
    auto& at = c.at;
    for (std::size_t v = c.lo; v <= c.hi; ++v)
        at[v + 1] += at[v];
    std::array<std::uint32_t, 257> bounds;
    std::copy(at.begin() + static_cast<std::ptrdiff_t>(c.lo),
              at.begin() + static_cast<std::ptrdiff_t>(c.hi) + 2,
              bounds.begin() + static_cast<std::ptrdiff_t>(c.lo));
    for (std::size_t i = 0; i < m; ++i)
        room[at[a[i].key >> shift & 0xFF]++] = a[i];
    std::copy(room, room + m, a);
    for (std::size_t v = c.lo; v <= c.hi; ++v)
        if (bounds[v + 1] - bounds[v] > 1)
            sortKeyed(a + bounds[v], room, bounds[v + 1] - bounds[v], shift - 8);
}

// Sorts the m keyed lines, which agree in every bit of their keys above
// shift + 8, by their keys, stably: by the byte at shift, then the next; a
// few by insertion.
void sortKeyed(Keyed* a, Keyed* room, std::size_t m, int shift) {
    for (; m > FewByInsertion && shift >= 0; shift -= 8) {
        // Only the values between the least and the most get counted and
        // walked: in a small bucket they are a few dozen of the 256.
        ByteCounts c;
        c.lo = 255;
        c.hi = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t v = a[i].key >> shift & 0xFF;
            c.lo = std::min(c.lo, v);
            c.hi = std::max(c.hi, v);
        }
        // A byte all share sorts nothing.
        if (c.lo == c.hi) continue;
        std::fill(c.at.begin() + static_cast<std::ptrdiff_t>(c.lo),
                  c.at.begin() + static_cast<std::ptrdiff_t>(c.hi) + 2, 0u);
        for (std::size_t i = 0; i < m; ++i)
            ++c.at[(a[i].key >> shift & 0xFF) + 1];
        spreadKeyed(a, room, m, shift, c);
        return;
    }
    if (shift < 0) return;
    for (std::size_t i = 1; i < m; ++i) {
        const Keyed k = a[i];
        std::size_t j = i;
        for (; j > 0 && a[j - 1].key > k.key; --j)
            a[j] = a[j - 1];
        a[j] = k;
    }
}

// Sorts runs of buckets where they lie, one bucket after another, and cuts
// their lines into blocks as they come.
class BucketSorter {
  public:
    BucketSorter(char* base, const BoundarySizes& sizes)
        : base_(base), inCache_(sizes.sortInCacheBytes), blockTarget_(sizes.blockTarget) {}

    // Sorts buckets [from, to) in turn, and gives their lines' blocks.
    std::vector<std::unique_ptr<EntryList::Block>> sortRun(const Rooms& rooms, const BucketMap& map,
                                                           std::size_t from, std::size_t to) {
        cutter_.emplace(base_ + rooms.start[from], blockTarget_);
        for (std::size_t v = from; v < to; ++v)
            if (rooms.count[v] > 0)
                sortBucket(rooms.start[v], rooms.size(v), rooms.count[v], map.depth(v));
        cutter_->close();
        return std::move(cutter_->blocks());
    }

  private:
    // The count lines in bytes [at, at + size) of the buffer, which agree in
    // the ranks of their first depth bytes.
    void sortBucket(std::size_t at, std::size_t size, std::size_t count, std::size_t depth) {
        bucketStarts_.resize(count + 1);
        // The text changed between the readings if the bucket's lines are
        // not what the first reading counted.
        if (!findLineStarts(base_ + at, size, count, bucketStarts_.data())) throw StreamReadError();
        bucketAt_ = at;
        // Room to sort through, as large as the bucket, kept for the next.
        if (count > 1 && scratch_.size() < size) scratch_.resize(size);
        sort(at, size, count, depth, bucketStarts_.data(), 0, false);
    }

    // Where bytes [at, at + size) of the buffer lie while the bucket they
    // are part of is sorted: in the buffer, or at the same place of the
    // scratch room, which stands for the whole bucket.
    char* inBuffer(std::size_t at) const noexcept { return base_ + at; }
    char* inScratch(std::size_t at) noexcept { return scratch_.data() + (at - bucketAt_); }

    // Sorts the count lines that belong in bytes [at, at + size) of the
    // buffer, which lie there or, with scratched, in the scratch room. They
    // agree in the ranks of their first depth bytes (those that end before
    // depth all end alike); starts[i] - less is where line i starts in them,
    // starts[count] - less their end. Larger than inCache, they are spread
    // by the byte at depth into smaller buckets first, each sorted on its
    // own; otherwise sorted in the cache, into the buffer.
    void sort(std::size_t at, std::size_t size, std::size_t count, std::size_t depth,
              const std::uint32_t* starts, std::uint32_t less, bool scratched) {
        if (count > 1 && size > inCache_ && depth < MaxSpreadDepth) {
            spread(at, size, count, depth, starts, less, scratched);
            return;
        }
        sortLines(scratched ? inScratch(at) : inBuffer(at), size, count, depth, starts, less);
        putInOrder(at, size, scratched);
        for (const Keyed& k : keyed_)
            cutter_->take(k.size - 1);
    }

    // Moves the lines, from where they lie to the other place, into smaller
    // buckets one after another by the rank of their byte at depth (0 for
    // those that end before it), and sorts each.
    void spread(std::size_t at, std::size_t size, std::size_t count, std::size_t depth,
                const std::uint32_t* starts, std::uint32_t less, bool scratched) {
        char* const p = (scratched ? inScratch(at) : inBuffer(at)) - less;
        auto valueOf = [&](std::size_t i) -> std::size_t {
            const std::size_t len = starts[i + 1] - starts[i] - 1;
            return len > depth ? order::Rank[static_cast<unsigned char>(p[starts[i] + depth])] : 0;
        };
        std::array<std::uint32_t, 257> lines{}, bytes{};
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t v = valueOf(i);
            ++lines[v];
            bytes[v] += starts[i + 1] - starts[i];
        }
        // Where each smaller bucket's lines and bytes start.
        std::array<std::uint32_t, 257> firstLine{}, firstByte{};
        for (std::size_t v = 0; v < 256; ++v) {
            firstLine[v + 1] = firstLine[v] + lines[v];
            firstByte[v + 1] = firstByte[v] + bytes[v];
        }
        std::vector<std::uint32_t> moved(count + 1);
        bool nowScratched = scratched;
        if (std::find(lines.begin(), lines.end(), count) != lines.end()) {
            // All alike there: nothing moves, and the next byte decides.
            for (std::size_t i = 0; i <= count; ++i)
                moved[i] = starts[i] - less;
        } else {
            char* const to = scratched ? inBuffer(at) : inScratch(at);
            const char* const end = p + starts[count];
            std::array<std::uint32_t, 257> line = firstLine, byte = firstByte;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t v = valueOf(i);
                const std::uint32_t n = starts[i + 1] - starts[i];
                copyLine(to + byte[v], to + firstByte[v + 1], p + starts[i], end, n);
                moved[line[v]++] = byte[v];
                byte[v] += n;
            }
            moved[count] = static_cast<std::uint32_t>(size);
            nowScratched = !scratched;
        }
        // Lines that end before depth are alike in every rank: only their
        // raw bytes tell them apart, and spreading them again would not.
        for (std::size_t v = 0; v < 256; ++v)
            if (lines[v] > 0)
                sort(at + firstByte[v], bytes[v], lines[v], v == 0 ? MaxSpreadDepth : depth + 1,
                     moved.data() + firstLine[v], firstByte[v], nowScratched);
    }

    // Puts the sorted lines (keyed_ gives their order) in bytes [at, at +
    // size) of the buffer, from where they lie.
    void putInOrder(std::size_t at, std::size_t size, bool scratched) {
        bool moved = false;
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < keyed_.size() && !moved; ++i) {
            moved = keyed_[i].at != next;
            next += keyed_[i].size;
        }
        char* const buffer = inBuffer(at);
        if (!moved) {
            if (scratched) std::memcpy(buffer, inScratch(at), size);
            return;
        }
        // From the scratch room, or through it and back, in the cache.
        const char* const from = scratched ? inScratch(at) : buffer;
        char* const to = scratched ? buffer : inScratch(at);
        char* o = to;
        for (const Keyed& k : keyed_) {
            copyLine(o, to + size, from + k.at, from + size, k.size);
            o += k.size;
        }
        if (!scratched) std::memcpy(buffer, to, size);
    }

    static std::string_view line(const char* p, const Keyed& k) noexcept {
        return {p + k.at, k.size - std::size_t{1}};
    }

    // The sort key of the ranks of a line's bytes from depth on, 0 past its
    // end; it reads no further than the bucket, which is this thread's.
    std::uint64_t keyAt(const char* q, std::size_t len, std::size_t depth) const noexcept {
        if (len <= depth) return 0;
        return lineKey(q + depth, len - depth, static_cast<std::size_t>(end_ - (q + depth)));
    }

    // Puts in keyed_ the count lines at p, size bytes, in order; line i
    // starts at starts[i] - less.
    void sortLines(const char* p, std::size_t size, std::size_t count, std::size_t depth,
                   const std::uint32_t* starts, std::uint32_t less) {
        end_ = p + size;
        keyed_.resize(count);
        // The keys' first bytes counted as they come.
        ByteCounts first;
        first.at.fill(0);
        std::size_t lo = 255, hi = 0;
        bool sorted = true;
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t at = starts[i] - less, n = starts[i + 1] - starts[i];
            const std::uint64_t key = keyAt(p + at, n - 1, depth);
            keyed_[i] = {key, at, n};
            sorted &= i == 0 || last < key;
            last = key;
            const std::size_t v = key >> 56;
            ++first.at[v + 1];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (sorted) return;
        room_.resize(count);
        first.lo = lo;
        first.hi = hi;
        if (count <= FewByInsertion || lo == hi)
            sortKeyed(keyed_.data(), room_.data(), count, lo == hi ? 48 : 56);
        else
            spreadKeyed(keyed_.data(), room_.data(), count, 56, first);
        for (std::size_t i = 0; i < count;) {
            std::size_t j = i + 1;
            while (j < count && keyed_[j].key == keyed_[i].key)
                ++j;
            if (j - i > 1) sortTies(p, i, j, depth + 8);
            i = j;
        }
    }

    // Puts keyed_[i, j), whose lines agree in the ranks of their bytes up
    // to depth, in the list's order: by the ranks of the next eight, and
    // where those agree too, by the whole compare.
    void sortTies(const char* p, std::size_t i, std::size_t j, std::size_t depth) {
        ties_.assign(keyed_.begin() + static_cast<std::ptrdiff_t>(i),
                     keyed_.begin() + static_cast<std::ptrdiff_t>(j));
        for (Keyed& k : ties_)
            k.key = keyAt(p + k.at, k.size - 1, depth);
        auto before = [&](const Keyed& a, const Keyed& b) {
            if (a.key != b.key) return a.key < b.key;
            return CompareEntries(line(p, a), line(p, b)) < 0;
        };
        // Ties the compare cannot tell apart are the same bytes: their order
        // among themselves does not matter.
        std::sort(ties_.begin(), ties_.end(), before);
        // The keys stay those that made them ties: the scan for the next
        // ties goes on over them.
        for (std::size_t k = i; k < j; ++k) {
            keyed_[k].at = ties_[k - i].at;
            keyed_[k].size = ties_[k - i].size;
        }
    }

    char* const base_;
    const std::size_t inCache_, blockTarget_;
    // The lines being sorted where they lie.
    const char* end_ = nullptr;
    std::vector<std::uint32_t> bucketStarts_; // of the bucket, as found
    std::vector<Keyed> keyed_, room_, ties_;
    std::vector<char> scratch_;
    std::size_t bucketAt_ = 0;          // where the bucket that scratch_ stands for starts
    std::optional<BlockCutter> cutter_; // of the run being sorted
};

// Whether some bucket of more than one line holds more bytes than its sort
// should have room for: a sixteenth of the text, or floor if more.
bool crowded(const Rooms& rooms, std::uint64_t bytes, std::size_t floor) {
    const std::uint64_t most = std::max<std::uint64_t>(bytes / 16, floor);
    for (std::size_t v = 0; v < rooms.buckets; ++v)
        if (rooms.count[v] > 1 && rooms.size(v) > most) return true;
    return false;
}

// Sorts every bucket of the size bytes at text where it lies and gives
// their blocks in order. With split, two threads share the work: the
// buckets come in runs of about equal bytes, and each thread takes the next
// run when done with one, so that neither waits long on the other should
// one core be slower.
// Tells source the first entries of blocks, the list's first: up to the
// bytes of a screen or two.
void tellFirst(LineSource& source, const std::vector<std::unique_ptr<EntryList::Block>>& blocks) {
    constexpr std::size_t Most = 64 << 10;
    if (blocks.empty()) return;
    const EntryList::Block& first = *blocks.front();
    std::string_view bytes(first.bytes.data(), std::min(first.bytes.size(), Most));
    if (bytes.size() < first.bytes.size()) {
        const std::size_t nl = bytes.rfind('\n');
        if (nl == std::string_view::npos) return; // a long entry: no screen of lines
        bytes = bytes.substr(0, nl + 1);
    }
    source.sortedFirst(bytes);
}

std::vector<std::unique_ptr<EntryList::Block>> sortBuckets(char* text, std::size_t size,
                                                           const Rooms& rooms, const BucketMap& map,
                                                           const BoundarySizes& sizes, bool split,
                                                           LineSource& source) {
    constexpr std::size_t Runs = 32;
    const std::size_t runs = split ? Runs : 1;
    std::vector<std::size_t> firstBucket(runs + 1, rooms.buckets);
    for (std::size_t r = 0; r < runs; ++r)
        firstBucket[r] = static_cast<std::size_t>(
            std::lower_bound(rooms.start.begin(), rooms.start.end() - 1, size * r / runs) -
            rooms.start.begin());
    std::vector<std::vector<std::unique_ptr<EntryList::Block>>> blocks(runs);
    // The first run with buckets of its own holds the list's first entries.
    std::size_t first = 0;
    while (first + 1 < runs && firstBucket[first] == firstBucket[first + 1])
        ++first;
    std::atomic<std::size_t> next{0};
    inTwoHalves(split, [&](int) {
        BucketSorter sorter(text, sizes);
        for (std::size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) {
            if (firstBucket[r] < firstBucket[r + 1])
                blocks[r] = sorter.sortRun(rooms, map, firstBucket[r], firstBucket[r + 1]);
            if (r == first && runs > 1) tellFirst(source, blocks[r]);
        }
    });
    std::vector<std::unique_ptr<EntryList::Block>> all;
    for (auto& run : blocks)
        all.insert(all.end(), std::make_move_iterator(run.begin()),
                   std::make_move_iterator(run.end()));
    return all;
}

} // namespace

bool loadByBuckets(LineSource& source, const BoundarySizes& sizes, Loaded& out) {
    const BucketMap map;
    const int halves = source.halves();
    // The counts hold a half of fewer than 2^32 bytes, and the list no more
    // than that in all: a larger text goes to the sort by keys, which tells.
    const std::uint64_t given =
        std::uint64_t{source.halfSize(0)} + (halves == 2 ? source.halfSize(1) : 0);
    if (given >= UINT32_MAX) return false;
    const auto count = std::make_unique<HalfCount[]>(2);
    inTwoHalves(halves == 2, [&](int h) {
        if (h < halves) countHalf(source, h, map, count[h]);
    });
    // A half after one that ended the text counts for nothing.
    const int used = halves == 2 && !count[0].ended ? 2 : 1;
    const auto [lines, bytes] = countedLines(count.get(), used);
    if (lines > static_cast<std::size_t>(MaxCount) || bytes > UINT32_MAX) throw InsertError();
    if (lines == 0) return true;
    Rooms rooms(count.get(), used, map.size());
    if (crowded(rooms, bytes, sizes.bucketBytesFloor)) return false;
    for (int h = 0; h < 2; ++h)
        count[h].buckets = {};

    const bool split = lines >= std::max<std::size_t>(sizes.twoThreadsFromLines, 2);
    const auto size = static_cast<std::size_t>(bytes);
    FreshArray<char> text(size, FreshArray<char>::Map::Later);
    inTwoHalves(split, [&](int h) {
        text.mapIn(h == 0 ? 0 : size / 2, h == 0 ? size / 2 : size - size / 2);
    });
    inTwoHalves(used == 2, [&](int h) {
        if (h < used) placeHalf(source, h, map, count[h], rooms, text.get());
    });
    source.finished();
    rooms.placed();

    out.blocks = sortBuckets(text.get(), size, rooms, map, sizes, split, source);
    out.arena->bytes = std::move(text);
    out.lines = lines;
    out.bytes = bytes;
    return true;
}

} // namespace kelmor::detail
