#pragma once

#include "core/dictionary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelmor {

/// Where a rescue went.
struct RescueReport {
    /// The file that holds what kelmor.crc would hold after a save now;
    /// empty when the session had nothing unsaved.
    std::string path;
    /// As SaveReport::backup.
    std::string backup;
    /// Why kelmor.crc could not be read to take in what others saved; empty
    /// when it was (or needed no reading). The rescue then holds the list as
    /// the session has it.
    std::string notMerged;
    /// With notMerged, the file beside the rescue that holds what the session
    /// added ("+" and the entry, a line each) and deleted ("-"), for a person
    /// to merge by hand; empty when it could not be written.
    std::string edits;
};

/// Keeps the session's unsaved work when the program must end without
/// asking: the same save as SaveDictionary, with its rules (the merge with a
/// file that was not read or has changed, the links it follows, the backup
/// of text after a NUL), written not over kelmor.crc but to a new file,
/// mode 0600, flushed to disk: kelmor.crc.save beside it, or, when that
/// folder cannot be written, in the user's cache folder under a name made
/// from the dictionary's path (with a .path file there naming it). A name
/// already taken gets the next free number (kelmor.crc.save.1, ...). Never
/// writes kelmor.crc. When kelmor.crc cannot be read for the merge (another
/// program holds it past the wait, it may not be read, a read fails), the
/// rescue still writes the list as the session has it, with the session's
/// edits beside it (see RescueReport). Throws FileCreateError naming
/// kelmor.crc.save, or StreamWriteError, when the work could not be kept.
RescueReport RescueDictionary(const Dictionary& dictionary);

/// A rescue met at start.
struct FoundRescue {
    /// Its full path.
    std::string path;
    /// When it was written, in nanoseconds since the epoch.
    std::int64_t written = 0;
    /// The edits file of a rescue that could not read kelmor.crc (see
    /// RescueReport::edits), whose lines are then its changes; empty otherwise.
    std::string edits;
    /// Which files they are, so that reading them reads what was found.
    std::uint64_t device = 0, inode = 0, editsDevice = 0, editsInode = 0;
};

/// The rescues of kelmor.crc in the working folder written since kelmor.crc
/// last changed (every one when there is no kelmor.crc), oldest first:
/// beside the file the path names (a link followed as the load follows
/// it) and in the user's cache folder under that file's name. Only regular
/// files of the effective user's own count, and no link is followed to one.
/// Writes nothing, and fails in no way of its own: a folder that cannot be
/// looked in holds none, and when kelmor.crc's time cannot be told none is
/// newer.
std::vector<FoundRescue> FindRescues();

/// What taking a rescue in changes in the session's list.
struct RescueChanges {
    std::vector<std::string> added, deleted;
    bool empty() const noexcept { return added.empty() && deleted.empty(); }
};

/// Whether the session knows what kelmor.crc held, which a rescue's
/// changes are told from: it read the file whole, or there was none.
bool canTakeRescue(const Dictionary& dictionary) noexcept;

/// Reads rescue and tells what it changes in the session's list: what it
/// holds beyond the file as the session read it and what it lacks of it
/// (or, with an edits file, those lines' entries; a delete only of what the
/// file held). Changes the session already has, its own or another rescue's,
/// are not made twice: edits of one entry the same way count as the larger
/// number, opposite ones add up. For a session that canTakeRescue. Writes
/// nothing; throws FileOpenError naming the file when it cannot be read
/// or is no longer the one found, FileTooLargeError, OutOfMemoryError,
/// StreamReadError or InsertError.
RescueChanges ReadRescue(const Dictionary& dictionary, const FoundRescue& rescue);

} // namespace kelmor
