#include "core/dictionary_file.h"
#include "core/errors.h"
#include "core/file/sys_calls.h"
#include "core/load_ahead.h"
#include "core/testing_seam.h"
#include "test_support.h"

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kelmor {
namespace {

using testing::entriesOf;

class LoadAheadTest : public testing::InTempDir {};

// The first screen of a file: its whole lines among the first bytes read,
// only when they are in the list's order.
TEST_F(LoadAheadTest, FirstLinesAreTheWholeLinesInOrder) {
    using namespace std::string_literals;
    struct Case {
        const char* why;
        std::string bytes;
        std::size_t most;
        std::vector<std::string> first; // empty: none
    };
    const std::vector<Case> cases = {
        {"a line cut off is left out", "a\r\nb\r\ncc\r\n", 7, {"a", "b"}},
        {"the whole file: its last line needs no end", "a\r\nb", 64, {"a", "b"}},
        {"LF, CR and CR LF end lines", "a\nb\rc\r\nd\r\n", 8, {"a", "b", "c"}},
        {"a NUL ends the text", "a\r\nb\0zz\r\n"s, 64, {"a", "b"}},
        {"a CR at the cut may be half of a CR LF", "a\r\nb", 2, {}},
        {"no line ends in the bytes read", "abcdef\r\n", 4, {}},
        {"out of order", "b\r\na\r\n", 64, {}},
        {"a capital before its small letter", " A\r\n a\r\n", 64, {" A", " a"}},
        {"a small letter before its capital is out of order", " a\r\n A\r\n", 64, {}},
        {"equal lines", "x\r\nx\r\n", 64, {"x", "x"}},
    };
    for (const Case& c : cases) {
        writeFile("f", c.bytes);
        const int fd = ::open("f", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EntryList list;
        list.insert("left over");
        const bool told = testing_seam::readFirstLines(fd, c.bytes.size(), c.most, list);
        ::close(fd);
        EXPECT_EQ(told, !c.first.empty()) << c.why;
        EXPECT_EQ(entriesOf(list),
                  c.first.empty() ? std::vector<std::string>{"left over"} : c.first)
            << c.why;
    }
}

TEST_F(LoadAheadTest, AFailedReadTellsNoFirstLines) {
    writeFile("f", "a\r\nb\r\n");
    const int fd = ::open("f", O_RDONLY | O_CLOEXEC);
    sys::setFaultHook(
        [](sys::Call c) { return c == sys::Call::Read ? sys::Fault{EIO} : sys::Fault{}; });
    EntryList list;
    EXPECT_FALSE(testing_seam::readFirstLines(fd, 6, 64, list));
    sys::setFaultHook({});
    ::close(fd);
    EXPECT_EQ(list.count(), 0);
}

// Lines in order, bytes in all.
std::string linesInOrder(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    for (int i = 0; text.size() + 64 < bytes; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, " w%08d - t \r\n", i);
        text += line;
    }
    const std::string last = " z - ";
    return text + last + std::string(bytes - text.size() - last.size() - 2, 'z') + "\r\n";
}

// Whether a load ahead has told its first lines, waited for as they come.
class FirstLinesTold {
  public:
    explicit FirstLinesTold(LoadAhead& ahead) {
        ahead.whenFirstLines([this] {
            const std::lock_guard<std::mutex> lock(m_);
            told_ = true;
            cv_.notify_all();
        });
    }
    bool wait(std::chrono::seconds most = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, most, [&] { return told_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool told_ = false;
};

// What the load ahead hands over is what LoadDictionary gives: the list, the
// file's state, the failure. A file of 32 MiB or more tells its first lines
// first, also while the load leaves the second core to the start.
TEST_F(LoadAheadTest, HandsOverWhatTheLoadGives) {
    const std::size_t from = std::size_t{32} << 20;
    for (const std::size_t size : {from - 1, from}) {
        writeFile("kelmor.crc", linesInOrder(size));
        Dictionary read;
        LoadDictionary(read, Recovery::ReadCopy);

        LoadAhead ahead(read, Recovery::ReadCopy, true);
        FirstLinesTold told(ahead);
        if (size >= from) {
            ASSERT_TRUE(told.wait());
            Dictionary shown;
            ASSERT_TRUE(ahead.showFirstLines(shown));
            EXPECT_GT(shown.list().count(), 1000);
            EXPECT_EQ(shown.list().at(0), read.list().at(0));
            EXPECT_EQ(shown.file().state(), FileState::Missing);
        }
        ahead.goOn();
        Dictionary taken;
        taken.list().insert("left over");
        ahead.takeInto(taken);
        EXPECT_EQ(told.wait(std::chrono::seconds(0)), size >= from);
        EXPECT_EQ(taken.list().count(), read.list().count());
        EXPECT_EQ(taken.list().at(taken.list().count() - 1),
                  read.list().at(read.list().count() - 1));
        EXPECT_EQ(taken.file().state(), FileState::Read);
        EXPECT_TRUE(taken.file().identity().sameStat(read.file().identity()));
    }
    std::remove("kelmor.crc");
    Dictionary none;
    LoadAhead missing(none, Recovery::ReadCopy);
    EXPECT_THROW(missing.takeInto(none), FileOpenError);
    EXPECT_EQ(none.file().state(), FileState::Missing);
}

// Words of every beginning, as a dictionary's are, in no order.
std::string wordsInNoOrder() {
    std::string text;
    std::uint32_t seed = 7;
    for (int i = 0; i < 200'000; ++i) {
        text += ' ';
        for (int k = 0; k < 6; ++k) {
            seed = seed * 1664525 + 1013904223;
            text += static_cast<char>('a' + (seed >> 24) % 26);
        }
        text += " - t\r\n";
    }
    return text;
}

// A file out of order says so as soon as its first lines are read, then
// tells the list's first entries once the sort has them, before the rest:
// exactly the whole list's first ones.
TEST_F(LoadAheadTest, AFileOutOfOrderTellsItsFirstSortedEntries) {
    writeFile("kelmor.crc", wordsInNoOrder());
    std::vector<std::vector<std::string>> told;
    Dictionary d;
    LoadDictionary(d, Recovery::ReadCopy,
                   [&](EntryList& first) { told.push_back(entriesOf(first)); });
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].empty());
    const std::vector<std::string> all = entriesOf(d.list());
    ASSERT_GT(told[1].size(), 100u);
    ASSERT_LT(told[1].size(), all.size());
    EXPECT_TRUE(std::equal(told[1].begin(), told[1].end(), all.begin()));
}

// Beside the start, a file out of order tells its first entries, then
// leaves the machine to the start: the rest is sorted once the start is done,
// or once the window takes the load.
TEST_F(LoadAheadTest, AFileOutOfOrderWaitsForTheStartAfterItsFirstEntries) {
    writeFile("kelmor.crc", wordsInNoOrder());
    Dictionary read;
    LoadDictionary(read, Recovery::ReadCopy);
    LoadAhead ahead(read, Recovery::ReadCopy, true);
    FirstLinesTold told(ahead);
    ASSERT_TRUE(told.wait());
    Dictionary shown;
    ASSERT_TRUE(ahead.showFirstLines(shown));
    ASSERT_GT(shown.list().count(), 100);
    for (std::int32_t i = 0; i < shown.list().count(); ++i)
        ASSERT_EQ(shown.list().at(i), read.list().at(i));
    // Long enough for the rest's sort to end, were it not waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ahead.done());
    Dictionary taken;
    ahead.takeInto(taken);
    EXPECT_EQ(entriesOf(taken.list()), entriesOf(read.list()));
}

} // namespace
} // namespace kelmor
