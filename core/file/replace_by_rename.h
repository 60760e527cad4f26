#pragma once

// Writing new contents over a file by a rename, so that a failure never
// harms the old one: a hidden file beside it, given the old file's owner,
// mode and attributes (a first save's, the umask's mode), on disk before it
// takes the name, and the folder synced so that the new name lasts.
// Internal to the core.

#include "core/file/locked_file.h"

#include <functional>
#include <sys/stat.h>

namespace kelmor::detail {

/// Replaces place's file (open as old, whose stat is oldStat; old -1 when
/// there is none yet) with a new file that write fills. beforeRename runs
/// once the new file is whole on disk (a backup of the old is kept then);
/// placed(fd) once the name is the new file's. With closedFirst (a share,
/// whose client may refuse to rename a file still open), the new file is
/// closed before the rename and placed gets -1. Refuses (as the save) when
/// the hidden file cannot be made or renamed; StreamWriteError on any other
/// failure, the old file as it was, or, after placed, the new one whole in
/// its place (only its close or the folder's sync failed).
void replaceByRename(const Place& place, int old, const struct stat& oldStat,
                     const std::function<void(int fd)>& write,
                     const std::function<void()>& beforeRename,
                     const std::function<void(int fd)>& placed, bool closedFirst = false);

} // namespace kelmor::detail
