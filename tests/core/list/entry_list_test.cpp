#include "core/dictionary.h"
#include "core/errors.h"
#include "core/list/entry_list.h"
#include "core/list/type_ahead.h"
#include "core/text/entry_order.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace kelmor {
namespace {

using testing::entriesOf;
using testing::fill;

// Records every notice as text, in order.
struct Recorder : ListListener {
    std::vector<std::string> log;
    void note(const char* what, std::int32_t i, const char* end = "") {
        log.push_back(std::string(what).append(std::to_string(i)).append(end));
    }
    void beginInsert(std::int32_t i) override { note("+", i); }
    void endInsert(std::int32_t i) override { note("+", i, "."); }
    void beginRemove(std::int32_t i) override { note("-", i); }
    void endRemove(std::int32_t i) override { note("-", i, "."); }
    void beginReset() override { log.push_back("reset"); }
    void endReset() override { log.push_back("reset."); }
    void selectionSet(std::int32_t i) override { note("sel ", i); }
};

TEST(EntryList, NoticesBracketEachChangeAtItsIndex) {
    EntryList list;
    Recorder rec;
    list.setListener(&rec);
    list.insert("b");
    list.insert("a");
    list.insert("c");
    list.setSelectedIndex(2);
    list.selectByUser(1);
    list.removeAt(0);
    list.removeAt(0); // the selected one
    list.assignText("z\ny\n");
    list.clear();
    EXPECT_EQ(rec.log, (std::vector<std::string>{"+0", "+0.", "+0", "+0.", "+2", "+2.", "sel 2",
                                                 "-0", "-0.", "-0", "-0.", "sel -1", "reset",
                                                 "reset.", "reset", "reset."}));
}

TEST(EntryList, SelectionFollowsItsEntry) {
    struct Step {
        const char* why;
        std::function<void(EntryList&)> act;
        std::int32_t selected;
    };
    const std::vector<Step> steps = {
        {"select c", [](EntryList& l) { l.setSelectedIndex(2); }, 2},
        {"index past the end changes nothing", [](EntryList& l) { l.setSelectedIndex(5); }, 2},
        {"insert before moves it up", [](EntryList& l) { l.insert("a0"); }, 3},
        {"insert after keeps it", [](EntryList& l) { l.insert("z"); }, 3},
        {"delete before moves it down", [](EntryList& l) { l.removeAt(0); }, 2},
        {"delete after keeps it", [](EntryList& l) { l.removeAt(4); }, 2},
        {"delete it clears it", [](EntryList& l) { l.removeAt(2); }, -1},
        {"select again", [](EntryList& l) { l.selectByUser(0); }, 0},
        {"-1 clears", [](EntryList& l) { l.setSelectedIndex(-1); }, -1},
        {"select, then empty the list",
         [](EntryList& l) {
             l.setSelectedIndex(1);
             l.clear();
         },
         -1},
    };
    EntryList list;
    fill(list, {"a", "b", "c", "d"});
    for (const auto& s : steps) {
        s.act(list);
        EXPECT_EQ(list.SelectedIndex(), s.selected) << s.why;
    }
}

TEST(EntryList, BadIndexFailsWithItsNumber) {
    EntryList list;
    list.insert("a");
    for (std::int32_t i : {-1, 1, 7}) {
        try {
            (void)list.at(i);
            FAIL() << i;
        } catch (const IndexError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "List index out of bounds (" + std::to_string(i) + ")");
        }
        EXPECT_THROW(list.removeAt(i), IndexError);
    }
}

