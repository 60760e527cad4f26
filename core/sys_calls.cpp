#include "sys_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace kelmor::sys {
namespace {

CallHook& hook() {
    static CallHook h;
    return h;
}

// Returns the fault planned for this call, or a plain one.
Fault planned(Call call, const Args& args) {
    return hook() ? hook()(call, args) : Fault{};
}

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
    if (h)
        hook() = [h = std::move(h)](Call c, const Args&) { return h(c); };
    else
        hook() = {};
}

void setCallHook(CallHook h) {
    hook() = std::move(h);
}

#define KELMOR_FAIL_IF_PLANNED(call, fault, ...)                                                   \
    const Fault fault = planned(call, Args{__VA_ARGS__});                                          \
    if (fault.error != 0) {                                                                        \
        errno = fault.error;                                                                       \
        return -1;                                                                                 \
    }

int open(const char* path, int flags, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f, -1, path, -1, nullptr, flags);
    return retryEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int openat(int dirfd, const char* path, int flags, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f, dirfd, path, -1, nullptr, flags);
    return retryEintr([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
}

ssize_t read(int fd, void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Read, f, fd);
    return retryEintr([&] { return ::read(fd, buf, std::min(count, f.limit)); });
}

ssize_t pread(int fd, void* buf, std::size_t count, off_t offset) {
    KELMOR_FAIL_IF_PLANNED(Call::Read, f, fd, nullptr, -1, nullptr, offset);
    return retryEintr([&] { return ::pread(fd, buf, std::min(count, f.limit), offset); });
}

ssize_t write(int fd, const void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Write, f, fd);
    return retryEintr([&] { return ::write(fd, buf, std::min(count, f.limit)); });
}

int fsync(int fd) {
    KELMOR_FAIL_IF_PLANNED(Call::Fsync, f, fd);
    return ::fsync(fd);
}

int dirsync(int dirfd) {
    KELMOR_FAIL_IF_PLANNED(Call::DirSync, f, dirfd);
    return ::fsync(dirfd);
}

int close(int fd) {
    const Fault f = planned(Call::Close, Args{fd});
    const int r = ::close(fd); // the descriptor is gone either way
    if (f.error != 0) {
        errno = f.error;
        return -1;
    }
    return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    KELMOR_FAIL_IF_PLANNED(Call::Rename, f, fromDir, from, toDir, to);
    return ::renameat(fromDir, from, toDir, to);
}

int flock(int fd, int operation) {
    KELMOR_FAIL_IF_PLANNED(Call::Lock, f, fd, nullptr, -1, nullptr, operation);
    return retryEintr([&] { return ::flock(fd, operation); });
}

int recordLock(int fd, short type) {
    KELMOR_FAIL_IF_PLANNED(Call::RecordLock, f, fd, nullptr, -1, nullptr, type);
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET; // start 0, length 0: the whole file, however it grows
    return retryEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
}

int fstat(int fd, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f, fd);
    return ::fstat(fd, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f, dirfd, path, -1, nullptr, flags);
    return ::fstatat(dirfd, path, st, flags);
}

int fchmod(int fd, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Chmod, f, fd, nullptr, -1, nullptr, mode);
    return ::fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    KELMOR_FAIL_IF_PLANNED(Call::Chown, f, fd);
    return ::fchown(fd, owner, group);
}

int unlinkat(int dirfd, const char* path, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::Unlink, f, dirfd, path, -1, nullptr, flags);
    return ::unlinkat(dirfd, path, flags);
}

int faccessat(int dirfd, const char* path, int mode, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::Access, f, dirfd, path, -1, nullptr, mode);
    return ::faccessat(dirfd, path, mode, flags);
}

ssize_t readlinkat(int dirfd, const char* path, char* buf, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::ReadLink, f, dirfd, path);
    return ::readlinkat(dirfd, path, buf, size);
}

int ftruncate(int fd, off_t length) {
    KELMOR_FAIL_IF_PLANNED(Call::Truncate, f, fd, nullptr, -1, nullptr, length);
    return retryEintr([&] { return ::ftruncate(fd, length); });
}

off_t lseek(int fd, off_t offset, int whence) {
    KELMOR_FAIL_IF_PLANNED(Call::Seek, f, fd, nullptr, -1, nullptr, offset);
    return ::lseek(fd, offset, whence);
}

ssize_t getdents(int dirfd, void* buf, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::ListDir, f, dirfd);
    return ::syscall(SYS_getdents64, dirfd, buf, size);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::MakeDir, f, dirfd, path, -1, nullptr, mode);
    return ::mkdirat(dirfd, path, mode);
}

ssize_t flistxattr(int fd, char* list, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::ListXattr, f, fd);
    return ::flistxattr(fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
    KELMOR_FAIL_IF_PLANNED(Call::GetXattr, f, fd, name);
    return ::fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    KELMOR_FAIL_IF_PLANNED(Call::SetXattr, f, fd, name, -1, nullptr, flags);
    return ::fsetxattr(fd, name, value, size, flags);
}

int umask(mode_t* mask) {
    KELMOR_FAIL_IF_PLANNED(Call::Umask, f, -1, "/proc/self/status");
    // /proc tells it without the set and reset that ::umask needs, which
    // would briefly give any thread creating a file meanwhile a umask of 0.
    *mask = startUmask;
    const int fd = retryEintr([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return 0;
    char buf[4096];
    const ssize_t n = retryEintr([&] { return ::read(fd, buf, sizeof buf - 1); });
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    if (const char* line = std::strstr(buf, "\nUmask:"))
        *mask = static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
    return 0;
}

} // namespace kelmor::sys
