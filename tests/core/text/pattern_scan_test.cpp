#include "core/testing_seam.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using testing_seam::findPatternBy;
using testing_seam::ScanPath;
using testing_seam::scanPathAvailable;

const ScanPath AllPaths[] = {ScanPath::Portable, ScanPath::Sse2, ScanPath::Avx2};

// Each text in a buffer of exactly its size, so that a read past its end
// shows under ASan.
std::size_t findIn(ScanPath path, const std::string& text, std::string_view pattern) {
    std::unique_ptr<char[]> exact(new char[text.size() + (text.empty() ? 1 : 0)]);
    std::copy(text.begin(), text.end(), exact.get());
    return findPatternBy(path, {exact.get(), text.size()}, pattern);
}

std::size_t expected(const std::string& text, std::string_view pattern) {
    const std::size_t at = std::string_view(text).find(pattern);
    return at == std::string_view::npos ? text.size() : at;
}

// Every vector path agrees with a plain find: the pattern at every place
// around the vector widths and the text's end, near misses that share the
// pattern's anchor bytes, the all-space pattern, patterns longer than a
// vector, and bytes above 0x7F.
TEST(PatternScan, EveryPathFindsWhatAPlainFindFinds) {
    const std::vector<std::string> patterns = {
        " qzqzq ",
        "  ",
        " ",
        "x",
        " - ",
        "\xE0\xFF",
        " \xE1\xE2\xE1 ",
        " abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ ",
    };
    for (const ScanPath path : AllPaths) {
        if (!scanPathAvailable(path)) continue;
        for (const std::string& pat : patterns) {
            // Near misses: the pattern with its middle byte changed, so both
            // anchors still match.
            std::string miss = pat;
            miss[miss.size() / 2] ^= 0x01;
            if (miss == pat) continue;
            for (std::size_t len = 0; len <= 140; ++len) {
                std::string filler;
                while (filler.size() < len)
                    filler += miss + "\n";
                filler.resize(len);
                ASSERT_EQ(findIn(path, filler, pat), expected(filler, pat))
                    << "path " << int(path) << " pattern '" << pat << "' len " << len;
                for (std::size_t at = 0; at + pat.size() <= len; ++at) {
                    std::string text = filler;
                    text.replace(at, pat.size(), pat);
                    ASSERT_EQ(findIn(path, text, pat), expected(text, pat))
                        << "path " << int(path) << " pattern '" << pat << "' at " << at << " of "
                        << len;
                }
            }
        }
    }
}

// Random texts from a few bytes, so that candidates are many and matches
// overlap.
TEST(PatternScan, RandomTextsOfFewBytes) {
    std::mt19937 rng(14);
    const char alphabet[] = {' ', 'a', 'b', '\n', '\xE0'};
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 300, ' ');
        for (char& c : text)
            c = alphabet[rng() % sizeof alphabet];
        std::string pat(1 + rng() % 5, ' ');
        for (char& c : pat)
            c = alphabet[rng() % sizeof alphabet];
        for (const ScanPath path : AllPaths) {
            if (!scanPathAvailable(path)) continue;
            ASSERT_EQ(findIn(path, text, pat), expected(text, pat))
                << "path " << int(path) << " round " << round;
        }
    }
}

// Texts that match both anchor bytes nearly everywhere (one letter, or two
// in turn, over and over), long enough for the scan to hand the rest to
// memmem: the first match is still the one found, before that point or
// after it.
TEST(PatternScan, TextsThatMatchTheAnchorsEverywhere) {
    const struct {
        std::string unit, pattern;
    } floods[] = {{"q", " qqq "}, {"qz", " qzqzq "}, {"q", "qqqz"}};
    for (const auto& f : floods) {
        std::string flood;
        while (flood.size() < 100000)
            flood += f.unit;
        for (const std::size_t at : {std::string::npos, std::size_t{0}, std::size_t{5001},
                                     std::size_t{40000}, flood.size() - f.pattern.size()}) {
            std::string text = flood;
            if (at != std::string::npos) text.replace(at, f.pattern.size(), f.pattern);
            for (const ScanPath path : AllPaths) {
                if (!scanPathAvailable(path)) continue;
                ASSERT_EQ(findIn(path, text, f.pattern), expected(text, f.pattern))
                    << "path " << int(path) << " pattern '" << f.pattern << "' at " << at;
            }
        }
    }
}

} // namespace
} // namespace kelmor
