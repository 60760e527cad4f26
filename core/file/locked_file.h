#pragma once

// Descriptors, finding the data file's folder, and opening the file under
// its locks: what the load and the save both stand on. Internal to the core.

#include "core/file/file_options.h"
#include "core/file/sys_calls.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kelmor::detail {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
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

/// Which operation asks: a refusal is "Cannot open file" for the load and
/// "Cannot create file" for the save. A rescue reads the file as the load
/// does (a shared lock, never writing it), and refuses to read it as the load.
enum class Op { Load, Save, Rescue };

/// Whether fd lies on a file system of the kernel's own (proc, sysfs and
/// the like), where a "file" is a setting: never one to load or save. True
/// also when the system cannot tell.
bool onKernelFileSystem(int fd);

[[noreturn]] void refuse(Op op);
/// The same, with why it refuses, for standard error (DictionaryError::reason).
[[noreturn]] void refuse(Op op, std::string why);

/// Whether the file open at fd is on a network or FUSE file system (NFS,
/// SMB, CIFS, FUSE and its kinds, 9P, AFS, Ceph and the like): a share other
/// machines may write, whose client may cache sizes and times, whose locks
/// other machines do not see. One that cannot tell what it is counts as one.
bool onShare(int fd);

/// Whether the file's times and size, seen as st at seenAt (the real-time
/// clock just before its stat), tell any later change from it: on a local
/// file system, when its change time was more than the clock's tick of
/// that file system before seenAt. A change within the tick, a coarse clock
/// (whole seconds), a network or FUSE file system (whose times the server
/// sets, cached for seconds): the bytes must tell instead.
bool statTellsChanges(int fd, const struct stat& st, const struct timespec& seenAt);

/// The names the symbolic link name in dir stands for, by the rule every
/// walk of a path here keeps: a link only of the effective user's or root's,
/// at most 40 on one walk (links counts them). A link another user owns
/// could point a save run by root (or anyone) at a file that user may not
/// write; the kernel's own rule trusts the folder's owner too, and only in
/// sticky folders. Pushes the target's names onto todo, the first last;
/// sets fromRoot when the target is absolute. False when the link may not
/// be followed or cannot be read.
bool linkTarget(int dir, const std::string& name, const struct stat& st, int& links,
                std::vector<std::string>& todo, bool& fromRoot);

/// The folder that holds the data file, open, and the file's name in it.
/// Every later step names the file through this descriptor only.
struct Place {
    Fd dir;
    std::string name;
    bool dirReadable = true; // false: opened only as a path, so it cannot be synced or listed
};

/// The names of path between its slashes, in order ("." kept, empty ones
/// dropped).
std::vector<std::string> pathNames(std::string_view path);

/// name in the folder at folder: folder + "/" + name ("/" + name at the
/// root; name alone when folder is empty).
std::string pathIn(const std::string& folder, const std::string& name);

/// The absolute path of an open folder, or empty when the system cannot
/// tell (errno ENOENT: no /proc to ask).
std::string folderPath(int dir);

/// The full path of the file place names, or empty as folderPath.
std::string fullPathOf(const Place& place);

/// Finds the data file's folder and name, following a symbolic link, also
/// one on the way, only when it belongs to the effective user or to root.
/// A missing last name is no failure (a first save creates it). Refuses
/// on any other failure.
Place findPlace(Op op);

/// The data file's name in the working folder, for when the way to the file
/// cannot be walked: its dir is invalid when the folder cannot be opened.
Place placeHere();

/// One pause of a wait for a lock another holds: a poll's length, never past
/// deadline.
void pauseUntilNextPoll(std::chrono::steady_clock::time_point deadline);

/// Opens the file (for reading, or for reading and writing for the save),
/// takes its locks, shared or exclusive, waiting a little while another of
/// our programs holds them, and makes sure the name still names the locked
/// file. Returns false when the file does not exist; refuses otherwise.
bool openLocked(Op op, const Place& place, Fd& fd, struct stat& st);

} // namespace kelmor::detail
