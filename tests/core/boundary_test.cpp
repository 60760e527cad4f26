// The fast paths against the plain references, with sizes so small that the
// save's chunk, the list's blocks and the two-thread split fall many times
// into every input, over the table of shapes at every alignment.

#include "core/dictionary_file.h"
#include "core/list/entry_list.h"
#include "core/list/load/line_source.h"
#include "core/testing_seam.h"
#include "fault_support.h"
#include "reference.h"
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <numeric>

namespace kelmor {
namespace {

using testing::bytesOf;
using testing::entriesOf;
using testing::identityOfFile;
using testing::loadInto;
using testing::outcomeOf;
namespace ref = reference;

class Boundaries : public testing::InMemoryDir {
  protected:
    // Loads bytes, searches, edits and saves at the given sizes, each step
    // against the references.
    void roundTrip(const std::string& bytes, const BoundarySizes& sizes, std::mt19937& rng) {
        writeFile("kelmor.crc", bytes);
        EntryList list(sizes);
        loadInto(list);
        std::vector<std::string> expected = ref::sorted(ref::lines(bytes));
        ASSERT_EQ(entriesOf(list), expected);

        const auto n = static_cast<std::int32_t>(expected.size());
        std::vector<std::string> patterns = {" ", "a", "\xFF", "abcdefghi"};
        if (n > 0) {
            const std::string& e = expected[rng() % expected.size()];
            const std::size_t from = e.empty() ? 0 : rng() % e.size();
            patterns.push_back(e.substr(from, 1 + rng() % 9));
        }
        for (const auto& p : patterns)
            for (const std::int32_t first : {-1, 0, n / 2, n - 1, n})
                ASSERT_EQ(list.find(first, p), ref::find(expected, first, p)) << p << " " << first;

        // A few edits, so inserts split the small blocks and deletes empty them.
        for (int k = 0; k < 3; ++k) {
            const std::string e = ref::drawn(rng, rng() % 20, "aAb -\xE0");
            const auto at = std::upper_bound(expected.begin(), expected.end(), e, ref::before);
            ASSERT_EQ(list.insert(e), at - expected.begin());
            expected.insert(at, e);
        }
        for (int k = 0; k < 2; ++k) {
            const auto i = static_cast<std::int32_t>(rng() % expected.size());
            list.removeAt(i);
            expected.erase(expected.begin() + i);
        }

        testing_seam::saveList(list);
        ASSERT_EQ(readFile("kelmor.crc"), ref::saved(expected));
    }

    // Writes text to kelmor.crc and loads it into session so soon after that
    // the file's times cannot tell a later change, so that the load hashes
    // the bytes as it reads them. False when no load came that soon.
    static bool loadHashed(Dictionary& session, const std::string& text) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            writeFile("kelmor.crc", text);
            LoadDictionary(session);
            if (!session.file().identity().statTells) return true;
        }
        return false;
    }

    // Saves a session whose list holds only entry, never added, and which
    // read kelmor.crc as read tells, the file since changed in a way its
    // times do not show. Returns what the save said: nothing when it merged,
    // a refusal when the merge lost all that the session read.
    static std::string saveOverUnseenChange(const FileIdentity& read, const BoundarySizes& sizes,
                                            const std::string& entry) {
        FileIdentity unseen = identityOfFile("kelmor.crc");
        unseen.statTells = false;
        unseen.digest = read.digest;
        unseen.split = read.split;
        Dictionary stale(nullptr, sizes);
        stale.list().insert(entry);
        testing_seam::setFileState(stale, FileState::Read, unseen);
        return outcomeOf([&] { SaveDictionary(stale); });
    }
};

