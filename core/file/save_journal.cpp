#include "core/file/save_journal.h"

#include "core/errors.h"
#include "core/file/cache_folder.h"
#include "core/file/file_writes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace kelmor::detail {
namespace {

constexpr std::uint64_t RecordMagic = 0x314a524f4d4c454bULL; // "KELMORJ1"
constexpr const char* MarkName = RewriteMarkName;
constexpr std::size_t MaxMark = 4096;

// The record's words and texts, one after another.
class RecordWriter {
  public:
    void word(std::uint64_t w) { bytes_.append(reinterpret_cast<const char*>(&w), 8); }
    void text(std::string_view t) {
        word(t.size());
        bytes_.append(t);
    }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

class RecordReader {
  public:
    explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
    bool word(std::uint64_t& w) {
        if (bytes_.size() - at_ < 8) return false;
        std::memcpy(&w, bytes_.data() + at_, 8);
        at_ += 8;
        return true;
    }
    bool text(std::string& t) {
        std::uint64_t n = 0;
        if (!word(n) || n > bytes_.size() - at_) return false;
        t.assign(bytes_.substr(at_, n));
        at_ += n;
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Reads the record at the end of the copy, if it has a whole one.
std::optional<JournalRecord> readRecord(int copy, off_t size) {
    std::uint64_t tail[2];
    if (size < 16 || sys::pread(copy, tail, 16, size - 16) != 16 || tail[1] != RecordMagic ||
        tail[0] > static_cast<std::uint64_t>(size) - 16 || tail[0] > 65536)
        return {};
    std::string bytes(static_cast<std::size_t>(tail[0]), '\0');
    const off_t from = size - 16 - static_cast<off_t>(tail[0]);
    if (sys::pread(copy, bytes.data(), bytes.size(), from) != static_cast<ssize_t>(bytes.size()))
        return {};
    RecordReader in(bytes);
    JournalRecord r;
    if (!in.text(r.path) || !in.word(r.fileSystem) || !in.word(r.inode) || !in.word(r.beforeSize) ||
        !in.word(r.afterSize) || !in.word(r.beforeDigest) || !in.word(r.afterDigest) || !in.done())
        return {};
    // The old contents, the new ones and nothing else but the record.
    if (r.beforeSize > static_cast<std::uint64_t>(from) ||
        r.afterSize != static_cast<std::uint64_t>(from) - r.beforeSize)
        return {};
    return r;
}

std::string userName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string hex(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Reads n bytes of fd at offset at into out (fewer at its end); throws
// StreamReadError when a read fails.
std::size_t readAt(int fd, off_t at, std::size_t n, char* out) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = sys::pread(fd, out + got, n - got, at + static_cast<off_t>(got));
        if (r < 0) throw StreamReadError();
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

constexpr std::size_t Chunk = 1 << 18;

} // namespace

void writeRecord(int fd, const JournalRecord& r) {
    RecordWriter out;
    out.text(r.path);
    out.word(r.fileSystem);
    out.word(r.inode);
    out.word(r.beforeSize);
    out.word(r.afterSize);
    out.word(r.beforeDigest);
    out.word(r.afterDigest);
    out.word(out.bytes().size());
    out.word(RecordMagic);
    writeAll(fd, out.bytes().data(), out.bytes().size());
}

std::string journalName(std::string_view fullPath) {
    return cacheName(fullPath, ".old");
}

std::string finishedName(std::string_view fullPath) {
    return cacheName(fullPath, ".old-done");
}

namespace {

// Opens name in the open cache folder as a journal; none when it is not
// there, refuses for op when the system fails to tell.
Journal openJournal(Op op, Fd cache, const std::string& name) {
    Journal j;
    j.cache = std::move(cache);
    j.copy.reset(
        sys::openat(j.cache.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (j.copy.get() < 0) {
        if (errno == ENOENT) return {};
        refuse(op);
    }
    struct stat st {};
    if (sys::fstat(j.copy.get(), &st) != 0 || !S_ISREG(st.st_mode)) refuse(op);
    j.name = name;
    j.path = pathIn(folderPath(j.cache.get()), name);
    try {
        j.record = readRecord(j.copy.get(), st.st_size);
    } catch (const std::bad_alloc&) {
        refuse(op);
    }
    return j;
}

// How a file stands to a rewrite in place.
enum class Standing {
    Before, // the old contents, whole
    After,  // the new contents, whole
    Torn,   // each byte old or new (or never written): the rewrite was cut off
    Other,  // another file, or written since by someone else
};

// Looks for the journal of the dictionary at fullPath in the user's cache
// folder, making nothing and removing a finished one. Returns none when there
// is no cache folder or no journal; refuses for op when the system fails to
// tell.
Journal findJournal(Op op, const std::string& fullPath) {
    Fd cache = openCacheFolderIfThere();
    if (cache.get() < 0) {
        // No folder, or none of the user's own: no journal of this user's.
        if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == ELOOP) return {};
        refuse(op);
    }
    // A rewrite that finished but could not remove its copy.
    (void)sys::unlinkat(cache.get(), finishedName(fullPath).c_str(), 0);
    Journal j = openJournal(op, std::move(cache), journalName(fullPath));
    // A journal of another path whose name happens to be the same is not
    // this file's, and stays for its own.
    if (j.found() && j.record && j.record->path != fullPath) return {};
    return j;
}

// Opens the journal a mark names when it is the effective user's own (the
// cache folder changed since, or the file reached by another name); none
// otherwise.
Journal journalOfMark(const RewriteMark& mark) {
    if (mark.uid != ::geteuid() || mark.journal.empty() || mark.journal[0] != '/') return {};
    const std::size_t slash = mark.journal.rfind('/');
    const std::string folder = slash == 0 ? "/" : mark.journal.substr(0, slash);
    Fd dir(sys::openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY));
    struct stat st {};
    // Only a cache folder of the user's own, as the rewrite made it.
    if (dir.get() < 0 || sys::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    try {
        Journal j = openJournal(Op::Load, std::move(dir), mark.journal.substr(slash + 1));
        if (j.found() && sys::fstat(j.copy.get(), &st) == 0 && st.st_uid == ::geteuid()) return j;
    } catch (const DictionaryError&) {
    }
    return {};
}

// Reads the mark on fd: none when there is none, or the file system keeps no
// such attributes or fails to give them.
std::optional<RewriteMark> readMark(int fd) {
    char value[MaxMark];
    const ssize_t n = sys::fgetxattr(fd, MarkName, value, sizeof value);
    if (n < 0) {
        // Too long to be ours: still a mark, whose journal cannot be told.
        if (errno == ERANGE) return RewriteMark{static_cast<uid_t>(-1), "?", "?"};
        // None, or a file system that keeps no attributes or fails to list
        // them (some network shares): as one without marks, whose files
        // were read before marks were set.
        return {};
    }
    RewriteMark m;
    const std::string_view text(value, static_cast<std::size_t>(n));
    // "1 uid beforeSize beforeDigest afterSize afterDigest\nuser\njournal"
    const std::size_t first = text.find('\n');
    const std::size_t second = first == text.npos ? first : text.find('\n', first + 1);
    unsigned long long uid = 0, bs = 0, bd = 0, as = 0, ad = 0;
    const std::string head(text.substr(0, first));
    if (second == text.npos ||
        std::sscanf(head.c_str(), "1 %llu %llu %llx %llu %llx", &uid, &bs, &bd, &as, &ad) != 5)
        return RewriteMark{static_cast<uid_t>(-1), "?", "?"};
    m.uid = static_cast<uid_t>(uid);
    m.beforeSize = bs;
    m.beforeDigest = bd;
    m.afterSize = as;
    m.afterDigest = ad;
    m.user = text.substr(first + 1, second - first - 1);
    m.journal = text.substr(second + 1);
    return m;
}

// How the file fd (st) stands to the journal's rewrite. Throws
// StreamReadError when the file or the copy cannot be read.
Standing standingOf(int fd, const struct stat& st, const Journal& journal) {
    const JournalRecord& r = *journal.record;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const int copy = journal.copy.get();
    bool before = size == r.beforeSize, after = size == r.afterSize;
    bool torn = size <= std::max(r.beforeSize, r.afterSize);
    const auto buf = std::make_unique_for_overwrite<char[]>(3 * Chunk);
    char* const file = buf.get();
    char* const old = file + Chunk;
    char* const fresh = old + Chunk;
    for (std::uint64_t at = 0; at < size && (before || after || torn);) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, Chunk));
        if (readAt(fd, static_cast<off_t>(at), n, file) != n) throw StreamReadError();
        // Past either state's end, its bytes are none: zeros, for the tear.
        const auto part = [&](std::uint64_t end) {
            return static_cast<std::size_t>(at < end ? std::min<std::uint64_t>(end - at, n) : 0);
        };
        const std::size_t o = part(r.beforeSize), f = part(r.afterSize);
        std::memset(old, 0, n);
        std::memset(fresh, 0, n);
        if (readAt(copy, static_cast<off_t>(at), o, old) != o ||
            readAt(copy, static_cast<off_t>(r.beforeSize + at), f, fresh) != f)
            throw StreamReadError();
        const bool wasOld = std::memcmp(file, old, n) == 0;
        const bool isNew = std::memcmp(file, fresh, n) == 0;
        before = before && wasOld;
        after = after && isNew;
        // A rewrite cut off, by a kill or a power cut, leaves each byte as it
        // was or as it was to be (zero where there was none before).
        for (std::size_t i = 0; torn && !wasOld && !isNew && i < n; ++i)
            torn = file[i] == old[i] || file[i] == fresh[i];
        at += n;
    }
    if (before) return Standing::Before;
    if (after) return Standing::After;
    return torn ? Standing::Torn : Standing::Other;
}

// The same by a mark alone, which cannot tell a torn file from a later one:
// Before, After, or Other for either.
Standing standingByMark(int fd, const struct stat& st, const RewriteMark& mark) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size != mark.beforeSize && size != mark.afterSize) return Standing::Other;
    ContentHash hash;
    const auto buf = std::make_unique_for_overwrite<char[]>(Chunk);
    for (std::uint64_t at = 0; at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, Chunk));
        if (readAt(fd, static_cast<off_t>(at), n, buf.get()) != n) throw StreamReadError();
        hash.add({buf.get(), n});
        at += n;
    }
    const std::uint64_t digest = hash.finish();
    if (size == mark.beforeSize && digest == mark.beforeDigest) return Standing::Before;
    if (size == mark.afterSize && digest == mark.afterDigest) return Standing::After;
    return Standing::Other;
}