// Random inserts, deletes and searches against a plain sorted vector, enough
// of them to split and empty many blocks: from an empty list, and from a
// loaded one, which keeps its blocks in the load's one buffer until they
// change, so that edits that move blocks out of it (and give its pages back)
// must leave every other entry as it was.
TEST(EntryList, EditsBehaveLikeASortedVector) {
    auto less = [](const std::string& a, const std::string& b) { return CompareEntries(a, b) < 0; };
    struct Start {
        int loaded, steps;
    };
    for (const Start start : {Start{0, 30000}, Start{40000, 1000}}) {
        SCOPED_TRACE(start.loaded);
        std::mt19937 rng(3);
        std::vector<std::string> ref;
        std::string text;
        for (int i = 0; i < start.loaded; ++i) {
            ref.push_back(" w" + std::to_string(rng() % 100000) + " - " + std::to_string(i) + " ");
            text += ref.back() + "\n";
        }
        std::stable_sort(ref.begin(), ref.end(), less);
        EntryList list;
        list.assignText(text);
        ASSERT_EQ(entriesOf(list), ref);
        for (int step = 0; step < start.steps; ++step) {
            if (rng() % 3 != 0 || ref.empty()) {
                std::string e = " w" + std::to_string(rng() % 5000) + (rng() % 2 ? " x " : " ");
                if (rng() % 50 == 0) e.assign(70000 + rng() % 10, 'q'); // larger than a block
                const auto index = list.insert(e);
                auto it = std::upper_bound(ref.begin(), ref.end(), e, less);
                ASSERT_EQ(index, it - ref.begin());
                ref.insert(it, e);
            } else {
                const auto i = static_cast<std::int32_t>(rng() % ref.size());
                list.removeAt(i);
                ref.erase(ref.begin() + i);
            }
            if (step % 2999 == 0) {
                ASSERT_EQ(entriesOf(list), ref);
                for (std::int32_t first : {-1, 0, static_cast<std::int32_t>(ref.size() / 2)}) {
                    const std::string pattern = " w" + std::to_string(rng() % 5000) + " x ";
                    std::int32_t expect = -1;
                    for (auto i = static_cast<std::size_t>(std::max(first, 0)); i < ref.size(); ++i)
                        if (ref[i].find(pattern) != std::string::npos) {
                            expect = static_cast<std::int32_t>(i);
                            break;
                        }
                    ASSERT_EQ(list.find(first, pattern), expect);
                }
            }
        }
        EXPECT_EQ(entriesOf(list), ref);
        std::int64_t bytes = 0;
        for (const auto& e : ref)
            bytes += static_cast<std::int64_t>(e.size());
        EXPECT_EQ(list.textSize(), bytes);
    }
}

// An entry longer than a block is shown from the list's own bytes, not a
// copy, and the display keeps them as they were while the list changes
// around them: the entry deleted, its neighbours edited (their blocks leave
// the load's buffer and give its pages back), the display cleared (the long
// entry's pages go back too). Long entries that tie on their first bytes
// share a block with short ones when loaded, and are set apart after.
TEST(EntryList, ALongEntryIsShownFromTheListsOwnBytes) {
    auto less = [](const std::string& a, const std::string& b) { return CompareEntries(a, b) < 0; };
    std::vector<std::string> ref;
    for (int i = 0; i < 3000; ++i)
        ref.push_back(" w" + std::to_string(i * 7919 % 3000) + " - " + std::to_string(i) + " ");
    const std::vector<std::string> longs = {
        " m" + std::string(100000, 'a'),
        " tietie " + std::string(50000, 'b'),
        " tietie " + std::string(50000, 'c'),
        std::string(70000, 'z'),
    };
    for (int i = 0; i < 6; ++i)
        ref.push_back(" tietie " + std::to_string(i));
    ref.insert(ref.end(), longs.begin(), longs.end());
    std::string text;
    for (const auto& e : ref)
        text += e + "\n";
    text.pop_back(); // the last long entry without its line end
    std::stable_sort(ref.begin(), ref.end(), less);

    Dictionary d;
    EntryList& list = d.list();
    list.assignText(text);
    ASSERT_EQ(entriesOf(list), ref);
    auto indexOf = [&](const std::string& e) {
        return static_cast<std::int32_t>(std::find(ref.begin(), ref.end(), e) - ref.begin());
    };
    for (const auto& e : longs) {
        list.setSelectedIndex(indexOf(e));
        d.ShowSelected();
        ASSERT_EQ(d.display(), e + "\n");
        EXPECT_EQ(d.display().data(), list.at(indexOf(e)).data());
    }

    const std::string shown = longs[1];
    list.setSelectedIndex(indexOf(shown));
    d.ShowSelected();
    d.RemoveSelected();
    ref.erase(ref.begin() + indexOf(shown));
    std::mt19937 rng(5);
    for (int step = 0; step < 200; ++step) {
        std::string e = step % 50 == 0 ? " tietie " + std::string(40000 + step, 'd')
                                       : " tietie " + std::to_string(rng() % 100);
        if (step % 3 == 2) {
            const auto i = static_cast<std::int32_t>(rng() % ref.size());
            list.removeAt(i);
            ref.erase(ref.begin() + i);
            continue;
        }
        const auto it = std::upper_bound(ref.begin(), ref.end(), e, less);
        ASSERT_EQ(list.insert(e), it - ref.begin());
        ref.insert(it, e);
    }
    EXPECT_EQ(entriesOf(list), ref);
    EXPECT_EQ(d.display(), shown + "\n");
    d.ShowSelected(); // nothing selected: the display lets the entry go
    EXPECT_EQ(d.display(), "");
    EXPECT_EQ(entriesOf(list), ref);

    // Entries inserted right before and after a shown long entry leave it be.
    list.setSelectedIndex(indexOf(longs[0]));
    d.ShowSelected();
    for (const std::string e : {" ma", " mb", " m"}) {
        const auto it = std::upper_bound(ref.begin(), ref.end(), e, less);
        ASSERT_EQ(list.insert(e), it - ref.begin());
        ref.insert(it, e);
    }
    EXPECT_EQ(entriesOf(list), ref);
    EXPECT_EQ(d.display(), longs[0] + "\n");
}

