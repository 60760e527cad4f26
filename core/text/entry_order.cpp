#include "core/text/entry_order.h"

#include "core/text/entry.h"
#include "core/text/word_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelmor::order {
namespace {

constexpr std::array<std::uint16_t, 256> makeWeights() {
    std::array<std::uint16_t, 256> w{};
    for (int b = 0; b < 256; ++b)
        w[b] = static_cast<std::uint16_t>(b);
    for (int b = 'A'; b <= 'Z'; ++b)
        w[b] = static_cast<std::uint16_t>(b - 'A' + 'a');
    // а..я are 0xE0..0xFF without ё; А..Я are 0xC0..0xDF. ё sits after е.
    for (int i = 0; i < 32; ++i) {
        const auto weight = static_cast<std::uint16_t>(256 + i + (i >= 6 ? 1 : 0));
        w[0xE0 + i] = weight;
        w[0xC0 + i] = weight;
    }
    w[0xB8] = 262; // ё
    w[0xA8] = 262; // Ё
    // The code page's other capitals and their small forms.
    constexpr std::uint8_t pairs[][2] = {
        {0x80, 0x90}, // Ђ ђ
        {0x81, 0x83}, // Ѓ ѓ
        {0x8A, 0x9A}, // Љ љ
        {0x8C, 0x9C}, // Њ њ
        {0x8D, 0x9D}, // Ќ ќ
        {0x8E, 0x9E}, // Ћ ћ
        {0x8F, 0x9F}, // Џ џ
        {0xA1, 0xA2}, // Ў ў
        {0xA3, 0xBC}, // Ј ј
        {0xA5, 0xB4}, // Ґ ґ
        {0xAA, 0xBA}, // Є є
        {0xAF, 0xBF}, // Ї ї
        {0xB2, 0xB3}, // І і
        {0xBD, 0xBE}, // Ѕ ѕ
    };
    for (const auto& p : pairs)
        w[p[0]] = p[1];
    return w;
}

constexpr std::array<std::uint8_t, 256> makeRanks(const std::array<std::uint16_t, 256>& w) {
    std::array<bool, 289> used{};
    for (auto weight : w)
        used[weight] = true;
    std::array<std::uint8_t, 289> rankOf{};
    int next = 1;
    for (int weight = 0; weight < 289; ++weight)
        if (used[weight]) rankOf[weight] = static_cast<std::uint8_t>(next++);
    std::array<std::uint8_t, 256> r{};
    for (int b = 0; b < 256; ++b)
        r[b] = rankOf[w[b]];
    return r;
}

} // namespace

constinit const std::array<std::uint16_t, 256> Weight = makeWeights();
constinit const std::array<std::uint8_t, 256> Rank = makeRanks(makeWeights());

} // namespace kelmor::order

namespace kelmor {

// Bytes that are equal weigh the same, so the scan skips a word at a time
// over the bytes two entries share (neighbours in the list share many) and
// weighs only the bytes that differ; the first raw difference is kept for
// entries whose weights all agree.
int CompareEntries(std::string_view a, std::string_view b) noexcept {
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    const std::size_t n = std::min(a.size(), b.size());
    int raw = 0;
    auto differ = [&](std::size_t i) {
        const int d = order::Rank[pa[i]] - order::Rank[pb[i]];
        if (d == 0 && raw == 0) raw = pa[i] < pb[i] ? -1 : 1;
        return d;
    };
    std::size_t i = 0;
    while (i + 8 <= n) {
        const std::uint64_t x = detail::loadWord(pa + i) ^ detail::loadWord(pb + i);
        if (x == 0) {
            i += 8;
            continue;
        }
        const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(x)) / 8;
        if (const int d = differ(j)) return d;
        i = j + 1;
    }
    for (; i < n; ++i)
        if (pa[i] != pb[i])
            if (const int d = differ(i)) return d;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return raw;
}

} // namespace kelmor
