/*
 * Converts between Windows-1251 bytes and UTF-16 text. Decoding looks each byte up in one of two
 * 256-entry tables built at compile time, one exact and one for drawing; encoding works backwards
 * from the same ranges and the same upperHalf row, so a decoded byte encodes to itself again.
 */
#include "cp1251.h"

#include <array>

namespace kelmor {
namespace {

// 0x00-0x7F are ASCII and 0xC0-0xFF are А..я in order; only this row differs.
constexpr std::array<char16_t, 64> upperHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // B8
};

constexpr std::array<char16_t, 256> makeDecoder() {
    std::array<char16_t, 256> t{};
    for (int b = 0; b < 0x80; ++b)
        t[b] = static_cast<char16_t>(b);
    for (int b = 0x80; b < 0xC0; ++b)
        t[b] = upperHalf[b - 0x80];
    // 0xC0 gives U+0410 and 0xFF gives 0x0410 + 63 = U+044F.
    for (int b = 0xC0; b < 0x100; ++b)
        t[b] = static_cast<char16_t>(0x0410 + (b - 0xC0));
    return t;
}

constexpr std::array<char16_t, 256> decoder = makeDecoder();

// Starts from the exact table and replaces entries one for one, so positions in the drawn text
// still match byte positions.
constexpr std::array<char16_t, 256> makePaintable() {
    std::array<char16_t, 256> t = makeDecoder();
    for (int b = 0; b < 0x20; ++b)
        t[b] = u' ';
    t[0x7F] = u' ';
    t[0x98] = u'\uFFFD';
    return t;
}

constexpr std::array<char16_t, 256> paintable = makePaintable();

// The text starts uninitialised, and the loop fills exactly its bytes.size() characters. The cast
// to unsigned char matters where char is signed: 0xC0 would otherwise index at -64.
QString decodeWith(const std::array<char16_t, 256>& table, std::string_view bytes) {
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char b : bytes)
        *out++ = QChar(table[static_cast<unsigned char>(b)]);
    return text;
}

} // namespace

QString fromCp1251(std::string_view bytes) {
    return decodeWith(decoder, bytes);
}

QString paintableFromCp1251(std::string_view bytes) {
    return decodeWith(paintable, bytes);
}

int cp1251Byte(char16_t c) noexcept {
    if (c < 0x80) return c;
    if (c >= 0x0410 && c <= 0x044F) return 0xC0 + (c - 0x0410);
    // U+20AC, for example, stands at index 8 and gives 0x88.
    for (int i = 0; i < 64; ++i)
        if (upperHalf[i] == c) return 0x80 + i;
    return -1;
}

std::string toCp1251(QStringView text) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (const QChar c : text) {
        const int b = cp1251Byte(c.unicode());
        // Zero is a valid byte, so only -1 counts as missing. A character outside the 16-bit range
        // arrives as two surrogates, and both are dropped.
        if (b >= 0) bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

} // namespace kelmor
