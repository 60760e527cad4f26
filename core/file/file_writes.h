#pragma once

// The steps every way of writing the dictionary shares: new files beside it
// under hidden names, renames that never replace, the owner, mode and
// attributes carried over, old bytes copied. Each failure ends in the
// core's error; nothing here knows what is written. Internal to the core.

#include "core/file/locked_file.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace kelmor::detail {

/// The extended attribute that marks a file while a rewrite in place runs
/// (save_journal.h); never carried over to another file.
inline constexpr const char* RewriteMarkName = "user.kelmor.rewrite";

/// This machine's name (printable, at most 64 bytes), as the names of
/// temporary files and the lock say who made them.
const std::string& machineName();

/// Writes all of data; StreamWriteError when a write fails or transfers nothing.
void writeAll(int fd, const char* data, std::size_t size);

/// A new file in a folder, removed again unless it was placed.
struct TempFile {
    int dir = -1;
    std::string name;
    Fd fd;
    bool placed = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    /// Creates a new file in dir named as writeHidden names it, mode 0600,
    /// open for reading and writing; false when it cannot.
    bool create(int inDir, const std::string& prefix);
};

/// Makes file a new hidden one in dir (prefix, six letters or digits, "."
/// and this machine's name, "." and this process's id; mode 0600), locked
/// while it is written so that a save that finds it
/// unlocked knows it is stale, fills it with fill and flushes it: ready to
/// be named. False when it cannot be made; StreamWriteError when the flush
/// fails; what fill throws goes through.
bool writeHidden(TempFile& file, int dir, const std::string& prefix,
                 const std::function<void(int fd)>& fill);

/// Closes the replaced file on a thread of its own (its blocks are freed
/// then, which for a large file takes a while that nothing waits for).
void closeApart(Fd& replaced) noexcept;

/// Copies the first size bytes of from to to's current offset, showing
/// each chunk to seen as it goes; StreamWriteError on any failure.
void copyBytes(int from, int to, off_t size,
               const std::function<void(std::string_view)>& seen = {});

/// Whether a NUL in the first size bytes of fd has bytes after it, which the
/// load ignores and a save would therefore drop. Refuses the save when the
/// file cannot be read.
bool textAfterNul(int fd, off_t size);

/// The owner (where allowed), the mode and the extended attributes of from
/// (whose stat is old) set on to: only after the last write to it, which
/// would clear the setuid and setgid bits. StreamWriteError on failure.
void copyOwnerModeAttributes(int from, const struct stat& old, int to);

/// Renames from to to in dir, never replacing what is there: false with
/// errno EEXIST when to is taken.
bool renameFresh(int dir, const std::string& from, const std::string& to);

/// Gives from in dir the first free name of stem + sep + N for N from first
/// on (N = 0 being stem itself); returns it, or an empty string (errno
/// EEXIST when every name was taken).
std::string renameToFree(int dir, const std::string& from, const std::string& stem,
                         std::string_view sep, int first);

/// Whether a rename failed because its new name holds what it may not
/// replace: a folder, or another's file in a sticky folder.
bool nameTaken(int error);

/// Calls fn with each name in dir; false when the folder could not be read
/// to its end.
bool namesIn(int dir, const std::function<void(std::string_view)>& fn);

/// Removes the files named as writeHidden names them (prefix, six letters
/// or digits, the machine and the process that made it) in dir that saves
/// left when they died: made on this machine by a process that is gone, or,
/// made on another machine or by an older version, last written an hour ago
/// or more; and never one a save keeps locked. Best effort.
void removeStaleTemporaries(int dir, const std::string& prefix, const std::string& mine);

} // namespace kelmor::detail