// The lengths at which a text meets a cut: every length up to a few words,
// each side of the two-thread split, and the whole text.
std::vector<std::size_t> lengthsFor(std::size_t whole, const BoundarySizes& sizes) {
    std::vector<std::size_t> out(18);
    std::iota(out.begin(), out.end(), 0);
    const std::size_t split = sizes.twoThreadsFromBytes;
    for (std::size_t l = split > 9 ? split - 9 : 0; l <= split + 9; ++l)
        out.push_back(l);
    out.push_back(whole);
    std::erase_if(out, [&](std::size_t l) { return l > whole; });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TEST_F(Boundaries, LoadFindEditAndSaveMatchTheReference) {
    std::mt19937 rng(10);
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny})
        for (const ref::Shape& shape : ref::shapes()) {
            const std::string whole = shape.make(rng, 300);
            for (std::size_t align = 0; align < 8; ++align) {
                // Shifting the whole file moves every line end to another
                // place in its word.
                const std::string shifted = std::string(align, 'q') + whole;
                for (const std::size_t length : lengthsFor(shifted.size(), sizes)) {
                    SCOPED_TRACE(std::string(shape.name) + ", shifted " + std::to_string(align) +
                                 ", " + std::to_string(length) + " bytes, chunk " +
                                 std::to_string(sizes.saveChunk));
                    roundTrip(shifted.substr(0, length), sizes, rng);
                    if (HasFailure()) return;
                }
            }
        }
}

// The halves TextSource makes of a text, each copied to a buffer of its own
// that starts at the given alignment and ends where the half does.
struct ExactHalves {
    ExactHalves(std::string_view text, std::size_t align, std::size_t splitFrom) {
        TextSource split(text, splitFrom);
        for (int k = 0; k < split.halves(); ++k) {
            const std::string_view chunk = split.next(k);
            buffer[k].reset(new char[align + chunk.size()]);
            std::memcpy(buffer[k].get() + align, chunk.data(), chunk.size());
            half[k] = {buffer[k].get() + align, chunk.size()};
        }
    }
    std::unique_ptr<char[]> buffer[2];
    std::string_view half[2];
};

// A text in order is read once, straight into the list's memory; the first
// line out of order hands the rest to the general load, which keeps the
// lines taken before it. Each shape's lines in order (each line end LF or CR LF, the last
// with or without one, once with a NUL and lines out of order after it),
// then with one pair of neighbours swapped at every place, so that the first
// line out of order falls on every cut of the chunks, the blocks and the two
// halves, at the first line, the middle and the last: each loads as the
// reference has it, from the file and from memory; and so with a NUL and
// more bytes after it.
TEST_F(Boundaries, InOrderAndOutOfOrderFromEveryLine) {
    std::mt19937 rng(14);
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny, BoundarySizes{}})
        for (const ref::Shape& shape : ref::shapes()) {
            const std::vector<std::string> inOrder = ref::sorted(ref::lines(shape.make(rng, 40)));
            auto textOf = [&](const std::vector<std::string>& lines, bool lastEnds) {
                std::string text;
                for (const auto& line : lines)
                    text.append(line) += rng() % 3 == 0 ? "\n" : "\r\n";
                if (!lastEnds && !lines.empty() && !lines.back().empty())
                    text.resize(text.size() - (text.ends_with("\r\n") ? 2 : 1));
                return text;
            };
            auto check = [&](const std::string& text, const std::string& what) {
                SCOPED_TRACE(std::string(shape.name) + ", " + what + ", blocks of " +
                             std::to_string(sizes.blockTarget) + ", chunks of " +
                             std::to_string(sizes.loadChunk));
                roundTrip(text, sizes, rng);
                const ExactHalves exact(text, 0, sizes.twoThreadsFromBytes);
                TextSource source(exact.half[0], exact.half[1]);
                EntryList list(sizes);
                list.assignLines(source);
                ASSERT_EQ(entriesOf(list), ref::sorted(ref::lines(text)));
            };
            for (const bool lastEnds : {true, false}) {
                check(textOf(inOrder, lastEnds), lastEnds ? "in order" : "in order, no last end");
                if (HasFailure()) return;
            }
            check(textOf(inOrder, true) + std::string(1, '\0') + "zz\r\naa\r\n", "a NUL after");
            for (std::size_t i = 1; i < inOrder.size(); ++i) {
                if (inOrder[i - 1] == inOrder[i]) continue;
                std::vector<std::string> lines = inOrder;
                std::swap(lines[i - 1], lines[i]);
                const std::string text = textOf(lines, i % 2 == 0);
                check(text, "first out of order at line " + std::to_string(i));
                check(text + std::string(1, '\0') + "zz", "the same, a NUL after");
                if (HasFailure()) return;
            }
        }
}

