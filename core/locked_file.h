#pragma once

// Opening the data file under its advisory lock, shared by the load and the
// save. Internal to the core.

#include "dictionary_file.h"
#include "sys_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>

namespace kelmor::detail {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) sys::close(fd_);
        fd_ = fd;
    }
    // Gives up the descriptor without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports whether the close succeeded.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return sys::close(fd) == 0;
    }

  private:
    int fd_ = -1;
};

inline bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens path and takes the lock, making sure the name still names the locked
// file afterwards (a save may have renamed a new file over it in between);
// tries once more if not. Returns false when the file does not exist;
// throws Error on any other failure.
template <typename Error>
bool openLocked(const std::string& path, int lockOp, Fd& fd, struct stat& st, bool orWriteOnly) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int f = sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (f < 0 && errno == EACCES && orWriteOnly)
            f = sys::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
        if (f < 0) {
            if (errno == ENOENT && orWriteOnly) return false;
            throw Error(DictionaryFileName);
        }
        fd.reset(f);
        if (sys::flock(f, lockOp | LOCK_NB) != 0 || sys::fstat(f, &st) != 0)
            throw Error(DictionaryFileName);
        struct stat byName {};
        if (sys::stat(path.c_str(), &byName) == 0 && sameFile(st, byName)) return true;
        fd.reset();
    }
    throw Error(DictionaryFileName);
}

} // namespace kelmor::detail
