#pragma once

// The list's first entries, known while a text out of order is first read.
// Internal to the core.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelmor::detail {

/// The lines of the lowest groups of a text, gathered as a reading counts
/// them: every line of the groups below a bound that falls as more lines
/// come, so that once the text is read they are all of its lines of those
/// groups. Since the groups come in the list's order, those lines, sorted,
/// are the whole list's first entries, before the text is sorted. Gives up
/// when the lowest groups alone hold too much to keep aside (many blank
/// lines, a long entry).
class FirstEntries {
  public:
    /// Lines of groups below this one are kept; 0 once given up.
    std::uint32_t bound() const noexcept { return bound_; }

    /// Keeps the line of len bytes at p, of a group below bound(); returns
    /// the bound for the lines to come.
    std::uint32_t keep(std::uint32_t group, const char* p, std::size_t len);

    /// Takes in what other gathered of another part of the same text.
    void merge(const FirstEntries& other);

    /// The first entries in the list's order, each followed by '\n', whole
    /// lines of at most most bytes in all; empty when none can be told.
    std::string sorted(std::size_t most) const;

    /// What is wanted: enough for a tall window's first screen, however the
    /// entries run.
    static constexpr std::size_t WantLines = 1024, WantBytes = 64 << 10;
    /// Beyond these the lowest groups alone hold too much to keep aside.
    static constexpr std::size_t MostLines = 64 << 10, MostBytes = 1 << 20;

  private:
    struct Line {
        std::uint32_t group, at, len;
    };

    void lowerBound();
    void dropFrom(std::uint32_t bound);

    std::vector<Line> lines_;
    std::string bytes_;
    std::uint32_t bound_ = UINT32_MAX; // lines of groups below it are kept
    // Where the bound is lowered next.
    std::size_t lowerAtLines_ = 2 * WantLines, lowerAtBytes_ = 2 * WantBytes;
};

} // namespace kelmor::detail