// The load's sort alone, at every alignment in memory, on texts whose last
// line ends where their buffer does, so that a key read past a line shows
// under the sanitizers; and once in list order already, which the load
// takes without sorting but still finishes the ties of.
TEST(LoadSort, OrderOfTheReferenceAtEveryAlignment) {
    std::mt19937 rng(8);
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny, BoundarySizes{}})
        for (const ref::Shape& shape : ref::shapes()) {
            const std::vector<std::string> all = ref::lines(shape.make(rng, 120));
            for (std::size_t count = 0; count <= all.size(); count += 1 + count / 4) {
                const std::vector<std::string> inFile(all.begin(), all.begin() + count);
                const std::vector<std::string> expected = ref::sorted(inFile);
                auto load = [&](const std::vector<std::string>& lines, std::size_t align) {
                    std::string text;
                    for (const auto& line : lines)
                        text.append(line) += '\n';
                    // The end of the text ends a last line that is not empty.
                    if (!lines.empty() && !lines.back().empty()) text.pop_back();
                    const ExactHalves exact(text, align, sizes.twoThreadsFromBytes);
                    TextSource source(exact.half[0], exact.half[1]);
                    EntryList list(sizes);
                    list.assignLines(source);
                    return entriesOf(list);
                };
                for (std::size_t align = 0; align < 8; ++align)
                    ASSERT_EQ(load(inFile, align), expected)
                        << shape.name << ", " << count << " lines at alignment " << align
                        << ", blocks of " << sizes.blockTarget;
                ASSERT_EQ(load(expected, 3), expected)
                    << shape.name << ", " << count << " lines in order, blocks of "
                    << sizes.blockTarget;
            }
        }
}

// The file's chunks as the load reads them, each copied to a buffer that
// ends where the chunk does, at every alignment, then split by the line
// rules: the lines must be the reference's, so no chunk may split a CR LF or
// lose a byte, and no scan may read past a chunk.
TEST_F(Boundaries, PiecesOfTheFileGiveTheLinesOfTheReference) {
    std::mt19937 rng(12);
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny, BoundarySizes{}})
        for (const ref::Shape& shape : ref::shapes()) {
            const std::string whole = shape.make(rng, 60);
            for (const std::size_t length : lengthsFor(whole.size(), sizes)) {
                const std::string bytes = whole.substr(0, length);
                writeFile("kelmor.crc", bytes);
                const testing::OpenedFile file("kelmor.crc");
                ASSERT_GE(file.fd, 0);
                const auto source = testing_seam::fileLines(file.fd, length, sizes);
                for (std::size_t align = 0; align < 8; ++align) {
                    std::vector<std::string> got;
                    bool ended = false;
                    for (int k = 0; k < source->halves() && !ended; ++k) {
                        source->rewind(k);
                        for (std::string_view chunk;
                             !ended && !(chunk = source->next(k)).empty();) {
                            const std::unique_ptr<char[]> buffer(new char[align + chunk.size()]);
                            char* const copy = buffer.get() + align;
                            std::memcpy(copy, chunk.data(), chunk.size());
                            ended = testing_seam::forEachLine(
                                {copy, chunk.size()},
                                [&](const char* p, std::size_t len) { got.emplace_back(p, len); });
                        }
                    }
                    ASSERT_EQ(got, ref::lines(bytes))
                        << shape.name << ", " << length << " bytes at alignment " << align
                        << ", chunks of " << sizes.loadChunk;
                }
            }
        }
}