// Renames the journal out of the way, never to be played back; returns its
// new full path, or "" when that failed.
std::string setAside(Journal& journal, const std::string& fullPath) {
    const int cache = journal.cache.get();
    const std::string name =
        renameToFree(cache, journal.name, cacheName(fullPath, ".old-aside"), ".", 0);
    if (name.empty()) return {};
    (void)sys::dirsync(cache);
    journal.copy.reset();
    return pathIn(folderPath(cache), name);
}

// Text from outside (a mark another user set) made fit to print: bytes below
// the space and DEL become '?'.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

} // namespace

bool setMark(int fd, const RewriteMark& m) {
    const std::string value = "1 " + std::to_string(m.uid) + " " + std::to_string(m.beforeSize) +
                              " " + hex(m.beforeDigest) + " " + std::to_string(m.afterSize) + " " +
                              hex(m.afterDigest) + "\n" + userName(m.uid) + "\n" + m.journal;
    if (value.size() > MaxMark) {
        errno = ENAMETOOLONG;
        return false;
    }
    return sys::fsetxattr(fd, MarkName, value.data(), value.size(), 0) == 0;
}

bool clearMark(int fd) {
    return sys::fremovexattr(fd, MarkName) == 0 || errno == ENODATA || errno == ENOTSUP ||
           errno == EOPNOTSUPP;
}

