#pragma once

// The lock every machine sees: a folder beside the dictionary, made new
// (mkdir, which every file server does at once and only once, where a
// share's client may not pass on O_EXCL: one SMB client lets two machines
// both create the same file), with a file in it that says who saves, from
// where and since when. Every save and rescue takes it, on every file
// system, before the file's own locks, which other machines on a share
// never see. Internal to the core.

#include "core/file/locked_file.h"

#include <string>
#include <sys/stat.h>

namespace kelmor::detail {

/// The lock's name beside the dictionary named name: name + ".lock".
std::string lockName(const std::string& name);

/// How long another machine's save may hold the lock before it is taken
/// for one that died there: far longer than any save takes, even of a large
/// file over a slow share, and than the clocks of its machines disagree.
/// Such a lock is reported, never removed: only a person can know.
inline constexpr long LockOldAfterSeconds = 10 * 60;

/// A save's hold on the lock, given up when it goes.
class SaveLock {
  public:
    SaveLock() = default;
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    ~SaveLock() { release(); }

    /// Takes the lock beside place's file for op (a save or a rescue):
    /// removes one that a process of this machine left when it died, waits
    /// (fileOptions().lockWait) while another save holds it, and refuses for
    /// op, naming the holder, when it is held still, or at once when it is
    /// another machine's and older than LockOldAfterSeconds. False, without a
    /// lock, where the folder takes no new names: no save anywhere can make
    /// one there, and the file's own locks are all there is.
    bool take(Op op, const Place& place);

    /// Removes the lock, if this holds it. Best effort.
    void release() noexcept;

  private:
    int dir_ = -1;
    std::string name_;
    bool held_ = false;
};

/// For a load: waits while a save holds the lock beside place's file, and
/// refuses the load, naming the holder, when one still does after the wait.
/// A lock whose process is gone, or another machine's older than
/// LockOldAfterSeconds, is passed over: the load only reads.
void waitForSaves(const Place& place);

} // namespace kelmor::detail
