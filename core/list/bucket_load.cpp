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
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::detail {
namespace {

// A bucket for each pair of ranks of a line's first two bytes, 0 past its
// end: the highest sixteen bits of the line's sort key, so the buckets come
// in the list's order.
constexpr std::size_t Buckets = std::size_t{1} << 16;

std::uint32_t bucketOf(const char* p, std::size_t len) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::uint32_t first = len > 0 ? order::Rank[u[0]] : 0;
    const std::uint32_t second = len > 1 ? order::Rank[u[1]] : 0;
    return first << 8 | second;
}

// What the first reading of one half learns.
struct HalfCount {
    std::vector<std::uint32_t> lines = std::vector<std::uint32_t>(Buckets);
    std::vector<std::uint64_t> bytes = std::vector<std::uint64_t>(Buckets); // with each '\n'
    std::size_t allLines = 0;
    std::uint64_t allBytes = 0;
    std::uint64_t hash = 0;
    bool ended = false; // a NUL ended the text in this half
};

void countHalf(LineSource& source, int h, HalfCount& c) {
    source.rewind(h);
    for (std::string_view chunk; !c.ended && !(chunk = source.next(h)).empty();) {
        c.hash = hashChunk(c.hash, chunk);
        c.ended = forEachLine(chunk, [&](const char* p, std::size_t len) {
            const std::uint32_t b = bucketOf(p, len);
            ++c.lines[b];
            c.bytes[b] += len + 1;
            ++c.allLines;
            c.allBytes += len + 1;
        });
    }
}

// Where the lines go: each bucket's bytes start where the one before it
// ends, the first half's lines of the bucket before the second half's.
struct Rooms {
    std::vector<std::uint32_t> start = std::vector<std::uint32_t>(Buckets + 1);
    std::vector<std::uint32_t> count = std::vector<std::uint32_t>(Buckets);
    // Per half, the next byte of each bucket's room and its end.
    std::vector<std::uint32_t> at[2], end[2];

    Rooms(const HalfCount* halves, int used) {
        for (int h = 0; h < used; ++h) {
            at[h].resize(Buckets);
            end[h].resize(Buckets);
        }
        std::uint64_t sum = 0;
        for (std::size_t v = 0; v < Buckets; ++v) {
            start[v] = static_cast<std::uint32_t>(sum);
            for (int h = 0; h < used; ++h) {
                at[h][v] = static_cast<std::uint32_t>(sum);
                sum += halves[h].bytes[v];
                end[h][v] = static_cast<std::uint32_t>(sum);
                count[v] += halves[h].lines[v];
            }
        }
        start[Buckets] = static_cast<std::uint32_t>(sum);
    }

    std::uint32_t size(std::size_t v) const noexcept { return start[v + 1] - start[v]; }
};

// The second reading of one half: every line to the next byte of its
// bucket's room. Throws StreamReadError when the lines are not those the
// first reading counted.
void placeHalf(LineSource& source, int h, const HalfCount& c, Rooms& rooms, char* out) {
    std::uint32_t* const at = rooms.at[h].data();
    const std::uint32_t* const end = rooms.end[h].data();
    // Most lines are short: copied as a whole word of Wide bytes where both
    // the chunk and the room go on that far; the bytes past the line are
    // the room's own, which its next lines overwrite.
    constexpr std::size_t Wide = 32;
    std::uint64_t hash = 0;
    source.rewind(h);
    bool ended = false;
    for (std::string_view chunk; !ended && !(chunk = source.next(h)).empty();) {
        hash = hashChunk(hash, chunk);
        const char* const chunkEnd = chunk.data() + chunk.size();
        ended = forEachLine(chunk, [&](const char* p, std::size_t len) {
            const std::uint32_t b = bucketOf(p, len);
            const std::uint32_t o = at[b];
            if (len >= end[b] - o) throw StreamReadError();
            char* const q = out + o;
            if (len < Wide && end[b] - o >= Wide &&
                chunkEnd - p >= static_cast<std::ptrdiff_t>(Wide))
                std::memcpy(q, p, Wide);
            else
                std::memcpy(q, p, len);
            q[len] = '\n';
            at[b] = o + static_cast<std::uint32_t>(len) + 1;
        });
    }
    if (hash != c.hash || !std::equal(rooms.at[h].begin(), rooms.at[h].end(), rooms.end[h].begin()))
        throw StreamReadError();
}

// Sorts buckets where they lie, one after another, and cuts their lines
// into blocks as they come.
class BucketSorter {
  public:
    BucketSorter(char* base, std::size_t from, std::size_t blockTarget)
        : base_(base), blockTarget_(blockTarget), blockStart_(from) {}

    // The count lines in bytes [at, at + size) of the buffer.
    void sort(std::size_t at, std::size_t size, std::size_t count) {
        char* const p = base_ + at;
        // Keys read no further than the bucket, which is this thread's.
        end_ = p + size;
        starts_.resize(count + 1);
        // The text changed between the readings if the bucket's lines are
        // not what the first reading counted.
        if (!findLineStarts(p, size, count, starts_.data())) throw StreamReadError();
        ids_.resize(count);
        std::iota(ids_.begin(), ids_.end(), 0u);
        if (count > 1) sortLines(p, size, count);
        for (const std::uint32_t id : ids_)
            take(starts_[id + 1] - starts_[id] - 1);
    }

    std::vector<std::unique_ptr<EntryList::Block>> blocks() && {
        closeBlock();
        return std::move(blocks_);
    }

  private:
    std::string_view line(const char* p, std::uint32_t id) const noexcept {
        return {p + starts_[id], starts_[id + 1] - starts_[id] - 1};
    }

    void sortLines(char* p, std::size_t size, std::size_t count) {
        keys_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const char* q = p + starts_[i];
            keys_[i] =
                lineKey(q, starts_[i + 1] - starts_[i] - 1, static_cast<std::size_t>(end_ - q));
        }
        if (std::is_sorted(keys_.begin(), keys_.end()) &&
            std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end())
            return;
        spareKeys_.resize(count);
        spareIds_.resize(count);
        sortKeysWithIds(keys_.data(), ids_.data(), spareKeys_.data(), spareIds_.data(), count);
        for (std::size_t i = 0; i < count;) {
            std::size_t j = i + 1;
            while (j < count && keys_[j] == keys_[i])
                ++j;
            if (j - i > 1) sortTies(p, i, j);
            i = j;
        }
        bool moved = false;
        for (std::size_t i = 0; i < count && !moved; ++i)
            moved = ids_[i] != i;
        if (!moved) return;
        scratch_.resize(size);
        char* o = scratch_.data();
        for (const std::uint32_t id : ids_) {
            const std::size_t n = starts_[id + 1] - starts_[id];
            std::memcpy(o, p + starts_[id], n);
            o += n;
        }
        std::memcpy(p, scratch_.data(), size);
    }

    // Puts ids [i, j), whose lines agree in the ranks of their first eight
    // bytes, in the list's order: by the ranks of the next eight, and where
    // those agree too, by the whole compare.
    void sortTies(const char* p, std::size_t i, std::size_t j) {
        ties_.clear();
        for (std::size_t k = i; k < j; ++k) {
            const std::string_view l = line(p, ids_[k]);
            const std::uint64_t next =
                l.size() > 8 ? lineKey(l.data() + 8, l.size() - 8,
                                       static_cast<std::size_t>(end_ - (l.data() + 8)))
                             : 0;
            ties_.push_back({next, ids_[k]});
        }
        auto before = [&](const Tie& a, const Tie& b) {
            if (a.next != b.next) return a.next < b.next;
            return CompareEntries(line(p, a.id), line(p, b.id)) < 0;
        };
        if (ties_.size() <= 16) {
            for (std::size_t k = 1; k < ties_.size(); ++k)
                for (std::size_t m = k; m > 0 && before(ties_[m], ties_[m - 1]); --m)
                    std::swap(ties_[m], ties_[m - 1]);
        } else {
            std::sort(ties_.begin(), ties_.end(), before);
        }
        for (std::size_t k = i; k < j; ++k)
            ids_[k] = ties_[k - i].id;
    }

    void take(std::size_t len) {
        if (count_ > 0 && blockSize_ + len + 1 > blockTarget_) closeBlock();
        if (count_ % MarkEvery == 0) marks_.push_back(static_cast<std::uint32_t>(blockSize_));
        ++count_;
        blockSize_ += len + 1;
    }

    void closeBlock() {
        if (count_ == 0) return;
        auto blk = std::make_unique<EntryList::Block>();
        blk->bytes.view(base_ + blockStart_, blockSize_);
        blk->count = count_;
        blk->marks = std::move(marks_);
        marks_ = {};
        blocks_.push_back(std::move(blk));
        blockStart_ += blockSize_;
        blockSize_ = 0;
        count_ = 0;
    }

    struct Tie {
        std::uint64_t next;
        std::uint32_t id;
    };

    char* const base_;
    const char* end_ = nullptr; // of the bucket being sorted
    const std::size_t blockTarget_;
    std::vector<std::uint32_t> starts_, ids_, spareIds_;
    std::vector<std::uint64_t> keys_, spareKeys_;
    std::vector<Tie> ties_;
    std::vector<char> scratch_;
    // The block being filled.
    std::size_t blockStart_, blockSize_ = 0;
    std::int32_t count_ = 0;
    std::vector<std::uint32_t> marks_;
    std::vector<std::unique_ptr<EntryList::Block>> blocks_;
};

