#include "dictionary_file.h"
#include "dictionary_rescue.h"

#include "errors.h"
#include "locked_file.h"
#include "sys_calls.h"
#include "word_bytes.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef __x86_64__
#include <emmintrin.h>
#endif

// The save lives apart from the load so that a program that never saves
// (the viewer) does not even link it.

namespace kelmor {
namespace {

using detail::bytesEqual;
using detail::Fd;
using detail::Op;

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
    const auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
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

[[noreturn]] void refuseSave() {
    detail::refuse(Op::Save);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::size_t UniqueLength = 6;

// Whether name is prefix and six letters or digits, as createUnique makes.
bool isUniqueName(std::string_view name, std::string_view prefix) {
    return name.size() == prefix.size() + UniqueLength && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       isNameChar);
}

// Creates prefix + six letters or digits in dir, new, mode 0600, open for
// reading and writing; returns the descriptor or -1 with errno set.
int createUnique(int dir, const std::string& prefix, std::string& name) {
    static constexpr char Chars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::uint64_t counter = 0;
    for (int tries = 0; tries < 100; ++tries) {
        std::uint64_t x = static_cast<std::uint64_t>(
                              std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(::getpid()) << 40) ^
                          (++counter * 0x9E3779B97F4A7C15u);
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9u;
        x ^= x >> 32;
        name = prefix;
        for (std::size_t i = 0; i < UniqueLength; ++i, x /= 62)
            name.push_back(Chars[x % 62]);
        const int fd = sys::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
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

// A new file in a folder, removed again unless it was renamed into place.
struct TempFile {
    int dir = -1;
    std::string name;
    Fd fd;
    bool placed = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        fd.reset();
        if (!placed && !name.empty()) sys::unlinkat(dir, name.c_str(), 0);
    }
    // Creates prefix + six letters or digits in dir; false when it cannot.
    bool create(int inDir, const std::string& prefix) {
        dir = inDir;
        const int f = createUnique(dir, prefix, name);
        if (f < 0) {
            name.clear();
            return false;
        }
        fd.reset(f);
        return true;
    }
};

// Reads the first size bytes of fd a piece at a time, handing each to fn
// until fn returns true. Calls fail() when a read fails or ends early.
template <class Fn, class Fail> void forEachPiece(int fd, off_t size, Fn fn, Fail fail) {
    constexpr std::size_t Piece = 1 << 20;
    const auto buf = std::make_unique_for_overwrite<char[]>(Piece);
    for (off_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, Piece));
        const ssize_t n = sys::pread(fd, buf.get(), want, at);
        if (n <= 0) fail();
        if (fn(std::string_view(buf.get(), static_cast<std::size_t>(n)), at)) return;
        at += n;
    }
}

// Copies the first size bytes of from to to's current offset.
void copyBytes(int from, int to, off_t size) {
    forEachPiece(
        from, size,
        [&](std::string_view piece, off_t) {
            writeAll(to, piece.data(), piece.size());
            return false;
        },
        [] { throw StreamWriteError(); });
}

// Whether a NUL in the first size bytes of fd has bytes after it, which the
// load ignores and a save would therefore drop.
bool textAfterNul(int fd, off_t size) {
    bool after = false;
    forEachPiece(
        fd, size,
        [&](std::string_view piece, off_t at) {
            const auto nul = piece.find('\0');
            if (nul == std::string_view::npos) return false;
            after = at + static_cast<off_t>(nul) + 1 < size;
            return true;
        },
        [] { refuseSave(); });
    return after;
}

bool isSecurityAttribute(const char* name) {
    return std::strncmp(name, "security.", 9) == 0;
}

// Copies the extended attributes (the access ACL among them). A security
// attribute that cannot be read or set (a label only the kernel sets) is
// skipped; any other failure fails the save.
void copyAttributes(int from, int to) {
    ssize_t n = sys::flistxattr(from, nullptr, 0);
    if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return;
    if (n < 0) throw StreamWriteError();
    if (n == 0) return;
    std::vector<char> names(static_cast<std::size_t>(n));
    n = sys::flistxattr(from, names.data(), names.size());
    if (n < 0) throw StreamWriteError();
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + n; name += std::strlen(name) + 1) {
        ssize_t size = sys::fgetxattr(from, name, nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            size = sys::fgetxattr(from, name, value.data(), value.size());
        }
        if (size < 0 && errno == ENODATA) continue; // removed meanwhile
        if (size >= 0 &&
            sys::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) == 0)
            continue;
        if (!isSecurityAttribute(name)) throw StreamWriteError();
    }
}