TEST(EntryList, AMatchNeverSpansTwoEntries) {
    EntryList list;
    fill(list, {" a x", " b", "x y"});
    EXPECT_EQ(list.find(0, " x "), -1);
    EXPECT_EQ(list.find(0, "x\n"), -1);
    EXPECT_EQ(list.find(0, " b"), 1);
    EXPECT_EQ(list.find(2, " b"), -1);
}

// A walk past the blocks scanned alone goes on in two halves at once:
// whichever half holds them, the first hit after the start is the one found.
// With blocks of 256 bytes (16 lines), 40 blocks alone and 250 in all, the
// halves meet at line 2320.
TEST(EntryList, ALongWalkFindsTheFirstHitInEitherHalf) {
    BoundarySizes sizes;
    sizes.blockTarget = 256;
    sizes.findAloneBlocks = 40;
    sizes.twoThreadsFromBlocks = 8;
    constexpr int N = 4000;
    auto line = [](int i, bool hit) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " w%07d %s ", i, hit ? "hit" : "mis");
        return std::string(buf);
    };
    struct Case {
        const char* why;
        std::vector<int> hits;
        std::int32_t first;
        std::int32_t expect;
    };
    const std::vector<Case> cases = {
        {"none", {}, 0, -1},
        {"in the blocks scanned alone", {5, 3000}, 0, 5},
        {"first half only", {1500}, 0, 1500},
        {"second half only", {3500}, 0, 3500},
        {"both halves", {2300, 2330, 3900}, 0, 2300},
        {"the last entry", {N - 1}, 0, N - 1},
        {"start past a hit", {1000, 3900}, 1001, 3900},
        {"start in the second half", {2000, 3900}, 2400, 3900},
        {"start on the last entry", {N - 1}, N - 1, N - 1},
    };
    for (const Case& c : cases) {
        std::string text;
        for (int i = 0; i < N; ++i)
            text += line(i, std::find(c.hits.begin(), c.hits.end(), i) != c.hits.end()) + "\n";
        EntryList list(sizes);
        list.assignText(text);
        ASSERT_EQ(list.count(), N);
        EXPECT_EQ(list.find(c.first, " hit "), c.expect) << c.why;
    }
}

