#include "core/text/entry_order.h"

#include "core/text/entry.h"

#include <algorithm>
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

int CompareEntries(std::string_view a, std::string_view b) noexcept {
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i] == pb[i]) continue;
        const int d = order::Rank[pa[i]] - order::Rank[pb[i]];
        if (d != 0) return d;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return n == 0 ? 0 : std::memcmp(pa, pb, n);
}

} // namespace kelmor
