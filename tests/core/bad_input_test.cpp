// Files of odd shapes, and files that change size while the load reads them.

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/list/entry_list.h"
#include "fault_support.h"
#include "test_support.h"

#include <random>

namespace kelmor {
namespace {

using namespace testing;

struct Quiet : Notifier {
    int messages = 0;
    void message(std::string_view) override { ++messages; }
};

class BadInput : public InTempDir {
  protected:
    void TearDown() override {
        sys::setFaultHook({});
        InTempDir::TearDown();
    }
};

struct Shape {
    const char* why;
    std::string bytes;
    std::int32_t count;
    std::function<bool(const EntryList&)> entriesOk;
    std::string query;
    std::int32_t hit; // the entry the first search selects and shows; -1: none found
    std::string saved;
};

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST_F(BadInput, FilesOfOddShapesLoadSearchAndSaveByteExact) {
    // Ten megabytes of letters and spaces in one line, with one word to find
    // near its end.
    std::string unit(4093, 'x');
    std::mt19937 rng(5);
    for (char& c : unit)
        c = "abcdefgh \xE0\xE1\xE2"[rng() % 12];
    std::string huge = repeat(unit, (10 << 20) / unit.size() + 1);
    huge.resize(10 << 20);
    huge.replace(huge.size() - 100, 8, " needle ");
    huge[0] = 'm';

    const std::size_t Many = 50000;
    const std::vector<Shape> shapes = {
        {"a 10 MB entry between two short ones", " apple - a \r\n" + huge + "\r\n zebra - z \r\n",
         3, [&](const EntryList& l) { return l.at(2) == huge; }, "needle", 2,
         " apple - a \r\n zebra - z \r\n" + huge + "\r\n"},
        {"only CR LF", repeat("\r\n", Many), static_cast<std::int32_t>(Many),
         [](const EntryList& l) { return l.at(0).empty() && l.at(l.count() - 1).empty(); }, "", -1,
         repeat("\r\n", Many)},
        {"only LF", repeat("\n", Many), static_cast<std::int32_t>(Many),
         [](const EntryList& l) { return l.at(l.count() / 2).empty(); }, "x", -1,
         repeat("\r\n", Many)},
        {"only CR", repeat("\r", Many), static_cast<std::int32_t>(Many),
         [](const EntryList& l) { return l.at(l.count() - 1).empty(); }, "", -1,
         repeat("\r\n", Many)},
        {"only NUL", std::string(1 << 20, '\0'), 0, [](const EntryList&) { return true; }, "", -1,
         ""},
        {"only spaces, no line end", std::string(1 << 20, ' '), 1,
         [](const EntryList& l) { return l.at(0) == std::string(1 << 20, ' '); }, "", 0,
         std::string(1 << 20, ' ') + "\r\n"},
        {"lines of only spaces", repeat("   \r\n", Many), static_cast<std::int32_t>(Many),
         [](const EntryList& l) { return l.at(l.count() - 1) == "   "; }, " ", 0,
         repeat("   \r\n", Many)},
    };
    for (const auto& s : shapes) {
        writeFile("kelmor.crc", s.bytes);
        Quiet box;
        Dictionary d(&box);
        ASSERT_EQ(outcomeOf([&] { LoadDictionary(d); }), "") << s.why;
        d.resetStartState();
        ASSERT_EQ(d.list().count(), s.count) << s.why;
        EXPECT_TRUE(s.entriesOk(d.list())) << s.why;

        d.FindNext(s.query);
        if (s.hit >= 0) {
            EXPECT_EQ(d.list().SelectedIndex(), s.hit) << s.why;
            EXPECT_TRUE(d.display() == std::string(d.list().at(s.hit)) + "\n") << s.why;
            EXPECT_EQ(box.messages, 0) << s.why;
        } else {
            EXPECT_EQ(d.display(), "") << s.why;
            EXPECT_EQ(box.messages, s.count > 0 ? 1 : 0) << s.why << ": one not-found message";
        }

        ASSERT_EQ(outcomeOf([&] { SaveDictionary(d); }), "") << s.why;
        EXPECT_TRUE(slurp("kelmor.crc") == s.saved) << s.why << ": saved bytes differ";
    }
}

// The size is taken once; a file that grows afterwards loads as it was, and
// one that shrinks fails with "Stream read error" and leaves the list alone.
TEST_F(BadInput, FileChangingSizeWhileRead) {
    std::string file;
    for (int i = 0; i < 3000; ++i)
        file += " word " + std::to_string(i) + " - слово \r\n";
    const std::size_t size = file.size();
    EntryList expected;
    expected.assignText([&] {
        std::string t;
        for (int i = 0; i < 3000; ++i)
            t += " word " + std::to_string(i) + " - слово \n";
        return t;
    }());

    enum Change { Truncate, Append, DeliverNothing };
    struct Row {
        const char* why;
        std::size_t firstRead; // bytes the first read delivers at most
        Change change;         // done before the second read (before the first if firstRead is 0)
        std::size_t truncateTo;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"shrinks by half before the read", 0, Truncate, size / 2, ReadError},
        {"shrinks to nothing before the read", 0, Truncate, 0, ReadError},
        {"shrinks by one byte before the read", 0, Truncate, size - 1, ReadError},
        {"shrinks between two reads", size / 3, Truncate, size / 2, ReadError},
        {"shrinks below what was read", size / 2, Truncate, size / 3, ReadError},
        {"a read comes up short, then the file ends", size / 3, DeliverNothing, 0, ReadError},
        {"grows before the read", 0, Append, 0, ""},
        {"grows between two reads", size / 3, Append, 0, ""},
    };
    for (const auto& r : rows) {
        writeFile("kelmor.crc", file);
        int reads = 0;
        sys::setFaultHook([&](sys::Call c) {
            if (c != sys::Call::Read) return sys::Fault{};
            const int n = ++reads;
            if (n == (r.firstRead == 0 ? 1 : 2)) {
                if (r.change == Truncate) {
                    EXPECT_EQ(::truncate("kelmor.crc", static_cast<off_t>(r.truncateTo)), 0);
                }
                if (r.change == Append) {
                    std::ofstream("kelmor.crc", std::ios::binary | std::ios::app)
                        << " later - позже \r\n";
                }
                if (r.change == DeliverNothing) return sys::Fault{0, 0};
            }
            return n == 1 && r.firstRead != 0 ? sys::Fault{0, r.firstRead} : sys::Fault{};
        });
        Dictionary session;
        EntryList& list = session.list();
        list.insert("keep");
        const std::string outcome = outcomeOf([&] { LoadDictionary(session); });
        sys::setFaultHook({});
        EXPECT_EQ(outcome, r.outcome) << r.why;
        if (r.outcome.empty()) {
            EXPECT_EQ(entriesOf(list), entriesOf(expected)) << r.why;
        } else {
            EXPECT_EQ(entriesOf(list), std::vector<std::string>{"keep"}) << r.why;
        }
    }
}

// A file out of order is read once up to its first line out of order, and
// from there on twice (once to count or sort, once to place the lines); when
// its lines crowd into too few groups to be sorted group by group, once more,
// as the sort by keys reads them twice itself. A file rewritten in place
// between the last two readings, to the same size, fails with "Stream read
// error" and leaves the list alone.
TEST_F(BadInput, FileRewrittenBetweenTheTwoReadings) {
    std::string file;
    for (int i = 0; i < 3000; ++i)
        file += " word " + std::to_string(i) + " - слово \r\n";
    struct Way {
        const char* name;
        std::size_t bucketBytesFloor;
        int readings;
    };
    // Every line begins " wo": by groups up to the floor, by keys below it.
    for (const Way way :
         {Way{"by groups", BoundarySizes{}.bucketBytesFloor, 2}, Way{"by keys", 0, 3}}) {
        SCOPED_TRACE(way.name);
        BoundarySizes sizes;
        sizes.loadChunk = 4096;
        sizes.bucketBytesFloor = way.bucketBytesFloor;
        // Line 10, in the first chunk, is the first out of order: the lines
        // from there on are read again, with as many reads each time.
        writeFile("kelmor.crc", file);
        int reads = 0;
        sys::setFaultHook([&](sys::Call c) {
            if (c == sys::Call::Read) ++reads;
            return sys::Fault{};
        });
        {
            EntryList probe(sizes);
            loadInto(probe);
        }
        sys::setFaultHook({});
        ASSERT_EQ((reads - 1) % way.readings, 0);
        const int lastReadingFrom = 1 + (way.readings - 1) * (reads - 1) / way.readings + 1;
        struct Row {
            const char* why;
            std::size_t at;
            std::string with;
        };
        const std::vector<Row> rows = {
            {"a byte past the first eight of a line", file.find(" word 1000 ") + 9, "X"},
            {"a line end moved", file.find(" word 2000 ") + 3, "\r\nab"},
            {"a line end a byte earlier, as many lines and bytes", file.find(" \r\n word 1500 "),
             "\r\n "},
            {"a NUL", file.size() / 2, std::string(1, '\0')},
            {"the last byte", file.size() - 1, "\r"},
            {"a line moved to another group, as many lines and bytes", file.find(" word 2500 "),
             "w "},
        };
        for (const Row& r : rows) {
            writeFile("kelmor.crc", file);
            std::string changed = file;
            changed.replace(r.at, r.with.size(), r.with);
            reads = 0;
            sys::setFaultHook([&](sys::Call c) {
                if (c == sys::Call::Read && ++reads == lastReadingFrom)
                    writeFile("kelmor.crc", changed);
                return sys::Fault{};
            });
            Dictionary session(nullptr, sizes);
            EntryList& list = session.list();
            list.insert("keep");
            const std::string outcome = outcomeOf([&] { LoadDictionary(session); });
            sys::setFaultHook({});
            EXPECT_GE(reads, lastReadingFrom) << r.why;
            EXPECT_EQ(outcome, ReadError) << r.why;
            EXPECT_EQ(entriesOf(list), std::vector<std::string>{"keep"}) << r.why;
        }
    }
}

} // namespace
} // namespace kelmor
