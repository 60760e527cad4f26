#include "core/file/sys_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace kelmor::sys {
namespace {

// Built on first use, so a call made while other static objects are still being set up finds a
// finished, empty hook.
CallHook& hook() {
    static CallHook h;
    return h;
}

// Returns the fault planned for this call, or a plain one.
Fault planned(Call call, const Args& args) {
    // Without a hook, the plain Fault changes nothing: its error is 0 and its limit is the largest
    // size_t, which std::min never picks over a smaller count.
    return hook() ? hook()(call, args) : Fault{};
}

CallObserver& observer() {
    static CallObserver o;
    return o;
}

// A plain flag, so that a call without an observer pays one test of it.
constinit bool observed = false;

bool observing() {
    return observed;
}

// Tells the observer about a call that returned result, errno left as it was.
template <typename R> R reported(R result, CallRecord rec) {
    // Saved first, since the observer may make calls of its own that overwrite errno, and callers
    // read it after a -1.
    const int saved = errno;
    rec.result = static_cast<long>(result);
    rec.error = result < 0 ? saved : 0;
    observer()(rec);
    errno = saved;
    return result;
}

// Runs f again as long as a signal interrupts it. f must report failure as -1 with errno set, as
// system calls do; any other result or error ends the loop at once.
template <typename F> auto retryEintr(F f) {
    for (;;) {
        auto r = f();
        if (r != -1 || errno != EINTR) return r;
    }
}

// Read while the process starts, before any thread could race the set and
// reset that reading it takes; used only where /proc is not there.
const mode_t startUmask = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

} // namespace

void setFaultHook(FaultHook h) {
    // An empty h must not be wrapped: the lambda around it would count as a set hook, and calling
    // it would throw std::bad_function_call. Both setters fill the same slot, so the later one
    // replaces the earlier.
    if (h)
        hook() = [h = std::move(h)](Call c, const Args&) { return h(c); };
    else
        hook() = {};
}

void setCallHook(CallHook h) {
    hook() = std::move(h);
}

void setCallObserver(CallObserver o) {
    // Read before the move below, which leaves o unspecified. The flag is true only for an
    // observer that can be called, so reported never calls an empty one.
    observed = static_cast<bool>(o);
    observer() = std::move(o);
}

// Declares fault in the caller's own scope, so that the code after it can use its limit, kind or
// size. It therefore needs to stand as a statement at the top of a function, never as the body of
// an if. The arguments fill Args in order: fd, path, fd2, path2, flags.
#define KELMOR_FAIL_IF_PLANNED(call, fault, ...)                                                   \
    const Fault fault = planned(call, Args{__VA_ARGS__});                                          \
    if (fault.error != 0) {                                                                        \
        errno = fault.error;                                                                       \
        return -1;                                                                                 \
    }

int open(const char* path, int flags, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f, -1, path, -1, nullptr, flags);
    // O_CLOEXEC is added here, so a program started meanwhile does not inherit the descriptor.
    // Hook and observer see the flags as the caller gave them.
    const int r = retryEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Open, .path = path, .flags = flags, .mode = mode});
    return r;
}

int openat(int dirfd, const char* path, int flags, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f, dirfd, path, -1, nullptr, flags);
    const int r = retryEintr([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
    if (observing()) [[unlikely]]
        return reported(
            r, {.call = Call::Open, .dirFd = dirfd, .path = path, .flags = flags, .mode = mode});
    return r;
}

int openNoLinks(const char* path, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f, AT_FDCWD, path, -1, nullptr, flags);
    // Zeroed, because openat2 refuses a struct with unknown bits set, and a mode other than 0 when
    // nothing is to be created.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int r = retryEintr(
        [&] { return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Open, .path = path, .flags = flags});
    return r;
}

ssize_t read(int fd, void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Read, f, fd);
    // With count 100 and a limit of 3, at most 3 bytes arrive; a limit of 0 returns 0, which looks
    // like the end of the file.
    const ssize_t r = retryEintr([&] { return ::read(fd, buf, std::min(count, f.limit)); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Read, .fd = fd});
    return r;
}

// Leaves the descriptor's position alone. The hook finds the offset in Args::flags.
ssize_t pread(int fd, void* buf, std::size_t count, off_t offset) {
    KELMOR_FAIL_IF_PLANNED(Call::Read, f, fd, nullptr, -1, nullptr, offset);
    const ssize_t r =
        retryEintr([&] { return ::pread(fd, buf, std::min(count, f.limit), offset); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Read, .fd = fd, .offset = offset});
    return r;
}

ssize_t write(int fd, const void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Write, f, fd);
    const std::size_t n = std::min(count, f.limit);
    if (observing()) [[unlikely]] {
        // Asked before the write, which moves the position. Only an observed write pays for this
        // extra call.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const ssize_t r = retryEintr([&] { return ::write(fd, buf, n); });
        return reported(r, {.call = Call::Write, .fd = fd, .offset = at, .data = buf});
    }
    return retryEintr([&] { return ::write(fd, buf, n); });
}

