#pragma once

// Helpers shared by the tests that break the file layer on purpose.

#include "core/errors.h"
#include "core/file/sys_calls.h"
#include "core/list/entry_list.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kelmor::testing {

inline const std::string CantOpen = "Cannot open file kelmor.crc";
inline const std::string CantCreate = "Cannot create file kelmor.crc";
inline const std::string WriteError = "Stream write error";
inline const std::string ReadError = "Stream read error";

// The bytes a save writes of list: every entry followed by CR LF.
inline std::string bytesOf(const EntryList& list) {
    std::string out;
    for (std::int32_t i = 0; i < list.count(); ++i)
        out.append(list.at(i)).append("\r\n");
    return out;
}

// An access ACL (user nobody rw, group r, mask rw) as the kernel stores it,
// nobody being owner.
inline std::string accessAcl(std::uint32_t owner = 65534) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, ~0u}, {0x02, 6, owner}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 0, ~0u}};
    std::string out(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(out.data(), &version, 4);
    for (const auto& e : entries)
        out.append(reinterpret_cast<const char*>(&e), sizeof e);
    return out;
}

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

// A second process that holds kelmor.crc locked until release() or the end
// of scope: by flock, or by a POSIX record lock as other programs take it.
class LockHolder {
  public:
    enum Kind { Flock, RecordLock };
    LockHolder(Kind kind, bool exclusive) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(done_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open("kelmor.crc", exclusive ? O_RDWR : O_RDONLY);
            bool locked = false;
            if (kind == Flock) {
                locked = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH) == 0;
            } else {
                struct flock l {};
                l.l_type = exclusive ? F_WRLCK : F_RDLCK;
                l.l_whence = SEEK_SET;
                locked = ::fcntl(fd, F_SETLK, &l) == 0;
            }
            const char c = locked ? 1 : 0;
            (void)!::write(ready[1], &c, 1);
            char r;
            (void)!::read(done_[0], &r, 1);
            ::_exit(0);
        }
        char c = 0;
        locked_ = ::read(ready[0], &c, 1) == 1 && c == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (pid_ <= 0) return;
        const char c = 1;
        (void)!::write(done_[1], &c, 1);
        ::waitpid(pid_, nullptr, 0);
        ::close(done_[0]);
        ::close(done_[1]);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int done_[2] = {-1, -1};
    bool locked_ = false;
};

// Becomes the unprivileged user nobody; exits the (child) process with 99
// when that fails.
inline void becomeNobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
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
    case sys::Call::RemoveXattr:
        return "fremovexattr";
    case sys::Call::Umask:
        return "umask";
    case sys::Call::StatFs:
        return "fstatfs";
    }
    return "?";
}

} // namespace kelmor::testing
