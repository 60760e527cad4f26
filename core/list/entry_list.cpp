#include "core/list/entry_list.h"

#include "core/errors.h"
#include "core/list/block_bytes.h"
#include "core/list/fresh_memory.h"
#include "core/list/load/line_source.h"
#include "core/list/load/load.h"
#include "core/list/load/loaded.h"
#include "core/list/two_threads.h"
#include "core/text/entry_order.h"
#include "core/text/pattern_scan.h"
#include "core/text/word_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace kelmor {

using detail::MarkEvery;
using detail::MaxCount;

// The list's blocks: the list alone makes them, from what it inserts and
// from the runs a load gives it.
struct EntryList::Block {
    detail::BlockBytes bytes;         // entries, each followed by '\n'
    std::vector<std::uint32_t> marks; // offset of entry k * MarkEvery
    std::int32_t count = 0;
    // Set for a block of one long entry: keeps its bytes, which then never
    // change, alive for whoever shows them after the list lets them go.
    std::shared_ptr<const void> keep;

    bool isLong() const noexcept { return keep != nullptr; }

    // Offset of local entry j (0 <= j <= count).
    std::size_t offsetOf(std::int32_t j) const noexcept {
        if (j >= count) return bytes.size();
        std::size_t off = marks[j / MarkEvery];
        const char* base = bytes.data();
        for (std::int32_t k = j % MarkEvery; k > 0; --k)
            off = static_cast<const char*>(std::memchr(base + off, '\n', bytes.size() - off)) -
                  base + 1;
        return off;
    }

    std::string_view entry(std::int32_t j) const noexcept {
        const std::size_t off = offsetOf(j);
        const char* p = bytes.data() + off;
        // The last entry ends at the block's end, which a long entry's scan
        // would take long to find.
        const char* nl = j == count - 1
                             ? bytes.data() + bytes.size() - 1
                             : static_cast<const char*>(std::memchr(p, '\n', bytes.size() - off));
        return {p, static_cast<std::size_t>(nl - p)};
    }

    // Local index of the entry holding byte offset off.
    std::int32_t indexAt(std::size_t off) const noexcept {
        if (count == 1) return 0;
        auto it = std::upper_bound(marks.begin(), marks.end(), static_cast<std::uint32_t>(off));
        auto k = static_cast<std::int32_t>(it - marks.begin()) - 1;
        std::int32_t j = k * MarkEvery;
        const char* base = bytes.data();
        std::size_t pos = marks[k];
        for (;;) {
            const char* nl =
                static_cast<const char*>(std::memchr(base + pos, '\n', bytes.size() - pos));
            if (static_cast<std::size_t>(nl - base) >= off) return j;
            pos = nl - base + 1;
            ++j;
        }
    }

    // Rebuilds the marks from the bytes. Marks never grow past the capacity
    // reserved beforehand, so this cannot throw.
    void remark() noexcept {
        marks.clear();
        const char* base = bytes.data();
        std::size_t pos = 0;
        for (std::int32_t j = 0; j < count; ++j) {
            if (j % MarkEvery == 0) marks.push_back(static_cast<std::uint32_t>(pos));
            pos = static_cast<const char*>(std::memchr(base + pos, '\n', bytes.size() - pos)) -
                  base + 1;
        }
    }

    static std::size_t marksFor(std::int32_t n) { return (n + MarkEvery - 1) / MarkEvery; }
};

// The buffer the load put the entries in, which its blocks keep as their
// bytes until they change.
struct EntryList::Arena {
    FreshArray<char> bytes;
};

EntryList::EntryList(const BoundarySizes& sizes) : sizes_(sizes) {}
EntryList::~EntryList() = default;

std::size_t EntryList::blockOf(std::int32_t index) const noexcept {
    auto it = std::upper_bound(blockFirst_.begin(), blockFirst_.end(), index);
    return static_cast<std::size_t>(it - blockFirst_.begin()) - 1;
}

void EntryList::rebuildBlockIndex(std::size_t from) noexcept {
    std::int32_t first = from == 0 ? 0 : blockFirst_[from - 1] + blocks_[from - 1]->count;
    for (std::size_t b = from; b < blocks_.size(); ++b) {
        blockFirst_[b] = first;
        first += blocks_[b]->count;
    }
}

std::string_view EntryList::at(std::int32_t index) const {
    if (index < 0 || index >= count_) throw IndexError(index);
    const std::size_t b = blockOf(index);
    return blocks_[b]->entry(index - blockFirst_[b]);
}