// Owner first (a change of owner clears the setuid and setgid bits), then
// the mode, then the attributes (an ACL sets the group bits of the mode).
void copyOwnerModeAttributes(int from, const struct stat& old, int to) {
    if (sys::fchown(to, old.st_uid, old.st_gid) != 0)
        (void)sys::fchown(to, static_cast<uid_t>(-1), old.st_gid);
    if (sys::fchmod(to, old.st_mode & 07777) != 0) throw StreamWriteError();
    copyAttributes(from, to);
}

std::string escapedPath(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else
            out.push_back(c);
    }
    return out;
}

// The user's cache folder for the copies an in-place save makes.
Fd openCacheFolder() {
    std::string base = detail::UserCacheBase();
    if (base.empty()) refuseSave();
    // A folder made here reaches the disk only with a sync of the folder it
    // is in; until then a crash could lose the copy inside it.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const bool madeBase = sys::mkdirat(AT_FDCWD, base.c_str(), 0700) == 0;
    if (!madeBase && errno != EEXIST) refuseSave();
    if (madeBase) {
        const auto slash = base.find_last_of('/');
        Fd parent(
            sys::open(slash == 0 ? "/" : base.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY));
        if (parent.get() < 0 || sys::dirsync(parent.get()) != 0) refuseSave();
    }
    Fd top(sys::open(base.c_str(), O_RDONLY | O_DIRECTORY));
    if (top.get() < 0) refuseSave();
    if (sys::mkdirat(top.get(), "kelmor", 0700) != 0 && errno != EEXIST) refuseSave();
    // Also when it was there: a save that died before this sync made it.
    if (sys::dirsync(top.get()) != 0) refuseSave();
    Fd dir(sys::openat(top.get(), "kelmor", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // The copies hold the dictionary: only in a folder of the user's own.
    struct stat st {};
    if (dir.get() < 0 || sys::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) refuseSave();
    return dir;
}

// One save from start to end: find and lock the file, choose what to write
// and how, then write it by one of two ways that share their steps.
class Saver {
  public:
    Saver(const EntryList& list, const Dictionary* session) : list_(list), session_(session) {}

    void run() {
        place_ = detail::findPlace(Op::Save);
        exists_ = detail::openLocked(Op::Save, place_, target_, old_);
        // Root passes the kernel's checks anyway, so for root a file
        // without any write bit counts as read-only.
        if (exists_ && ::geteuid() == 0 && (old_.st_mode & 0222) == 0) refuseSave();
        const EntryList& text = textToWrite();
        const std::int64_t size = text.textSize() + 2 * std::int64_t{text.count()};
        if (size >= fileOptions().maxFileSize) throw FileTooLargeError(DictionaryFileName);
        newSize_ = static_cast<off_t>(size);
        if (exists_) backup_ = textAfterNul(target_.get(), old_.st_size);
        if (exists_ && renameCannotRun())
            rewriteInPlace(text);
        else
            replaceByRename(text);
    }

    // Whether the session's edits went into the file as it was.
    bool merged() const { return merging_; }

  private:
    // The list, or, for a session that did not read the existing file, that
    // file as it is now with the session's edits applied.
    const EntryList& textToWrite() {
        if (!session_ || !exists_) return list_;
        merging_ = true;
        if (old_.st_size >= fileOptions().maxFileSize) refuseSave();
        try {
            detail::readEntries(target_.get(), static_cast<std::size_t>(old_.st_size), merged_);
            for (const auto& gone : session_->deletedEntries())
                for (std::int32_t i = 0; i < merged_.count(); ++i)
                    if (merged_.at(i) == gone) {
                        merged_.removeAt(i);
                        break;
                    }
            for (const auto& added : session_->addedEntries())
                merged_.insert(added);
        } catch (const DictionaryError&) {
            refuseSave();
        }
        return merged_;
    }

    // A rename would fail, or would break what the file is: a folder we may
    // not write, a sticky folder where neither it nor the file is ours, or
    // other hard links that would keep the old contents.
    bool renameCannotRun() {
        if (sys::faccessat(place_.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
            if (errno != EACCES && errno != EPERM) refuseSave();
            folderWritable_ = false;
            return true;
        }
        if (old_.st_nlink > 1) return true;
        struct stat dir {};
        if (sys::fstat(place_.dir.get(), &dir) != 0) refuseSave();
        const uid_t me = ::geteuid();
        return (dir.st_mode & S_ISVTX) && dir.st_uid != me && old_.st_uid != me;
    }

    void replaceByRename(const EntryList& text) {
        const int dir = place_.dir.get();
        TempFile temp;
        if (!temp.create(dir, tempPrefix())) refuseSave();
        const int fd = temp.fd.get();
        // Locked while written, so a save that finds it unlocked knows it is stale.
        (void)sys::flock(fd, LOCK_EX | LOCK_NB);
        removeStaleTemporaries(temp.name);
        if (exists_) {
            copyOwnerModeAttributes(target_.get(), old_, fd);
        } else {
            mode_t mask = 0;
            if (sys::umask(&mask) != 0 || sys::fchmod(fd, 0666 & ~mask) != 0)
                throw StreamWriteError();
        }
        writeText(fd, text);
        if (sys::fsync(fd) != 0) throw StreamWriteError();
        if (backup_) writeBackup();
        if (sys::renameat(dir, temp.name.c_str(), dir, place_.name.c_str()) != 0) refuseSave();
        temp.placed = true;
        if (!temp.fd.close()) throw StreamWriteError();
        syncFolder();
        if (exists_ &&
            static_cast<std::uint64_t>(old_.st_size) >= list_.sizes().closeReplacedApartFrom)
            closeApart(target_);
    }

    // Rewrites the file itself, after a synced copy of the old contents in
    // the user's cache folder: a failure part-way writes the old contents
    // back; a save killed part-way leaves the copy there.
    void rewriteInPlace(const EntryList& text) {
        Fd cache = openCacheFolder();
        TempFile copy;
        if (!copy.create(cache.get(), copyPrefix())) refuseSave();
        try {
            copyBytes(target_.get(), copy.fd.get(), old_.st_size);
            if (sys::fsync(copy.fd.get()) != 0 || sys::dirsync(cache.get()) != 0)
                throw StreamWriteError();
            if (backup_ && folderWritable_) writeBackup();
        } catch (const std::bad_alloc&) {
            throw StreamWriteError();
        }
        const int fd = target_.get();
        try {
            if (sys::lseek(fd, 0, SEEK_SET) != 0) throw StreamWriteError();
            writeText(fd, text);
            if (sys::ftruncate(fd, newSize_) != 0 || sys::fsync(fd) != 0) throw StreamWriteError();
        } catch (const DictionaryError&) {
            if (!restore(copy.fd.get())) copy.placed = true; // the only whole copy left
            throw;
        }
        // Where the folder holds no kelmor.crc~, the copy is the one kept whole.
        if (backup_ && !folderWritable_) copy.placed = true;
    }

    // Writes the old contents back from the copy; false when that failed.
    bool restore(int copy) {
        try {
            if (sys::lseek(target_.get(), 0, SEEK_SET) != 0) return false;
            copyBytes(copy, target_.get(), old_.st_size);
            return sys::ftruncate(target_.get(), old_.st_size) == 0 &&
                   sys::fsync(target_.get()) == 0;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Keeps the old file whole as kelmor.crc~ (replacing an older one).
    void writeBackup() {
        const int dir = place_.dir.get();
        TempFile temp;
        if (!temp.create(dir, tempPrefix())) refuseSave();
        (void)sys::flock(temp.fd.get(), LOCK_EX | LOCK_NB);
        copyOwnerModeAttributes(target_.get(), old_, temp.fd.get());
        copyBytes(target_.get(), temp.fd.get(), old_.st_size);
        if (sys::fsync(temp.fd.get()) != 0) throw StreamWriteError();
        const std::string name = place_.name + "~";
        if (sys::renameat(dir, temp.name.c_str(), dir, name.c_str()) != 0) refuseSave();
        temp.placed = true;
        // On disk before the file is replaced or rewritten, which a crash
        // could otherwise keep without it.
        syncFolder();
    }

    void writeText(int fd, const EntryList& text) {
        try {
            writeEntries(fd, text);
        } catch (const std::bad_alloc&) {
            throw StreamWriteError();
        }
    }

    void syncFolder() {
        if (place_.dirReadable && sys::dirsync(place_.dir.get()) != 0) throw StreamWriteError();
    }

    // Removes the hidden files that saves of this file left when they died:
    // a live save keeps its own locked. Best effort.
    void removeStaleTemporaries(const std::string& mine) {
        if (!place_.dirReadable) return;
        const int dir = place_.dir.get();
        Fd list(sys::openat(dir, ".", O_RDONLY | O_DIRECTORY));
        if (list.get() < 0) return;
        const std::string prefix = tempPrefix();
        std::vector<std::string> stale;
        alignas(8) char buf[8192];
        for (;;) {
            const ssize_t n = sys::getdents(list.get(), buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
                const std::string_view name = d->d_name;
                if (isUniqueName(name, prefix) && name != mine) stale.emplace_back(name);
                at += d->d_reclen;
            }
        }
        for (const auto& name : stale) {
            Fd f(sys::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            struct stat st {
            }, byName{};
            if (f.get() < 0 || sys::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (sys::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
            if (sys::fstatat(dir, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
                detail::sameFile(st, byName))
                (void)sys::unlinkat(dir, name.c_str(), 0);
        }
    }

    std::string tempPrefix() const { return "." + place_.name + "."; }

    // Named after the dictionary's full path, so a user can tell whose it is.
    std::string copyPrefix() const {
        char buf[PATH_MAX];
        const std::string self = "/proc/self/fd/" + std::to_string(place_.dir.get());
        const ssize_t n = sys::readlinkat(AT_FDCWD, self.c_str(), buf, sizeof buf);
        std::string path = n > 0 && n < static_cast<ssize_t>(sizeof buf)
                               ? std::string(buf, static_cast<std::size_t>(n))
                               : std::string("unknown");
        if (path != "/") path += "/";
        return escapedPath(path + place_.name) + ".";
    }

    const EntryList& list_;
    const Dictionary* session_;
    EntryList merged_;
    detail::Place place_;
    Fd target_;
    struct stat old_ {};
    bool exists_ = false;
    bool merging_ = false;
    bool backup_ = false;
    bool folderWritable_ = true;
    off_t newSize_ = 0;
};

} // namespace

void SaveDictionary(const EntryList& list) {
    Saver(list, nullptr).run();
}

void SaveDictionary(Dictionary& dictionary) {
    const bool read = dictionary.fileState() == FileState::Read;
    Saver saver(dictionary.list(), read ? nullptr : &dictionary);
    saver.run();
    // Edits written into a file the list does not hold are done with; a
    // list written whole is the file now.
    dictionary.setFileState(saver.merged() ? FileState::Unread : FileState::Read);
}

bool SaveDictionaryCopy(const EntryList& list, const std::string& path) {
    const int fd =
        sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw FileCreateError(path);
    }
    TempFile file;
    file.dir = AT_FDCWD;
    file.name = path;
    file.fd.reset(fd);
    try {
        writeEntries(fd, list);
    } catch (const std::bad_alloc&) {
        throw StreamWriteError();
    }
    if (sys::fsync(fd) != 0 || !file.fd.close()) throw StreamWriteError();
    file.placed = true;
    return true;
}

} // namespace kelmor
