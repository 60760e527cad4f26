#pragma once

// Where a load takes its lines from. Internal to the core.

#include <cstddef>
#include <string_view>

namespace kelmor {

/// A text in one or two parts, each handed out as pieces that end where a
/// line ends (or where the part does); the second part's lines follow the
/// first's. The lines are the text's by the line rules: CR LF, LF and CR each
/// end a line, a NUL ends the text, the end of the text ends its last line. A
/// load reads them twice: once to sort them by their first bytes, once to put
/// each in its place. The two parts may be read at once, each by its own
/// thread.
class LineSource {
  public:
    virtual ~LineSource() = default;
    /// 1 or 2.
    virtual int parts() const noexcept = 0;
    /// Goes back to the start of part.
    virtual void rewind(int part) = 0;
    /// The next piece of part, valid until the next call for part; empty at
    /// its end. Throws what reading throws.
    virtual std::string_view next(int part) = 0;
};

/// A text already in memory, in two parts from splitFrom bytes on (cut after
/// a '\n'), each handed out as one piece.
class TextSource : public LineSource {
  public:
    TextSource(std::string_view text, std::size_t splitFrom) noexcept
        : TextSource(text.substr(0, cutOf(text, splitFrom)), text.substr(cutOf(text, splitFrom))) {}
    /// The parts as given: when second is not empty, first must end after a
    /// '\n'.
    TextSource(std::string_view first, std::string_view second) noexcept : part_{first, second} {}
    int parts() const noexcept override { return part_[1].empty() ? 1 : 2; }
    void rewind(int part) override { done_[part] = false; }
    std::string_view next(int part) override {
        if (done_[part]) return {};
        done_[part] = true;
        return part_[part];
    }

  private:
    // After the first '\n' from the middle on, for a text of splitFrom bytes
    // or more; otherwise the end.
    static std::size_t cutOf(std::string_view text, std::size_t splitFrom) noexcept {
        if (text.size() < splitFrom || text.size() < 2) return text.size();
        const std::size_t nl = text.find('\n', text.size() / 2);
        return nl == std::string_view::npos ? text.size() : nl + 1;
    }

    std::string_view part_[2];
    bool done_[2] = {false, false};
};

} // namespace kelmor
