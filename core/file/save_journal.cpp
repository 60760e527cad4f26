#include "core/file/save_journal.h"

#include "core/file/cache_folder.h"
#include "core/file/file_writes.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>

namespace kelmor::detail {

std::string journalName(std::string_view fullPath) {
    return cacheName(fullPath, ".old");
}

std::string finishedName(std::string_view fullPath) {
    return cacheName(fullPath, ".old-done");
}

Journal findJournal(Op op, const std::string& fullPath) {
    Journal j;
    j.cache = openCacheFolderIfThere();
    if (j.cache.get() < 0) {
        // No folder, or none of the user's own: no journal of this user's.
        if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == ELOOP) return {};
        refuse(op);
    }
    const int cache = j.cache.get();
    // A rewrite that finished but could not remove its copy.
    (void)sys::unlinkat(cache, finishedName(fullPath).c_str(), 0);
    const std::string name = journalName(fullPath);
    j.copy.reset(sys::openat(cache, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (j.copy.get() < 0) {
        if (errno == ENOENT) return {};
        refuse(op);
    }
    struct stat st {};
    if (sys::fstat(j.copy.get(), &st) != 0 || !S_ISREG(st.st_mode)) refuse(op);
    j.size = st.st_size;
    const std::string folder = folderPath(cache);
    j.path = pathIn(folder, name);
    return j;
}

bool writeBack(int fd, int copy, off_t size) {
    try {
        if (sys::lseek(fd, 0, SEEK_SET) != 0) return false;
        copyBytes(copy, fd, size);
    } catch (const std::exception&) {
        return false;
    }
    return sys::ftruncate(fd, size) == 0 && sys::fsync(fd) == 0;
}

bool dropJournal(const Journal& journal, const std::string& fullPath) {
    const int cache = journal.cache.get();
    return sys::unlinkat(cache, journalName(fullPath).c_str(), 0) == 0 && sys::dirsync(cache) == 0;
}

} // namespace kelmor::detail