SharedBytes EntryList::lineAt(std::int32_t index) const {
    if (index < 0 || index >= count_) throw IndexError(index);
    const Block& blk = *blocks_[blockOf(index)];
    if (blk.isLong()) return {blk.keep, {blk.bytes.data(), blk.bytes.size()}};
    return SharedBytes::copyOf(at(index), "\n");
}

namespace {

// The whole pages of a long entry in the load's buffer go back to the system
// once neither the list nor a display holds it.
class ArenaRange {
  public:
    ArenaRange(std::shared_ptr<EntryList::Arena> arena, const char* p, std::size_t n) noexcept
        : arena_(std::move(arena)), p_(p), n_(n) {}
    ArenaRange(const ArenaRange&) = delete;
    ArenaRange& operator=(const ArenaRange&) = delete;
    ~ArenaRange() {
        if (arena_.use_count() > 1) detail::giveBackPages(p_, n_);
    }

  private:
    std::shared_ptr<EntryList::Arena> arena_;
    const char* p_;
    std::size_t n_;
};

// A block of one entry: a long one in a buffer of its own, shared.
std::unique_ptr<EntryList::Block> blockOfOne(std::string_view entry, bool isLong) {
    auto blk = std::make_unique<EntryList::Block>();
    blk->marks.push_back(0);
    blk->count = 1;
    const std::size_t n = entry.size() + 1;
    if (isLong) {
        std::shared_ptr<char[]> text(new char[n]);
        std::memcpy(text.get(), entry.data(), entry.size());
        text[entry.size()] = '\n';
        blk->bytes.view(text.get(), n);
        blk->keep = std::move(text);
    } else {
        blk->bytes.reserve(n);
        blk->bytes.insert(0, n, '\n');
        std::memcpy(blk->bytes.data(), entry.data(), entry.size());
    }
    return blk;
}

// A block viewing [from, from + n) of base, holding count entries.
std::unique_ptr<EntryList::Block> viewBlock(char* base, std::size_t from, std::size_t n,
                                            std::int32_t count) {
    auto blk = std::make_unique<EntryList::Block>();
    blk->bytes.view(base + from, n);
    blk->count = count;
    blk->marks.reserve(EntryList::Block::marksFor(count));
    blk->remark();
    return blk;
}

// A block of its own holding blk's entries from local entry from on, which
// start at byte cut.
std::unique_ptr<EntryList::Block> copyOfTail(const EntryList::Block& blk, std::int32_t from,
                                             std::size_t cut) {
    auto tail = std::make_unique<EntryList::Block>();
    tail->bytes.assign(blk.bytes.data() + cut, blk.bytes.size() - cut);
    tail->count = blk.count - from;
    tail->marks.reserve(EntryList::Block::marksFor(tail->count));
    tail->remark();
    return tail;
}

// A block of the load's run, its bytes left where they lie.
std::unique_ptr<EntryList::Block> blockOfRun(detail::LoadedRun& run) {
    auto blk = std::make_unique<EntryList::Block>();
    blk->bytes.view(run.bytes, run.size);
    blk->count = run.count;
    blk->marks = std::move(run.marks);
    return blk;
}

// Gives each entry longer than longFrom bytes in the load's blocks, which
// lie in arena, a block of its own there; the blocks around it keep the
// rest. Throws std::bad_alloc.
void setLongEntriesApart(std::vector<std::unique_ptr<EntryList::Block>>& blocks,
                         const std::shared_ptr<EntryList::Arena>& arena, std::size_t longFrom) {
    using Block = EntryList::Block;
    auto pin = [&](Block& blk) {
        blk.keep = std::make_shared<ArenaRange>(arena, blk.bytes.data(), blk.bytes.size());
    };
    std::vector<std::unique_ptr<Block>> out;
    out.reserve(blocks.size());
    for (auto& blk : blocks) {
        // Only a block longer than that can hold such an entry.
        if (blk->bytes.size() <= longFrom + 1) {
            out.push_back(std::move(blk));
            continue;
        }
        if (blk->count == 1) {
            pin(*blk);
            out.push_back(std::move(blk));
            continue;
        }
        char* base = blk->bytes.data();
        const std::size_t size = blk->bytes.size();
        std::size_t shortFrom = 0, pos = 0;
        std::int32_t shortCount = 0;
        for (std::int32_t j = 0; j < blk->count; ++j) {
            const std::size_t len =
                static_cast<const char*>(std::memchr(base + pos, '\n', size - pos)) - (base + pos);
            if (len <= longFrom) {
                ++shortCount;
                pos += len + 1;
                continue;
            }
            if (shortCount > 0)
                out.push_back(viewBlock(base, shortFrom, pos - shortFrom, shortCount));
            auto alone = std::make_unique<Block>();
            alone->bytes.view(base + pos, len + 1);
            alone->marks.push_back(0);
            alone->count = 1;
            pin(*alone);
            out.push_back(std::move(alone));
            pos += len + 1;
            shortFrom = pos;
            shortCount = 0;
        }
        if (shortFrom == 0) // short entries only: the block stays as it is
            out.push_back(std::move(blk));
        else if (shortCount > 0)
            out.push_back(viewBlock(base, shortFrom, pos - shortFrom, shortCount));
    }
    blocks = std::move(out);
}

// The load's runs, whose bytes lie in arena, as the list's blocks, each
// entry longer than longFrom bytes in a block of its own.
std::vector<std::unique_ptr<EntryList::Block>>
blocksOfRuns(std::vector<detail::LoadedRun>& runs, const std::shared_ptr<EntryList::Arena>& arena,
             std::size_t longFrom) {
    std::vector<std::unique_ptr<EntryList::Block>> blocks;
    blocks.reserve(runs.size());
    for (auto& run : runs)
        blocks.push_back(blockOfRun(run));
    setLongEntriesApart(blocks, arena, longFrom);
    return blocks;
}

// The index of each block's first entry.
std::vector<std::int32_t>
firstIndices(const std::vector<std::unique_ptr<EntryList::Block>>& blocks) {
    std::vector<std::int32_t> firsts;
    firsts.reserve(blocks.size());
    std::int32_t index = 0;
    for (const auto& blk : blocks) {
        firsts.push_back(index);
        index += blk->count;
    }
    return firsts;
}

} // namespace

