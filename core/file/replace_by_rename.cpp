/*
 * Fills a locked temporary through the caller's write, settles its mode, syncs it and renames it
 * over the name, each step going through the one open folder descriptor.
 */
#include "core/file/replace_by_rename.h"

#include "core/errors.h"
#include "core/file/file_writes.h"

#include <sys/file.h>

namespace kelmor::detail {

void replaceByRename(const Place& place, int old, const struct stat& oldStat,
                     const std::function<void(int fd)>& write,
                     const std::function<void()>& beforeRename,
                     const std::function<void(int fd)>& placed, bool closedFirst) {
    const int dir = place.dir.get();
    const std::string prefix = "." + place.name + ".";
    TempFile temp;
    if (!temp.create(dir, prefix)) refuse(Op::Save);
    const int fd = temp.fd.get();
    // Locked while written, so a save that finds it unlocked knows it is stale.
    (void)sys::flock(fd, LOCK_EX | LOCK_NB);
    if (place.dirReadable) removeStaleTemporaries(dir, prefix, temp.name);
    write(fd);
    if (old >= 0) {
        copyOwnerModeAttributes(old, oldStat, fd);
    } else {
        // fchmod does not apply the umask itself, so it is taken off here: with umask 022, 0666
        // becomes 0644.
        mode_t mask = 0;
        if (sys::umask(&mask) != 0 || sys::fchmod(fd, 0666 & ~mask) != 0) throw StreamWriteError();
    }
    // Synced after the owner and mode are set, so that this covers them as well as the bytes.
    if (sys::fsync(fd) != 0) throw StreamWriteError();
    // A throw from this callback still leaves the old file under its name.
    beforeRename();
    if (closedFirst && !temp.fd.close()) throw StreamWriteError();
    if (sys::renameat(dir, temp.name.c_str(), dir, place.name.c_str()) != 0) refuse(Op::Save);
    temp.placed = true;
    placed(closedFirst ? -1 : fd);
    if (!closedFirst && !temp.fd.close()) throw StreamWriteError();
    if (place.dirReadable && sys::dirsync(dir) != 0) throw StreamWriteError();
}

} // namespace kelmor::detail
