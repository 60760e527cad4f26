#pragma once

// Plain, byte-at-a-time versions of what the core's fast paths do, the sizes
// that make those paths cross every cut on small inputs, and the shapes of
// file that reach the cuts in awkward places. No GoogleTest here: the fuzz
// target uses them too.

#include "core/list/boundary_sizes.h"
#include "core/text/entry_order.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::reference {

/// Every cut crossed every few dozen bytes or lines; a text whose lines
/// crowd into one pair of first bytes (a sixteenth of it) sorted by keys.
inline constexpr BoundarySizes Small{.saveChunk = 48,
                                     .loadChunk = 7,
                                     .blockTarget = 40,
                                     .twoThreadsFromLines = 8,
                                     .bucketBytesFloor = 0,
                                     .twoThreadsFromBytes = 96};
/// Another phase: an odd chunk, reads of one byte, blocks of one line, two
/// threads for all.
inline constexpr BoundarySizes Tiny{.saveChunk = 53,
                                    .loadChunk = 1,
                                    .blockTarget = 1,
                                    .twoThreadsFromLines = 2,
                                    .twoThreadsFromBytes = 2};

/// The order, weight by weight, then raw bytes.
inline int compare(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto wa = order::Weight[static_cast<unsigned char>(a[i])];
        const auto wb = order::Weight[static_cast<unsigned char>(b[i])];
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    return 0;
}

inline bool before(const std::string& a, const std::string& b) {
    return compare(a, b) < 0;
}

/// Calls fn with each line of the file in file order: CR LF, LF and CR end a
/// line, a NUL or the end ends the text, and a line end at the end adds no
/// line.
template <typename Fn> void forEachLine(std::string_view bytes, Fn fn) {
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < bytes.size() ? bytes[i] : '\0'; };
    while (at(p) != '\0') {
        const std::size_t start = p;
        while (at(p) != '\0' && at(p) != '\n' && at(p) != '\r')
            ++p;
        fn(bytes.substr(start, p - start));
        if (at(p) == '\r') ++p;
        if (at(p) == '\n') ++p;
    }
}

/// The file's lines in file order.
inline std::vector<std::string> lines(std::string_view bytes) {
    std::vector<std::string> out;
    forEachLine(bytes, [&](std::string_view line) { out.emplace_back(line); });
    return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> entries) {
    std::stable_sort(entries.begin(), entries.end(), before);
    return entries;
}

/// What the save writes.
inline std::string saved(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries)
        out.append(e).append("\r\n");
    return out;
}

/// The first entry at or after first holding pattern, or -1.
inline std::int32_t find(const std::vector<std::string>& entries, std::int32_t first,
                         std::string_view pattern) {
    for (auto i = static_cast<std::size_t>(std::max(first, 0)); i < entries.size(); ++i)
        if (entries[i].find(pattern) != std::string::npos) return static_cast<std::int32_t>(i);
    return -1;
}

/// A kind of file: bytes of about the given number of lines.
struct Shape {
    const char* name;
    std::function<std::string(std::mt19937& rng, std::size_t lines)> make;
};

inline std::string drawn(std::mt19937& rng, std::size_t length, std::string_view alphabet) {
    std::string out(length, ' ');
    for (char& c : out)
        c = alphabet[rng() % alphabet.size()];
    return out;
}

