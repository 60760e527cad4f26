#include "core/dictionary_file.h"
#include "core/errors.h"
#include "core/testing_seam.h"
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace kelmor {
namespace {

using testing::entriesOf;
using testing::fill;
using testing::loadInto;

class LoadSave : public testing::InTempDir {};

struct LoadCase {
    const char* why;
    std::string bytes;
    std::vector<std::string> entries; // in list order
};

TEST_F(LoadSave, LinesOfTheFileBecomeEntries) {
    using namespace std::string_literals;
    const std::vector<LoadCase> cases = {
        {"empty file", "", {}},
        {"no line end", "ab", {"ab"}},
        {"final CR LF adds nothing", "a\r\n", {"a"}},
        {"empty line kept", "a\r\n\r\n", {"", "a"}},
        {"lone LF", "a\nb", {"a", "b"}},
        {"lone CR", "a\rb", {"a", "b"}},
        {"LF CR is two ends", "a\n\rb", {"", "a", "b"}},
        {"CR CR LF is two ends", "a\r\r\nb", {"", "a", "b"}},
        {"NUL ends the text", "a\0b\r\nc"s, {"a"}},
        {"leading NUL: empty list", "\0abc"s, {}},
        {"spaces kept", "   \r\n", {"   "}},
        {"tabs and spaces kept", "\t x \t\r\n", {"\t x \t"}},
        {"byte-order mark kept",
         "\xEF\xBB\xBF"
         "a\r\n",
         {"\xEF\xBB\xBF"
          "a"}},
        {"out of order, sorted", "b\r\nc\r\na\r\n", {"a", "b", "c"}},
        {"repeats kept", "x\r\nx\r\n", {"x", "x"}},
        {"only line ends", "\r\n\n\r", {"", "", ""}},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", c.bytes);
        EntryList list;
        list.insert("left over");
        loadInto(list);
        EXPECT_EQ(entriesOf(list), c.entries) << c.why;
        EXPECT_EQ(list.SelectedIndex(), -1) << c.why;
    }
}

TEST_F(LoadSave, SaveWritesCrLfAfterEveryEntry) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"a", "b"}, "a\r\nb\r\n"},
        {{""}, "\r\n"},
        {{" cat - кошка "}, " cat - кошка \r\n"},
    };
    for (const auto& [entries, bytes] : cases) {
        EntryList list;
        fill(list, entries);
        testing_seam::saveList(list);
        EXPECT_EQ(readFile("kelmor.crc"), bytes);
        EXPECT_TRUE(strayFiles().empty());
    }
}

TEST_F(LoadSave, RoundTripNormalisesLineEndsAndOrder) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"b\na\n", "a\r\nb\r\n"},
        {"b\ra", "a\r\nb\r\n"},
        {"c\r\nb\r\na", "a\r\nb\r\nc\r\n"},
        {"x\0lost\r\n"s, "x\r\n"},
    };
    for (const auto& [in, out] : cases) {
        writeFile("kelmor.crc", in);
        EntryList list;
        loadInto(list);
        testing_seam::saveList(list);
        EXPECT_EQ(readFile("kelmor.crc"), out);
    }
}

// Many lines with shared prefixes and case variants: the bulk sort must give
// the same list as sorting one by one, and the save must give it back.
TEST_F(LoadSave, LargeFileLoadsSortedAndSavesByteExact) {
    std::mt19937 rng(7);
    const std::string alphabet = "aAbB -\t\xE0\xC0\xE5\xB8\xA8\xE6\xFF\xDF\x98\x80\x90";
    std::vector<std::string> lines;
    std::string file;
    for (int i = 0; i < 30000; ++i) {
        std::string line = i % 3 ? " common prefix " : " ";
        const int len = static_cast<int>(rng() % 14);
        for (int k = 0; k < len; ++k)
            line += alphabet[rng() % alphabet.size()];
        if (i % 97 == 0) line = lines.empty() ? line : lines[rng() % lines.size()];
        lines.push_back(line);
        file += line + (i % 2 ? "\r\n" : "\n");
    }
    lines.push_back(std::string(200000, 'z')); // one entry larger than a block
    file += lines.back();
    writeFile("kelmor.crc", file);

    EntryList list;
    loadInto(list);
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return CompareEntries(a, b) < 0;
    });
    ASSERT_EQ(entriesOf(list), lines);

    testing_seam::saveList(list);
    std::string expected;
    for (const auto& l : lines)
        expected += l + "\r\n";
    EXPECT_EQ(readFile("kelmor.crc"), expected);
}

