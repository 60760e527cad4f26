#include "core/file/in_place_rewrite.h"

#include "core/errors.h"
#include "core/file/cache_folder.h"
#include "core/file/content_hash.h"
#include "core/file/save_journal.h"

#include <cerrno>
#include <new>
#include <sys/file.h>
#include <unistd.h>

namespace kelmor::detail {

InPlaceRewrite::InPlaceRewrite(int fd, const struct stat& old, const std::string& fullPath,
                               off_t newSize, const NewContents& contents)
    : fd_(fd), old_(old), full_(fullPath), newSize_(newSize) {
    cache_ = openCacheFolder();
    if (cache_.get() < 0) refuse(Op::Save);
    const int folder = cache_.get();
    // A copy left behind says whose it is; the note goes with it, and
    // stays where a rescue or a backup there needs it too.
    note_.dir = folder;
    note_.name = cacheName(full_, ".path");
    note_.placed = keepsFilesOf(folder, full_);
    if (!notePath(folder, full_)) refuse(Op::Save);
    const std::string temporary = cacheName(full_, ".new.");
    if (!copy_.create(folder, temporary)) refuse(Op::Save);
    (void)sys::flock(copy_.fd.get(), LOCK_EX | LOCK_NB);
    removeStaleTemporaries(folder, temporary, copy_.name);
    // The copy of the old contents, then the new ones and the record of the
    // file they are for: a load that meets the journal can tell the file's
    // two whole states from a mix of them and from a later file.
    JournalRecord record;
    record.path = full_;
    record.inode = static_cast<std::uint64_t>(old_.st_ino);
    long kind = 0;
    if (sys::fstatfs(fd_, &kind, &record.fileSystem) != 0) refuse(Op::Save);
    try {
        ContentHash before, after;
        copyBytes(fd_, copy_.fd.get(), old_.st_size,
                  [&](std::string_view chunk) { before.add(chunk); });
        contents([&](const char* data, std::size_t size) {
            after.add({data, size});
            writeAll(copy_.fd.get(), data, size);
        });
        record.beforeSize = static_cast<std::uint64_t>(old_.st_size);
        record.afterSize = static_cast<std::uint64_t>(newSize_);
        record.beforeDigest = oldDigest_ = before.finish();
        record.afterDigest = newDigest_ = after.finish();
        writeRecord(copy_.fd.get(), record);
    } catch (const std::bad_alloc&) {
        throw StreamWriteError();
    }
    if (sys::fsync(copy_.fd.get()) != 0) throw StreamWriteError();
    // Named as the journal only once it is whole on disk; never over
    // another's, whose path would have the same name.
    journal_ = journalName(full_);
    if (!renameFresh(folder, copy_.name, journal_)) refuse(Op::Save);
    copy_.name = journal_;
    if (sys::dirsync(folder) != 0) throw StreamWriteError();
}

void InPlaceRewrite::run(const NewContents& contents) {
    const int folder = cache_.get();
    // The mark, on disk before the first byte is overwritten, tells every
    // user who opens the file that its rewrite may be cut off. A file system
    // that keeps no such attributes has the journal alone.
    const std::string cachePath = folderPath(folder);
    if (cachePath.empty()) throw StreamWriteError();
    const RewriteMark mark{::geteuid(),
                           {},
                           pathIn(cachePath, journal_),
                           static_cast<std::uint64_t>(old_.st_size),
                           oldDigest_,
                           static_cast<std::uint64_t>(newSize_),
                           newDigest_};
    if (!setMark(fd_, mark)) {
        if (errno != ENOTSUP && errno != EOPNOTSUPP) throw StreamWriteError();
    } else if (sys::fsync(fd_) != 0) {
        giveBack();
        throw StreamWriteError();
    }
    try {
        if (sys::lseek(fd_, 0, SEEK_SET) != 0) throw StreamWriteError();
        contents([&](const char* data, std::size_t size) { writeAll(fd_, data, size); });
        if (sys::ftruncate(fd_, newSize_) != 0) throw StreamWriteError();
        // The write cleared them where the kernel clears them; ours to set
        // again only where the file is ours.
        if ((old_.st_mode & (S_ISUID | S_ISGID)) && old_.st_uid == ::geteuid())
            (void)sys::fchmod(fd_, old_.st_mode & 07777);
        if (sys::fsync(fd_) != 0) throw StreamWriteError();
        // Whole on disk: the mark goes, and that too is on disk before the
        // journal says it is finished.
        if (!clearMark(fd_) || sys::fsync(fd_) != 0) throw StreamWriteError();
    } catch (const DictionaryError&) {
        giveBack();
        throw;
    } catch (const std::bad_alloc&) {
        giveBack();
        throw StreamWriteError();
    }
    // Finished: the journal says so before it goes, so that no later load
    // puts the old contents back over a save that was reported done.
    const std::string finished = finishedName(full_);
    if (sys::renameat(folder, journal_.c_str(), folder, finished.c_str()) != 0) {
        giveBack();
        throw StreamWriteError();
    }
    copy_.name = finished;
}

void InPlaceRewrite::syncFolder() const {
    if (sys::dirsync(cache_.get()) != 0) throw StreamWriteError();
}

// After a failure part-way: the old contents back from the copy (and the
// mark off), or, when that failed too, the copy and its note kept for the
// next load.
void InPlaceRewrite::giveBack() noexcept {
    if (!writeBack(fd_, copy_.fd.get(), old_.st_size)) {
        copy_.placed = note_.placed = true;
        return;
    }
    if (clearMark(fd_)) (void)sys::fsync(fd_);
}

} // namespace kelmor::detail
