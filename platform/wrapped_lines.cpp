/*
 * Breaks a single-byte text into wrapped lines and keeps a run of their offsets without laying out
 * the whole text. reset seeds the chain and has to come before it can grow; growDown and growUp
 * then ask the breaker for neighbouring lines, and trim drops those far from the reader.
 * Neighbouring lines share one stored offset, so n lines take n + 1 entries.
 */
#include "wrapped_lines.h"

#include <algorithm>
#include <vector>

namespace kelmor {
namespace {

// Lines laid out from a paragraph's start are the true ones; within this
// reach of one, a chain growing upwards joins them.
constexpr std::int64_t joinReach = 64 * 1024;

} // namespace

LineBreaker::LineBreaker(std::string_view text, const Advances* advances, float width) noexcept
    : text_(text), advances_(advances), width_(std::max(width, minAdvance)) {}

std::int64_t LineBreaker::lineEnd(std::int64_t start) const noexcept {
    const std::int64_t n = size();
    float x = 0;
    std::int64_t afterBlank = -1;
    for (std::int64_t i = start; i < n; ++i) {
        if (text_[static_cast<std::size_t>(i)] == '\n') return i + 1;
        const float w = advance(i);
        if (isBlank(i)) {
            // Here and below, i > start gives a line at least one byte, so loops that step by
            // lineEnd advance even when one byte is wider than the line.
            if (x + w > 2 * width_ && i > start) return i;
            x += w;
            afterBlank = i + 1;
            continue;
        }
        // At width 5 with advances of 1, "ab cdef" overflows at 'e' and breaks after the blank, at
        // 3.
        if (x + w > width_ && i > start) return afterBlank > start ? afterBlank : i;
        x += w;
    }
    return n;
}

std::int64_t LineBreaker::lineStart(std::int64_t end) const noexcept {
    std::int64_t k = end;
    if (k > 0 && text_[static_cast<std::size_t>(k - 1)] == '\n') --k;
    const std::int64_t contentEnd = k;
    float hang = 0;
    // Trailing blanks are measured apart from x, so they take no room from the words before them.
    while (k > 0 && isBlank(k - 1) && hang + advance(k - 1) <= width_) {
        hang += advance(k - 1);
        --k;
    }
    float x = 0;
    std::int64_t wordStart = -1;
    while (k > 0) {
        if (text_[static_cast<std::size_t>(k - 1)] == '\n') return k;
        const float w = advance(k - 1);
        if (x + w > width_ && x > 0) {
            if (isBlank(k - 1)) return k;
            return wordStart >= 0 ? wordStart : k;
        }
        x += w;
        // Going back from 7 in "ab cdef" at width 5, 'b' overflows and wordStart gives 3, the
        // break lineEnd finds too.
        if (isBlank(k - 1) && k < contentEnd && !isBlank(k)) wordStart = k;
        --k;
    }
    return 0;
}

bool LineBreaker::isLast(std::int64_t start) const noexcept {
    const std::int64_t n = size();
    if (start >= n) return true;
    // A final '\n' leaves an empty line after it: in "a\n" the line at 0 is not the last, the one
    // at 2 is.
    return lineEnd(start) == n && text_.back() != '\n';
}

std::int64_t LineBreaker::nearbyLineStart(std::int64_t offset) const noexcept {
    offset = std::clamp<std::int64_t>(offset, 0, size());
    const auto reach = static_cast<std::int64_t>(width_ / minAdvance) + 1;
    std::int64_t i = offset;
    for (; i > 0 && offset - i < reach; --i) {
        const char c = text_[static_cast<std::size_t>(i - 1)];
        if (c == '\n' || c == ' ' || c == '\t') return i;
    }
    return i == 0 ? 0 : offset;
}

std::int64_t LineBreaker::paragraphStart(std::int64_t before, std::int64_t reach) const noexcept {
    const std::int64_t lowest = std::max<std::int64_t>(0, before - reach);
    for (std::int64_t i = before; i > lowest; --i)
        if (text_[static_cast<std::size_t>(i - 1)] == '\n') return i;
    return lowest == 0 ? 0 : -1;
}

void LineChain::reset(const LineBreaker* breaker, std::int64_t anchor) {
    breaker_ = breaker;
    starts_.assign({anchor, breaker->lineEnd(anchor)});
}

bool LineChain::holdsLast() const noexcept {
    return breaker_->isLast(starts_[starts_.size() - 2]);
}

bool LineChain::growDown() {
    if (holdsLast()) return false;
    starts_.push_back(breaker_->lineEnd(starts_.back()));
    return true;
}

int LineChain::growUp() {
    if (holdsFirst()) return 0;
    const std::int64_t first = starts_.front();
    // The byte before first ends the line above; lay out its paragraph when
    // its start is near, so that lines near the top are the true ones. Where
    // first falls inside a true line, that line ends short, at first.
    const std::int64_t paragraph = breaker_->paragraphStart(first - 1, joinReach);
    if (paragraph < 0) {
        starts_.push_front(breaker_->lineStart(first));
        return 1;
    }
    std::vector<std::int64_t> lines;
    for (std::int64_t s = paragraph; s < first; s = breaker_->lineEnd(s))
        lines.push_back(s);
    starts_.insert(starts_.begin(), lines.begin(), lines.end());
    return static_cast<int>(lines.size());
}

int LineChain::trim(int line, int keep) {
    const int top = std::max(0, line - keep);
    const int bottom = std::min(count(), line + keep + 1);
    if (bottom < count()) starts_.erase(starts_.begin() + bottom + 1, starts_.end());
    if (top > 0) starts_.erase(starts_.begin(), starts_.begin() + top);
    return top;
}

int LineChain::lineOf(std::int64_t offset) const noexcept {
    if (offset < starts_.front() || offset > starts_.back()) return -1;
    if (offset == starts_.back()) {
        // The end of the chain belongs to its last line only at the text's end.
        return holdsLast() ? count() - 1 : -1;
    }
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return static_cast<int>(after - starts_.begin()) - 1;
}

} // namespace kelmor
