#pragma once

// The rewrite in place keeps a journal: before the first byte of the file is
// overwritten, a synced copy of its old contents lies in the cache folder
// under a name made from the file's path, and after the copy a record of the
// file it was made for (its path, file system and inode) and its new contents
// too, so that both of its whole states are known. The file itself
// carries a mark (an extended attribute) for as long as the rewrite runs,
// which every user who opens it sees, whatever their cache folder.
//
// A load or a save that meets the journal looks at the file as it is: still
// whole (old or new), the journal is done with; torn (each byte old or new),
// the old contents go back first (or, for a program that never writes, are
// read from the copy); another file, or a later one, and the journal is set
// aside, never played back. One that meets only the mark of a journal it
// cannot read refuses a torn file and names whose journal holds it. Internal
// to the core.

#include "core/file/content_hash.h"
#include "core/file/locked_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kelmor::detail {

/// What a journal says of the rewrite it was made for. The copy holds the
/// old contents, then the new ones, then this record.
struct JournalRecord {
    std::string path;
    // The file system's id and the file's inode: a device number may change
    // from one mount to the next.
    std::uint64_t fileSystem = 0, inode = 0;
    std::uint64_t beforeSize = 0, afterSize = 0;
    std::uint64_t beforeDigest = 0, afterDigest = 0;
};

/// Appends record to the copy at fd, which holds the old and the new
/// contents. StreamWriteError on failure.
void writeRecord(int fd, const JournalRecord& record);

/// The copy of the old contents while the rewrite of fullPath runs.
std::string journalName(std::string_view fullPath);
/// The same copy once the rewrite has finished, until it is removed.
std::string finishedName(std::string_view fullPath);

/// A journal a rewrite that was cut off left: the cache folder and the copy,
/// open for reading, and its record when it has a whole one.
struct Journal {
    Fd cache;
    Fd copy;
    std::string name; // in the cache folder
    std::string path; // the copy's full path, to name in messages
    std::optional<JournalRecord> record;
    off_t size() const { return record ? static_cast<off_t>(record->beforeSize) : 0; }
    bool found() const { return copy.get() >= 0; }
};

/// The mark a rewrite in place sets on the file while it runs.
struct RewriteMark {
    uid_t uid = 0;
    std::string user;    // the name of the user whose journal it is
    std::string journal; // the journal's full path
    std::uint64_t beforeSize = 0, beforeDigest = 0, afterSize = 0, afterDigest = 0;
};

/// Sets the mark; false with errno on failure (ENOTSUP or EOPNOTSUPP where
/// the file system keeps no such attributes).
bool setMark(int fd, const RewriteMark& mark);
/// Removes the mark; true also when there was none.
bool clearMark(int fd);

/// Writes the first size bytes of copy over fd from its start, cuts fd to
/// that size and syncs it. False when any of it failed.
bool writeBack(int fd, int copy, off_t size);

/// Removes the journal once the file holds a whole state again, and syncs
/// its folder. False when that failed (the file is whole all the same).
bool dropJournal(const Journal& journal);

/// Puts a torn file's old contents back from its journal (fd open for
/// writing, under the exclusive lock), takes its mark off, syncs it, then
/// drops the journal. False when the old contents could not be put back
/// (the journal stays for the next).
bool putBack(int fd, const Journal& journal);

/// What an operation meets, on the file it has open and locked, of a
/// rewrite in place that was cut off.
struct Meeting {
    enum class What {
        Nothing,     // no rewrite, or one whose file is whole
        Torn,        // torn, with the journal that holds the old contents
        TornAnother, // torn (or written since), its journal not ours to read
    } what = What::Nothing;
    Journal journal;        // Torn
    std::string setAside;   // a journal that did not fit the file, set aside there
    std::string whose;      // TornAnother: whose journal holds the old contents, and where
    bool unsettled = false; // Nothing, but a journal or a mark is left to put away
};

/// Looks for a journal of the file at fullPath (st, open as fd) and for
/// its mark, and tells what they say. With settle (fd open for writing,
/// under the exclusive lock), also puts away what is done with: a journal
/// whose file is whole is removed, one that does not fit the file is set
/// aside, a mark on a whole file is taken off. Without, nothing changes.
/// Refuses for op when the system fails to tell; throws StreamReadError
/// when the file cannot be read to compare, StreamWriteError when a mark
/// cannot be taken off.
Meeting meetRewrite(Op op, int fd, const struct stat& st, const std::string& fullPath, bool settle);

} // namespace kelmor::detail
