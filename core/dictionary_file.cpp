#include "dictionary_file.h"

#include "errors.h"
#include "sys_calls.h"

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

// Applies the line rules in place: CR LF, LF and CR each end a line, a NUL
// (or the end) ends the text, and every line comes out followed by one '\n'.
// buf holds size bytes and room for one more. Returns the new length.
std::size_t normalizeLines(char* buf, std::size_t size) {
    buf[size] = '\0';
    std::size_t p = 0, w = 0;
    while (buf[p] != '\0') {
        const std::size_t start = p;
        const std::size_t len = std::strcspn(buf + p, "\r\n");
        p += len;
        const char end = buf[p];
        if (w != start) std::memmove(buf + w, buf + start, len);
        w += len;
        buf[w++] = '\n';
        if (end == '\0') break;
        if (end == '\r') ++p;
        if (buf[p] == '\n') ++p;
    }
    return w;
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
void writeEntries(int fd, const EntryList& list) {
    std::unique_ptr<char[]> chunk(new char[WriteChunk]);
    std::size_t used = 0;
    std::uint64_t written = 0;
    auto flush = [&] {
        writeAll(fd, chunk.get(), used);
        written += used;
        used = 0;
    };
    list.forEachRun([&](std::string_view run) {
        while (!run.empty()) {
            const std::size_t nl = run.find('\n');
            const std::string_view line = run.substr(0, nl);
            std::size_t done = 0;
            while (done < line.size()) {
                if (used == WriteChunk) flush();
                const std::size_t n = std::min(line.size() - done, WriteChunk - used);
                std::memcpy(chunk.get() + used, line.data() + done, n);
                used += n;
                done += n;
            }
            if (WriteChunk - used < 2) flush();
            chunk[used++] = '\r';
            chunk[used++] = '\n';
            run.remove_prefix(nl + 1);
        }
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
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size + 1]);
    if (!buf) throw OutOfMemoryError();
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
