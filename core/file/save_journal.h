#pragma once

// The rewrite in place keeps a journal: before the first byte of the file is
// overwritten, a synced copy of its old contents lies in the cache folder
// under a name made from the file's path. While that copy is there, the
// rewrite has not finished, so the file may be torn; once the file is
// synced the copy is renamed "done" and then removed. A load or a save that
// finds the copy puts the old contents back first (or, when it may not
// write, reads the copy instead). Internal to the core.

#include "core/file/locked_file.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelmor::detail {

/// The copy of the old contents while the rewrite of fullPath runs.
std::string journalName(std::string_view fullPath);
/// The same copy once the rewrite has finished, until it is removed.
std::string finishedName(std::string_view fullPath);

/// A journal a rewrite that was cut off left: the cache folder and the copy,
/// open for reading.
struct Journal {
    Fd cache;
    Fd copy;
    off_t size = 0;
    std::string path; // the copy's full path, to name in messages
    bool found() const { return copy.get() >= 0; }
};

/// Looks for the journal of the dictionary at fullPath in the user's cache
/// folder, making nothing and removing a finished one. Returns none when
/// there is no cache folder or no journal; refuses for op when the system
/// fails to tell.
Journal findJournal(Op op, const std::string& fullPath);

/// Writes the first size bytes of copy over fd from its start, cuts fd to
/// that size and syncs it. False when any of it failed.
bool writeBack(int fd, int copy, off_t size);

/// Removes the journal once the file holds the old contents again, and
/// syncs its folder. False when that failed (the file is whole all the same).
bool dropJournal(const Journal& journal, const std::string& fullPath);

} // namespace kelmor::detail
