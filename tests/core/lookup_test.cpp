/*
 * Drives Dictionary without a window: entries go straight into its list, then search, add, delete
 * and show are called, and the list, selection, display, cursor and messages are checked. A search
 * starts at SearchCursor + 1 and stops at its first match, which it selects and shows. The cursor
 * keeps that index, or returns to -1 when the match is the last entry, so the next press starts
 * from the top. Cursor, selection and display are separate state, so a change to the list between
 * presses can leave them on different entries; several tests pin down what happens then.
 */
#include "core/dictionary.h"
#include "core/errors.h"
#include "test_support.h"

namespace kelmor {
namespace {

using testing::entriesOf;
using testing::fill;

// Keeps a copy of each message in the order shown, because the view need only be valid during the
// call. An empty vector means that nothing was shown.
struct Messages : Notifier {
    std::vector<std::string> shown;
    void message(std::string_view text) override { shown.emplace_back(text); }
};

class Lookup : public ::testing::Test {
  protected:
    Lookup() { dict.setNotifier(&box); }
    // One search press; returns what it showed, "" for nothing.
    std::string press(std::string_view query) {
        // Emptied first, so that front() is the message of this press and not one left by an
        // earlier press.
        box.shown.clear();
        dict.FindNext(query);
        return box.shown.empty() ? "" : box.shown.front();
    }
    // The display's text without its line end: " a " and a line feed give " a ". An empty display
    // is answered apart, since size() - 1 would wrap round at size 0.
    std::string shown() const {
        const auto& d = dict.display();
        return d.empty() ? "" : std::string(d.substr(0, d.size() - 1));
    }
    // Declared before dict, so it is destroyed after the dictionary that was given its address.
    Messages box;
    Dictionary dict;
};

// Presses of one query, each with what it shows: the message, the display's
// one line, the selection and the cursor after it.
struct Walk {
    const char* why;
    std::vector<std::string> entries;
    std::vector<std::string> added; // words added with the translation "x", after entries
    std::string query;
    struct Press {
        std::string message, display;
        // A selection of -1 is none; a cursor of -1 makes the next press start at entry 0.
        std::int32_t selected, cursor;
    };
    std::vector<Press> presses;
};

// In the first walk the presses find 2, then 5. The third starts at 6, finds nothing in 6 and 7,
// selects the last entry, 7, and puts the cursor back to -1, while the display still holds the
// entry found before. The fourth starts at 0 and finds 2 again. A match on the last entry also
// resets the cursor, but shows no message.
TEST_F(Lookup, SearchPressesWalkAndWrap) {
    const std::string nf(NotFoundMessage);
    const std::vector<Walk> walks = {
        {"eight entries, two matches: walk and wrap",
         {" a0 ", " a1 ", " a2 hit ", " a3 ", " a4 ", " a5 hit ", " a6 ", " a7 "},
         {},
         "hit",
         {{"", " a2 hit ", 2, 2},
          {"", " a5 hit ", 5, 5},
          {nf, " a5 hit ", 7, -1},
          {"", " a2 hit ", 2, 2}}},
        {"a match on the last entry wraps",
         {" cat - кошка "},
         {},
         "cat",
         {{"", " cat - кошка ", 0, -1}}},
        {"the hyphen walks every added entry",
         {},
         {"b", "a", "c"},
         "-",
         {{"", " a - x ", 0, 0}, {"", " b - x ", 1, 1}, {"", " c - x ", 2, -1}}},
        {"one entry that never matches",
         {" a "},
         {},
         "zzz",
         {{nf, "", 0, -1}, {nf, "", 0, -1}, {nf, "", 0, -1}}},
        {"an empty list does nothing", {}, {}, "", {{"", "", -1, -1}, {"", "", -1, -1}}},
    };
    for (const Walk& w : walks) {
        Dictionary d;
        Messages m;
        d.setNotifier(&m);
        fill(d.list(), w.entries);
        for (const std::string& word : w.added) {
            // AddEntry takes its two strings by reference and empties them, so it gets copies and
            // the constant table stays as written.
            std::string wd = word, tr = "x";
            d.AddEntry(wd, tr);
        }
        for (std::size_t i = 0; i < w.presses.size(); ++i) {
            const Walk::Press& p = w.presses[i];
            m.shown.clear();
            d.FindNext(w.query);
            const std::string why = std::string(w.why) + ", press " + std::to_string(i + 1);
            EXPECT_EQ(m.shown.empty() ? "" : m.shown.front(), p.message) << why;
            // The display holds the entry as its only line.
            EXPECT_EQ(d.display(), p.display.empty() ? "" : p.display + "\n") << why;
            EXPECT_EQ(d.list().SelectedIndex(), p.selected) << why;
            EXPECT_EQ(d.SearchCursor, p.cursor) << why;
        }
    }
}

struct MatchCase {
    const char* why;
    std::vector<std::string> entries;
    std::string query;
    bool found;
};

// An entry matches when it holds the query with one space put before and after it, compared byte
// for byte. So "cat" looks for " cat ", which " cats - кошки " does not hold; "cat " needs two
// spaces after the word, and an empty query needs two spaces in a row. Added entries have " - "
// between their halves, which is why "-" finds them.
TEST_F(Lookup, MatchingRule) {
    const std::vector<MatchCase> cases = {
        {"word half", {" cat - кошка "}, "cat", true},
        {"translation half", {" cat - кошка "}, "кошка", true},
        {"case counts", {" cat - кошка "}, "Cat", false},
        {"Cyrillic case counts", {" cat - кошка "}, "Кошка", false},
        {"part of a word is no match", {" cats - кошки "}, "cat", false},
        {"first word without leading space", {"cat - кошка "}, "cat", false},
        {"last word without trailing space", {" cat - кошка"}, "кошка", false},
        {"hyphen finds added entries", {" cat - кошка "}, "-", true},
        {"empty query needs two spaces", {" cat - кошка "}, "", false},
        {"empty query finds a double space", {" cat  - кошка "}, "", true},
        {"trailing space in the query", {" cat - кошка "}, "cat ", false},
        {"trailing space, two in the entry", {" cat  - кошка "}, "cat ", true},
        {"run of words", {" big cat - кот "}, "big cat", true},
        {"nothing is a wildcard", {" c.t - x "}, "c?t", false},
    };
    // Each case has a dictionary of its own with one entry, so a single press examines the whole
    // list: it either shows the entry or gives the message, and no cursor carries over.
    for (const auto& c : cases) {
        Dictionary d;
        Messages m;
        d.setNotifier(&m);
        fill(d.list(), c.entries);
        d.FindNext(c.query);
        EXPECT_EQ(m.shown.empty(), c.found) << c.why;
        EXPECT_EQ(d.display().empty(), !c.found) << c.why;
    }
}

TEST_F(Lookup, CursorIsABareIndexAcrossChanges) {
    // Found entry k deleted: the next press starts at k + 1 of the shorter
    // list, so the entry that moved into k is skipped.
    fill(dict.list(), {" a hit ", " b hit ", " c hit ", " d "});
    press("hit"); // a, cursor 0
    dict.list().selectByUser(0);
    dict.RemoveSelected(); // b moves to 0
    press("hit");
    EXPECT_EQ(shown(), " c hit ");

    // An entry added before the found one: the found one is examined again.
    Dictionary d2;
    fill(d2.list(), {" m hit ", " n "});
    d2.FindNext("hit");
    ASSERT_EQ(d2.SearchCursor, 0);
    std::string w = "a", t = "b";
    d2.AddEntry(w, t); // " a - b " lands at 0
    // The addition left the cursor at 0 but moved " m hit " from 0 to 1, which is where this press
    // starts.
    d2.FindNext("hit");
    EXPECT_EQ(d2.display(), " m hit \n");
    EXPECT_EQ(d2.list().SelectedIndex(), 1);
}

TEST_F(Lookup, CursorPastTheEndExaminesNothing) {
    fill(dict.list(), {" a ", " b hit ", " c ", " d ", " e "});
    press("hit");
    ASSERT_EQ(dict.SearchCursor, 1);
    // The entry must be selected anew each time, since a removal clears the selection. Removing
    // entries 4, 3 and 2 changes neither the cursor nor the display.
    for (int i = 0; i < 3; ++i) {
        dict.list().selectByUser(dict.list().count() - 1);
        dict.RemoveSelected();
    }
    // Two entries left, cursor 1 is the last one.
    dict.list().selectByUser(-1);
    // The press starts at 2, which equals the count, so it examines no entry, not even " a " at 0.
    // It gives no message, selects the entry at the old cursor, 1, leaves the display alone and
    // resets the cursor; only the next press finds " a ".
    EXPECT_EQ(press("a"), "");
    EXPECT_EQ(dict.list().SelectedIndex(), 1);
    EXPECT_EQ(shown(), " b hit ");
    EXPECT_EQ(dict.SearchCursor, -1);
    EXPECT_EQ(press("a"), "");
    EXPECT_EQ(shown(), " a ");

    // Cursor beyond the count: nothing selected, cursor back to -1.
    Dictionary d;
    // The cursor is 2 after the first press, and two removals leave two entries, so index 2 no
    // longer exists. Had the last press examined " a ", the cursor would be 0; the -1 shows that
    // it did not.
    fill(d.list(), {" a ", " b ", " c hit ", " d "});
    d.FindNext("hit");
    d.list().selectByUser(3);
    d.RemoveSelected();
    d.list().selectByUser(2);
    d.RemoveSelected();
    d.list().selectByUser(0);
    d.FindNext("a");
    EXPECT_EQ(d.list().SelectedIndex(), 0) << "an index past the end leaves the selection";
    EXPECT_EQ(d.SearchCursor, -1);
}

struct AddCase {
    const char* why;
    std::string word, translation;
    bool added;
};

TEST_F(Lookup, AddEntryCases) {
    const std::vector<AddCase> cases = {
        {"both filled", "cat", "кошка", true},      {"word empty", "", "кошка", false},
        {"translation empty", "cat", "", false},    {"both empty", "", "", false},
        {"spaces count as filled", " ", " ", true}, {"nothing trimmed", " dog ", "пёс ", true},
    };
    for (const auto& c : cases) {
        Dictionary d;
        Messages m;
        d.setNotifier(&m);
        fill(d.list(), {" a ", " zz "});
        d.list().setSelectedIndex(1);
        std::string w = c.word, t = c.translation;
        d.AddEntry(w, t);
        // A refused addition counts as a change too, and it empties both fields just as an
        // accepted one does.
        EXPECT_EQ(d.ChangeCount, 1) << c.why;
        EXPECT_TRUE(w.empty() && t.empty()) << c.why;
        EXPECT_EQ(d.list().count(), c.added ? 3 : 2) << c.why;
        EXPECT_EQ(m.shown, c.added ? std::vector<std::string>{}
                                   : std::vector<std::string>{std::string(FieldsEmptyMessage)})
            << c.why;
        // The selection follows its entry, not its index: " cat - кошка " lands at 1 and pushes
        // the selected " zz " from 1 to 2.
        EXPECT_EQ(d.list().at(d.list().SelectedIndex()), " zz ") << c.why;
        EXPECT_EQ(d.display(), "") << c.why;
        if (c.added) {
            const auto entries = entriesOf(d.list());
            EXPECT_NE(std::find(entries.begin(), entries.end(),
                                " " + c.word + " - " + c.translation + " "),
                      entries.end())
                << c.why;
        }
    }
}

TEST_F(Lookup, DuplicatesAreKept) {
    for (int i = 0; i < 2; ++i) {
        std::string w = "cat", t = "кошка";
        dict.AddEntry(w, t);
    }
    EXPECT_EQ(entriesOf(dict.list()), (std::vector<std::string>{" cat - кошка ", " cat - кошка "}));
    EXPECT_EQ(dict.ChangeCount, 2);
}

// countChange and RemoveSelected are separate calls, so a press counts with nothing selected. The
// first press of the loop removes " a " and clears the selection; the second therefore removes
// nothing and " b " stays. With the press before the loop, that makes 3.
TEST_F(Lookup, DeletePressesCountEvenWhenNothingChanges) {
    fill(dict.list(), {" a ", " b "});
    dict.countChange();
    dict.RemoveSelected();
    EXPECT_EQ(dict.list().count(), 2);
    dict.list().selectByUser(0);
    dict.ShowSelected();
    for (int i = 0; i < 2; ++i) {
        dict.countChange();
        dict.RemoveSelected();
    }
    EXPECT_EQ(entriesOf(dict.list()), std::vector<std::string>{" b "});
    EXPECT_EQ(dict.list().SelectedIndex(), -1);
    EXPECT_EQ(dict.ChangeCount, 3);
    EXPECT_EQ(shown(), " a ") << "the display may go on showing the deleted entry";
}

TEST_F(Lookup, ShowSelected) {
    fill(dict.list(), {" a ", " b "});
    dict.list().selectByUser(1);
    dict.ShowSelected();
    EXPECT_EQ(dict.display(), " b \n");
    // Nothing selected (Backspace in an empty list): the display empties, no error.
    dict.list().selectByUser(-1);
    EXPECT_NO_THROW(dict.ShowSelected());
    EXPECT_EQ(dict.display(), "");
}

TEST_F(Lookup, StartStateAfterLoad) {
    // The search leaves entry 0 selected and shown, so the reset has a selection and a display to
    // clear.
    fill(dict.list(), {" a "});
    dict.FindNext("a");
    dict.resetStartState();
    EXPECT_EQ(dict.SearchCursor, -1);
    EXPECT_EQ(dict.list().SelectedIndex(), -1);
    EXPECT_EQ(dict.display(), "");
}

// A plain increment at the largest value would overflow a signed integer, which is undefined in
// C++. The test asks only that the count stays positive, not which value it takes.
TEST_F(Lookup, ChangeCountNeverWrapsNegative) {
    dict.ChangeCount = std::numeric_limits<std::int32_t>::max();
    dict.countChange();
    EXPECT_GT(dict.ChangeCount, 0);
}

} // namespace
} // namespace kelmor