// Large enough that the load splits its passes into two halves (from the
// line rules to the copy into blocks): the halves must join into exactly the
// order, and a NUL in either half must end the text where it stands.
TEST_F(LoadSave, TextLoadedInTwoHalvesKeepsOrderAndEnd) {
    std::mt19937 rng(11);
    const std::string alphabet = "aAbB -\xE0\xC0\xE5\xB8\xA8\xFF\xDF";
    const char* const ends[] = {"\r\n", "\n", "\r"};
    std::vector<std::string> lines;
    std::vector<std::size_t> endAt; // where each line's end starts in the file
    std::string file;
    for (int i = 0; i < 200000; ++i) {
        // Most lines share a long prefix, so one run of equal keys spans the
        // middle of the order, where the halves meet.
        std::string line = i % 5 < 3 ? " a shared prefix of some length " : i % 5 == 3 ? " " : "";
        const int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k)
            line += alphabet[rng() % alphabet.size()];
        if (i % 89 == 0 && !lines.empty()) line = lines[rng() % lines.size()];
        std::string end = ends[rng() % 3];
        // A lone CR and the LF of an empty line after it would be one end.
        if (line.empty() && end == "\n" && !file.empty() && file.back() == '\r') end = "\r\n";
        lines.push_back(line);
        file += line;
        endAt.push_back(file.size());
        file += end;
    }
    for (const double nulAt : {-1.0, 0.25, 0.75}) {
        SCOPED_TRACE(nulAt);
        std::string bytes = file;
        std::vector<std::string> expected = lines;
        if (nulAt >= 0) {
            // A NUL at the end of line k ends the text after it (before it,
            // when line k is empty: a NUL at a line's start ends the text).
            const auto k = static_cast<std::size_t>(nulAt * static_cast<double>(lines.size()));
            bytes[endAt[k]] = '\0';
            expected.resize(lines[k].empty() ? k : k + 1);
        }
        writeFile("kelmor.crc", bytes);
        std::stable_sort(
            expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return CompareEntries(a, b) < 0; });
        EntryList list;
        loadInto(list);
        ASSERT_EQ(entriesOf(list), expected);
    }
}

TEST_F(LoadSave, NameResolvesAgainstTheWorkingDirectoryEachTime) {
    writeFile("kelmor.crc", "here\r\n");
    std::filesystem::create_directory("sub");
    writeFile("sub/kelmor.crc", "there\r\n");
    EntryList list;
    loadInto(list);
    EXPECT_EQ(entriesOf(list), std::vector<std::string>{"here"});
    std::filesystem::current_path("sub");
    loadInto(list);
    EXPECT_EQ(entriesOf(list), std::vector<std::string>{"there"});
    std::filesystem::current_path("..");
}

TEST_F(LoadSave, FirstSaveCreatesTheFileWithTheUmaskMode) {
    for (mode_t mask : {022u, 077u, 002u}) {
        std::filesystem::remove("kelmor.crc");
        const mode_t old = ::umask(mask);
        EntryList list;
        list.insert("a");
        testing_seam::saveList(list);
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat("kelmor.crc", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
}

TEST_F(LoadSave, SaveKeepsTheModeOfTheOldFile) {
    writeFile("kelmor.crc", "old\r\n");
    ASSERT_EQ(::chmod("kelmor.crc", 0640), 0);
    EntryList list;
    list.insert("new");
    testing_seam::saveList(list);
    struct stat st {};
    ASSERT_EQ(::stat("kelmor.crc", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile("kelmor.crc"), "new\r\n");
}

TEST_F(LoadSave, SymbolicLinkStaysALinkAndItsTargetIsReplaced) {
    std::filesystem::create_directory("real");
    writeFile("real/words.crc", "old\r\n");
    std::filesystem::create_symlink("real/words.crc", "kelmor.crc");
    EntryList list;
    loadInto(list);
    list.insert("new");
    testing_seam::saveList(list);
    EXPECT_TRUE(std::filesystem::is_symlink("kelmor.crc"));
    EXPECT_EQ(readFile("real/words.crc"), "new\r\nold\r\n");
    EXPECT_TRUE(strayFiles({"real"}).empty());
    for (const auto& e : std::filesystem::directory_iterator("real"))
        EXPECT_EQ(e.path().filename(), "words.crc");
}

// The load ends the text at a NUL; a save keeps a file that held more after
// it whole as kelmor.crc~, the newest such file replacing an older one.
TEST_F(LoadSave, AFileWithTextAfterANulIsKeptAsABackup) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a\r\n\0b\r\n"s, true},
        {"\xFF\xFE"
         "a\0\r\0\n\0"s,
         true},                   // UTF-16 from another editor
        {"a\r\nb\r\n\0"s, false}, // nothing after the NUL
        {"a\r\n"s, false},
    };
    for (const auto& [bytes, kept] : cases) {
        std::filesystem::remove("kelmor.crc~");
        writeFile("kelmor.crc~", "an older backup");
        writeFile("kelmor.crc", bytes);
        EntryList list;
        loadInto(list);
        testing_seam::saveList(list);
        EXPECT_EQ(readFile("kelmor.crc~"), kept ? bytes : "an older backup");
        EXPECT_TRUE(strayFiles({"kelmor.crc~"}).empty());
    }
}

// A large replaced file is closed on a thread of its own after the save: the
// new file is in place when the save returns, a save right after it works,
// and the old file's descriptor does not stay open.
TEST_F(LoadSave, ReplacedFileClosedApartIsClosedAllTheSame) {
    auto openFds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    BoundarySizes sizes;
    sizes.closeReplacedApartFrom = 0;
    writeFile("kelmor.crc", "old\r\n");
    const auto before = openFds();
    EntryList list(sizes);
    list.insert("one");
    testing_seam::saveList(list);
    EXPECT_EQ(readFile("kelmor.crc"), "one\r\n");
    list.insert("two");
    testing_seam::saveList(list);
    EntryList back;
    loadInto(back);
    EXPECT_EQ(entriesOf(back), (std::vector<std::string>{"one", "two"}));
    // Liveness only: the closing threads have long finished within this.
    for (int i = 0; i < 500 && openFds() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(openFds(), before);
}

} // namespace
} // namespace kelmor
