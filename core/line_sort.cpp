#include "line_sort.h"

#include "entry.h"
#include "entry_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace kelmor {
namespace {

// A line's sort key: the ranks of its first eight bytes, most significant
// first, 0 past its end. Keys order lines as CompareEntries orders them, up
// to ties among lines that agree in their first eight ranks.
std::uint64_t keyOf(const unsigned char* p, std::size_t len) noexcept {
    std::uint64_t key = 0;
    const std::size_t n = std::min<std::size_t>(len, 8);
    for (std::size_t i = 0; i < n; ++i) key |= std::uint64_t{order::Rank[p[i]]} << (56 - 8 * i);
    return key;
}

} // namespace

std::vector<std::uint32_t> SortedLineStarts(std::string_view text) {
    const auto* base = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();

    std::size_t n = 0;
    for (const unsigned char* p = base; (p = static_cast<const unsigned char*>(
                                             std::memchr(p, '\n', size - (p - base))));
         ++p)
        ++n;

    std::vector<std::uint32_t> starts(n);
    std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]);
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    {
        std::size_t pos = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto* nl =
                static_cast<const unsigned char*>(std::memchr(base + pos, '\n', size - pos));
            const std::size_t len = nl - (base + pos);
            const std::uint64_t key = keyOf(base + pos, len);
            starts[i] = static_cast<std::uint32_t>(pos);
            keys[i] = key;
            for (int d = 0; d < 8; ++d) ++counts[d][(key >> (8 * d)) & 0xFF];
            pos += len + 1;
        }
    }

    // Stable LSD radix sort on the keys, skipping digits all keys share.
    {
        std::unique_ptr<std::uint64_t[]> keys2;
        std::vector<std::uint32_t> starts2;
        for (int d = 0; d < 8; ++d) {
            auto& c = counts[d];
            if (std::any_of(c.begin(), c.end(), [n](std::uint32_t k) { return k == n; })) continue;
            if (!keys2) {
                keys2.reset(new std::uint64_t[n]);
                starts2.resize(n);
            }
            std::array<std::uint32_t, 256> at{};
            std::uint32_t sum = 0;
            for (int v = 0; v < 256; ++v) {
                at[v] = sum;
                sum += c[v];
            }
            const int shift = 8 * d;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t to = at[(keys[i] >> shift) & 0xFF]++;
                keys2[to] = keys[i];
                starts2[to] = starts[i];
            }
            std::swap(keys, keys2);
            starts.swap(starts2);
        }
    }

    // Lines whose keys tie are finished by the full comparison.
    auto line = [&](std::uint32_t s) {
        const char* p = text.data() + s;
        return std::string_view(p, static_cast<const char*>(std::memchr(p, '\n', size - s)) - p);
    };
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && keys[j] == keys[i]) ++j;
        if (j - i > 1)
            std::stable_sort(starts.begin() + i, starts.begin() + j,
                             [&](std::uint32_t a, std::uint32_t b) {
                                 return CompareEntries(line(a), line(b)) < 0;
                             });
        i = j;
    }
    return starts;
}

} // namespace kelmor