// Not retried: an EINTR goes back to the caller like any other error.
int fsync(int fd) {
    KELMOR_FAIL_IF_PLANNED(Call::Fsync, f, fd);
    const int r = ::fsync(fd);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Fsync, .fd = fd});
    return r;
}

int dirsync(int dirfd) {
    KELMOR_FAIL_IF_PLANNED(Call::DirSync, f, dirfd);
    const int r = ::fsync(dirfd);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::DirSync, .fd = dirfd});
    return r;
}

int close(int fd) {
    // Not the macro, which would return before the real close and leak the descriptor. A planned
    // error is put in place only after the close has run, and the observer is told the real
    // result.
    const Fault f = planned(Call::Close, Args{fd});
    // Never retried: Linux frees the number even on EINTR, and another thread may have been given
    // it by then.
    const int r = ::close(fd); // the descriptor is gone either way
    if (observing()) [[unlikely]]
        reported(r, {.call = Call::Close, .fd = fd});
    if (f.error != 0) {
        errno = f.error;
        return -1;
    }
    return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    KELMOR_FAIL_IF_PLANNED(Call::Rename, f, fromDir, from, toDir, to);
    const int r = ::renameat(fromDir, from, toDir, to);
    if (observing()) [[unlikely]]
        return reported(
            r,
            {.call = Call::Rename, .dirFd = fromDir, .path = from, .dirFd2 = toDir, .path2 = to});
    return r;
}

// A Call::Rename to the hook as well; RENAME_NOREPLACE in the flags tells it from a plain
// renameat.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    KELMOR_FAIL_IF_PLANNED(Call::Rename, f, fromDir, from, toDir, to, RENAME_NOREPLACE);
    const int r =
        static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE));
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Rename,
                            .dirFd = fromDir,
                            .path = from,
                            .dirFd2 = toDir,
                            .path2 = to,
                            .flags = RENAME_NOREPLACE});
    return r;
}

int fstatfs(int fd, long* type, std::uint64_t* fileSystem) {
    KELMOR_FAIL_IF_PLANNED(Call::StatFs, f, fd);
    struct statfs st {};
    const int r = retryEintr([&] { return ::fstatfs(fd, &st); });
    // Both outputs are written only on success, so after a failure they hold what the caller put
    // there.
    if (r == 0) *type = f.kind != 0 ? f.kind : static_cast<long>(st.f_type);
    // The id's two 32-bit halves become one number, the first lowest: halves 1 and 2 give
    // 0x200000001. They are copied out as bytes because the C library keeps the members of f_fsid
    // private.
    if (r == 0 && fileSystem) {
        std::uint32_t id[2];
        static_assert(sizeof id == sizeof st.f_fsid);
        std::memcpy(id, &st.f_fsid, sizeof id);
        *fileSystem = std::uint64_t{id[0]} | std::uint64_t{id[1]} << 32;
    }
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::StatFs, .fd = fd});
    return r;
}

// Whether this waits is up to LOCK_NB in operation; a signal during a wait only starts the wait
// again.
int flock(int fd, int operation) {
    KELMOR_FAIL_IF_PLANNED(Call::Lock, f, fd, nullptr, -1, nullptr, operation);
    const int r = retryEintr([&] { return ::flock(fd, operation); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Lock, .fd = fd, .flags = operation});
    return r;
}

int recordLock(int fd, short type) {
    KELMOR_FAIL_IF_PLANNED(Call::RecordLock, f, fd, nullptr, -1, nullptr, type);
    // Zeroed for l_pid too, which has to be 0 for open-file-description locks, or fcntl fails with
    // EINVAL.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET; // start 0, length 0: the whole file, however it grows
    const int r = retryEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::RecordLock, .fd = fd, .flags = type});
    return r;
}

namespace {

// fstat with what the fault hook stands in for it: a size or times a
// share's client cached.
int statAsTold(int fd, struct stat* st, const Fault& f) {
    const int r = ::fstat(fd, st);
    if (r == 0 && f.size >= 0 && S_ISREG(st->st_mode)) st->st_size = f.size;
    if (r == 0 && f.cached && S_ISREG(st->st_mode)) {
        st->st_mtim = f.cached->st_mtim;
        st->st_ctim = f.cached->st_ctim;
    }
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Stat, .fd = fd});
    return r;
}

} // namespace

int fstat(int fd, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f, fd);
    return statAsTold(fd, st, f);
}

// Shares statAsTold with fstat instead of calling it, so the hook is asked once for the whole
// step. The order matters: statx makes the client refresh what it knows, and the fstat at the end
// then reads that.
int fstatFresh(int fd, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f, fd);
    struct statx fresh {};
    // Where the system cannot ask anew, fstat tells what it knows.
    (void)::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return statAsTold(fd, st, f);
}