// Lines that share a long beginning, out of order: each byte they share is
// one more step of the sort, and no step may cost stack. Each shape by every
// way of the load: the sort by keys (the lines crowd one group), the load by
// groups (no group counts as crowded), and a text in order that turns out of
// order only at its last line.
TEST(LoadSort, LinesSharingLongBeginningsLoadInOrder) {
    std::mt19937 rng(32);
    auto run = [](char c, std::size_t n) { return std::string(n, c); };
    const std::string cyrillic = ref::drawn(rng, 300'000, "\xE0\xE5\xEE\xF0\xFF\xB8");
    std::string cyrillicUpper = cyrillic;
    for (char& c : cyrillicUpper)
        c = c == '\xB8' ? '\xA8' : static_cast<char>(c - 0x20);
    const std::string tenMb = ref::drawn(rng, 10'000'000, "abcdefgh -");
    std::vector<std::string> shuffled;
    for (int i = 0; i < 200; ++i)
        shuffled.push_back(" " + run('m', 100'000) + std::to_string(i * 7919 % 1000));
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    const struct {
        const char* name;
        std::vector<std::string> lines;
    } shapes[] = {
        {"two lines sharing 600 KB", {run('a', 600'000) + "b", run('a', 600'000)}},
        {"three lines sharing 2 MB",
         {run('x', 2'000'000) + "c", run('x', 2'000'000) + "a", run('x', 2'000'000) + "b"}},
        {"200 lines sharing 100 KB, shuffled", shuffled},
        {"a 10 MB line after a longer one beginning with it", {tenMb + "z", tenMb}},
        {"Cyrillic lines sharing 300 KB, differing in case at the end",
         {cyrillic + "\xFF", cyrillicUpper + "\xFF", cyrillic + "\xDF", cyrillic + "\xE0",
          cyrillicUpper + "\xC0"}},
    };
    BoundarySizes byGroups;
    byGroups.bucketBytesFloor = SIZE_MAX;
    const struct {
        const char* name;
        BoundarySizes sizes;
    } ways[] = {{"by keys", BoundarySizes{}}, {"by groups", byGroups}, {"small sizes", ref::Small}};
    for (const auto& shape : shapes) {
        const std::vector<std::string> expected = ref::sorted(shape.lines);
        std::vector<std::string> lastOutOfOrder = expected;
        std::rotate(lastOutOfOrder.begin(), lastOutOfOrder.begin() + 1, lastOutOfOrder.end());
        const std::vector<std::string>* const texts[] = {&shape.lines, &lastOutOfOrder};
        for (const auto* lines : texts) {
            const std::string text = ref::saved(*lines);
            for (const auto& way : ways) {
                TextSource source(text, way.sizes.twoThreadsFromBytes);
                EntryList list(way.sizes);
                list.assignLines(source);
                ASSERT_TRUE(entriesOf(list) == expected)
                    << shape.name << ", " << way.name
                    << (lines == &shape.lines ? "" : ", the first line last");
            }
        }
    }
}

// A text that keeps what its load tells of the list's first entries.
class TellingSource : public TextSource {
  public:
    using TextSource::TextSource;
    void sortedFirst(std::string_view entries) noexcept override { told.emplace_back(entries); }
    bool wantsFirst() const noexcept override { return true; }
    std::vector<std::string> told;
};

// What a load of a text out of order tells of its first entries before the
// rest, whichever way it sorts and however the lines crowd the lowest
// groups, is the beginning of the whole list, told once at most. A plain
// dictionary's tells enough for a screen.
TEST(LoadSort, TheFirstEntriesToldBeginTheWholeList) {
    std::mt19937 rng(33);
    const auto shuffled = [&](std::vector<std::string> lines) {
        std::shuffle(lines.begin(), lines.end(), rng);
        return ref::saved(lines);
    };
    const auto words = [&](std::size_t n, std::size_t length,
                           const char* letters = "abcdefgh\xE0\xE5") {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < n; ++i)
            lines.push_back(" " + ref::drawn(rng, 1 + rng() % length, letters) + " - t");
        return lines;
    };
    std::vector<std::pair<std::string, std::string>> texts = {
        {"a dictionary of 30 000 words", shuffled(words(30000, 9))}};
    // The halves' first entries lie apart: the first's few, the second's many.
    auto late = words(15000, 9, "efgh");
    const auto few = words(100, 9, "ab");
    late.insert(late.end(), few.begin(), few.end());
    texts.emplace_back("halves beginning apart", shuffled(late) + shuffled(words(15000, 9, "ab")));
    auto blanks = words(500, 9);
    blanks.resize(blanks.size() + 70000); // more than 64 Ki
    texts.emplace_back("more blank lines than can be kept aside", shuffled(blanks));
    auto longOne = words(2000, 9);
    longOne.push_back(" " + std::string(5 << 20, 'a'));
    longOne.push_back(" ");
    texts.emplace_back("a 5 MB entry among the first", shuffled(longOne));
    texts.emplace_back("entries of 40 KB", shuffled(words(40, 40 << 10)));
    for (const ref::Shape& shape : ref::shapes())
        for (const std::size_t n : {60, 3000})
            texts.emplace_back(shape.name, shape.make(rng, n));
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny, BoundarySizes{}})
        for (const auto& [name, text] : texts) {
            TellingSource source(text, sizes.twoThreadsFromBytes);
            EntryList list(sizes);
            list.assignLines(source);
            const std::vector<std::string> all = entriesOf(list);
            ASSERT_LE(source.told.size(), 1u) << name;
            if (name == texts.front().first) ASSERT_EQ(source.told.size(), 1u);
            if (source.told.empty()) continue;
            std::vector<std::string> first = ref::lines(source.told[0]);
            ASSERT_LE(first.size(), all.size()) << name;
            ASSERT_TRUE(std::equal(first.begin(), first.end(), all.begin())) << name;
            if (name == texts.front().first) EXPECT_GE(first.size(), 100u);
        }
}

