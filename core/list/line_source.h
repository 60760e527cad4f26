#pragma once

// Where a load takes its lines from. Internal to the core.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace kelmor {

/// A text in one or two parts, each handed out as chunks that end where a
/// line ends (or where the part does); the second part's lines follow the
/// first's, and the first part ends after a LF when there is a second. The
/// lines are the text's by the line rules: CR LF, LF and CR each end a line,
/// a NUL ends the text, the end of the text ends its last line. A load first
/// reads each part's bytes as they are, straight into the list's memory;
/// should the lines not be in order, it reads the rest twice as chunks: once
/// to sort the lines by their first bytes, once to put each in its place.
/// The two parts may be read at once, each by its own thread.
class LineSource {
  public:
    virtual ~LineSource() = default;
    /// 1 or 2.
    virtual int parts() const noexcept = 0;
    /// How many bytes part has, line ends as they are in the text.
    virtual std::size_t partSize(int part) const noexcept = 0;
    /// Goes back to byte at of part (the start of a line, or the part's end),
    /// for both next and readBytes.
    virtual void rewindTo(int part, std::size_t at) = 0;
    void rewind(int part) { rewindTo(part, 0); }
    /// The next chunk of part, valid until the next call for part; empty at
    /// the end. Throws what reading throws.
    virtual std::string_view next(int part) = 0;
    /// Copies the next bytes of part as they are, up to n of them, to out;
    /// returns how many, 0 at the part's end. Throws what reading throws.
    virtual std::size_t readBytes(int part, char* out, std::size_t n) = 0;
};

/// A text already in memory, in two parts from splitFrom bytes on (cut after
/// a '\n'), each handed out as one chunk.
class TextSource : public LineSource {
  public:
    TextSource(std::string_view text, std::size_t splitFrom) noexcept
        : TextSource(text.substr(0, cutOf(text, splitFrom)), text.substr(cutOf(text, splitFrom))) {}
    /// The parts as given: when second is not empty, first must end after a
    /// '\n'.
    TextSource(std::string_view first, std::string_view second) noexcept : part_{first, second} {}
    int parts() const noexcept override { return part_[1].empty() ? 1 : 2; }
    std::size_t partSize(int part) const noexcept override { return part_[part].size(); }
    void rewindTo(int part, std::size_t at) override {
        at_[part] = at;
        done_[part] = false;
    }
    std::string_view next(int part) override {
        if (done_[part]) return {};
        done_[part] = true;
        return part_[part].substr(at_[part]);
    }
    std::size_t readBytes(int part, char* out, std::size_t n) override {
        const std::size_t m = std::min(n, part_[part].size() - at_[part]);
        if (m > 0) std::memcpy(out, part_[part].data() + at_[part], m);
        at_[part] += m;
        return m;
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
    std::size_t at_[2] = {0, 0};
    bool done_[2] = {false, false};
};

} // namespace kelmor
