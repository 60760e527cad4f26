#include "dictionary_file.h"
#include "dictionary_rescue.h"

#include "cache_folder.h"
#include "save_journal.h"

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
#include <unordered_map>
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

// Eight bytes at p converted to o, each LF becoming CR LF; returns the new
// cursor. Stores up to StepReach bytes past o.
inline char* convertEight(const char* p, char* o) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t w = detail::loadWord(p);
        // Each piece is stored as a whole word from the register; the bytes
        // past the piece are overwritten by the next one.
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
        return o + (8 - done);
    } else {
        for (int i = 0; i < 8; ++i) {
            if (p[i] == '\n') *o++ = '\r';
            *o++ = p[i];
        }
        return o;
    }
}

// The list's text as the file holds it, every LF a CR LF, gathered in a
// chunk that is written out whenever it fills up. The one CR LF conversion:
// sixteen bytes at a time where vectors are there, then eight, then one.
class CrLfWriter {
  public:
    CrLfWriter(int fd, std::size_t chunkSize)
        : fd_(fd), chunk_(std::make_unique_for_overwrite<char[]>(chunkSize)),
          last_(chunk_.get() + chunkSize), cursor_(chunk_.get()) {}

    void add(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
#ifdef __x86_64__
        p = bySixteen(p, end);
#endif
        p = byEight(p, end);
        byOne(p, end);
    }

    // Writes what is left; returns how many bytes went out in all.
    std::uint64_t finish() {
        flush(cursor_);
        return written_;
    }

  private:
    // Writes the chunk up to o; returns the cursor at the chunk's start.
    char* flush(char* o) {
        const auto used = static_cast<std::size_t>(o - chunk_.get());
        writeAll(fd_, chunk_.get(), used);
        written_ += used;
        return chunk_.get();
    }

    // Each loop keeps its cursor local: stores through char* could alias a
    // member, which would then be read again at every step.
#ifdef __x86_64__
    const char* bySixteen(const char* p, const char* end) {
        char* o = cursor_;
        for (; end - p >= VectorStepReads; p += 16) {
            if (last_ - o < VectorStepReach) o = flush(o);
            o = convertSixteen(p, o);
        }
        cursor_ = o;
        return p;
    }
#endif

    const char* byEight(const char* p, const char* end) {
        char* o = cursor_;
        for (; end - p >= 8; p += 8) {
            if (last_ - o < StepReach) o = flush(o);
            o = convertEight(p, o);
        }
        cursor_ = o;
        return p;
    }

    void byOne(const char* p, const char* end) {
        char* o = cursor_;
        for (; p != end; ++p) {
            if (last_ - o < 2) o = flush(o);
            if (*p == '\n') *o++ = '\r';
            *o++ = *p;
        }
        cursor_ = o;
    }

    const int fd_;
    const std::unique_ptr<char[]> chunk_;
    char* const last_;
    char* cursor_;
    std::uint64_t written_ = 0;
};

