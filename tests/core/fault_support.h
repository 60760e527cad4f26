#pragma once

// Helpers shared by the tests that break the file layer on purpose.

#include "core/errors.h"
#include "core/sys_calls.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kelmor::testing {

inline const std::string CantOpen = "Cannot open file kelmor.crc";
inline const std::string CantCreate = "Cannot create file kelmor.crc";
inline const std::string WriteError = "Stream write error";
inline const std::string ReadError = "Stream read error";

// Runs fn in a child process and returns its exit code (or 128 + signal).
inline int inChild(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs op and returns "" when it succeeds, else the message of the core's
// error; any other exception comes back as a marked text so a test shows it.
inline std::string outcomeOf(const std::function<void()>& op) {
    try {
        op();
        return "";
    } catch (const DictionaryError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected exception: ") + e.what();
    }
}

// The whole file in one read (a big file through stream iterators is slow).
inline std::string slurp(const char* path) {
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

inline const char* callName(sys::Call c) {
    switch (c) {
    case sys::Call::Open:
        return "open";
    case sys::Call::Read:
        return "read";
    case sys::Call::Write:
        return "write";
    case sys::Call::Fsync:
        return "fsync";
    case sys::Call::Close:
        return "close";
    case sys::Call::Rename:
        return "rename";
    case sys::Call::DirSync:
        return "dirsync";
    case sys::Call::Lock:
        return "flock";
    case sys::Call::Stat:
        return "stat";
    case sys::Call::Chmod:
        return "fchmod";
    case sys::Call::Unlink:
        return "unlink";
    case sys::Call::RecordLock:
        return "record lock";
    case sys::Call::Chown:
        return "fchown";
    case sys::Call::Access:
        return "faccessat";
    case sys::Call::ReadLink:
        return "readlink";
    case sys::Call::Truncate:
        return "ftruncate";
    case sys::Call::Seek:
        return "lseek";
    case sys::Call::ListDir:
        return "getdents";
    case sys::Call::MakeDir:
        return "mkdir";
    case sys::Call::ListXattr:
        return "flistxattr";
    case sys::Call::GetXattr:
        return "fgetxattr";
    case sys::Call::SetXattr:
        return "fsetxattr";
    case sys::Call::Umask:
        return "umask";
    }
    return "?";
}

} // namespace kelmor::testing
