#pragma once

#include "core/dictionary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelmor {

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