// Writes every entry followed by CR LF, in chunks, many bytes at a time.
void writeEntries(int fd, const EntryList& list) {
    CrLfWriter out(fd, std::max<std::size_t>(list.sizes().saveChunk, MinChunk));
    list.forEachRun([&](std::string_view run) { out.add(run); });
    const std::uint64_t written = out.finish();
    const auto expected = static_cast<std::uint64_t>(list.textSize()) +
                          2 * static_cast<std::uint64_t>(list.count());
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
// Only after the last write: a write by a user who may not keep them clears
// the setuid and setgid bits and a file capability.
void copyOwnerModeAttributes(int from, const struct stat& old, int to) {
    if (sys::fchown(to, old.st_uid, old.st_gid) != 0)
        (void)sys::fchown(to, static_cast<uid_t>(-1), old.st_gid);
    if (sys::fchmod(to, old.st_mode & 07777) != 0) throw StreamWriteError();
    copyAttributes(from, to);
}

constexpr int MaxNumber = 999;

// Renames from to to in dir, never replacing what is there: false with errno
// EEXIST when to is taken. Where the file system cannot promise that, a
// look first, then a plain rename.
bool renameFresh(int dir, const std::string& from, const std::string& to) {
    if (sys::renameNoReplace(dir, from.c_str(), dir, to.c_str()) == 0) return true;
    if (errno != EINVAL) return false;
    struct stat st {};
    if (sys::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return sys::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

// Gives from in dir the first free name of stem + sep + N for N from first
// on (N = 0 being stem itself); returns it, or an empty string when none
// could be had.
std::string renameToFree(int dir, const std::string& from, const std::string& stem,
                         std::string_view sep, int first) {
    for (int n = first; n <= MaxNumber; ++n) {
        std::string name = n == 0 ? stem : stem + std::string(sep) + std::to_string(n);
        if (renameFresh(dir, from, name)) return name;
        if (errno != EEXIST) break;
    }
    return {};
}

// Where the save's text goes: over kelmor.crc, or, when the program must
// end without asking, to a new file beside it (or in the cache folder).
enum class Destination { File, Rescue };

// One save from start to end: find and lock the file, choose what to write
// and how, then write it by one of three ways that share their steps.
class Saver {
  public:
    // session: whose edits to apply when the list cannot be written whole;
    // none writes the list whatever the file holds.
    Saver(const EntryList& list, const Dictionary* session, Destination to)
        : list_(list), session_(session), to_(to) {}

    void run() {
        const Op op = to_ == Destination::Rescue ? Op::Rescue : Op::Save;
        place_ = detail::findPlace(op);
        exists_ = detail::openLocked(op, place_, target_, old_);
        // Root passes the kernel's checks anyway, so for root a file
        // without any write bit counts as read-only.
        if (to_ == Destination::File && exists_ && ::geteuid() == 0 && (old_.st_mode & 0222) == 0)
            refuseSave();
        if (!exists_ && detail::onKernelFileSystem(place_.dir.get())) refuseSave();
        if (exists_) recoverInterrupted();
        const EntryList& text = textToWrite();
        const std::int64_t size = text.textSize() + 2 * std::int64_t{text.count()};
        if (size >= fileOptions().maxFileSize) throw FileTooLargeError(DictionaryFileName);
        newSize_ = static_cast<off_t>(size);
        if (exists_) backup_ = textAfterNul(source(), old_.st_size);
        if (to_ == Destination::Rescue)
            writeRescue(text);
        else if (exists_ && renameCannotRun())
            rewriteInPlace(text);
        else
            replaceByRename(text);
    }

    // Whether the session's edits went into the file as it was.
    bool merged() const { return merging_; }
    // Whether the new text is in the file, whole (also when a later step,
    // a close or a folder's sync, failed).
    bool placed() const { return placed_; }
    // The file as this save left it (all zero when it cannot tell).
    const FileIdentity& written() const { return written_; }
    const std::string& rescuePath() const { return rescuePath_; }
    const std::string& backupPath() const { return backupPath_; }

  private:
    // The list, when it is what the session read of this very file,
    // unchanged since, or when there is no file; otherwise that file as it
    // is now with the session's edits applied.
    const EntryList& textToWrite() {
        if (!session_ || !exists_) return list_;
        if (session_->fileState() == FileState::Read &&
            session_->fileIdentity() == detail::identityOf(old_))
            return list_;
        merging_ = true;
        if (old_.st_size >= fileOptions().maxFileSize) refuseSave();
        try {
            detail::readEntries(source(), static_cast<std::size_t>(old_.st_size), merged_);
            removeDeleted();
            for (const auto& added : session_->addedEntries())
                merged_.insert(added);
        } catch (const DictionaryError&) {
            refuseSave();
        }
        return merged_;
    }

    // A rewrite in place that was cut off left its journal: the file may be
    // torn, so its old contents go back first. A rescue, which never writes
    // the file, reads them from the copy instead.
    void recoverInterrupted() {
        // Without /proc there is no telling the path, and so no journal either.
        const std::string folder = detail::folderPath(place_.dir.get());
        if (folder.empty() && errno == ENOENT) return;
        const std::string full = fullPath();
        detail::Journal j = detail::findJournal(to_ == Destination::Rescue ? Op::Rescue : Op::Save,
                                                full);
        if (!j.found()) return;
        if (to_ == Destination::Rescue) {
            if (sys::fstat(j.copy.get(), &old_) != 0) refuse();
            journalCopy_ = std::move(j.copy);
            return;
        }
        if (!detail::writeBack(target_.get(), j.copy.get(), j.size)) throw StreamWriteError();
        (void)detail::dropJournal(j, full);
        if (sys::fstat(target_.get(), &old_) != 0) refuseSave();
    }

    // What the file holds as far as this save is concerned.
    int source() const { return journalCopy_.get() >= 0 ? journalCopy_.get() : target_.get(); }

    // Takes out of the merged list the entries the session deleted, one for
    // each delete, in one walk over the list.
    void removeDeleted() {
        const auto& deleted = session_->deletedEntries();
        if (deleted.empty()) return;
        std::unordered_map<std::string_view, std::size_t> toGo;
        for (const auto& gone : deleted)
            ++toGo[gone];
        for (std::int32_t i = 0; i < merged_.count() && !toGo.empty();) {
            const auto it = toGo.find(merged_.at(i));
            if (it == toGo.end()) {
                ++i;
                continue;
            }
            merged_.removeAt(i);
            if (--it->second == 0) toGo.erase(it);
        }
    }

    // Whether new names may be made in the file's folder.
    bool folderWritable() {
        if (sys::faccessat(place_.dir.get(), ".", W_OK | X_OK, AT_EACCESS) == 0) return true;
        // A rescue takes any doubt as a no: the cache folder is its way out.
        if (errno != EACCES && errno != EPERM && to_ == Destination::File) refuseSave();
        return false;
    }

    // A rename would fail, or would break what the file is: a folder we may
    // not write, a sticky folder where neither it nor the file is ours, or
    // other hard links that would keep the old contents.
    bool renameCannotRun() {
        folderWritable_ = folderWritable();
        if (!folderWritable_) return true;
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
        if (place_.dirReadable) removeStaleTemporaries(dir, tempPrefix(), temp.name);
        writeText(fd, text);
        if (exists_) {
            copyOwnerModeAttributes(target_.get(), old_, fd);
        } else {
            mode_t mask = 0;
            if (sys::umask(&mask) != 0 || sys::fchmod(fd, 0666 & ~mask) != 0)
                throw StreamWriteError();
        }
        if (sys::fsync(fd) != 0) throw StreamWriteError();
        if (backup_) keepBackup();
        if (sys::renameat(dir, temp.name.c_str(), dir, place_.name.c_str()) != 0) refuseSave();
        temp.placed = placed_ = true;
        noteWritten(fd);
        if (!temp.fd.close()) throw StreamWriteError();
        syncFolder();
        if (exists_ &&
            static_cast<std::uint64_t>(old_.st_size) >= list_.sizes().closeReplacedApartFrom)
            closeApart(target_);
    }

    // Rewrites the file itself, after a synced copy of the old contents in
    // the user's cache folder, named as the file's journal: a failure
    // part-way writes the old contents back; a save cut off part-way leaves
    // the journal, and the next load or save puts them back from it.
    void rewriteInPlace(const EntryList& text) {
        Fd cache = detail::openCacheFolder();
        if (cache.get() < 0) refuseSave();
        const int folder = cache.get();
        const std::string full = fullPath();
        // A copy left behind says whose it is; the note goes with it.
        TempFile note;
        note.dir = folder;
        note.name = detail::cacheName(full, ".path");
        if (!detail::notePath(folder, full)) refuseSave();
        TempFile copy;
        const std::string temporary = detail::cacheName(full, ".new.");
        if (!copy.create(folder, temporary)) refuseSave();
        (void)sys::flock(copy.fd.get(), LOCK_EX | LOCK_NB);
        removeStaleTemporaries(folder, temporary, copy.name);
        try {
            copyBytes(target_.get(), copy.fd.get(), old_.st_size);
        } catch (const std::bad_alloc&) {
            throw StreamWriteError();
        }
        if (sys::fsync(copy.fd.get()) != 0) throw StreamWriteError();
        // Named as the journal only once it is whole on disk.
        const std::string journal = detail::journalName(full);
        if (sys::renameat(folder, copy.name.c_str(), folder, journal.c_str()) != 0) refuseSave();
        copy.name = journal;
        if (sys::dirsync(folder) != 0) throw StreamWriteError();
        if (backup_) keepBackup();
        // A backup kept in the cache folder keeps the note too.
        if (backupInCache_) note.placed = true;
        const int fd = target_.get();
        try {
            if (sys::lseek(fd, 0, SEEK_SET) != 0) throw StreamWriteError();
            writeText(fd, text);
            if (sys::ftruncate(fd, newSize_) != 0) throw StreamWriteError();
            // The write cleared them where the kernel clears them; ours to set
            // again only where the file is ours.
            if ((old_.st_mode & (S_ISUID | S_ISGID)) && old_.st_uid == ::geteuid())
                (void)sys::fchmod(fd, old_.st_mode & 07777);
            if (sys::fsync(fd) != 0) throw StreamWriteError();
        } catch (const DictionaryError&) {
            giveBack(copy, note);
            throw;
        }
        // Finished: the journal says so before it goes, so that no later load
        // puts the old contents back over a save that was reported done.
        const std::string finished = detail::finishedName(full);
        if (sys::renameat(folder, journal.c_str(), folder, finished.c_str()) != 0) {
            giveBack(copy, note);
            throw StreamWriteError();
        }
        copy.name = finished;
        placed_ = true;
        noteWritten(fd);
        if (sys::dirsync(folder) != 0) throw StreamWriteError();
    }

    // After a failure part-way: the old contents back from the copy, or,
    // when that failed too, the copy and its note kept for the next load.
    void giveBack(TempFile& copy, TempFile& note) {
        if (!detail::writeBack(target_.get(), copy.fd.get(), old_.st_size))
            copy.placed = note.placed = true;
    }

    // Writes the text to a new file, never over kelmor.crc: beside it, or
    // in the cache folder when the folder cannot take it.
    void writeRescue(const EntryList& text) {
        folderWritable_ = folderWritable();
        if (backup_) keepBackup();
        if (folderWritable_ && rescueBeside(text)) return;
        rescueInCache(text);
    }

    bool rescueBeside(const EntryList& text) {
        const int dir = place_.dir.get();
        TempFile temp;
        if (!temp.create(dir, tempPrefix())) return false;
        (void)sys::flock(temp.fd.get(), LOCK_EX | LOCK_NB);
        try {
            writeText(temp.fd.get(), text);
        } catch (const StreamWriteError&) {
            return false; // a full disk, say: the cache folder may have room
        }
        if (sys::fsync(temp.fd.get()) != 0) return false;
        const std::string folder = detail::folderPath(dir);
        if (folder.empty()) return false;
        const std::string name = renameToFree(dir, temp.name, place_.name + ".save", ".", 0);
        if (name.empty()) return false;
        temp.placed = true;
        rescuePath_ = inFolder(folder, name);
        // The file is whole and there now; a name not yet synced is still
        // better said than called lost.
        if (place_.dirReadable) (void)sys::dirsync(dir);
        return true;
    }

    void rescueInCache(const EntryList& text) {
        const std::string lost = place_.name + ".save";
        Fd cache = detail::openCacheFolder();
        if (cache.get() < 0) throw FileCreateError(lost);
        const std::string full = fullPath();
        TempFile temp;
        if (!temp.create(cache.get(), detail::cacheName(full, ".new."))) throw FileCreateError(lost);
        (void)sys::flock(temp.fd.get(), LOCK_EX | LOCK_NB);
        writeText(temp.fd.get(), text);
        if (sys::fsync(temp.fd.get()) != 0) throw StreamWriteError();
        // The note first: a rescue there always says whose it is.
        if (!detail::notePath(cache.get(), full)) throw FileCreateError(lost);
        const std::string folder = detail::folderPath(cache.get());
        if (folder.empty()) throw FileCreateError(lost);
        const std::string name =
            renameToFree(cache.get(), temp.name, detail::cacheName(full, ".save"), ".", 0);
        if (name.empty()) throw FileCreateError(lost);
        temp.placed = true;
        rescuePath_ = inFolder(folder, name);
        (void)sys::dirsync(cache.get());
    }

    // Keeps the old file whole before it is replaced or rewritten, on disk
    // before that happens: as kelmor.crc~ beside it (replacing an older one),
    // the next free kelmor.crc~N where that name is taken by what may not be
    // replaced, or the cache folder where the folder cannot take it.
    void keepBackup() {
        if (folderWritable_ && backupBeside()) return;
        backupInCache();
    }

    bool backupBeside() {
        const int dir = place_.dir.get();
        TempFile temp;
        if (!temp.create(dir, tempPrefix())) refuseSave();
        (void)sys::flock(temp.fd.get(), LOCK_EX | LOCK_NB);
        fillBackup(temp.fd.get());
        const std::string usual = place_.name + "~";
        std::string name = usual;
        const std::string folder = detail::folderPath(dir);
        if (folder.empty()) refuseSave();
        if (sys::renameat(dir, temp.name.c_str(), dir, usual.c_str()) != 0) {
            if (!nameTaken(errno)) refuseSave();
            name = renameToFree(dir, temp.name, usual, "", 1);
            if (name.empty() && errno != EEXIST) refuseSave();
        }
        if (name.empty()) return false; // every number taken
        temp.placed = true;
        syncFolder();
        if (name != usual) backupPath_ = inFolder(folder, name);
        return true;
    }

    // Whether a rename failed because its new name holds what it may not
    // replace: a folder, or another's file in a sticky folder.
    static bool nameTaken(int error) {
        return error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == EPERM ||
               error == EACCES || error == EBUSY;
    }

    void backupInCache() {
        Fd cache = detail::openCacheFolder();
        if (cache.get() < 0) refuseSave();
        const std::string full = fullPath();
        TempFile temp;
        if (!temp.create(cache.get(), detail::cacheName(full, ".new."))) refuseSave();
        (void)sys::flock(temp.fd.get(), LOCK_EX | LOCK_NB);
        fillBackup(temp.fd.get());
        backupInCache_ = true;
        if (!detail::notePath(cache.get(), full)) refuseSave();
        const std::string folder = detail::folderPath(cache.get());
        if (folder.empty()) refuseSave();
        const std::string name = detail::cacheName(full, "~");
        if (sys::renameat(cache.get(), temp.name.c_str(), cache.get(), name.c_str()) != 0)
            refuseSave();
        temp.placed = true;
        if (sys::dirsync(cache.get()) != 0) throw StreamWriteError();
        backupPath_ = inFolder(folder, name);
    }

    // The old file's bytes, owner, mode and attributes, on disk.
    void fillBackup(int fd) {
        copyBytes(target_.get(), fd, old_.st_size);
        copyOwnerModeAttributes(target_.get(), old_, fd);
        if (sys::fsync(fd) != 0) throw StreamWriteError();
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

    // What the file is now, for the session's next save to compare with. A
    // failure here only makes that save merge.
    void noteWritten(int fd) {
        struct stat st {};
        if (sys::fstat(fd, &st) == 0) written_ = detail::identityOf(st);
    }

    // Removes the files named prefix and six letters in dir that saves of
    // this file left when they died: a live save keeps its own locked. Best
    // effort.
    static void removeStaleTemporaries(int dir, const std::string& prefix,
                                       const std::string& mine) {
        Fd list(sys::openat(dir, ".", O_RDONLY | O_DIRECTORY));
        if (list.get() < 0) return;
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

    static std::string inFolder(const std::string& folder, const std::string& name) {
        if (folder.empty()) return name;
        return folder == "/" ? folder + name : folder + "/" + name;
    }

    // The dictionary's full path, which names what the cache folder keeps of
    // it; refuses when the system cannot tell.
    std::string fullPath() const {
        const std::string folder = detail::folderPath(place_.dir.get());
        if (folder.empty()) refuse();
        return inFolder(folder, place_.name);
    }

    [[noreturn]] void refuse() const {
        if (to_ == Destination::Rescue) throw FileCreateError(place_.name + ".save");
        refuseSave();
    }

    const EntryList& list_;
    const Dictionary* session_;
    const Destination to_;
    EntryList merged_;
    detail::Place place_;
    Fd target_;
    struct stat old_ {};
    bool exists_ = false;
    bool merging_ = false;
    bool backup_ = false;
    bool folderWritable_ = true;
    bool backupInCache_ = false;
    bool placed_ = false;
    Fd journalCopy_; // a rescue's view of a file torn by a rewrite cut off
    off_t newSize_ = 0;
    FileIdentity written_;
    std::string rescuePath_;
    std::string backupPath_;
};

} // namespace

void detail::saveList(const EntryList& list) {
    Saver(list, nullptr, Destination::File).run();
}

SaveReport SaveDictionary(Dictionary& dictionary) {
    Saver saver(dictionary.list(), &dictionary, Destination::File);
    // Edits written into a file the list does not hold are done with; a
    // list written whole is the file now. So too when only a step after
    // the text was in place failed: the next save must not add them again.
    auto done = [&] {
        dictionary.setFileState(saver.merged() ? FileState::Unread : FileState::Read,
                                saver.written());
    };
    try {
        saver.run();
    } catch (const DictionaryError&) {
        if (saver.placed()) done();
        throw;
    }
    done();
    return {saver.backupPath()};
}

RescueReport RescueDictionary(const Dictionary& dictionary) {
    if (!dictionary.unsaved()) return {};
    Saver saver(dictionary.list(), &dictionary, Destination::Rescue);
    saver.run();
    return {saver.rescuePath(), saver.backupPath()};
}

} // namespace kelmor