// The hash a load makes of the bytes as it reads them, whichever way it
// reads them (in order, by groups, by keys, each half read twice, chunks of
// any size), is the hash of the file's bytes that a save compares: the save
// that follows writes the session's list whole, an entry slipped into it
// without an add included, where a save that took the file for changed
// would have merged it away. Any byte changed, the same hash no longer
// matches, and the save never writes that list whole over the file. (A text
// a NUL ends before the file does is not hashed; every text here ends at the
// file's end.)
TEST_F(Boundaries, TheLoadsHashIsTheHashTheSaveCompares) {
    std::mt19937 rng(15);
    const std::string slipped = " slipped in - without an add ";
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny, BoundarySizes{}})
        for (const ref::Shape& shape : ref::shapes()) {
            const std::vector<std::string> lines = ref::lines(shape.make(rng, 80));
            for (const bool sorted : {true, false}) {
                const std::string what = std::string(shape.name) + (sorted ? ", in order" : "") +
                                         ", chunks of " + std::to_string(sizes.loadChunk);
                std::string text;
                for (const auto& line : sorted ? ref::sorted(lines) : lines)
                    text.append(line) += "\r\n";
                Dictionary session(nullptr, sizes);
                ASSERT_TRUE(loadHashed(session, text)) << what << ": every load came too late";
                const FileIdentity read = session.file().identity();
                session.list().insert(slipped);
                const std::string whole = bytesOf(session.list());
                SaveDictionary(session);
                EXPECT_EQ(readFile("kelmor.crc"), whole) << what;
                if (text.empty()) continue;

                std::string changed = text;
                changed[rng() % changed.size()] ^= 0x20;
                writeFile("kelmor.crc", changed);
                const std::string outcome = saveOverUnseenChange(read, sizes, slipped);
                EXPECT_NE(readFile("kelmor.crc"), slipped + "\r\n") << what << ": " << outcome;
            }
        }
}

TEST(EntryOrder, CompareEntriesAgreesWithTheReferenceOnEveryShape) {
    std::mt19937 rng(9);
    for (const ref::Shape& shape : ref::shapes()) {
        const std::vector<std::string> lines = ref::lines(shape.make(rng, 60));
        for (const auto& a : lines)
            for (const auto& b : lines) {
                const int want = ref::compare(a, b), got = CompareEntries(a, b);
                ASSERT_EQ((got > 0) - (got < 0), want) << shape.name << ": " << a << " | " << b;
            }
    }
}

} // namespace
} // namespace kelmor
