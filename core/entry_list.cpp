#include "entry_list.h"

#include "entry_order.h"
#include "errors.h"
#include "fresh_memory.h"
#include "line_sort.h"
#include "pattern_scan.h"
#include "two_threads.h"
#include "word_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace kelmor {
namespace {

// Every MarkEvery-th entry's offset is remembered, so finding an entry in a
// block scans fewer than MarkEvery lines.
constexpr std::int32_t MarkEvery = 32;

constexpr std::int32_t MaxCount = std::numeric_limits<std::int32_t>::max();

} // namespace

struct EntryList::Block {
    std::vector<char> bytes;          // entries, each followed by '\n'
    std::vector<std::uint32_t> marks; // offset of entry k * MarkEvery
    std::int32_t count = 0;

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
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', bytes.size() - off));
        return {p, static_cast<std::size_t>(nl - p)};
    }

    // Local index of the entry holding byte offset off.
    std::int32_t indexAt(std::size_t off) const noexcept {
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

namespace {

// Copies the lines starting at *from .. *to of text, in that order, into new
// blocks appended to out. Throws std::bad_alloc, leaving in out only blocks
// that are complete (marks and all) and hold at least one line.
//
// The marks are taken as the bytes go in, rather than by remark() after,
// which would find every line's end a second time. Each fresh block's pages
// are mapped in with one call rather than a fault per page: on the machines
// measured, faults on the list's new memory cost the load about as much as
// the copying itself.
void fillBlocks(std::string_view text, const std::uint32_t* from, const std::uint32_t* to,
                std::size_t blockTarget, std::vector<std::unique_ptr<EntryList::Block>>& out) {
    const char* base = text.data();
    EntryList::Block* blk = nullptr;
    try {
        for (const std::uint32_t* it = from; it != to; ++it) {
            if (to - it > 32) __builtin_prefetch(base + it[32]);
            const char* p = base + *it;
            const std::size_t len = detail::findNewline(p, text.size() - *it);
            if (!blk || blk->bytes.size() + len + 1 > blk->bytes.capacity()) {
                out.push_back(std::make_unique<EntryList::Block>());
                blk = out.back().get();
                blk->bytes.reserve(std::max(blockTarget, len + 1));
                PopulateForWrite(blk->bytes.data(), blk->bytes.capacity());
                // Room for the marks of lines of 16 bytes on average; shorter
                // ones make the marks grow as usual.
                blk->marks.reserve(
                    EntryList::Block::marksFor(static_cast<std::int32_t>(std::min<std::size_t>(
                        static_cast<std::size_t>(to - it), blk->bytes.capacity() / 16 + 1))));
            }
            if (blk->count % MarkEvery == 0)
                blk->marks.push_back(static_cast<std::uint32_t>(blk->bytes.size()));
            blk->bytes.insert(blk->bytes.end(), p, p + len + 1);
            ++blk->count;
        }
    } catch (const std::bad_alloc&) {
        if (!out.empty() && out.back()->count == 0) out.pop_back();
        throw;
    }
}

} // namespace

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

    // Take every allocation before anything changes, so a failure leaves the
    // list as it was.
    try {
        if (blocks_.empty()) {
            blocks_.reserve(1);
            blockFirst_.reserve(1);
            blocks_.push_back(std::make_unique<Block>());
            blockFirst_.push_back(0);
        }
        Block& blk = *blocks_[b];
        const std::size_t need = blk.bytes.size() + entry.size() + 1;
        if (need > blk.bytes.capacity()) blk.bytes.reserve(need + need / 8);
        blk.marks.reserve(Block::marksFor(blk.count + 1));
    } catch (const std::bad_alloc&) {
        if (count_ == 0 && blocks_.size() == 1 && blocks_[0]->count == 0) {
            blocks_.clear();
            blockFirst_.clear();
        }
        throw InsertError();
    } catch (const std::length_error&) {
        throw InsertError();
    }

    const std::int32_t index = blockFirst_[b] + local;
    if (listener_) listener_->beginInsert(index);
    Block& blk = *blocks_[b];
    const std::size_t off = blk.offsetOf(local);
    blk.bytes.insert(blk.bytes.begin() + static_cast<std::ptrdiff_t>(off), entry.size() + 1, '\n');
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

void EntryList::splitBlock(std::size_t b) noexcept {
    // Splitting only keeps inserts cheap; when memory is short, skip it.
    try {
        Block& blk = *blocks_[b];
        const std::int32_t keep = blk.count / 2;
        const std::size_t cut = blk.offsetOf(keep);
        auto tail = std::make_unique<Block>();
        tail->bytes.assign(blk.bytes.begin() + static_cast<std::ptrdiff_t>(cut), blk.bytes.end());
        tail->count = blk.count - keep;
        tail->marks.reserve(Block::marksFor(tail->count));
        tail->remark();
        blocks_.reserve(blocks_.size() + 1);
        blockFirst_.reserve(blockFirst_.size() + 1);
        blk.bytes.resize(cut);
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
    blk.bytes.erase(blk.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                    blk.bytes.begin() + static_cast<std::ptrdiff_t>(to));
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
    count_ = 0;
    textSize_ = 0;
    selected_ = -1;
}

void EntryList::clear() {
    if (listener_) listener_->beginReset();
    dropAll();
    if (listener_) listener_->endReset();
}

void EntryList::assignText(std::string_view text) {
    struct ResetGuard {
        ListListener* l;
        ~ResetGuard() {
            if (l) l->endReset();
        }
    } guard{listener_};
    if (listener_) listener_->beginReset();
    dropAll();

    std::vector<std::uint32_t> order;
    try {
        if (text.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
        order = SortedLineStarts(text, sizes_);
    } catch (const std::bad_alloc&) {
        throw InsertError();
    }
    if (order.size() > static_cast<std::size_t>(MaxCount)) throw InsertError();

    // Copy the lines into blocks in list order, the two halves of the order
    // at once. On failure the blocks made so far hold the smallest lines: a
    // sorted part of the file.
    const std::size_t n = order.size();
    const std::size_t mid = n >= sizes_.twoThreadsFromLines ? n / 2 : n;
    std::vector<std::unique_ptr<Block>> parts[2];
    bool failed[2] = {false, false};
    auto fillPart = [&](int k) {
        try {
            fillBlocks(text, order.data() + (k == 0 ? 0 : mid), order.data() + (k == 0 ? mid : n),
                       sizes_.blockTarget, parts[k]);
        } catch (const std::bad_alloc&) {
            failed[k] = true;
        }
    };
    InTwoParts(mid < n, fillPart);

    // Appends a part's blocks; false, appending none, when memory runs out.
    auto adopt = [&](std::vector<std::unique_ptr<Block>>& part) {
        try {
            blocks_.reserve(blocks_.size() + part.size());
            blockFirst_.reserve(blocks_.size() + part.size());
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (auto& blk : part) {
            blockFirst_.push_back(count_);
            count_ += blk->count;
            textSize_ += static_cast<std::int64_t>(blk->bytes.size()) - blk->count;
            blocks_.push_back(std::move(blk));
        }
        return true;
    };
    if (!adopt(parts[0]) || failed[0] || !adopt(parts[1]) || failed[1]) throw InsertError();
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
    InTwoParts(blocks_.size() - alone >= sizes_.twoThreadsFromBlocks, [&](int k) {
        if (k == 0) {
            hits[0] = findInBlocks(alone, mid, 0, pattern, nullptr);
            if (hits[0] >= 0) firstFound.store(true, std::memory_order_relaxed);
        } else {
            hits[1] = findInBlocks(mid, blocks_.size(), 0, pattern, &firstFound);
        }
    });
    return hits[0] >= 0 ? hits[0] : hits[1];
}

std::int32_t EntryList::findInBlocks(std::size_t from, std::size_t to, std::size_t off,
                                     std::string_view pattern,
                                     const std::atomic<bool>* stop) const noexcept {
    for (std::size_t b = from; b < to; ++b, off = 0) {
        if (stop && stop->load(std::memory_order_relaxed)) return -1;
        const Block& blk = *blocks_[b];
        const char* base = blk.bytes.data();
        const std::size_t at =
            off + detail::findPattern({base + off, blk.bytes.size() - off}, pattern);
        if (at < blk.bytes.size()) return blockFirst_[b] + blk.indexAt(at);
    }
    return -1;
}

void EntryList::forEachRun(const std::function<void(std::string_view)>& fn) const {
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
