// Files of several megabytes at the production sizes, so the save's chunk,
// the list's blocks and the two-thread split fall where they fall in use.
// Labelled "large"; it runs in every preset, and is meant for the sanitizer
// one, where a step past a buffer shows.

#include "core/dictionary_file.h"
#include "core/list/entry_list.h"
#include "core/testing_seam.h"
#include "reference.h"
#include "test_support.h"

#include <map>

namespace kelmor {
namespace {

namespace ref = reference;

class LargeInput : public testing::InMemoryDir {};

// What the save writes after loading bytes. Equal lines are byte-identical,
// so counting each distinct line is enough, and far cheaper than sorting
// millions of them; most shapes repeat a line many times in a row.
std::string savedAfterLoading(const std::string& bytes, std::size_t& lines) {
    std::map<std::string, std::size_t, decltype(&ref::before)> counts(&ref::before);
    std::string_view previous;
    std::size_t* count = nullptr;
    lines = 0;
    ref::forEachLine(bytes, [&](std::string_view line) {
        if (!count || line != previous) count = &counts[std::string(line)];
        previous = line;
        ++*count;
        ++lines;
    });
    std::string out;
    out.reserve(bytes.size() + lines);
    for (const auto& [line, n] : counts)
        for (std::size_t k = 0; k < n; ++k)
            out.append(line).append("\r\n");
    return out;
}

TEST_F(LargeInput, ShapesOfSeveralMegabytesLoadAndSaveByteExact) {
    struct Case {
        const char* shape;
        std::size_t lines;
    };
    const Case cases[] = {
        {"empty lines", 1050000},
        {"only LF", 140000},
        {"lone CRs", 2100000},
        {"entries of 1..6 bytes in long runs", 400000},
        {"equal keys past 8 and 16 bytes", 140000},
        {"twenty long beginnings", 100000},
    };
    std::mt19937 rng(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        const auto shape =
            std::find_if(ref::shapes().begin(), ref::shapes().end(),
                         [&](const ref::Shape& s) { return s.name == std::string_view(c.shape); });
        ASSERT_NE(shape, ref::shapes().end());
        const std::string bytes = shape->make(rng, c.lines);
        ASSERT_GE(bytes.size(), std::size_t{2} << 20);
        std::size_t lines = 0;
        const std::string expected = savedAfterLoading(bytes, lines);

        writeFile("kelmor.crc", bytes);
        EntryList list;
        testing::loadInto(list);
        ASSERT_EQ(static_cast<std::size_t>(list.count()), lines);
        testing_seam::saveList(list);
        // Not ASSERT_EQ: a failure would print megabytes.
        ASSERT_TRUE(readFile("kelmor.crc") == expected);
    }
}

} // namespace
} // namespace kelmor