// Whether some bucket of more than one line holds more bytes than its sort
// should have room for: a sixteenth of the text, or floor if more.
bool crowded(const Rooms& rooms, std::uint64_t bytes, std::size_t floor) {
    const std::uint64_t most = std::max<std::uint64_t>(bytes / 16, floor);
    for (std::size_t v = 0; v < Buckets; ++v)
        if (rooms.count[v] > 1 && rooms.size(v) > most) return true;
    return false;
}

} // namespace

bool loadByBuckets(LineSource& source, const BoundarySizes& sizes, Loaded& out) {
    const int halves = source.halves();
    const auto count = std::make_unique<HalfCount[]>(2);
    inTwoHalves(halves == 2, [&](int h) {
        if (h < halves) countHalf(source, h, count[h]);
    });
    // A half after one that ended the text counts for nothing.
    const int used = halves == 2 && !count[0].ended ? 2 : 1;
    std::size_t lines = 0;
    std::uint64_t bytes = 0;
    for (int h = 0; h < used; ++h) {
        lines += count[h].allLines;
        bytes += count[h].allBytes;
    }
    if (lines > static_cast<std::size_t>(MaxCount) || bytes > UINT32_MAX) throw InsertError();
    if (lines == 0) return true;
    Rooms rooms(count.get(), used);
    if (crowded(rooms, bytes, sizes.bucketBytesFloor)) return false;
    for (int h = 0; h < 2; ++h) {
        count[h].lines = {};
        count[h].bytes = {};
    }

    const bool split = lines >= std::max<std::size_t>(sizes.twoThreadsFromLines, 2);
    const auto size = static_cast<std::size_t>(bytes);
    FreshArray<char> text(size, FreshArray<char>::Map::Later);
    inTwoHalves(split, [&](int h) {
        text.mapIn(h == 0 ? 0 : size / 2, h == 0 ? size / 2 : size - size / 2);
    });
    inTwoHalves(used == 2, [&](int h) {
        if (h < used) placeHalf(source, h, count[h], rooms, text.get());
    });

    // The second thread sorts the buckets from the middle of the bytes on.
    const auto mid = static_cast<std::size_t>(
        std::lower_bound(rooms.start.begin(), rooms.start.end() - 1, size / 2) -
        rooms.start.begin());
    std::vector<std::unique_ptr<EntryList::Block>> blocks[2];
    inTwoHalves(split, [&](int h) {
        const std::size_t from = h == 0 ? 0 : mid, to = h == 0 ? mid : Buckets;
        BucketSorter sorter(text.get(), rooms.start[from], sizes.blockTarget);
        for (std::size_t v = from; v < to; ++v)
            if (rooms.count[v] > 0) sorter.sort(rooms.start[v], rooms.size(v), rooms.count[v]);
        blocks[h] = std::move(sorter).blocks();
    });
    out.blocks = std::move(blocks[0]);
    out.blocks.insert(out.blocks.end(), std::make_move_iterator(blocks[1].begin()),
                      std::make_move_iterator(blocks[1].end()));
    out.arena->bytes = std::move(text);
    out.lines = lines;
    out.bytes = bytes;
    return true;
}

} // namespace kelmor::detail
