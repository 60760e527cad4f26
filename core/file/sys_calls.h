#pragma once

// Every system call the data file's load and save make goes through here, so
// tests can make any one of them fail (or a read or write come up short)
// without mocking the code under test, and can see each call's arguments.

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

namespace kelmor::sys {

enum class Call {
    Open,        // open, openat
    Read,        // read, pread
    Write,       // write
    Fsync,       // fsync of a file
    Close,       // close
    Rename,      // renameat
    DirSync,     // fsync of a folder
    Lock,        // flock
    Stat,        // fstat, fstatat
    Chmod,       // fchmod
    Unlink,      // unlinkat
    RecordLock,  // fcntl(F_OFD_SETLK)
    Chown,       // fchown
    Access,      // faccessat
    ReadLink,    // readlinkat
    Truncate,    // ftruncate
    Seek,        // lseek
    ListDir,     // getdents64
    MakeDir,     // mkdirat
    ListXattr,   // flistxattr
    GetXattr,    // fgetxattr
    SetXattr,    // fsetxattr
    RemoveXattr, // fremovexattr
    Umask,       // reading the process's umask
    StatFs,      // fstatfs
};

/// What a test wants one call to do: fail with error (an errno value), or,
/// for Read and Write, transfer at most limit bytes.
struct Fault {
    int error = 0;
    std::size_t limit = static_cast<std::size_t>(-1);
    /// For a StatFs that runs: the file system's kind it tells instead of
    /// the real one (0: the real one), so a test can stand a share in.
    long kind = 0;
    /// For an fstat of a regular file that runs: the size it tells instead
    /// (-1: the real one), as a share's client that cached an old one would.
    off_t size = -1;
    /// The same for its times of change (modification and status): those
    /// of cached, when set.
    const struct stat* cached = nullptr;
};

/// The arguments of one call, as far as they name something: descriptors
/// (-1 when unused), paths (null when unused), and flags or a mode.
struct Args {
    int fd = -1;
    const char* path = nullptr;
    int fd2 = -1;
    const char* path2 = nullptr;
    long flags = 0;
};

/// Called before every call; returns Fault{} to let the call run as usual.
using FaultHook = std::function<Fault(Call)>;
using CallHook = std::function<Fault(Call, const Args&)>;

/// Installs hook (an empty one restores the plain calls). For tests only.
void setFaultHook(FaultHook hook);
/// The same, for a hook that wants to see the arguments too.
void setCallHook(CallHook hook);

/// One call as it was made and what it returned, for tests that record what a
/// save asks of the file system. Pointers are valid only during the report.
struct CallRecord {
    Call call = Call::Open;
    int dirFd = AT_FDCWD;        // the folder path is resolved in
    const char* path = nullptr;  // the (first) path; an attribute's name
    int dirFd2 = AT_FDCWD;       // the folder of rename's new name
    const char* path2 = nullptr; // rename's new name
    int fd = -1;                 // the descriptor the call works on
    long flags = 0;              // open's, unlinkat's, fstatat's flags; flock's operation
    mode_t mode = 0;             // open's, mkdirat's and fchmod's mode
    off_t offset = -1;           // where a write or pread began; ftruncate's length
    const void* data = nullptr;  // the bytes a write transferred
    long result = 0;             // the call's return value
    int error = 0;               // errno when it failed
};

/// Called after every call that ran, also a failed one (a call the fault hook
/// failed did not run and is not reported).
using CallObserver = std::function<void(const CallRecord&)>;

/// Installs observer (an empty one stops the reports). For tests only; calls
/// behave the same with or without one.
void setCallObserver(CallObserver observer);

int open(const char* path, int flags, mode_t mode = 0);
int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
/// An Open of an absolute path that fails with ELOOP when a symbolic link is
/// anywhere on it (and with another error where the kernel cannot tell).
int openNoLinks(const char* path, int flags);
ssize_t read(int fd, void* buf, std::size_t count);
/// A Read too.
ssize_t pread(int fd, void* buf, std::size_t count, off_t offset);
ssize_t write(int fd, const void* buf, std::size_t count);
int fsync(int fd);
/// fsync of an open folder, so a rename or a new name in it is on disk.
int dirsync(int dirfd);
int close(int fd);
int renameat(int fromDir, const char* from, int toDir, const char* to);
/// A Rename that never replaces: fails with EEXIST when to is taken, and
/// with EINVAL where the file system cannot promise that.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);
int flock(int fd, int operation);
/// A whole-file open-file-description lock: type is F_RDLCK, F_WRLCK or
/// F_UNLCK; never waits.
int recordLock(int fd, short type);
int fstat(int fd, struct stat* st);
/// fstat as a share's server tells it, not its client's cache: the client
/// asked anew (statx, AT_STATX_FORCE_SYNC), and the pages it keeps of the
/// file dropped, so that a read after it reads the server's bytes. Also a
/// Stat to the fault hook.
int fstatFresh(int fd, struct stat* st);
/// The kind of file system fd lies on (statfs' f_type).
/// type: the file system's kind; fileSystem, where given, its id (f_fsid).
int fstatfs(int fd, long* type, std::uint64_t* fileSystem = nullptr);
int fstatat(int dirfd, const char* path, struct stat* st, int flags);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t owner, gid_t group);
int unlinkat(int dirfd, const char* path, int flags);
int faccessat(int dirfd, const char* path, int mode, int flags);
ssize_t readlinkat(int dirfd, const char* path, char* buf, std::size_t size);
int ftruncate(int fd, off_t length);
off_t lseek(int fd, off_t offset, int whence);
ssize_t getdents(int dirfd, void* buf, std::size_t size);
int mkdirat(int dirfd, const char* path, mode_t mode);
ssize_t flistxattr(int fd, char* list, std::size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size);
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
int fremovexattr(int fd, const char* name);
/// The process's umask, read without changing it. Returns -1 on failure.
int umask(mode_t* mask);

} // namespace kelmor::sys
