#include "core/list/type_ahead.h"

#include "core/text/entry_order.h"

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

std::size_t leadingSpaces(std::string_view text) noexcept {
    const std::size_t n = text.find_first_not_of(' ');
    return n == std::string_view::npos ? text.size() : n;
}

// The first index in [lo, hi) for which pred holds, pred being false up to
// some index and true from there on.
template <class Pred> std::int32_t firstWhere(std::int32_t lo, std::int32_t hi, const Pred& pred) {
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (pred(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

} // namespace

std::int32_t FirstEntryStartingWith(const EntryList& list, std::string_view prefix) {
    const std::size_t typedSpaces = leadingSpaces(prefix);
    prefix.remove_prefix(typedSpaces);
    const int spaceRank = order::Rank[' '];
    if (prefix.empty() && typedSpaces > 0) {
        // Spaces alone match the leading spaces of an entry, as they would
        // before a letter: the first entry that has some. The list is sorted
        // by first byte, and no other byte sorts as a space does.
        const std::int32_t i = firstWhere(0, list.count(), [&](auto k) {
            const std::string_view e = list.at(k);
            return !e.empty() && order::Rank[static_cast<unsigned char>(e[0])] >= spaceRank;
        });
        return i < list.count() && list.at(i).starts_with(' ') ? i : -1;
    }
    if (prefix.empty()) return list.count() > 0 ? 0 : -1;

    // [lo, hi) holds the entries with at least `spaces` leading spaces, in
    // three groups by the byte after them: below a space (or none), a space
    // (more leading spaces: the next round looks there), above a space. The
    // outer groups are sorted by what follows the spaces. A match in a lower
    // group comes before everything nested inside; one in an upper group comes
    // after it, so the innermost upper match is the first of those.
    std::int32_t lo = 0, hi = list.count(), upperMatch = -1;
    while (lo < hi) {
        const std::size_t spaces =
            std::min(leadingSpaces(list.at(lo)), leadingSpaces(list.at(hi - 1)));
        const auto rankAfter = [&](std::int32_t i) {
            const std::string_view e = list.at(i);
            return e.size() > spaces ? order::Rank[static_cast<unsigned char>(e[spaces])] : 0;
        };
        const std::int32_t middle =
            firstWhere(lo, hi, [&](auto i) { return rankAfter(i) >= spaceRank; });
        const std::int32_t upper =
            firstWhere(middle, hi, [&](auto i) { return rankAfter(i) > spaceRank; });
        const auto firstMatchIn = [&](std::int32_t from, std::int32_t to) {
            const std::int32_t i = firstWhere(from, to, [&](auto k) {
                return comparePrefix(list.at(k).substr(spaces), prefix) >= 0;
            });
            return i < to && comparePrefix(list.at(i).substr(spaces), prefix) == 0 ? i : -1;
        };
        if (const std::int32_t found = firstMatchIn(lo, middle); found >= 0) return found;
        if (const std::int32_t found = firstMatchIn(upper, hi); found >= 0) upperMatch = found;
        lo = middle;
        hi = upper;
    }
    return upperMatch;
}

} // namespace kelmor