/// The shapes where the fast paths meet their cuts: line ends in every place
/// of a word, lines shorter and longer than a word, a chunk and a block,
/// keys that tie past eight and sixteen bytes.
inline const std::vector<Shape>& shapes() {
    // Tab and 0x01 rank below LF, which a key must not take for a byte.
    static const std::string letters = "aAbB -z\t\x01\xE0\xC0\xE5\xB8\xA8\xFF";
    static const std::vector<Shape> all = {
        {"empty lines",
         [](std::mt19937&, std::size_t n) {
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += "\r\n";
             return out;
         }},
        {"entries of 0..17 bytes",
         [](std::mt19937& rng, std::size_t n) {
             // One in four repeats an earlier line, so equal lines of every
             // length meet.
             std::vector<std::string> made;
             std::string out;
             for (std::size_t i = 0; i < n; ++i) {
                 made.push_back(rng() % 4 == 0 && !made.empty() ? made[rng() % made.size()]
                                                                : drawn(rng, rng() % 18, letters));
                 out += made.back() + "\r\n";
             }
             return out;
         }},
        {"mixed CR LF, LF and CR",
         [](std::mt19937& rng, std::size_t n) {
             static const char* const ends[] = {"\r\n", "\n", "\r"};
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += drawn(rng, rng() % 13, letters) + ends[rng() % 3];
             return out;
         }},
        {"a NUL among the first lines",
         [](std::mt19937& rng, std::size_t n) {
             // The text ends there; what follows must leave no trace.
             const std::size_t at = rng() % 12;
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += drawn(rng, rng() % 10, letters) + (i == at ? std::string(1, '\0') : "") +
                        "\r\n";
             return out;
         }},
        {"only LF",
         [](std::mt19937& rng, std::size_t n) {
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += drawn(rng, rng() % 30, letters) + "\n";
             return out;
         }},
        {"lone CRs", [](std::mt19937&, std::size_t n) { return std::string(n, '\r'); }},
        {"a long line among short ones",
         [](std::mt19937& rng, std::size_t n) {
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += drawn(rng, i == n / 2 ? 300 + rng() % 9 : rng() % 6, letters) + "\r\n";
             return out;
         }},
        {"bytes 0x80..0xFF",
         [](std::mt19937& rng, std::size_t n) {
             std::string out;
             for (std::size_t i = 0; i < n; ++i) {
                 std::string line(rng() % 18, ' ');
                 for (char& c : line)
                     c = static_cast<char>(0x80 + rng() % 0x80);
                 out += line + "\n";
             }
             return out;
         }},
        {"equal keys past 8 and 16 bytes",
         [](std::mt19937& rng, std::size_t n) {
             // A few lines shared as a whole, the rest ties on the first 7,
             // 8, 16 or 17 bytes, capitals tying with small letters by rank,
             // a tab ranking below the end of a shorter line.
             static const char* const stems[] = {"abcdefg",          "abcdefgh",
                                                 "ABCDEFGH",         "abcdefghijklmnop",
                                                 "abcdefghIJKLMNOP", "abcdefghijklmnopq"};
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += stems[rng() % 6] + drawn(rng, rng() % 4, "aAb\t") + "\r\n";
             return out;
         }},
        {"first bytes every line shares",
         [](std::mt19937& rng, std::size_t n) {
             // Bits no key differs in, above and below the few that do:
             // the sort skips them.
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += " \xE0" + drawn(rng, rng() % 3, "aAbB\xE0") + "\r\n";
             return out;
         }},
        {"twenty long beginnings",
         [](std::mt19937& rng, std::size_t n) {
             // Each line one of twenty beginnings of 24 bytes, which differ
             // in their second byte, half of them in capitals, then a few
             // bytes more: groups of lines that begin alike far past their
             // first keys, none of them much of the text.
             static const std::vector<std::string> beginnings = [] {
                 std::vector<std::string> out;
                 for (int k = 0; k < 20; ++k) {
                     std::string b = " ";
                     b += static_cast<char>('a' + k);
                     b += k % 2 ? "ABCDEFGHIJKLMNOPQRSTUV" : "abcdefghijklmnopqrstuv";
                     out.push_back(b);
                 }
                 return out;
             }();
             std::string out;
             for (std::size_t i = 0; i < n; ++i)
                 out += beginnings[rng() % 20] + drawn(rng, rng() % 5, "aAb \xE0") + "\r\n";
             return out;
         }},
        {"entries of 1..6 bytes in long runs",
         [](std::mt19937& rng, std::size_t n) {
             std::string out;
             while (n > 0) {
                 const std::string e = drawn(rng, 1 + rng() % 6, "ab");
                 for (std::size_t k = std::min<std::size_t>(n, 5 + rng() % 40); k > 0; --k, --n)
                     out += e + "\r\n";
             }
             return out;
         }},
    };
    return all;
}

} // namespace kelmor::reference
