#include "dictionary_file.h"

#include "errors.h"
#include "line_rules.h"
#include "line_source.h"
#include "locked_file.h"
#include "sys_calls.h"
#include "two_threads.h"
#include "word_bytes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace kelmor {
namespace {

using detail::bytesEqual;
using detail::Fd;
using detail::firstMarked;
using detail::loadWord;
using detail::openLocked;

constexpr off_t MaxFileSize = off_t{1} << 31;

struct Normalized {
    std::size_t end; // where the part's output ends
    bool textEnded;  // a NUL ended the text there
};

// The CR and NUL bytes of w, as bytesEqual marks them.
constexpr std::uint64_t crOrNulIn(std::uint64_t w) noexcept {
    return bytesEqual(w, '\r') | bytesEqual(w, '\0');
}

// Applies the line rules to buf[from, to) in place, towards from: CR LF, LF
// and CR each end a line, and a NUL ends the text, its last line followed
// by '\n'. from must start a line and to must end the buffer or follow a
// '\n'. Reads and writes nothing outside the part.
Normalized normalizePart(char* buf, std::size_t from, std::size_t to) {
    std::size_t r = from, w = from;
    for (;;) {
        // Whole words are copied while they hold no CR or NUL: their bytes
        // then all belong to the output, and since w <= r a copy overwrites
        // nothing still to be read.
        std::uint64_t special = 0;
        while (r + 8 <= to && (special = crOrNulIn(loadWord(buf + r))) == 0) {
            std::memmove(buf + w, buf + r, 8);
            r += 8;
            w += 8;
        }
        const std::size_t k =
            special != 0
                ? firstMarked(special)
                : detail::findMarked(buf + r, to - r, [](std::uint64_t x) { return crOrNulIn(x); });
        for (std::size_t i = 0; i < k; ++i)
            buf[w + i] = buf[r + i];
        r += k;
        w += k;
        if (r == to) return {w, false};
        if (buf[r] == '\0') {
            if (w > from && buf[w - 1] != '\n') buf[w++] = '\n';
            return {w, true};
        }
        buf[w++] = '\n';
        ++r;
        if (r < to && buf[r] == '\n') ++r;
    }
}

// One part of the file, [from, to), read a piece at a time into one buffer
// that is used over and over, so that the file's bytes take no more of this
// process's memory than a piece. from starts a line; to ends the file or
// follows a LF.
class PartLines {
  public:
    PartLines(int fd, std::size_t from, std::size_t to, std::size_t piece)
        : fd_(fd), from_(from), to_(to), piece_(std::max<std::size_t>(piece, 1)) {}

    void rewind() noexcept {
        at_ = from_;
        carryFrom_ = carry_ = 0;
        ended_ = false;
    }

    std::string_view next() {
        if (ended_) return {};
        // The bytes after the last line end handed out so far come first.
        if (carry_ > 0) std::memmove(buf_.get(), buf_.get() + carryFrom_, carry_);
        std::size_t have = carry_;
        std::size_t cut = 0;
        while (!ended_ && cut == 0) {
            have += readPiece(have);
            ended_ = at_ == to_;
            cut = ended_ ? have : afterLastLineEnd(have);
        }
        carryFrom_ = cut;
        carry_ = have - cut;
        return {buf_.get(), cut};
    }

  private:
    // Reads the next piece behind the have bytes in the buffer; returns its
    // size. A file that ends before its size fails.
    std::size_t readPiece(std::size_t have) {
        const std::size_t want = std::min(piece_, to_ - at_);
        reserve(have + want + 1);
        std::size_t n = 0;
        while (n < want) {
            const ssize_t r =
                sys::pread(fd_, buf_.get() + have + n, want - n, static_cast<off_t>(at_ + n));
            if (r <= 0) throw StreamReadError();
            n += static_cast<std::size_t>(r);
        }
        at_ += n;
        return n;
    }

