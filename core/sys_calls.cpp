/*
 * Wraps the system calls so that each first asks the installed hook for a fault. A planned error
 * sets errno and returns -1 as the real call would, mostly without making it; a planned limit only
 * shortens reads and writes. Calls that go through retryEintr are repeated when a signal
 * interrupts them, so their callers do not see EINTR from the system.
 */
#include "sys_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace kelmor::sys {
namespace {

FaultHook& hook() {
    static FaultHook h;
    return h;
}

// Returns the fault planned for this call, or a plain one.
Fault planned(Call call) {
    // An empty std::function throws when called, so it is tested first.
    return hook() ? hook()(call) : Fault{};
}

template <typename F> auto retryEintr(F f) {
    for (;;) {
        auto r = f();
        // errno means something only after a -1, so it is not looked at otherwise.
        if (r != -1 || errno != EINTR) return r;
    }
}

} // namespace

void setFaultHook(FaultHook h) {
    hook() = std::move(h);
}

// Declares the fault in the calling function's own scope, so that read, pread and write can use
// its limit afterwards. An error wins over a limit.
#define KELMOR_FAIL_IF_PLANNED(call, fault)                                                        \
    const Fault fault = planned(call);                                                             \
    if (fault.error != 0) {                                                                        \
        errno = fault.error;                                                                       \
        return -1;                                                                                 \
    }

int open(const char* path, int flags, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f);
    return retryEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int mkstemp(char* pathTemplate) {
    // Counts as an Open for the hook, as it creates and opens the file.
    KELMOR_FAIL_IF_PLANNED(Call::Open, f);
    return ::mkostemp(pathTemplate, O_CLOEXEC);
}

ssize_t read(int fd, void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Read, f);
    // The default limit is the largest size_t, so count stands unless a test lowers it: count 100
    // with limit 10 asks for 10 bytes.
    return retryEintr([&] { return ::read(fd, buf, std::min(count, f.limit)); });
}

ssize_t pread(int fd, void* buf, std::size_t count, off_t offset) {
    KELMOR_FAIL_IF_PLANNED(Call::Read, f);
    return retryEintr([&] { return ::pread(fd, buf, std::min(count, f.limit), offset); });
}

ssize_t write(int fd, const void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Write, f);
    return retryEintr([&] { return ::write(fd, buf, std::min(count, f.limit)); });
}

int fsync(int fd) {
    KELMOR_FAIL_IF_PLANNED(Call::Fsync, f);
    return ::fsync(fd);
}

// Makes changes to the directory's entries, such as a rename, durable. The plain ::open and
// ::close keep the hook from seeing extra calls.
int dirsync(const char* dir) {
    KELMOR_FAIL_IF_PLANNED(Call::DirSync, f);
    const int fd = retryEintr([&] { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return -1;
    const int r = ::fsync(fd);
    // The close may overwrite errno, and the caller needs the one from fsync.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r;
}

int close(int fd) {
    // Does not use the macro: the descriptor is really closed even when a failure is planned, so a
    // test leaks none. Nor is it retried, as the number may already belong to another file.
    const Fault f = planned(Call::Close);
    const int r = ::close(fd); // the descriptor is gone either way
    if (f.error != 0) {
        errno = f.error;
        return -1;
    }
    return r;
}

int rename(const char* from, const char* to) {
    KELMOR_FAIL_IF_PLANNED(Call::Rename, f);
    return ::rename(from, to);
}

int flock(int fd, int operation) {
    KELMOR_FAIL_IF_PLANNED(Call::Lock, f);
    return retryEintr([&] { return ::flock(fd, operation); });
}

int fstat(int fd, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f);
    return ::fstat(fd, st);
}

int stat(const char* path, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f);
    return ::stat(path, st);
}

int lstat(const char* path, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f);
    return ::lstat(path, st);
}

int fchmod(int fd, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Chmod, f);
    return ::fchmod(fd, mode);
}

int unlink(const char* path) {
    KELMOR_FAIL_IF_PLANNED(Call::Unlink, f);
    return ::unlink(path);
}

} // namespace kelmor::sys