TEST(EntryList, AnEntryWithALineEndOrNulIsRefused) {
    using namespace std::string_literals;
    EntryList list;
    list.insert("a");
    for (const std::string& bad : {"a\nb"s, "a\rb"s, "a\0b"s, "\r"s, "\0"s, "x\n"s}) {
        EXPECT_THROW(list.insert(bad), std::invalid_argument) << bad.size();
        EXPECT_EQ(entriesOf(list), std::vector<std::string>{"a"});
    }
}

} // namespace
} // namespace kelmor

namespace kelmor {
namespace {

TEST(TypeAhead, FirstEntryStartingWithIgnoringCaseAndLeadingSpaces) {
    EntryList list;
    // а б Б ё Ё ж in Windows-1251
    fill(list, {" apple", " Apple pie", " banana", "Cherry", "cherry", "\xE0\xE1", "\xB8\xE6",
                "\xA8", "zebra", "  dog", " dot", "door", "\ttab", "   "});
    struct Case {
        std::string prefix;
        std::string first; // "" when none
    };
    const std::vector<Case> cases = {
        {"a", " apple"},
        {" a", " apple"},
        {" APP", " apple"},
        {"apple ", " Apple pie"},
        {"b", " banana"},
        {"CH", "Cherry"},
        {" c", "Cherry"},
        {"\xC0", "\xE0\xE1"},
        {"\xC0\xC1", "\xE0\xE1"},
        {"\xB8", "\xA8"},
        {"\xA8\xC6", "\xB8\xE6"},
        {"do", "  dog"}, // the first in list order, whatever its spaces
        {"dot", " dot"},
        {"doo", "door"},
        {"\t", "\ttab"},
        {"x", ""},
        {"", "\ttab"}, // the first entry
        {" ", "   "},  // the first with leading spaces, not the first entry
        {"  ", "   "},
        {"zebras", ""},
    };
    for (const auto& c : cases) {
        const auto row = FirstEntryStartingWith(list, c.prefix);
        EXPECT_EQ(row < 0 ? std::string() : std::string(list.at(row)), c.first) << c.prefix;
    }
    EXPECT_EQ(FirstEntryStartingWith(EntryList{}, "a"), -1);
    EXPECT_EQ(FirstEntryStartingWith(EntryList{}, ""), -1);
}

TEST(TypeAhead, AgreesWithAWalkOverTheList) {
    // Short entries over a few bytes that sort around the space, so groups of
    // leading spaces nest in every way.
    const std::string alphabet = " \taAb";
    std::mt19937 rng(12);
    const auto word = [&](std::size_t maxLength) {
        std::string w(rng() % (maxLength + 1), ' ');
        for (char& c : w)
            c = alphabet[rng() % alphabet.size()];
        return w;
    };
    const auto stripped = [](std::string_view t) {
        t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
        return t;
    };
    for (int round = 0; round < 200; ++round) {
        EntryList list;
        for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i)
            list.insert(word(6));
        for (int q = 0; q < 20; ++q) {
            const std::string prefix = word(3);
            const std::string_view want = stripped(prefix);
            std::int32_t expected = -1;
            for (std::int32_t i = 0; i < list.count() && expected < 0; ++i) {
                const std::string_view e = stripped(list.at(i));
                if (e.size() >= want.size() &&
                    std::equal(want.begin(), want.end(), e.begin(), [](char a, char b) {
                        return order::Rank[static_cast<unsigned char>(a)] ==
                               order::Rank[static_cast<unsigned char>(b)];
                    }))
                    expected = i;
            }
            if (prefix.empty()) expected = list.count() > 0 ? 0 : -1;
            if (!prefix.empty() && want.empty()) {
                expected = -1;
                for (std::int32_t i = 0; i < list.count() && expected < 0; ++i)
                    if (list.at(i).starts_with(' ')) expected = i;
            }
            ASSERT_EQ(FirstEntryStartingWith(list, prefix), expected)
                << "prefix '" << prefix << "' round " << round;
        }
    }
}

} // namespace
} // namespace kelmor