std::int32_t EntryList::insert(std::string_view entry) {
    if (entry.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::invalid_argument("an entry cannot hold CR, LF or NUL");
    if (count_ == MaxCount) throw InsertError();

    // The last block whose first entry is not above the new one, then the
    // place after every entry equal to it.
    std::size_t b = 0;
    std::int32_t local = 0;
    if (!blocks_.empty()) {
        auto it = std::upper_bound(blocks_.begin() + 1, blocks_.end(), entry,
                                   [](std::string_view e, const std::unique_ptr<Block>& blk) {
                                       return CompareEntries(e, blk->entry(0)) < 0;
                                   });
        b = static_cast<std::size_t>(it - blocks_.begin()) - 1;
        const Block& blk = *blocks_[b];
        std::int32_t lo = 0, hi = blk.count;
        while (lo < hi) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            if (CompareEntries(entry, blk.entry(mid)) < 0)
                hi = mid;
            else
                lo = mid + 1;
        }
        local = lo;
    }
    if (blocks_.empty() || entry.size() > sizes_.blockTarget) return insertApart(b, local, entry);
    if (!blocks_[b]->isLong()) return insertInto(b, local, entry);
    // A long entry's block never changes: the short block after it takes a
    // short one that goes right after it.
    if (local == 1 && b + 1 < blocks_.size() && !blocks_[b + 1]->isLong())
        return insertInto(b + 1, 0, entry);
    return insertApart(b, local, entry);
}

