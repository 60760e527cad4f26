#include "dictionary_file.h"

#include "errors.h"
#include "fresh_memory.h"
#include "sys_calls.h"
#include "two_threads.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace kelmor {
namespace {

constexpr off_t MaxFileSize = off_t{1} << 31;
constexpr std::size_t WriteChunk = 1 << 20;
// Below this size the line rules are quick enough on one thread.
constexpr std::size_t SplitNormalizeFrom = std::size_t{1} << 20;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) sys::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports whether the close succeeded.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return sys::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens path and takes the lock, making sure the name still names the locked
// file afterwards (a save may have renamed a new file over it in between);
// tries once more if not. Returns false when the file does not exist;
// throws Error on any other failure.
template <typename Error>
bool openLocked(const std::string& path, int lockOp, Fd& fd, struct stat& st, bool orWriteOnly) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int f = sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (f < 0 && errno == EACCES && orWriteOnly)
            f = sys::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
        if (f < 0) {
            if (errno == ENOENT && orWriteOnly) return false;
            throw Error(DictionaryFileName);
        }
        fd.reset(f);
        if (sys::flock(f, lockOp | LOCK_NB) != 0 || sys::fstat(f, &st) != 0)
            throw Error(DictionaryFileName);
        struct stat byName {};
        if (sys::stat(path.c_str(), &byName) == 0 && sameFile(st, byName)) return true;
        fd.reset();
    }
    throw Error(DictionaryFileName);
}

// The bytes of w (in memory order, lowest first) equal to c, as the top bit
// of each such byte.
std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) noexcept {
    constexpr std::uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = w ^ (0x0101010101010101ULL * c);
    return ~(((x & Low7) + Low7) | x | Low7);
}

struct Normalized {
    std::size_t end;  // where the part's output ends
    bool textEnded;   // a NUL ended the text there
};