bool writeBack(int fd, int copy, off_t size) {
    try {
        if (sys::lseek(fd, 0, SEEK_SET) != 0) return false;
        copyBytes(copy, fd, size);
    } catch (const std::exception&) {
        return false;
    }
    return sys::ftruncate(fd, size) == 0 && sys::fsync(fd) == 0;
}

bool dropJournal(const Journal& journal) {
    const int cache = journal.cache.get();
    return sys::unlinkat(cache, journal.name.c_str(), 0) == 0 && sys::dirsync(cache) == 0;
}

bool putBack(int fd, const Journal& journal) {
    if (!writeBack(fd, journal.copy.get(), journal.size()) || !clearMark(fd) || sys::fsync(fd) != 0)
        return false;
    (void)dropJournal(journal);
    return true;
}

Meeting meetRewrite(Op op, int fd, const struct stat& st, const std::string& fullPath,
                    bool settle) {
    Meeting m;
    const std::optional<RewriteMark> mark = readMark(fd);
    Journal j = fullPath.empty() ? Journal{} : findJournal(op, fullPath);
    if (!j.found() && mark) j = journalOfMark(*mark);
    bool staleMark = false;
    if (j.found()) {
        long kind = 0;
        std::uint64_t fileSystem = 0;
        if (sys::fstatfs(fd, &kind, &fileSystem) != 0) refuse(op);
        const bool sameFile = j.record && j.record->fileSystem == fileSystem &&
                              j.record->inode == static_cast<std::uint64_t>(st.st_ino);
        const Standing standing = sameFile ? standingOf(fd, st, j) : Standing::Other;
        if (standing == Standing::Torn) {
            m.what = Meeting::What::Torn;
            m.journal = std::move(j);
            return m;
        }
        // The mark of that very rewrite is done with too.
        staleMark = mark && mark->journal == j.path;
        if (!settle) {
            m.unsettled = true;
            if (staleMark) return m;
        } else if (standing == Standing::Other) {
            m.setAside =
                setAside(j, fullPath.empty() ? j.record ? j.record->path : j.name : fullPath);
        } else {
            (void)dropJournal(j);
        }
    }
    if (mark && !staleMark) {
        if (standingByMark(fd, st, *mark) == Standing::Other) {
            m.what = Meeting::What::TornAnother;
            m.whose = printable(mark->user) + " (uid " + std::to_string(mark->uid) + "), in " +
                      printable(mark->journal);
            return m;
        }
        staleMark = true;
    }
    if (staleMark && !settle) m.unsettled = true;
    if (staleMark && settle && (!clearMark(fd) || sys::fsync(fd) != 0)) throw StreamWriteError();
    return m;
}

} // namespace kelmor::detail
