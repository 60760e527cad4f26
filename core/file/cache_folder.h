#pragma once

// The one folder of the user's own where the save keeps what it cannot keep
// beside the dictionary: the copy an in-place rewrite makes first, a backup
// or a rescue when the dictionary's folder cannot be written. Internal to the
// core.

#include "core/file/locked_file.h"

#include <string>
#include <string_view>

namespace kelmor::detail {

/// The cache home the folder goes in: $XDG_CACHE_HOME when absolute, else
/// $HOME/.cache. A process whose real user does not own that home (root run
/// with a user's environment) takes its own user's home instead, so it never
/// makes folders in another's. Empty when there is none.
std::string userCacheHome();

/// Opens the kelmor folder in the cache home, made with mode 0700 where
/// missing (and its folders synced so that the new names last). No link is
/// followed on the way but one that the effective user or root owns, the
/// same rule as for the dictionary's path; the folder itself must be a real
/// folder of the effective user's, and is made 0700 if it was opener.
/// Returns an invalid Fd when it cannot.
Fd openCacheFolder();

/// The same folder when it is there, never making anything: an invalid Fd
/// with errno ENOENT when it is not (or is not the user's own: EACCES).
Fd openCacheFolderIfThere();

/// A name in the cache folder for a file that belongs to the dictionary at
/// fullPath: a hash of the whole path, then as much of the path's end as fits,
/// then suffix. Never longer than a file name may be.
std::string cacheName(std::string_view fullPath, std::string_view suffix);

/// Writes fullPath and a line end to cacheName(fullPath, ".path") in the
/// cache folder, so a person can tell whose the files beside it are. Best
/// effort: returns false when it could not.
bool notePath(int cache, std::string_view fullPath);

/// Whether the cache folder holds a file that belongs to the dictionary at
/// fullPath beyond its note and the temporary files of a save under way: a
/// rescue, a backup, a journal, which the note must stay beside. A folder
/// that cannot be read says what it listed before it failed.
bool keepsFilesOf(int cache, std::string_view fullPath);

} // namespace kelmor::detail
