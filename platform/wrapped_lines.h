#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string_view>

namespace kelmor {

/// Where a single-byte text breaks into lines no wider than a width: at
/// '\n', after the last blank that fits, or anywhere in a word wider than a
/// line. Blanks at a line's end hang past its edge, up to a line's width more.
/// It works from any line start in either direction and reads only the bytes
/// of the lines it returns, so its cost is that of the lines asked for,
/// whatever the length of the text.
class LineBreaker {
  public:
    /// The advance of each byte; none is taken as narrower than minAdvance, so
    /// a line holds a bounded number of bytes.
    using Advances = std::array<float, 256>;
    static constexpr float minAdvance = 1.0f;

    LineBreaker() = default;
    /// text, advances must outlive the breaker.
    LineBreaker(std::string_view text, const Advances* advances, float width) noexcept;

    std::int64_t size() const noexcept { return static_cast<std::int64_t>(text_.size()); }

    /// The end of the line that starts at start (past its '\n', if any).
    std::int64_t lineEnd(std::int64_t start) const noexcept;
    /// The start of a line that ends at end, where end > 0 is a line start.
    /// Lines found backwards wrap as lines found forwards from their start
    /// would, except that the last ends at end.
    std::int64_t lineStart(std::int64_t end) const noexcept;
    /// Whether the line that starts at start is the text's last.
    bool isLast(std::int64_t start) const noexcept;
    /// The start of the line that holds offset, found within a line's reach:
    /// after the last blank before it, or offset itself.
    std::int64_t nearbyLineStart(std::int64_t offset) const noexcept;
    /// The start of the paragraph that holds the byte before before (0, or
    /// just past a '\n'), or -1 when it lies more than reach bytes back.
    std::int64_t paragraphStart(std::int64_t before, std::int64_t reach) const noexcept;

  private:
    float advance(std::int64_t i) const noexcept {
        return (*advances_)[static_cast<unsigned char>(text_[static_cast<std::size_t>(i)])];
    }
    bool isBlank(std::int64_t i) const noexcept {
        const char c = text_[static_cast<std::size_t>(i)];
        return c == ' ' || c == '\t';
    }

    std::string_view text_;
    const Advances* advances_ = nullptr;
    float width_ = 1;
};

/// A chain of consecutive lines of a text, as a LineBreaker finds them, grown
/// at either end on demand and trimmed far from where it is read, so that a
/// view over it always has the lines around its top without ever laying out
/// the text from its beginning.
class LineChain {
  public:
    /// Starts the chain at line start anchor (0 for the text's beginning).
    void reset(const LineBreaker* breaker, std::int64_t anchor);

    int count() const noexcept { return static_cast<int>(starts_.size()) - 1; }
    std::int64_t start(int line) const noexcept { return starts_[static_cast<std::size_t>(line)]; }
    std::int64_t end(int line) const noexcept {
        return starts_[static_cast<std::size_t>(line) + 1];
    }

    bool holdsFirst() const noexcept { return starts_.front() == 0; }
    bool holdsLast() const noexcept;

    /// Adds the line after the last; false when the last is the text's last.
    bool growDown();
    /// Adds the line before the first, or, near the start of its paragraph,
    /// the lines from there; returns how many were added (0 when the first is
    /// the text's first). The lines already in the chain stay as they are.
    int growUp();

    /// Drops lines so that at most keep lines stay on either side of line;
    /// returns how many were dropped at the top.
    int trim(int line, int keep);

    /// The line that holds offset, or -1 outside the chain.
    int lineOf(std::int64_t offset) const noexcept;

  private:
    const LineBreaker* breaker_ = nullptr;
    std::deque<std::int64_t> starts_{0, 0}; // line i is [starts_[i], starts_[i + 1])
};

} // namespace kelmor
