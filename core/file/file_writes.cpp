#include "core/file/file_writes.h"

#include "core/errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelmor::detail {

const std::string& machineName() {
    static const std::string name = [] {
        char host[256] = {};
        (void)::gethostname(host, sizeof host - 1);
        std::string n;
        for (const char c : std::string_view(host).substr(0, 64))
            n.push_back(c > ' ' && c < 127 ? c : '-');
        return n.empty() ? std::string("host") : n;
    }();
    return name;
}

namespace {

[[noreturn]] void refuseSave() {
    refuse(Op::Save);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::size_t UniqueLength = 6;

constexpr int MaxNumber = 999;

// This machine's name as a temporary file's name carries it: letters, digits
// and '-' only, at most 32 of them.
const std::string& hostTag() {
    static const std::string tag = [] {
        std::string t;
        for (const char c : std::string_view(machineName()).substr(0, 32))
            t.push_back(isNameChar(c) || c == '-' ? c : '-');
        return t;
    }();
    return tag;
}

// Creates prefix + six letters or digits + "." + this machine's name + "." +
// this process's id in dir, new, mode 0600, open for reading and writing;
// returns the descriptor or -1 with errno set. Who made it tells, on a
// folder that several machines share, whether it is still being written.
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
        name += "." + hostTag() + "." + std::to_string(::getpid());
        const int fd = sys::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Reads the first size bytes of fd a chunk at a time, handing each to fn
// until fn returns true. Calls fail() when a read fails or ends early.
template <class Fn, class Fail> void forEachChunk(int fd, off_t size, Fn fn, Fail fail) {
    constexpr std::size_t ChunkSize = 1 << 20;
    const auto buf = std::make_unique_for_overwrite<char[]>(ChunkSize);
    for (off_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, ChunkSize));
        const ssize_t n = sys::pread(fd, buf.get(), want, at);
        if (n <= 0) fail();
        if (fn(std::string_view(buf.get(), static_cast<std::size_t>(n)), at)) return;
        at += n;
    }
}

bool isSecurityAttribute(const char* name) {
    return std::strncmp(name, "security.", 9) == 0;
}

// Whether the attributes of from cannot be listed because its file system
// keeps none: told so, or, on a share, an error the client gives instead
// (EIO where the server has no attributes, ENOSYS from a FUSE client).
bool keepsNoAttributes(int from, int error) {
    if (error == ENOTSUP || error == EOPNOTSUPP) return true;
    return (error == EIO || error == ENOSYS) && onShare(from);
}

// Whether a share's client says it keeps no user attributes for from. Such
// a client is not asked for a list of them: one (an SMB client) answers that
// with EIO and then drops its connection for some seconds.
bool shareKeepsNoUserAttributes(int from) {
    if (!onShare(from)) return false;
    const ssize_t n = sys::fgetxattr(from, RewriteMarkName, nullptr, 0);
    return n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
}

// Copies the extended attributes (the access ACL among them). A security
// attribute that cannot be read or set (a label only the kernel sets) is
// skipped; any other failure fails the save.
void copyAttributes(int from, int to) {
    if (shareKeepsNoUserAttributes(from)) return;
    ssize_t n = sys::flistxattr(from, nullptr, 0);
    if (n < 0 && keepsNoAttributes(from, errno)) return;
    if (n < 0) throw StreamWriteError();
    if (n == 0) return;
    std::vector<char> names(static_cast<std::size_t>(n));
    n = sys::flistxattr(from, names.data(), names.size());
    if (n < 0) throw StreamWriteError();
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + n; name += std::strlen(name) + 1) {
        // The mark of a rewrite under way belongs to that file alone.
        if (std::strcmp(name, RewriteMarkName) == 0) continue;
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

} // namespace

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = sys::write(fd, data, size);
        if (n <= 0) throw StreamWriteError();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