std::int32_t EntryList::indexOf(std::string_view entry) const {
    std::int32_t lo = 0, hi = count_;
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (CompareEntries(at(mid), entry) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count_ && at(lo) == entry ? lo : -1;
}

// Inserts entry as local entry of block b, a short one.
std::int32_t EntryList::insertInto(std::size_t b, std::int32_t local, std::string_view entry) {
    // Take every allocation before anything changes, so a failure leaves the
    // list as it was.
    try {
        Block& blk = *blocks_[b];
        const std::size_t need = blk.bytes.size() + entry.size() + 1;
        if (need > blk.bytes.capacity()) blk.bytes.reserve(need + need / 8);
        blk.marks.reserve(Block::marksFor(blk.count + 1));
    } catch (const std::bad_alloc&) {
        throw InsertError();
    } catch (const std::length_error&) {
        throw InsertError();
    }

    const std::int32_t index = blockFirst_[b] + local;
    if (listener_) listener_->beginInsert(index);
    Block& blk = *blocks_[b];
    const std::size_t off = blk.offsetOf(local);
    blk.bytes.insert(off, entry.size() + 1, '\n');
    std::memcpy(blk.bytes.data() + off, entry.data(), entry.size());
    ++blk.count;
    blk.remark();
    ++count_;
    textSize_ += static_cast<std::int64_t>(entry.size());
    for (std::size_t k = b + 1; k < blocks_.size(); ++k)
        ++blockFirst_[k];
    if (selected_ >= index) ++selected_;
    if (listener_) listener_->endInsert(index);

    if (blk.bytes.size() > 2 * sizes_.blockTarget && blk.count >= 2) splitBlock(b);
    return index;
}

// Inserts entry in a block of its own before local entry of block b (or
// into an empty list): a long entry always, a short one beside a long one.
// A short block b is cut there first.
std::int32_t EntryList::insertApart(std::size_t b, std::int32_t local, std::string_view entry) {
    std::unique_ptr<Block> alone, tail;
    std::size_t at = 0; // where the new block goes
    std::size_t cut = 0;
    try {
        alone = blockOfOne(entry, entry.size() > sizes_.blockTarget);
        if (!blocks_.empty()) {
            Block& blk = *blocks_[b];
            at = local == 0 ? b : b + 1;
            if (local > 0 && local < blk.count) {
                // Only a short block holds more than one entry.
                cut = blk.offsetOf(local);
                tail = copyOfTail(blk, local, cut);
            }
        }
        blocks_.reserve(blocks_.size() + 2);
        blockFirst_.reserve(blockFirst_.size() + 2);
    } catch (const std::bad_alloc&) {
        throw InsertError();
    } catch (const std::length_error&) {
        throw InsertError();
    }

    const std::int32_t index = blocks_.empty() ? 0 : blockFirst_[b] + local;
    if (listener_) listener_->beginInsert(index);
    if (tail) {
        Block& blk = *blocks_[b];
        blk.bytes.shrinkTo(cut);
        blk.count = local;
        blk.remark();
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(tail));
        blockFirst_.insert(blockFirst_.begin() + static_cast<std::ptrdiff_t>(at), 0);
    }
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(alone));
    blockFirst_.insert(blockFirst_.begin() + static_cast<std::ptrdiff_t>(at), 0);
    rebuildBlockIndex(at);
    ++count_;
    textSize_ += static_cast<std::int64_t>(entry.size());
    if (selected_ >= index) ++selected_;
    if (listener_) listener_->endInsert(index);
    return index;
}

void EntryList::splitBlock(std::size_t b) noexcept {
    // Splitting only keeps inserts cheap; when memory is short, skip it.
    try {
        Block& blk = *blocks_[b];
        const std::int32_t keep = blk.count / 2;
        const std::size_t cut = blk.offsetOf(keep);
        auto tail = copyOfTail(blk, keep, cut);
        blocks_.reserve(blocks_.size() + 1);
        blockFirst_.reserve(blockFirst_.size() + 1);
        blk.bytes.shrinkTo(cut);
        blk.count = keep;
        blk.remark();
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(tail));
        blockFirst_.insert(blockFirst_.begin() + static_cast<std::ptrdiff_t>(b) + 1, 0);
        rebuildBlockIndex(b + 1);
    } catch (...) {
    }
}

void EntryList::removeAt(std::int32_t index) {
    if (index < 0 || index >= count_) throw IndexError(index);
    const std::size_t b = blockOf(index);
    const std::int32_t local = index - blockFirst_[b];
    if (listener_) listener_->beginRemove(index);
    Block& blk = *blocks_[b];
    const std::size_t from = blk.offsetOf(local);
    const std::size_t to = blk.offsetOf(local + 1);
    textSize_ -= static_cast<std::int64_t>(to - from - 1);
    blk.bytes.erase(from, to);
    --blk.count;
    --count_;
    if (blk.count == 0) {
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
        blockFirst_.erase(blockFirst_.begin() + static_cast<std::ptrdiff_t>(b));
        rebuildBlockIndex(b);
    } else {
        blk.remark();
        for (std::size_t k = b + 1; k < blocks_.size(); ++k)
            --blockFirst_[k];
    }
    const bool wasSelected = selected_ == index;
    if (wasSelected)
        selected_ = -1;
    else if (selected_ > index)
        --selected_;
    if (listener_) listener_->endRemove(index);
    if (wasSelected && listener_) listener_->selectionSet(-1);
}

void EntryList::dropAll() noexcept {
    blocks_.clear();
    blockFirst_.clear();
    blocks_.shrink_to_fit();
    blockFirst_.shrink_to_fit();
    arena_.reset();
    count_ = 0;
    textSize_ = 0;
    selected_ = -1;
}

void EntryList::clear() {
    if (listener_) listener_->beginReset();
    dropAll();
    if (listener_) listener_->endReset();
}

void EntryList::takeFrom(EntryList& other) {
    if (listener_) listener_->beginReset();
    dropAll();
    blocks_ = std::move(other.blocks_);
    blockFirst_ = std::move(other.blockFirst_);
    arena_ = std::move(other.arena_);
    count_ = other.count_;
    textSize_ = other.textSize_;
    other.dropAll();
    if (listener_) listener_->endReset();
}

