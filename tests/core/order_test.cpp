/*
 * Checks CompareEntries and the tables Weight and Rank behind the entry order. Entries compare by
 * the weights of their bytes, where a capital weighs as its small letter; if one runs out first,
 * the shorter is less, and only entries still tied are told apart by their raw bytes. Russian
 * letters weigh 256 and up in alphabet order.
 */
#include "core/entry.h"
#include "core/entry_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kelmor::CompareEntries;

// Windows-1251 bytes, spelled out so the test reads the same in any locale.
std::string b(std::initializer_list<unsigned> bytes) {
    std::string s;
    for (unsigned v : bytes)
        s.push_back(static_cast<char>(v));
    return s;
}

struct OrderCase {
    const char* why;
    std::string less, more;
};

// Several pairs stand in the opposite order by raw bytes: "B" is 0x42 and "a" 0x61, yet "a" is
// less. 0xFF comes before 0xDF 0x61 because the first weights tie and length is compared before
// raw bytes.
TEST(EntryOrder, PairsCompareAsTheTableSays) {
    const std::vector<OrderCase> cases = {
        {"first difference decides", "abc", "abd"},
        {"proper prefix first", "ab", "abc"},
        {"empty entry first", "", " "},
        {"Latin case folds: a < B", "a", "B"},
        {"case only: capital bytes first", "Apple", "apple"},
        {"non-letters by byte value", "!", "0"},
        {"byte 0xFF punctuation-free: Latin below Cyrillic", "z", b({0xE0})},
        {"every byte below Cyrillic: 0xBB below а", b({0xBB}), b({0xE0})},
        {"е < ё", b({0xE5}), b({0xB8})},
        {"ё < ж", b({0xB8}), b({0xE6})},
        {"Ё < ж", b({0xA8}), b({0xE6})},
        {"Е (cap) < ё", b({0xC5}), b({0xB8})},
        {"Я < я by bytes only", b({0xDF}), b({0xFF})},
        {"я (small) < Я followed by more", b({0xFF}), b({0xDF, 0x61})},
        {"ю < Я", b({0xFE}), b({0xDF})},
        {"Ђ weighs as ђ (0x90) > 0x8F byte weight", b({0x8B}), b({0x80})},
        {"Ђ before ђ on case tie", b({0x80}), b({0x90})},
        {"Ј weighs as ј (0xBC), after » (0xBB)", b({0xBB}), b({0xA3})},
        {"Ѕ weighs as ѕ (0xBE), above » (0xBB)", b({0xBB}), b({0xBD})},
        {"word order", " apple - x ", " banana - y "},
    };
    // Both directions are checked, because a sort needs the sign to turn when the arguments are
    // swapped.
    for (const auto& c : cases) {
        EXPECT_LT(CompareEntries(c.less, c.more), 0) << c.why;
        EXPECT_GT(CompareEntries(c.more, c.less), 0) << c.why;
    }
}

// "Same" and "same" tie on weight and length, so the raw bytes must part them. Entries that
// compare equal are thus interchangeable in a sort.
TEST(EntryOrder, OnlyIdenticalBytesAreEqual) {
    EXPECT_EQ(CompareEntries("", ""), 0);
    EXPECT_EQ(CompareEntries(" same ", " same "), 0);
    EXPECT_NE(CompareEntries("Same", "same"), 0);
    EXPECT_NE(CompareEntries(b({0xC0}), b({0xE0})), 0);
}

TEST(EntryOrder, RussianAlphabetInOrderAboveEveryByte) {
    // а..е, ё, ж..я
    std::vector<unsigned> alphabet;
    for (unsigned v = 0xE0; v <= 0xE5; ++v)
        alphabet.push_back(v);
    // ё lies outside the run of the other small letters, so it is put in by hand after 0xE5: 6 + 1
    // + 26 letters make 33.
    alphabet.push_back(0xB8);
    for (unsigned v = 0xE6; v <= 0xFF; ++v)
        alphabet.push_back(v);
    ASSERT_EQ(alphabet.size(), 33u);
    // Weights run from 256 for а to 288 for я. A capital is 0x20 below its small letter, except Ё,
    // which is 0xA8 and not 0x98.
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        EXPECT_EQ(kelmor::order::Weight[alphabet[i]], 256 + i);
        // capitals weigh as small letters
        const unsigned cap = alphabet[i] == 0xB8 ? 0xA8 : alphabet[i] - 0x20;
        EXPECT_EQ(kelmor::order::Weight[cap], 256 + i);
    }
}

TEST(EntryOrder, RanksKeepTheWeightOrderInOneByte) {
    using kelmor::order::Rank;
    using kelmor::order::Weight;
    // Going through the pairs in both orders also proves that equal weights have equal ranks,
    // since neither may then be less. No byte has rank 0.
    for (int x = 0; x < 256; ++x) {
        EXPECT_GE(Rank[x], 1);
        for (int y = 0; y < 256; ++y)
            ASSERT_EQ(Weight[x] < Weight[y], Rank[x] < Rank[y]) << x << " " << y;
    }
}

} // namespace
