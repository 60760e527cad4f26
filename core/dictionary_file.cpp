#include "dictionary_file.h"

#include "errors.h"
#include "line_rules.h"
#include "line_source.h"
#include "locked_file.h"
#include "sys_calls.h"
#include "two_threads.h"
#include "word_bytes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelmor {
namespace {

using detail::bytesEqual;
using detail::Fd;
using detail::firstMarked;
using detail::loadWord;
using detail::Op;
using detail::Place;
using detail::refuse;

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

namespace {

constexpr auto LockPoll = std::chrono::milliseconds(50);

bool lockHeldElsewhere(int error) {
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

// Some network file systems have no locks; there the file is used without.
bool noLocksHere(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL;
}

// Takes the flock and an open-file-description record lock beside it, so
// that programs using either kind see us. Polls while another holds one.
void lockFile(Op op, int fd) {
    const bool exclusive = op == Op::Save;
    const auto deadline = std::chrono::steady_clock::now() + fileOptions().lockWait;
    bool useFlock = true, useRecord = true;
    for (;;) {
        bool held = false;
        auto attempt = [&](bool& use, int result) {
            if (!use || result == 0) return;
            if (noLocksHere(errno))
                use = false;
            else if (lockHeldElsewhere(errno))
                held = true;
            else
                refuse(op);
        };
        if (useFlock) attempt(useFlock, sys::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB));
        if (!held && useRecord)
            attempt(useRecord, sys::recordLock(fd, exclusive ? F_WRLCK : F_RDLCK));
        if (!held) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) refuse(op);
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(LockPoll, deadline - now));
    }
}

// Pushes the parts of path onto todo so that the first part comes out first.
void pushParts(std::vector<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        if (slash > from) parts.emplace_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

int openFolder(int at, const char* path, bool& readable) {
    int fd = sys::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    readable = fd >= 0;
    // A folder we may search but not read still holds a file we may use.
    if (fd < 0 && errno == EACCES) fd = sys::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    return fd;
}

} // namespace

FileOptions& fileOptions() {
    static FileOptions options;
    return options;
}

namespace detail {

void refuse(Op op) {
    if (op == Op::Load) throw FileOpenError(DictionaryFileName);
    throw FileCreateError(DictionaryFileName);
}

// A link another user owns could point a save run by root (or anyone) at a
// file that user may not write, or make it create one; the kernel's own
// rule trusts the folder's owner too and only in sticky folders, so links
// are resolved here, one part at a time.
Place findPlace(Op op) {
    Place place;
    place.dir.reset(openFolder(AT_FDCWD, ".", place.dirReadable));
    if (place.dir.get() < 0) refuse(op);
    std::vector<std::string> todo;
    pushParts(todo, DictionaryFileName);
    const uid_t me = ::geteuid();
    for (int links = 0; !todo.empty();) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        const bool last = todo.empty();
        struct stat st {};
        if (sys::fstatat(place.dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last) refuse(op);
            place.name = part;
            return place;
        }
        if (S_ISLNK(st.st_mode)) {
            if ((st.st_uid != me && st.st_uid != 0) || ++links > 40) refuse(op);
            char buf[PATH_MAX];
            const ssize_t n = sys::readlinkat(place.dir.get(), part.c_str(), buf, sizeof buf);
            if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) refuse(op);
            if (buf[0] == '/') {
                place.dir.reset(openFolder(AT_FDCWD, "/", place.dirReadable));
                if (place.dir.get() < 0) refuse(op);
            }
            pushParts(todo, std::string_view(buf, static_cast<std::size_t>(n)));
            if (todo.empty()) refuse(op); // a link to "/" names no file
            continue;
        }
        if (last) {
            // Never open a device or a pipe: opening alone may act on it.
            if (!S_ISREG(st.st_mode)) refuse(op);
            place.name = part;
            return place;
        }
        place.dir.reset(openFolder(place.dir.get(), part.c_str(), place.dirReadable));
        if (place.dir.get() < 0) refuse(op);
    }
    refuse(op);
}

bool openLocked(Op op, const Place& place, Fd& fd, struct stat& st) {
    const int access = op == Op::Save ? O_RDWR : O_RDONLY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int f = sys::openat(place.dir.get(), place.name.c_str(),
                                  access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (f < 0) {
            if (errno == ENOENT) return false;
            refuse(op);
        }
        fd.reset(f);
        lockFile(op, f);
        if (sys::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) refuse(op);
        // A save may have renamed a new file over the name meanwhile.
        struct stat byName {};
        if (sys::fstatat(place.dir.get(), place.name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(st, byName))
            return true;
        fd.reset();
    }
    refuse(op);
}

void readEntries(int fd, std::size_t size, EntryList& list) {
    FileLines lines(fd, size, list.sizes());
    list.assignLines(lines);
}

} // namespace detail

namespace {

// Loads into list; sets missing when the file does not exist.
void loadFile(EntryList& list, bool& missing) {
    Fd fd;
    struct stat st {};
    // Finding the file allocates too (its path's parts); with memory that
    // tight the list is still untouched, as when the buffer cannot be had.
    try {
        const Place place = detail::findPlace(Op::Load);
        missing = !detail::openLocked(Op::Load, place, fd, st);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    if (missing) throw FileOpenError(DictionaryFileName);
    if (st.st_size >= fileOptions().maxFileSize) throw FileTooLargeError(DictionaryFileName);
    detail::readEntries(fd.get(), static_cast<std::size_t>(st.st_size), list);
}

} // namespace

void LoadDictionary(EntryList& list) {
    bool missing = false;
    loadFile(list, missing);
}

void LoadDictionary(Dictionary& dictionary) {
    dictionary.setFileState(FileState::Unread);
    bool missing = false;
    try {
        loadFile(dictionary.list(), missing);
    } catch (...) {
        if (missing) dictionary.setFileState(FileState::Missing);
        throw;
    }
    dictionary.setFileState(FileState::Read);
}

} // namespace kelmor
