#pragma once

// What a load gives the list: runs of lines in order, cut as they come.
// Internal to the core.

#include "core/list/fresh_memory.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelmor::detail {

/// Every MarkEvery-th line's offset in its run is noted, so that finding a
/// line scans fewer than MarkEvery lines.
inline constexpr std::int32_t MarkEvery = 32;

/// The most lines a list holds.
inline constexpr std::int32_t MaxCount = std::numeric_limits<std::int32_t>::max();

/// Lines in order one after another, each followed by '\n', of which the
/// list makes one of its blocks.
struct LoadedRun {
    char* bytes;
    std::size_t size;
    std::int32_t count;
    std::vector<std::uint32_t> marks; // offset of line k * MarkEvery
};

/// What a load gives the list: the runs of its lines in order, which lie in
/// text.
struct Loaded {
    FreshArray<char> text;
    std::vector<LoadedRun> runs;
    std::size_t lines = 0;
    std::uint64_t bytes = 0; // of all lines with their '\n'
};

/// Cuts lines that lie one after another in a buffer into runs of about
/// target bytes as they come, never splitting a line.
class RunCutter {
  public:
    RunCutter(char* base, std::size_t target) noexcept : base_(base), target_(target) {}

    /// The next line, len bytes and its '\n', right after the last one.
    void take(std::size_t len) {
        if (count_ > 0 && size_ + len + 1 > target_) close();
        if (count_ % MarkEvery == 0) marks_.push_back(static_cast<std::uint32_t>(size_));
        ++count_;
        size_ += len + 1;
    }

    /// Ends the run being filled; the next one starts after it.
    void close() {
        if (count_ == 0) return;
        runs_.push_back({base_ + start_, size_, count_, std::move(marks_)});
        marks_ = {};
        start_ += size_;
        size_ = 0;
        count_ = 0;
    }

    /// The runs cut so far (close() first for the last one).
    std::vector<LoadedRun>& runs() noexcept { return runs_; }

  private:
    char* const base_;
    const std::size_t target_;
    // The run being filled.
    std::size_t start_ = 0, size_ = 0;
    std::int32_t count_ = 0;
    std::vector<std::uint32_t> marks_;
    std::vector<LoadedRun> runs_;
};

} // namespace kelmor::detail
