#pragma once

// The list's blocks: the list alone makes them, from what it inserts and
// from the runs a load gives it. Internal to the list.

#include "core/list/block_bytes.h"
#include "core/list/entry_list.h"
#include "core/list/fresh_memory.h"
#include "core/list/load/loaded.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace kelmor {

using detail::MarkEvery;
using detail::MaxCount;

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

} // namespace kelmor
