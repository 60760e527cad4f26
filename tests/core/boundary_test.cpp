// The fast paths against the plain references, with sizes so small that the
// save's chunk, the list's blocks and the two-thread split fall many times
// into every input, over the table of shapes at every alignment.

#include "core/dictionary_file.h"
#include "core/entry_list.h"
#include "core/line_rules.h"
#include "core/line_sort.h"
#include "reference.h"
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

namespace kelmor {
namespace {

using testing::entriesOf;
namespace ref = reference;

class Boundaries : public testing::InMemoryDir {
  protected:
    // Loads bytes, searches, edits and saves at the given sizes, each step
    // against the references.
    void roundTrip(const std::string& bytes, const BoundarySizes& sizes, std::mt19937& rng) {
        writeFile("kelmor.crc", bytes);
        EntryList list(sizes);
        LoadDictionary(list);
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

        SaveDictionary(list);
        ASSERT_EQ(readFile("kelmor.crc"), ref::saved(expected));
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

// The sort alone, on texts that start at every alignment in memory: the
// order must be the reference's stable one, equal lines in text order.
TEST(SortedLineStarts, StableOrderOfTheReferenceAtEveryAlignment) {
    std::mt19937 rng(8);
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny, BoundarySizes{}})
        for (const ref::Shape& shape : ref::shapes()) {
            const std::vector<std::string> all = ref::lines(shape.make(rng, 120));
            for (std::size_t count = 0; count <= all.size(); count += 1 + count / 8) {
                std::string text;
                std::vector<std::uint32_t> starts;
                for (std::size_t i = 0; i < count; ++i) {
                    starts.push_back(static_cast<std::uint32_t>(text.size()));
                    text += all[i] + "\n";
                }
                std::vector<std::size_t> order(count);
                std::iota(order.begin(), order.end(), 0);
                std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    return ref::before(all[a], all[b]);
                });
                std::vector<std::uint32_t> expected;
                for (const std::size_t i : order)
                    expected.push_back(starts[i]);
                for (std::size_t align = 0; align < 8; ++align) {
                    // The text ends where its buffer does, so a read past it
                    // shows under the sanitizers.
                    const std::unique_ptr<char[]> buffer(new char[align + text.size()]);
                    std::memcpy(buffer.get() + align, text.data(), text.size());
                    ASSERT_EQ(SortedLineStarts({buffer.get() + align, text.size()}, sizes),
                              expected)
                        << shape.name << ", " << count << " lines at alignment " << align;
                }
            }
        }
}

// The line rules alone, in a buffer with only the one spare byte they may
// use, at every alignment in memory and every length up to a few words.
TEST(LineRules, LinesOfTheReferenceAtEveryAlignmentAndLength) {
    std::mt19937 rng(12);
    for (const BoundarySizes& sizes : {ref::Small, ref::Tiny, BoundarySizes{}})
        for (const ref::Shape& shape : ref::shapes()) {
            const std::string whole = shape.make(rng, 60);
            for (const std::size_t length : lengthsFor(whole.size(), sizes)) {
                std::string expected;
                ref::forEachLine(std::string_view(whole).substr(0, length),
                                 [&](std::string_view line) { expected.append(line) += '\n'; });
                for (std::size_t align = 0; align < 8; ++align) {
                    const std::unique_ptr<char[]> buffer(new char[align + length + 1]);
                    char* const text = buffer.get() + align;
                    std::memcpy(text, whole.data(), length);
                    const std::size_t n =
                        detail::normalizeLines(text, length, sizes.twoThreadsFromBytes);
                    ASSERT_EQ(std::string_view(text, n), expected)
                        << shape.name << ", " << length << " bytes at alignment " << align;
                }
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
