#include "type_ahead.h"

#include "entry_order.h"

#include <algorithm>

namespace kelmor {
namespace {

// Compares the first prefix.size() bytes of entry with prefix by weight alone.
int comparePrefix(std::string_view entry, std::string_view prefix) noexcept {
    const std::size_t n = std::min(entry.size(), prefix.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int d = order::Rank[static_cast<unsigned char>(entry[i])] -
                      order::Rank[static_cast<unsigned char>(prefix[i])];
        if (d != 0) return d;
    }
    return entry.size() < prefix.size() ? -1 : 0;
}

} // namespace

std::int32_t FirstEntryStartingWith(const EntryList& list, std::string_view prefix) {
    // Entries' leading bytes, by weight, never decrease along the list.
    std::int32_t lo = 0, hi = list.count();
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (comparePrefix(list.at(mid), prefix) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < list.count() && comparePrefix(list.at(lo), prefix) == 0 ? lo : -1;
}

} // namespace kelmor