void EntryList::assignLines(LineSource& source) {
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<std::int32_t> firsts;
    auto arena = std::make_shared<Arena>();
    detail::Loaded loaded;
    try {
        loaded = detail::loadLines(source, sizes_);
        arena->bytes = std::move(loaded.text);
        blocks = blocksOfRuns(loaded.runs, arena, sizes_.blockTarget);
        firsts = firstIndices(blocks);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    if (listener_) listener_->beginReset();
    dropAll();
    blocks_ = std::move(blocks);
    blockFirst_ = std::move(firsts);
    arena_ = std::move(arena);
    count_ = static_cast<std::int32_t>(loaded.lines);
    textSize_ = static_cast<std::int64_t>(loaded.bytes - loaded.lines);
    if (listener_) listener_->endReset();
}

void EntryList::assignText(std::string_view text) {
    TextSource source(text, sizes_.twoThreadsFromBytes);
    assignLines(source);
}

std::int32_t EntryList::find(std::int32_t first, std::string_view pattern) const noexcept {
    if (first < 0) first = 0;
    if (first >= count_ || pattern.empty()) return first < count_ ? first : -1;
    // No entry holds a line end, so such a pattern is in none of them; this
    // also keeps a match from spanning two entries.
    if (pattern.find('\n') != std::string_view::npos) return -1;
    const std::size_t b = blockOf(first);
    const std::size_t off = blocks_[b]->offsetOf(first - blockFirst_[b]);
    const std::size_t alone = std::min(blocks_.size(), b + sizes_.findAloneBlocks);
    const std::int32_t hit = findInBlocks(b, alone, off, pattern, nullptr);
    if (hit >= 0 || alone == blocks_.size()) return hit;

    // The rest in two halves at once: one core cannot read memory as fast as
    // two, and a press that finds nothing reads the whole list. The second
    // half gives up once the first has a hit, which comes before all of its.
    const std::size_t mid = alone + (blocks_.size() - alone) / 2;
    std::int32_t hits[2] = {-1, -1};
    std::atomic<bool> firstFound{false};
    inTwoHalves(blocks_.size() - alone >= sizes_.twoThreadsFromBlocks, [&](int k) {
        if (k == 0) {
            hits[0] = findInBlocks(alone, mid, 0, pattern, nullptr);
            if (hits[0] >= 0) firstFound.store(true, std::memory_order_relaxed);
        } else {
            hits[1] = findInBlocks(mid, blocks_.size(), 0, pattern, &firstFound);
        }
    });
    return hits[0] >= 0 ? hits[0] : hits[1];
}

// Where pattern first is in text, or text.size(): a long entry's text in two
// halves at once, as the list's blocks are.
std::size_t EntryList::findInText(std::string_view text, std::string_view pattern) const noexcept {
    if (text.size() < sizes_.twoThreadsFromBytes || text.size() < 2 * pattern.size())
        return detail::findPattern(text, pattern);
    // The first half holds the starts before mid, and a match from one of
    // them reaches past it.
    const std::size_t mid = text.size() / 2;
    const std::string_view head = text.substr(0, mid + pattern.size() - 1);
    const std::string_view tail = text.substr(mid);
    std::size_t hits[2] = {head.size(), tail.size()};
    inTwoHalves(true, [&](int k) { hits[k] = detail::findPattern(k == 0 ? head : tail, pattern); });
    if (hits[0] < head.size()) return hits[0];
    return hits[1] < tail.size() ? mid + hits[1] : text.size();
}

std::int32_t EntryList::findInBlocks(std::size_t from, std::size_t to, std::size_t off,
                                     std::string_view pattern,
                                     const std::atomic<bool>* stop) const noexcept {
    for (std::size_t b = from; b < to; ++b, off = 0) {
        if (stop && stop->load(std::memory_order_relaxed)) return -1;
        const Block& blk = *blocks_[b];
        const char* base = blk.bytes.data();
        const std::size_t at = off + findInText({base + off, blk.bytes.size() - off}, pattern);
        if (at < blk.bytes.size()) return blockFirst_[b] + blk.indexAt(at);
    }
    return -1;
}

void EntryList::forEachBlock(const std::function<void(std::string_view)>& fn) const {
    for (const auto& blk : blocks_)
        fn({blk->bytes.data(), blk->bytes.size()});
}

void EntryList::setSelectedIndex(std::int32_t index) {
    if (index < -1 || index >= count_) return;
    selected_ = index;
    if (listener_) listener_->selectionSet(index);
}

void EntryList::selectByUser(std::int32_t index) {
    if (index < -1 || index >= count_) return;
    selected_ = index;
}

} // namespace kelmor