namespace {

// Who made a temporary file, as its name tells: host empty and pid 0 for the
// names of older versions, which said nothing of it.
struct Maker {
    std::string host;
    long pid = 0;
};

// Whether name is prefix and six letters or digits, followed by "." + host +
// "." + process id (or, as older versions made them, by nothing): as
// createUnique makes them.
std::optional<Maker> makerOf(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() < prefix.size() + UniqueLength) return {};
    name.remove_prefix(prefix.size());
    if (!std::all_of(name.begin(), name.begin() + UniqueLength, isNameChar)) return {};
    name.remove_prefix(UniqueLength);
    if (name.empty()) return Maker{};
    const std::size_t dot = name.rfind('.');
    if (name[0] != '.' || dot == 0 || dot + 1 == name.size()) return {};
    const std::string_view pid = name.substr(dot + 1), host = name.substr(1, dot - 1);
    if (pid.size() > 9 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    if (!std::all_of(host.begin(), host.end(), [](char c) { return isNameChar(c) || c == '-'; }))
        return {};
    return Maker{std::string(host), std::stol(std::string(pid))};
}

// A temporary file another machine, or an older version, made is stale
// only this long after its last write: no save takes that long, and the
// clocks of machines on one share may disagree by minutes.
constexpr std::int64_t StaleAfterSeconds = 60 * 60;

// Whether the temporary file st, made by maker, may be one a save left when
// it died: on this machine, its process is gone; made elsewhere (or by an
// older version, on any machine), it was last written long ago. A lock
// that could be taken on it says nothing where locks are not shared.
bool maybeStale(const Maker& maker, const struct stat& st) {
    if (maker.pid > 0 && maker.host == hostTag())
        return ::kill(static_cast<pid_t>(maker.pid), 0) != 0 && errno == ESRCH;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_mtim.tv_sec >= StaleAfterSeconds;
}

} // namespace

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

TempFile::~TempFile() {
    fd.reset();
    if (!placed && !name.empty()) sys::unlinkat(dir, name.c_str(), 0);
}

bool TempFile::create(int inDir, const std::string& prefix) {
    dir = inDir;
    const int f = createUnique(dir, prefix, name);
    if (f < 0) {
        name.clear();
        return false;
    }
    fd.reset(f);
    return true;
}

bool writeHidden(TempFile& file, int dir, const std::string& prefix,
                 const std::function<void(int fd)>& fill) {
    if (!file.create(dir, prefix)) return false;
    (void)sys::flock(file.fd.get(), LOCK_EX | LOCK_NB);
    fill(file.fd.get());
    if (sys::fsync(file.fd.get()) != 0) throw StreamWriteError();
    return true;
}

// Copies the first size bytes of from to to's current offset.
void copyBytes(int from, int to, off_t size, const std::function<void(std::string_view)>& seen) {
    forEachChunk(
        from, size,
        [&](std::string_view chunk, off_t) {
            if (seen) seen(chunk);
            writeAll(to, chunk.data(), chunk.size());
            return false;
        },
        [] { throw StreamWriteError(); });
}

bool textAfterNul(int fd, off_t size) {
    bool after = false;
    forEachChunk(
        fd, size,
        [&](std::string_view chunk, off_t at) {
            const auto nul = chunk.find('\0');
            if (nul == std::string_view::npos) return false;
            after = at + static_cast<off_t>(nul) + 1 < size;
            return true;
        },
        [] { refuseSave(); });
    return after;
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

bool nameTaken(int error) {
    return error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == EPERM ||
           error == EACCES || error == EBUSY;
}

// Removes the files named prefix and six letters in dir that saves of
// this file left when they died: a live save keeps its own locked. Best
// effort.
bool namesIn(int dir, const std::function<void(std::string_view)>& fn) {
    Fd list(sys::openat(dir, ".", O_RDONLY | O_DIRECTORY));
    if (list.get() < 0) return false;
    alignas(8) char buf[8192];
    for (;;) {
        const ssize_t n = sys::getdents(list.get(), buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            fn(d->d_name);
            at += d->d_reclen;
        }
    }
}

void removeStaleTemporaries(int dir, const std::string& prefix, const std::string& mine) {
    std::vector<std::pair<std::string, Maker>> stale;
    (void)namesIn(dir, [&](std::string_view name) {
        if (name == mine) return;
        if (const std::optional<Maker> maker = makerOf(name, prefix))
            stale.emplace_back(std::string(name), *maker);
    });
    for (const auto& [name, maker] : stale) {
        Fd f(sys::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat st {
        }, byName{};
        if (f.get() < 0 || sys::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!maybeStale(maker, st)) continue;
        if (sys::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (sys::fstatat(dir, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
            detail::sameFile(st, byName))
            (void)sys::unlinkat(dir, name.c_str(), 0);
    }
}

} // namespace kelmor::detail
