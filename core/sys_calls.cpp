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
    return hook() ? hook()(call) : Fault{};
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
    const int saved = errno;
    rec.result = static_cast<long>(result);
    rec.error = result < 0 ? saved : 0;
    observer()(rec);
    errno = saved;
    return result;
}

template <typename F> auto retryEintr(F f) {
    for (;;) {
        auto r = f();
        if (r != -1 || errno != EINTR) return r;
    }
}

} // namespace

void setFaultHook(FaultHook h) {
    hook() = std::move(h);
}

void setCallObserver(CallObserver o) {
    observed = static_cast<bool>(o);
    observer() = std::move(o);
}

#define KELMOR_FAIL_IF_PLANNED(call, fault)                                                        \
    const Fault fault = planned(call);                                                             \
    if (fault.error != 0) {                                                                        \
        errno = fault.error;                                                                       \
        return -1;                                                                                 \
    }

int open(const char* path, int flags, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f);
    const int r = retryEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Open, .path = path, .flags = flags, .mode = mode});
    return r;
}

int mkstemp(char* pathTemplate) {
    KELMOR_FAIL_IF_PLANNED(Call::Open, f);
    const int r = ::mkostemp(pathTemplate, O_CLOEXEC);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Open,
                            .path = pathTemplate,
                            .flags = O_RDWR | O_CREAT | O_EXCL,
                            .mode = 0600});
    return r;
}

ssize_t read(int fd, void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Read, f);
    const ssize_t r = retryEintr([&] { return ::read(fd, buf, std::min(count, f.limit)); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Read, .fd = fd});
    return r;
}

ssize_t write(int fd, const void* buf, std::size_t count) {
    KELMOR_FAIL_IF_PLANNED(Call::Write, f);
    const std::size_t n = std::min(count, f.limit);
    if (observing()) [[unlikely]] {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const ssize_t r = retryEintr([&] { return ::write(fd, buf, n); });
        return reported(r, {.call = Call::Write, .fd = fd, .offset = at, .data = buf});
    }
    return retryEintr([&] { return ::write(fd, buf, n); });
}

int fsync(int fd) {
    KELMOR_FAIL_IF_PLANNED(Call::Fsync, f);
    const int r = ::fsync(fd);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Fsync, .fd = fd});
    return r;
}

int dirsync(const char* dir) {
    KELMOR_FAIL_IF_PLANNED(Call::DirSync, f);
    const int fd = retryEintr([&] { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return -1;
    const int r = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::DirSync, .path = dir});
    return r;
}

int close(int fd) {
    const Fault f = planned(Call::Close);
    const int r = ::close(fd); // the descriptor is gone either way
    if (observing()) [[unlikely]]
        reported(r, {.call = Call::Close, .fd = fd});
    if (f.error != 0) {
        errno = f.error;
        return -1;
    }
    return r;
}

int rename(const char* from, const char* to) {
    KELMOR_FAIL_IF_PLANNED(Call::Rename, f);
    const int r = ::rename(from, to);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Rename, .path = from, .path2 = to});
    return r;
}

int flock(int fd, int operation) {
    KELMOR_FAIL_IF_PLANNED(Call::Lock, f);
    const int r = retryEintr([&] { return ::flock(fd, operation); });
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Lock, .fd = fd, .flags = operation});
    return r;
}

int fstat(int fd, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f);
    const int r = ::fstat(fd, st);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Stat, .fd = fd});
    return r;
}

int stat(const char* path, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f);
    const int r = ::stat(path, st);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Stat, .path = path});
    return r;
}

int lstat(const char* path, struct stat* st) {
    KELMOR_FAIL_IF_PLANNED(Call::Stat, f);
    const int r = ::lstat(path, st);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Stat, .path = path, .flags = AT_SYMLINK_NOFOLLOW});
    return r;
}

int fchmod(int fd, mode_t mode) {
    KELMOR_FAIL_IF_PLANNED(Call::Chmod, f);
    const int r = ::fchmod(fd, mode);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Chmod, .fd = fd, .mode = mode});
    return r;
}

int unlink(const char* path) {
    KELMOR_FAIL_IF_PLANNED(Call::Unlink, f);
    const int r = ::unlink(path);
    if (observing()) [[unlikely]]
        return reported(r, {.call = Call::Unlink, .path = path});
    return r;
}

} // namespace kelmor::sys
