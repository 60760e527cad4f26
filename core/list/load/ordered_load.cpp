// The list's load: the lines sorted and put in place with one copy of the
// text in memory.
//
// A text in order, as every save writes it, is read once: each chunk goes
// straight into the buffer the list keeps as its bytes, its line ends are
// made '\n' where they lie, each line is checked against the one before it,
// and the runs of the list are cut as the lines come.
//
// At the first line out of order the load by groups takes over
// (group_load.h), with the lines taken so far in memory and the rest read
// twice: once to count the lines of each group of lines that begin alike,
// once to copy each into its group's span, where the group is then sorted.
// Should the lines crowd into so few groups that sorting one alone would
// need too much room, the load by keys (key_load.h) reads them twice
// instead. Either way the text is never held twice, and the file's own
// copy, read from the page cache a chunk at a time, never joins the list's.

#include "core/list/load/load.h"

#include "core/errors.h"
#include "core/list/fresh_memory.h"
#include "core/list/load/group_load.h"
#include "core/list/load/key_load.h"
#include "core/list/load/rank_sort.h"
#include "core/list/two_threads.h"
#include "core/text/entry.h"
#include "core/text/line_rules.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelmor::detail {
namespace {

// One half of a text read straight into its place in a buffer, each chunk
// as it comes: its line ends made '\n' where they lie, each line checked
// against the one before it, and the lines cut into runs. The half's bytes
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
                atEnd ? filled_ : afterLastLineEnd(base_, seen > raw_ ? seen - 1 : raw_, filled_);
            if (cut > limit_) limit_ = cut;
            if (!takeLines()) return false;
            if (ended_ || atEnd) break;
        }
        cutter_.close();
        return true;
    }

    std::vector<LoadedRun>& runs() noexcept { return cutter_.runs(); }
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
            const std::size_t len = findLineEnd(p, limit_ - r);
            std::size_t next = r + len;
            bool nul = false;
            if (next < limit_) {
                const char c = p[len];
                nul = c == '\0';
                ++next;
                if (c == '\r' && next < limit_ && base_[next] == '\n') ++next;
            }
            if (!nul || len > 0) {
                if (!follows(p, len, limit_ - r)) {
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

    // Whether the len bytes at p (readable from there) come at or after the
    // last line taken. The keys tell most neighbours apart; the keys of the
    // next eight bytes most of those that tie on their first eight (a word
    // and the start of its translation, in a dictionary); the whole compare
    // the rest.
    bool follows(const char* p, std::size_t len, std::size_t readable) {
        const std::uint64_t key = lineKey(p, len, readable);
        if (lines_ > 0 && key <= lastKey_) {
            if (key < lastKey_) return false;
            const int next = nextKeysCompare(p, len, readable);
            if (next < 0 || (next == 0 && CompareEntries(last(), {p, len}) > 0)) return false;
        }
        lastKey_ = key;
        return true;
    }

    // For a line that ties with the last one on its first eight bytes: how
    // the keys of their next eight compare (0 when either is no longer).
    int nextKeysCompare(const char* p, std::size_t len, std::size_t readable) const noexcept {
        if (len <= 8 || lastLen_ <= 8) return 0;
        const std::uint64_t next = lineKey(p + 8, len - 8, readable - 8);
        const std::uint64_t lastNext = lineKey(base_ + lastAt_ + 8, lastLen_ - 8);
        return next < lastNext ? -1 : next > lastNext ? 1 : 0;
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
    std::uint64_t lastKey_ = 0;
    bool ended_ = false;
    RunCutter cutter_;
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
    bool wantsFirst() const noexcept override { return rest_.wantsFirst(); }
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
// load by groups, which takes the lines read so far from memory and reads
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
            // its lines go to the load by groups anyway. The first reads on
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
            auto& r = half_[k]->runs();
            out.runs.insert(out.runs.end(), std::make_move_iterator(r.begin()),
                            std::make_move_iterator(r.end()));
        }
        // The second half's memory is not the list's when the first ended
        // the text (as in a UTF-16 file).
        if (used_ < halves_) memory_.keepFirst(half_[0]->written());
        out.text = std::move(memory_);
        out.lines = lines;
        out.bytes = bytes;
    }

    // The load by groups instead, for a text with a line out of order. The
    // lines taken move out of the mapping, which then goes back to the
    // system before the load by groups maps its own: most often a file out of
    // order is so from its first lines, and the mapping holds little more
    // than its first chunks, read again from where the lines taken end
    // rather than kept beside the load by groups's memory.
    void sortInstead(Loaded& out) {
        std::string kept[2];
        ResumedSource rest(source_);
        for (int k = 0; k < halves_; ++k) {
            kept[k].assign(memory_.get() + (k == 0 ? 0 : size0_), half_[k]->written());
            // A half whose text a NUL ended says so to the load by groups too.
            if (half_[k]->ended()) kept[k].push_back('\0');
            rest.setHalf(k, kept[k], half_[k]->resumeAt());
        }
        half_[0].reset();
        half_[1].reset();
        memory_ = {};
        if (!loadByGroups(rest, sizes_, out)) loadByKeys(rest, sizes_, out);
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

} // namespace

Loaded loadLines(LineSource& source, const BoundarySizes& sizes) {
    Loaded out;
    InOrderLoad load(source, sizes);
    if (load.read())
        load.handOver(out);
    else
        load.sortInstead(out);
    return out;
}

} // namespace kelmor::detail
