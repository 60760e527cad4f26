#pragma once

// Where a load takes its lines from. Internal to the core.

#include <cstddef>
#include <string_view>

namespace kelmor {

/// The lines of a text in one or two parts, each handed out as runs of whole
/// lines, each line followed by '\n'; the second part's lines follow the
/// first's. A load reads them twice: once to sort them by their first bytes,
/// once to put each in its place. The two parts may be read at once, each by
/// its own thread.
class LineSource {
  public:
    virtual ~LineSource() = default;
    /// 1 or 2.
    virtual int parts() const noexcept = 0;
    /// Goes back to the first line of part.
    virtual void rewind(int part) = 0;
    /// The next run of whole lines of part, valid until the next call for
    /// part; empty at its end. Throws what reading throws.
    virtual std::string_view next(int part) = 0;
    /// Whether part ended the text (at a NUL) before its own end, so that no
    /// lines follow it; known once part has been read to its end.
    virtual bool endedText(int part) const noexcept = 0;
};

/// A text already in memory whose lines are each followed by '\n', in two
/// parts from splitFrom bytes on.
class TextSource : public LineSource {
  public:
    TextSource(std::string_view text, std::size_t splitFrom) noexcept {
        std::size_t cut = text.size();
        if (text.size() >= splitFrom && text.size() >= 2) {
            cut = text.find('\n', text.size() / 2);
            cut = cut == std::string_view::npos ? text.size() : cut + 1;
        }
        part_[0] = text.substr(0, cut);
        part_[1] = text.substr(cut);
    }
    int parts() const noexcept override { return part_[1].empty() ? 1 : 2; }
    void rewind(int part) override { done_[part] = false; }
    std::string_view next(int part) override {
        if (done_[part]) return {};
        done_[part] = true;
        return part_[part];
    }
    bool endedText(int) const noexcept override { return false; }

  private:
    std::string_view part_[2];
    bool done_[2] = {false, false};
};

} // namespace kelmor