// Applies the line rules to buf[from, to) in place, towards from: CR LF, LF
// and CR each end a line, and a NUL ends the text, its last line followed
// by '\n'. from must start a line and to must end the buffer or follow a
// '\n'. Reads and writes nothing outside the part.
//
// Eight bytes at a time up to the next CR or NUL: this runs over every byte
// of the file, and a call per line of some 25 bytes costs several times more.
Normalized normalizePart(char* buf, std::size_t from, std::size_t to) {
    std::size_t r = from, w = from;
    for (;;) {
        std::uint64_t special = 0;
        while (r + 8 <= to) {
            std::uint64_t word;
            std::memcpy(&word, buf + r, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            special = bytesEqual(word, '\r') | bytesEqual(word, '\0');
            if (special != 0) break;
            // A whole word is written only when it holds no CR or NUL: its
            // bytes then all belong to the output, and since w <= r it
            // overwrites nothing still to be read.
            std::memmove(buf + w, buf + r, 8);
            r += 8;
            w += 8;
        }
        std::size_t k = 0;
        if (special != 0) k = static_cast<std::size_t>(std::countr_zero(special) >> 3);
        else
            while (r + k < to && buf[r + k] != '\r' && buf[r + k] != '\0') ++k;
        for (std::size_t i = 0; i < k; ++i) buf[w + i] = buf[r + i];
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

// Applies the line rules to the size bytes of buf, which has room for one
// more, and returns the new length: every line comes out followed by one
// '\n'. A large text is done in two parts at once, split after a '\n', the
// second part moved up behind the first after.
std::size_t normalizeLines(char* buf, std::size_t size) {
    std::size_t cut = size;
    if (size >= SplitNormalizeFrom) {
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

std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save replaces: kelmor.crc, or what it points to when it is a
// symbolic link, so that the link stays a link.
std::string saveTarget() {
    std::string path = DictionaryFileName;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (sys::lstat(path.c_str(), &st) != 0) {
            // Only a missing name is a first save; any other failure may hide
            // a link that a rename onto the name would break.
            if (errno == ENOENT) return path;
            throw FileCreateError(DictionaryFileName);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) throw FileCreateError(DictionaryFileName);
        std::string link(buf, static_cast<std::size_t>(n));
        path = link.front() == '/' ? link : dirOf(path) + "/" + link;
    }
    throw FileCreateError(DictionaryFileName);
}

// Whether this process could have opened the existing file for writing. Root
// passes the kernel's check anyway, so for root a file without any write bit
// counts as read-only.
bool mayReplace(const std::string& path, const struct stat& st) {
    if (::geteuid() == 0) return (st.st_mode & 0222) != 0;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = sys::write(fd, data, size);
        if (n <= 0) throw StreamWriteError();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes every entry followed by CR LF, in chunks.
//
// Eight bytes at a time where they hold no line end: a copy per line of some
// 25 bytes costs several times more.
void writeEntries(int fd, const EntryList& list) {
    std::unique_ptr<char[]> chunk(new char[WriteChunk]);
    char* const out = chunk.get();
    std::size_t used = 0;
    std::uint64_t written = 0;
    auto flush = [&] {
        writeAll(fd, out, used);
        written += used;
        used = 0;
    };
    list.forEachRun([&](std::string_view run) {
        const char* p = run.data();
        const char* const end = p + run.size();
        // A local cursor: stores through char* could alias used itself.
        char* o = out + used;
        char* const last = out + WriteChunk;
        // Up to 16 bytes come of eight, so flush with fewer than 16 free.
        for (; end - p >= 8; p += 8) {
            if (last - o < 16) {
                used = static_cast<std::size_t>(o - out);
                flush();
                o = out;
            }
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if constexpr (std::endian::native == std::endian::little) {
                // Each piece is stored as a whole word from the register; the
                // bytes past the piece are overwritten by the next one.
                std::size_t done = 0;
                for (std::uint64_t m = bytesEqual(w, '\n'); m != 0; m &= m - 1) {
                    const std::size_t k = static_cast<std::size_t>(std::countr_zero(m) >> 3);
                    const std::uint64_t piece = w >> (8 * done);
                    std::memcpy(o, &piece, 8);
                    o += k - done;
                    *o++ = '\r';
                    done = k;
                }
                const std::uint64_t piece = w >> (8 * done);
                std::memcpy(o, &piece, 8);
                o += 8 - done;
            } else {
                for (int i = 0; i < 8; ++i) {
                    if (p[i] == '\n') *o++ = '\r';
                    *o++ = p[i];
                }
            }
        }
        for (; p != end; ++p) {
            if (last - o < 2) {
                used = static_cast<std::size_t>(o - out);
                flush();
                o = out;
            }
            if (*p == '\n') *o++ = '\r';
            *o++ = *p;
        }
        used = static_cast<std::size_t>(o - out);
    });
    flush();
    const auto expected = static_cast<std::uint64_t>(list.textSize()) + 2u * list.count();
    if (written != expected) throw StreamWriteError();
}

// A new file beside the target, removed again unless it was renamed into place.
struct TempFile {
    std::string path;
    Fd fd;
    bool placed = false;
    ~TempFile() {
        fd.reset();
        if (!placed && !path.empty()) sys::unlink(path.c_str());
    }
};

} // namespace

void LoadDictionary(EntryList& list) {
    const std::string name = DictionaryFileName;
    Fd fd;
    struct stat st {};
    openLocked<FileOpenError>(name, LOCK_SH, fd, st, false);
    if (!S_ISREG(st.st_mode)) throw FileOpenError(name);
    if (st.st_size >= MaxFileSize) throw FileTooLargeError(name);

    const auto size = static_cast<std::size_t>(st.st_size);
    FreshArray<char> buf;
    try {
        buf = FreshArray<char>(size + 1);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = sys::read(fd.get(), buf.get() + got, size - got);
        if (n < 0) throw StreamReadError();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < size) throw StreamReadError();

    const std::size_t length = normalizeLines(buf.get(), size);
    list.assignText({buf.get(), length});
}

void SaveDictionary(const EntryList& list) {
    const std::string target = saveTarget();

    Fd lock;
    struct stat old {};
    const bool exists = openLocked<FileCreateError>(target, LOCK_EX, lock, old, true);
    if (exists && (!S_ISREG(old.st_mode) || !mayReplace(target, old)))
        throw FileCreateError(DictionaryFileName);

    TempFile temp;
    std::string pattern = dirOf(target) + "/." + baseOf(target) + ".XXXXXX";
    const int fd = sys::mkstemp(pattern.data());
    if (fd < 0) throw FileCreateError(DictionaryFileName);
    temp.path = pattern;
    temp.fd.reset(fd);

    const mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~currentUmask());
    if (sys::fchmod(fd, mode) != 0) throw StreamWriteError();
    if (exists && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);

    try {
        writeEntries(fd, list);
    } catch (const std::bad_alloc&) {
        throw StreamWriteError();
    }
    if (sys::fsync(fd) != 0) throw StreamWriteError();
    if (!temp.fd.close()) throw StreamWriteError();
    if (sys::rename(temp.path.c_str(), target.c_str()) != 0) throw FileCreateError(DictionaryFileName);
    temp.placed = true;
    if (sys::dirsync(dirOf(target).c_str()) != 0) throw StreamWriteError();
}

} // namespace kelmor
