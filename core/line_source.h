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

  private:
    std::string_view part_[2];
    bool done_[2] = {false, false};
};

} // namespace kelmor
