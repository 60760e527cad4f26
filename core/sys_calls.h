#pragma once

// Every system call the data file's load and save make goes through here, so
// tests can make any one of them fail (or a read or write come up short)
// without mocking the code under test.

#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

namespace kelmor::sys {

enum class Call { Open, Read, Write, Fsync, Close, Rename, DirSync, Lock, Stat, Chmod, Unlink };

/// What a test wants one call to do: fail with error (an errno value), or,
/// for Read and Write, transfer at most limit bytes.
struct Fault {
    int error = 0;
    std::size_t limit = static_cast<std::size_t>(-1);
};

/// Called before every call; returns Fault{} to let the call run as usual.
using FaultHook = std::function<Fault(Call)>;

/// Installs hook (an empty one restores the plain calls). For tests only.
void setFaultHook(FaultHook hook);

/// One call as it was made and what it returned, for tests that record what a
/// save asks of the file system. Pointers are valid only during the report.
struct CallRecord {
    Call call;
    int dirFd = AT_FDCWD;        // the folder a relative path is resolved in
    const char* path = nullptr;  // the (first) path; for mkstemp the name it made
    const char* path2 = nullptr; // rename's new name
    int fd = -1;                 // the descriptor the call works on
    int flags = 0;               // open's flags, flock's operation
    mode_t mode = 0;             // open's and fchmod's mode
    off_t offset = -1;           // where a write began in the file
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
int mkstemp(char* pathTemplate);
ssize_t read(int fd, void* buf, std::size_t count);
ssize_t write(int fd, const void* buf, std::size_t count);
int fsync(int fd);
int dirsync(const char* dir);
int close(int fd);
int rename(const char* from, const char* to);
int flock(int fd, int operation);
int fstat(int fd, struct stat* st);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int fchmod(int fd, mode_t mode);
int unlink(const char* path);

} // namespace kelmor::sys
