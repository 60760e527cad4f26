#pragma once

// Every system call the data file's load and save make goes through here, so
// tests can make any one of them fail (or a read or write come up short)
// without mocking the code under test.

#include <cstddef>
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

int open(const char* path, int flags, mode_t mode = 0);
int mkstemp(char* pathTemplate);
ssize_t read(int fd, void* buf, std::size_t count);
/// A Read too.
ssize_t pread(int fd, void* buf, std::size_t count, off_t offset);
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
