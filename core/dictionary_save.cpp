#include "dictionary_file.h"

#include "errors.h"
#include "locked_file.h"
#include "sys_calls.h"
#include "word_bytes.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#ifdef __x86_64__
#include <emmintrin.h>
#endif

// The save lives apart from the load so that a program that never saves
// (the viewer) does not even link it.

namespace kelmor {
namespace {

using detail::bytesEqual;
using detail::Fd;
using detail::openLocked;

// Eight bytes give up to 16, and the last piece is stored as a whole word
// after them: a step of the conversion may touch 24 bytes past the cursor.
constexpr std::ptrdiff_t StepReach = 24;
// Room for two of the widest steps below.
constexpr std::size_t MinChunk = 96;

#ifdef __x86_64__
// The conversion sixteen bytes at a time where vectors are there (SSE2 is on
// every x86-64): most of a save's own time goes into it. The same pieces as
// the eight-byte step, stored as whole vectors: sixteen bytes give up to 32,
// then a last vector, so a step may touch 48 bytes past the cursor, and it
// loads up to 31 bytes from p.
constexpr std::ptrdiff_t VectorStepReach = 48;
constexpr std::ptrdiff_t VectorStepReads = 32;

inline char* convertSixteen(const char* p, char* o) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    if (m == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        return o + 16;
    }
    unsigned done = 0;
    for (; m != 0; m &= m - 1) {
        const auto k = static_cast<unsigned>(__builtin_ctz(m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
        o += k - done;
        *o++ = '\r';
        done = k;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
    return o + (16 - done);
}
#endif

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
        if (n < 0 || n == static_cast<ssize_t>(sizeof buf))
            throw FileCreateError(DictionaryFileName);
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

// Writes every entry followed by CR LF, in chunks, many bytes at a time.
void writeEntries(int fd, const EntryList& list) {
    const std::size_t chunkSize = std::max<std::size_t>(list.sizes().saveChunk, MinChunk);
    std::unique_ptr<char[]> chunk(new char[chunkSize]);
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
        char* const last = out + chunkSize;
#ifdef __x86_64__
        for (; end - p >= VectorStepReads; p += 16) {
            if (last - o < VectorStepReach) {
                used = static_cast<std::size_t>(o - out);
                flush();
                o = out;
            }
            o = convertSixteen(p, o);
        }
#endif
        for (; end - p >= 8; p += 8) {
            if (last - o < StepReach) {
                used = static_cast<std::size_t>(o - out);
                flush();
                o = out;
            }
            if constexpr (std::endian::native == std::endian::little) {
                const std::uint64_t w = detail::loadWord(p);
                // Each piece is stored as a whole word from the register; the
                // bytes past the piece are overwritten by the next one.
                std::size_t done = 0;
                for (std::uint64_t m = bytesEqual(w, '\n'); m != 0; m &= m - 1) {
                    const std::size_t k = detail::firstMarked(m);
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

// The replaced file's blocks are freed when its last descriptor closes,
// which for a large file is a good part of a save's time, and nothing waits
// for it: a thread of its own closes it (this one, should none start). Not
// through the fault seam, since it happens whenever that thread gets to it.
void closeApart(Fd& replaced) noexcept {
    const int fd = replaced.release();
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (...) {
        ::close(fd);
    }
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
    if (sys::rename(temp.path.c_str(), target.c_str()) != 0)
        throw FileCreateError(DictionaryFileName);
    temp.placed = true;
    if (sys::dirsync(dirOf(target).c_str()) != 0) throw StreamWriteError();
    if (exists && static_cast<std::uint64_t>(old.st_size) >= list.sizes().closeReplacedApartFrom)
        closeApart(lock);
}

} // namespace kelmor
