#pragma once

// Where a load takes its lines from. Internal to the core.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace kelmor {

/// A text whole or in two halves, each handed out as chunks that end where a
/// line ends (or where the half does); the second half's lines follow the
/// first's, and the first half ends after a LF when there is a second. The
/// lines are the text's by the line rules: CR LF, LF and CR each end a line,
/// a NUL ends the text, the end of the text ends its last line. A load first
/// reads each half's bytes as they are, straight into the list's memory;
/// should the lines not be in order, it reads the rest twice as chunks: once
/// to sort the lines by their first bytes, once to put each in its place.
/// The two halves may be read at once, each by its own thread.
class LineSource {
  public:
    virtual ~LineSource() = default;
    /// 1 (the text whole) or 2.
    virtual int halves() const noexcept = 0;
    /// How many bytes half has, line ends as they are in the text.
    virtual std::size_t halfSize(int half) const noexcept = 0;
    /// Goes back to byte at of half (the start of a line, or the half's end),
    /// for both next and readBytes.
    virtual void rewindTo(int half, std::size_t at) = 0;
    void rewind(int half) { rewindTo(half, 0); }
    /// The next chunk of half, valid until the next call for half; empty at
    /// the end. Throws what reading throws.
    virtual std::string_view next(int half) = 0;
    /// Copies the next bytes of half as they are, up to n of them, to out;
    /// returns how many, 0 at the half's end. Throws what reading throws.
    virtual std::size_t readBytes(int half, char* out, std::size_t n) = 0;
    /// The load has read all it will: what the source holds to hand out
    /// chunks may go (a rewind takes it again).
    virtual void finished() noexcept {}
    /// The load has sorted the list's first entries before the rest: entries
    /// (each followed by '\n', in the list's order, valid for the call) are
    /// the whole list's first ones. At most once, from any of the load's
    /// threads.
    virtual void sortedFirst(std::string_view /*entries*/) noexcept {}
    /// Whether anyone is told the list's first entries (by sortedFirst): a
    /// load gathers them as it reads only then.
    virtual bool wantsFirst() const noexcept { return false; }
};

/// A text already in memory, in two halves from splitFrom bytes on (cut after
/// a '\n'), each handed out as one chunk.
class TextSource : public LineSource {
  public:
    TextSource(std::string_view text, std::size_t splitFrom) noexcept
        : TextSource(text.substr(0, cutOf(text, splitFrom)), text.substr(cutOf(text, splitFrom))) {}
    /// The halves as given: when second is not empty, first must end after a
    /// '\n'.
    TextSource(std::string_view first, std::string_view second) noexcept : halves_{first, second} {}
    int halves() const noexcept override { return halves_[1].empty() ? 1 : 2; }
    std::size_t halfSize(int half) const noexcept override { return halves_[half].size(); }
    void rewindTo(int half, std::size_t at) override {
        at_[half] = at;
        done_[half] = false;
    }
    std::string_view next(int half) override {
        if (done_[half]) return {};
        done_[half] = true;
        return halves_[half].substr(at_[half]);
    }
    std::size_t readBytes(int half, char* out, std::size_t n) override {
        const std::size_t m = std::min(n, halves_[half].size() - at_[half]);
        if (m > 0) std::memcpy(out, halves_[half].data() + at_[half], m);
        at_[half] += m;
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

    std::string_view halves_[2];
    std::size_t at_[2] = {0, 0};
    bool done_[2] = {false, false};
};

} // namespace kelmor