// Only a planned error applies here; a fault's size and cached times are left out.
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f, dirfd, path, -1, nullptr, flags);
    const int r = ::fstatat(dirfd, path, st, flags);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Stat, .dirFd = dirfd, .path = path, .flags = flags});
    return r;
}

int fchmod(int fd, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Chmod, f, fd, nullptr, -1, nullptr, mode);
    const int r = ::fchmod(fd, mode);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Chmod, .fd = fd, .mode = mode});
    return r;
}

int fchown(int fd, uid_t owner, gid_t group) {
    KELMOR_FAIL_IF_PLANNED(Call::Chown, f, fd);
    const int r = ::fchown(fd, owner, group);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Chown, .fd = fd});
    return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::Unlink, f, dirfd, path, -1, nullptr, flags);
    const int r = ::unlinkat(dirfd, path, flags);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Unlink, .dirFd = dirfd, .path = path, .flags = flags});
    return r;
}

// The hook gets the access mode in its flags, the observer the AT_ flags.
int faccessat(int dirfd, const char* path, int mode, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::Access, f, dirfd, path, -1, nullptr, mode);
    const int r = ::faccessat(dirfd, path, mode, flags);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Access, .dirFd = dirfd, .path = path, .flags = flags});
    return r;
}

// The target comes without a closing NUL and is cut at size, so a result equal to size may be a
// shortened one.
ssize_t readlinkat(int dirfd, const char* path, char* buf, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::ReadLink, f, dirfd, path);
    const ssize_t r = ::readlinkat(dirfd, path, buf, size);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::ReadLink, .dirFd = dirfd, .path = path});
    return r;
}

int ftruncate(int fd, off_t length) {
    KELMOR_FAIL_IF_PLANNED(Call::Truncate, f, fd, nullptr, -1, nullptr, length);
    const int r = retryEintr([&] { return ::ftruncate(fd, length); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Truncate, .fd = fd, .offset = length});
    return r;
}

// The hook gets the offset in its flags; the observer gets whence there, the requested offset
// apart, and the new position as the result.
off_t lseek(int fd, off_t offset, int whence) {
    KELMOR_FAIL_IF_PLANNED(Call::Seek, f, fd, nullptr, -1, nullptr, offset);
    const off_t r = ::lseek(fd, offset, whence);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Seek, .fd = fd, .flags = whence, .offset = offset});
    return r;
}

// Fills buf with as many whole entries as fit; callers repeat it until it returns 0, the folder's
// end.
ssize_t getdents(int dirfd, void* buf, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::ListDir, f, dirfd);
    const ssize_t r = ::syscall(SYS_getdents64, dirfd, buf, size);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::ListDir, .fd = dirfd});
    return r;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::MakeDir, f, dirfd, path, -1, nullptr, mode);
    const int r = ::mkdirat(dirfd, path, mode);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::MakeDir, .dirFd = dirfd, .path = path, .mode = mode});
    return r;
}

// A size of 0 asks only for the length needed. The names come one after another, each closed by a
// NUL.
ssize_t flistxattr(int fd, char* list, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::ListXattr, f, fd);
    const ssize_t r = ::flistxattr(fd, list, size);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::ListXattr, .fd = fd});
    return r;
}

// The attribute's name travels as the path, for the hook and the observer alike. As with
// flistxattr, a size of 0 asks for the length.
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::GetXattr, f, fd, name);
    const ssize_t r = ::fgetxattr(fd, name, value, size);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::GetXattr, .path = name, .fd = fd});
    return r;
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::SetXattr, f, fd, name, -1, nullptr, flags);
    const int r = ::fsetxattr(fd, name, value, size, flags);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::SetXattr, .path = name, .fd = fd, .flags = flags});
    return r;
}

int fremovexattr(int fd, const char* name) {
    KELMOR_FAIL_IF_PLANNED(Call::RemoveXattr, f, fd, name);
    const int r = ::fremovexattr(fd, name);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::RemoveXattr, .path = name, .fd = fd});
    return r;
}

// Fails only when the hook plans it; any trouble with /proc leaves startUmask as the answer and
// still returns 0. The observer is not told of it.
int umask(mode_t* mask) {
    KELMOR_FAIL_IF_PLANNED(Call::Umask, f, -1, "/proc/self/status");
    // /proc tells it without the set and reset that ::umask needs, which
    // would briefly give any thread creating a file meanwhile a umask of 0.
    *mask = startUmask;
    // The plain calls, so that the hook sees one Umask and no Open, Read or Close besides.
    const int fd = retryEintr([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return 0;
    char buf[4096];
    // One byte is held back for the NUL that strstr needs.
    const ssize_t n = retryEintr([&] { return ::read(fd, buf, sizeof buf - 1); });
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The newline in the pattern ties it to the start of a line. The pattern is 7 characters long,
    // so line + 7 is just past the colon; strtoul skips the tab and reads 0022 in base 8 as 18,
    // the mask 022.
    if (const char* line = std::strstr(buf, "\nUmask:"))
        *mask = static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
    return 0;
}

} // namespace kelmor::sys