    // Where the whole lines among the have bytes end: after the last LF, or
    // after the last CR that has a byte after it (which then is no LF); 0 when
    // there is neither.
    std::size_t afterLastLineEnd(std::size_t have) const noexcept {
        const char* b = buf_.get();
        const void* lf = ::memrchr(b, '\n', have);
        const void* cr = have > 1 ? ::memrchr(b, '\r', have - 1) : nullptr;
        std::size_t cut = 0;
        if (lf) cut = static_cast<std::size_t>(static_cast<const char*>(lf) - b) + 1;
        if (cr) cut = std::max(cut, static_cast<std::size_t>(static_cast<const char*>(cr) - b) + 1);
        return cut;
    }

    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        const std::size_t cap = std::max(n, 2 * capacity_);
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (buf_) std::memcpy(bigger.get(), buf_.get(), capacity_);
        buf_ = std::move(bigger);
        capacity_ = cap;
    }

    int fd_;
    std::size_t from_, to_, piece_;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t at_ = 0;        // the next byte of the file to read
    std::size_t carryFrom_ = 0; // where the bytes not yet handed out start
    std::size_t carry_ = 0;     // and how many there are
    bool ended_ = false;
};

// The file's lines, a large file in two parts split after a LF near its
// middle, so that two threads can read them at once.
class FileLines : public LineSource {
  public:
    FileLines(int fd, std::size_t size, const BoundarySizes& sizes)
        : parts_{PartLines(fd, 0, size, sizes.loadPiece), PartLines(fd, size, size, 1)} {
        if (size < std::max<std::size_t>(sizes.twoThreadsFromBytes, 2)) return;
        // A LF within the window after the middle, or no split.
        char window[4096];
        const std::size_t middle = size / 2;
        const ssize_t n = sys::pread(fd, window, std::min(sizeof window, size - middle),
                                     static_cast<off_t>(middle));
        if (n <= 0) return;
        const void* lf = std::memchr(window, '\n', static_cast<std::size_t>(n));
        if (!lf) return;
        const std::size_t cut =
            middle + static_cast<std::size_t>(static_cast<const char*>(lf) - window) + 1;
        if (cut >= size) return;
        parts_[0] = PartLines(fd, 0, cut, sizes.loadPiece);
        parts_[1] = PartLines(fd, cut, size, sizes.loadPiece);
        two_ = true;
    }

    int parts() const noexcept override { return two_ ? 2 : 1; }
    void rewind(int part) override { parts_[part].rewind(); }
    std::string_view next(int part) override { return parts_[part].next(); }

  private:
    PartLines parts_[2];
    bool two_ = false;
};

} // namespace

// The two parts are split after a '\n', and the second is moved up behind
// the first after.
std::size_t detail::normalizeLines(char* buf, std::size_t size, std::size_t twoThreadsFrom) {
    std::size_t cut = size;
    if (size >= twoThreadsFrom) {
        const void* nl = std::memchr(buf + size / 2, '\n', size - size / 2);
        if (nl) cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
    }
    Normalized parts[2] = {{0, false}, {cut, false}};
    InTwoParts(cut < size, [&](int k) {
        parts[k] = k == 0 ? normalizePart(buf, 0, cut) : normalizePart(buf, cut, size);
    });
    if (parts[0].textEnded) return parts[0].end;
    std::size_t length = parts[0].end;
    if (cut < size) {
        std::memmove(buf + length, buf + cut, parts[1].end - cut);
        length += parts[1].end - cut;
        if (parts[1].textEnded) return length;
    }
    // The end of the text ends its last line, as a NUL would.
    if (length > 0 && buf[length - 1] != '\n') buf[length++] = '\n';
    return length;
}

void LoadDictionary(EntryList& list) {
    const std::string name = DictionaryFileName;
    Fd fd;
    struct stat st {};
    openLocked<FileOpenError>(name, LOCK_SH, fd, st, false);
    if (!S_ISREG(st.st_mode)) throw FileOpenError(name);
    if (st.st_size >= MaxFileSize) throw FileTooLargeError(name);

    FileLines lines(fd.get(), static_cast<std::size_t>(st.st_size), list.sizes());
    list.assignLines(lines);
}

} // namespace kelmor
