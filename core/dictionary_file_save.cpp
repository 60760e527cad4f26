#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "core/testing_seam.h"

#include "core/errors.h"
#include "core/file/cache_folder.h"
#include "core/file/content_hash.h"
#include "core/file/file_writes.h"
#include "core/file/in_place_rewrite.h"
#include "core/file/locked_file.h"
#include "core/file/replace_by_rename.h"
#include "core/file/save_journal.h"
#include "core/file/save_lock.h"
#include "core/file/sys_calls.h"
#include "core/list/read_entries.h"
#include "core/list/two_threads.h"
#include "core/list/write_entries.h"
#include "core/session_door.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_map>

// The save lives apart from the load so that a program that never saves
// (the viewer) does not even link it. What to write and where is decided
// here; how to write it safely is the file room's.

namespace kelmor {
namespace {

using detail::Fd;
using detail::Op;
using detail::TempFile;

// Where the save's text goes: over kelmor.crc, or, when the program must
// end without asking, to a new file beside it (or in the cache folder).
enum class Destination { File, Rescue };

// One save from start to end: find and lock the file, choose what to write
// and how, then write it by one of three ways that share their steps.
class Saver {
  public:
    // session: whose edits to apply when the list cannot be written whole;
    // none writes the list whatever the file holds.
    Saver(const EntryList& list, const Dictionary* session, Destination to)
        : list_(list), session_(session), to_(to) {}

    // Saves, and gives up the lock every machine sees as soon as it is done,
    // also when it fails: what a failed save does next may be a rescue.
    void run() {
        try {
            to_ == Destination::Rescue ? rescue() : save();
        } catch (...) {
            lock_.release();
            throw;
        }
        lock_.release();
    }

    void save() {
        place_ = detail::findPlace(Op::Save);
        onShare_ = detail::onShare(place_.dir.get());
        (void)lock_.take(Op::Save, place_);
        exists_ = detail::openLocked(Op::Save, place_, target_, old_);
        // Root passes the kernel's checks anyway, so for root a file
        // without any write bit counts as read-only.
        if (exists_ && ::geteuid() == 0 && (old_.st_mode & 0222) == 0) refuse();
        if (!exists_ && detail::onKernelFileSystem(place_.dir.get())) refuse();
        if (exists_) recoverInterrupted();
        const EntryList* text = &textToWrite(true);
        takeSize(*text);
        if (exists_) backup_ = detail::textAfterNul(source(), sourceSize());
        if (exists_ && renameCannotRun()) {
            if (onShare_) refuseRewriteOnShare();
            if (unverified_ && !bytesAsRead()) takeSize(*(text = &mergedText()));
            unverified_ = false;
            rewriteInPlace(*text);
        } else {
            replaceByRename(*text);
        }
    }

    // Whether the session's work was written apart from the file's changes,
    // and why: the file could not be read to take them in.
    const std::string& notMerged() const { return notMerged_; }
    // Where the rescue kept what the session added and deleted, beside the
    // list, when it could not merge; empty otherwise or when that failed.
    const std::string& editsPath() const { return editsPath_; }

    // Whether the session's edits went into the file as it was.
    bool merged() const { return merging_; }
    // Whether the file had lost most of what the session read of it, so
    // that nothing was written over it.
    bool suspect() const { return suspect_; }
    // Whether the new text is in the file, whole (also when a later step,
    // a close or a folder's sync, failed).
    bool placed() const { return placed_; }
    // The file as this save left it (all zero when it cannot tell).
    const FileIdentity& written() const { return written_; }
    const std::string& rescuePath() const { return rescuePath_; }
    const std::string& backupPath() const { return backupPath_; }

  private:
    // Writes the session's work to a new file, never over kelmor.crc, and
    // never gives up on reading the file: when it cannot be read to take in
    // what others saved (held past the wait, no permission, a read error),
    // the list goes whole, with what this session added and deleted beside
    // it, so that a person can merge by hand.
    void rescue() {
        const EntryList* text = &list_;
        try {
            place_ = detail::findPlace(Op::Rescue);
        } catch (const DictionaryError& e) {
            cannotMerge(e);
            place_ = workingFolder();
        }
        if (notMerged_.empty()) {
            try {
                (void)lock_.take(Op::Rescue, place_);
                exists_ = detail::openLocked(Op::Rescue, place_, target_, old_);
                if (exists_) recoverInterrupted();
                text = &textToWrite();
                if (exists_) backup_ = detail::textAfterNul(source(), sourceSize());
            } catch (const DictionaryError& e) {
                cannotMerge(e);
                text = &list_;
                exists_ = backup_ = merging_ = false;
                target_.reset();
                journalCopy_.reset();
            }
        }
        takeSize(*text);
        writeRescue(*text);
        if (!notMerged_.empty()) keepEdits();
    }

    void cannotMerge(const DictionaryError& e) {
        const int error = errno;
        notMerged_ = e.what();
        // Refusals that no errno explains say why themselves: a file that lost
        // most of its entries, a lock that names its holder.
        if (suspect_ || (error == 0 && !e.reason().empty())) {
            notMerged_ += ": " + e.reason();
            return;
        }
        if (error == EWOULDBLOCK)
            notMerged_ += ": another program holds it";
        else if (error != 0)
            notMerged_ += std::string(": ") + std::strerror(error);
    }

    // The working folder, where kelmor.crc is named from, when the way to the
    // file cannot be walked: only new names are made in it.
    detail::Place workingFolder() {
        detail::Place here = detail::placeHere();
        if (here.dir.get() < 0) refuse();
        return here;
    }

    void takeSize(const EntryList& text) {
        const std::int64_t size = text.textSize() + 2 * std::int64_t{text.count()};
        if (size >= fileOptions().maxFileSize) throw FileTooLargeError(writtenName());
        newSize_ = static_cast<off_t>(size);
    }

    // The file this save makes or writes, to name in its refusals.
    std::string writtenName() const {
        if (to_ == Destination::File) return DictionaryFileName;
        return (place_.name.empty() ? std::string(DictionaryFileName) : place_.name) + ".save";
    }

    // The list, when it is what the session read of this very file,
    // unchanged since, or when there is no file; otherwise that file as it
    // is now with the session's edits applied.
    // With mayDefer, a list whose file only its bytes can show unchanged is
    // taken for now, unverified_ set: the save compares them while it writes.
    const EntryList& textToWrite(bool mayDefer = false) {
        if (!session_ || !exists_) return list_;
        if (session_->file().state() == FileState::Read && sameAsRead()) {
            if (session_->file().identity().statTells) return list_;
            if (mayDefer) {
                unverified_ = true;
                return list_;
            }
            if (bytesAsRead()) return list_;
        }
        return mergedText();
    }

    // The file as it is now with the session's edits applied.
    const EntryList& mergedText() {
        merging_ = true;
        // A rescue tells why it could not read the file; a save refuses.
        const bool rescue = to_ == Destination::Rescue;
        if (sourceSize() >= fileOptions().maxFileSize)
            unreadable(FileTooLargeError(DictionaryFileName));
        try {
            // A share's client may tell a size it cached: the bytes to the
            // end of the file are what another machine saved.
            if (detail::onShare(source()))
                detail::readEntriesToEnd(source(), fileOptions().maxFileSize, DictionaryFileName,
                                         merged_);
            else
                detail::readEntries(source(), static_cast<std::size_t>(sourceSize()), merged_);
        } catch (const DictionaryError&) {
            if (rescue) throw;
            refuse();
        }
        refuseWhatLostMost();
        try {
            removeDeleted();
            for (const auto& added : session_->file().added())
                merged_.insert(added);
        } catch (const DictionaryError&) {
            if (rescue) throw;
            refuse();
        }
        return merged_;
    }

    // A file that lost most of the entries the session read of it and did not
    // delete is no file to merge with: a share's client that read it short or
    // as empty, or another program that truncated it, would have the merge
    // write most of the dictionary away. Nothing is written over it; a save
    // keeps the session's work as a rescue does (see SaveDictionary), and a
    // rescue writes the list as the session has it, with its edits beside.
    void refuseWhatLostMost() {
        if (session_->file().state() != FileState::Read) return;
        const auto read = static_cast<std::int64_t>(list_.count()) -
                          static_cast<std::int64_t>(session_->file().added().size()) +
                          static_cast<std::int64_t>(session_->file().deleted().size());
        const std::int64_t left = merged_.count();
        if (read <= 0 || left * 2 >= read) return;
        suspect_ = true;
        const std::string why = std::string(DictionaryFileName) + " holds " + std::to_string(left) +
                                " entries where this session read " + std::to_string(read) +
                                " and deleted fewer: read short or emptied; nothing is written "
                                "over it";
        unreadable(StreamReadError(), why);
    }

    // Whether the file, under this save's lock, is what the session last read
    // or wrote: by its times and size, which tell where statTells says so,
    // else by its bytes too.
    bool sameAsRead() const { return session_->file().identity().sameStat(FileIdentity::of(old_)); }
    bool bytesAsRead() {
        const FileIdentity& known = session_->file().identity();
        try {
            // A share's client may tell a size it cached: only the bytes to
            // the end of the file tell that another machine added none.
            if (detail::onShare(source())) return detail::digestToEnd(source()) == known.digest;
            return detail::fileDigest(source(), static_cast<std::uint64_t>(sourceSize()),
                                      known.split) == known.digest;
        } catch (const DictionaryError&) {
            if (to_ == Destination::Rescue) throw;
            refuse();
        }
    }

    // A rewrite in place that was cut off left its journal: the file may be
    // torn, so its old contents go back first. A rescue, which never writes
    // the file, reads them from the copy instead.
    void recoverInterrupted() {
        askPath();
        // Without /proc there is no telling the path; a mark still tells.
        if (full_.empty() && pathError_ != ENOENT) fullPath();
        const bool rescue = to_ == Destination::Rescue;
        detail::Meeting met = detail::meetRewrite(rescue ? Op::Rescue : Op::Save, target_.get(),
                                                  old_, full_, !rescue);
        // Nothing is written over, or merged with, a torn file.
        if (met.what == detail::Meeting::What::TornAnother)
            unreadable(FileOpenError(DictionaryFileName),
                       std::string(DictionaryFileName) +
                           " is torn by a save that was cut off; its old contents are in the "
                           "journal of " +
                           met.whose);
        if (met.what != detail::Meeting::What::Torn) return;
        detail::Journal& j = met.journal;
        if (rescue) {
            journalSize_ = j.size();
            journalCopy_ = std::move(j.copy);
            return;
        }
        if (!detail::putBack(target_.get(), j)) throw StreamWriteError();
        if (sys::fstat(target_.get(), &old_) != 0) refuse();
    }

    // What the file holds as far as this save is concerned: its old contents
    // in the journal's copy while a rewrite cut off has left it torn.
    int source() const { return journalCopy_.get() >= 0 ? journalCopy_.get() : target_.get(); }
    off_t sourceSize() const { return journalCopy_.get() >= 0 ? journalSize_ : old_.st_size; }

    // Takes out of the merged list the entries the session deleted, one for
    // each delete, in one walk over the list.
    void removeDeleted() {
        const auto& deleted = session_->file().deleted();
        if (deleted.empty()) return;
        std::unordered_map<std::string_view, std::size_t> toGo;
        for (const auto& gone : deleted)
            ++toGo[gone];
        for (std::int32_t i = 0; i < merged_.count() && !toGo.empty();) {
            const auto it = toGo.find(merged_.at(i));
            if (it == toGo.end()) {
                ++i;
                continue;
            }
            merged_.removeAt(i);
            if (--it->second == 0) toGo.erase(it);
        }
    }

    // Whether new names may be made in the file's folder.
    bool folderWritable() {
        if (sys::faccessat(place_.dir.get(), ".", W_OK | X_OK, AT_EACCESS) == 0) return true;
        // A rescue takes any doubt as a no: the cache folder is its way out.
        if (errno != EACCES && errno != EPERM && to_ == Destination::File) refuse();
        return false;
    }

    // A rename would fail, or would break what the file is: a folder we may
    // not write, a sticky folder where neither it nor the file is ours, or
    // other hard links that would keep the old contents.
    bool renameCannotRun() {
        folderWritable_ = folderWritable();
        if (!folderWritable_) return true;
        if (old_.st_nlink > 1) return true;
        struct stat dir {};
        if (sys::fstat(place_.dir.get(), &dir) != 0) refuse();
        const uid_t me = ::geteuid();
        return (dir.st_mode & S_ISVTX) && dir.st_uid != me && old_.st_uid != me;
    }

    // A rewrite in place on a share would need its journal where every
    // machine looks, under the lock's rules; a save there only ever
    // replaces the file, and says what keeps it from doing so.
    [[noreturn]] void refuseRewriteOnShare() const {
        const char* why =
            !folderWritable_ ? "its folder does not let you make files in it"
            : old_.st_nlink > 1
                ? "it has other hard links, which would keep the old text"
                : "its folder is sticky, and neither the folder nor the file is yours";
        refuse(std::string(DictionaryFileName) +
               " is on a network share, where a save replaces it by a new file, and " + why);
    }

    void replaceByRename(const EntryList& text) {
        detail::replaceByRename(
            place_, exists_ ? target_.get() : -1, old_, [&](int fd) { fill(fd, text); },
            [&] {
                if (backup_) keepBackup();
                // A share's client may rename a file still open to a hidden
                // name first, or refuse the rename: nothing of the old file
                // stays open.
                if (onShare_) {
                    target_.reset();
                    journalCopy_.reset();
                }
            },
            [&](int fd) {
                const Fd back = onShare_ ? readBack() : Fd();
                placed_ = true;
                noteWritten(onShare_ ? back.get() : fd);
            },
            onShare_);
        if (target_.get() >= 0 &&
            static_cast<std::uint64_t>(old_.st_size) >= list_.sizes().closeReplacedApartFrom)
            detail::closeApart(target_);
    }

    // On a share, the file read back by its name after the rename, to its
    // end, from the server, must hold what was written before the save says
    // it saved. Returns it open.
    Fd readBack() {
        Fd back(sys::openat(place_.dir.get(), place_.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        try {
            struct stat st {};
            if (back.get() >= 0 && sys::fstatFresh(back.get(), &st) == 0 &&
                detail::digestToEnd(back.get()) == detail::wholeDigest(writtenHash_))
                return back;
        } catch (const DictionaryError&) {
        }
        StreamWriteError e;
        e.setReason(std::string(DictionaryFileName) +
                    ", read back from the share after the save, does not hold what was written");
        throw e;
    }

    // Writes text to the new file at fd. Where only the file's bytes can show
    // it unchanged, they are compared with what the session read while the
    // list is written, on a thread of its own; should they differ, the file
    // as it is now with the session's edits is written instead.
    void fill(int fd, const EntryList& text) {
        if (!unverified_) {
            writeText(fd, text);
            return;
        }
        bool same = false;
        inTwoHalves(true, [&](int half) {
            if (half == 0)
                writeText(fd, text);
            else
                same = bytesAsRead();
        });
        unverified_ = false;
        if (same) return;
        const EntryList& merged = mergedText();
        takeSize(merged);
        if (sys::ftruncate(fd, 0) != 0 || sys::lseek(fd, 0, SEEK_SET) != 0)
            throw StreamWriteError();
        writeText(fd, merged);
    }

    // Rewrites the file itself, guarded by its journal in the user's cache
    // folder and its mark (in_place_rewrite.h), with the backup kept once
    // the journal is there and before the first byte is overwritten.
    void rewriteInPlace(const EntryList& text) {
        const detail::NewContents contents = [&](const auto& sink) {
            try {
                detail::writeEntries(text, sink);
            } catch (const std::bad_alloc&) {
                throw StreamWriteError();
            }
        };
        detail::InPlaceRewrite rewrite(target_.get(), old_, fullPath(), newSize_, contents);
        if (backup_) keepBackup();
        // A backup kept in the cache folder keeps the note too.
        if (backupInCache_) rewrite.keepNote();
        rewrite.run(contents);
        placed_ = true;
        noteWritten(target_.get(), rewrite.newDigest());
        rewrite.syncFolder();
    }

    // Writes the text to a new file, never over kelmor.crc: beside it, or
    // in the cache folder when the folder cannot take it.
    void writeRescue(const EntryList& text) {
        folderWritable_ = !detail::onKernelFileSystem(place_.dir.get()) && folderWritable();
        if (backup_) keepBackup();
        if (folderWritable_ && rescueBeside(text)) return;
        rescueInCache(text);
    }

    bool rescueBeside(const EntryList& text) {
        const int dir = place_.dir.get();
        TempFile temp;
        try {
            if (!detail::writeHidden(temp, dir, tempPrefix(), [&](int fd) { writeText(fd, text); }))
                return false;
        } catch (const StreamWriteError&) {
            return false; // a full disk, say: the cache folder may have room
        }
        askPath();
        if (full_.empty()) return false;
        const std::string name =
            detail::renameToFree(dir, temp.name, place_.name + ".save", ".", 0);
        if (name.empty()) return false;
        temp.placed = true;
        rescuePath_ = detail::pathIn(folder_, name);
        rescue_ = {dir, name, folder_, tempPrefix(), place_.dirReadable};
        // The file is whole and there now; a name not yet synced is still
        // better said than called lost.
        if (place_.dirReadable) (void)sys::dirsync(dir);
        return true;
    }

    void rescueInCache(const EntryList& text) {
        Fd cache = detail::openCacheFolder();
        if (cache.get() < 0) refuse();
        const std::string full = fullPath();
        TempFile temp;
        if (!detail::writeHidden(temp, cache.get(), detail::cacheName(full, ".new."),
                                 [&](int fd) { writeText(fd, text); }))
            refuse();
        // The note first: a rescue there always says whose it is.
        if (!detail::notePath(cache.get(), full)) refuse();
        const std::string folder = detail::folderPath(cache.get());
        if (folder.empty()) refuse();
        const std::string name =
            detail::renameToFree(cache.get(), temp.name, detail::cacheName(full, ".save"), ".", 0);
        if (name.empty()) refuse();
        temp.placed = true;
        rescuePath_ = detail::pathIn(folder, name);
        rescue_ = {cache.get(), name, folder, detail::cacheName(full, ".new."), true};
        cache_ = std::move(cache);
        (void)sys::dirsync(cache_.get());
    }

    // What the session added ("+" and the entry) and deleted ("-"), a line
    // each, in a new file beside the rescue, for a person to merge by hand.
    // Best effort: the rescue holds the whole list anyway.
    void keepEdits() {
        const int dir = rescue_.dir;
        TempFile temp;
        try {
            std::string lines;
            for (const auto& e : session_->file().added())
                lines.append("+").append(e).append("\r\n");
            for (const auto& e : session_->file().deleted())
                lines.append("-").append(e).append("\r\n");
            if (!detail::writeHidden(temp, dir, rescue_.tempPrefix, [&](int fd) {
                    detail::writeAll(fd, lines.data(), lines.size());
                }))
                return;
        } catch (const DictionaryError&) {
            return;
        } catch (const std::bad_alloc&) {
            return;
        }
        const std::string name =
            detail::renameToFree(dir, temp.name, rescue_.name + ".edits", ".", 0);
        if (name.empty()) return;
        temp.placed = true;
        editsPath_ = detail::pathIn(rescue_.folder, name);
        if (rescue_.syncable) (void)sys::dirsync(dir);
    }

    // Keeps the old file whole before it is replaced or rewritten, on disk
    // before that happens: as kelmor.crc~ beside it (replacing an older one),
    // the next free kelmor.crc~N where that name is taken by what may not be
    // replaced, or the cache folder where the folder cannot take it.
    void keepBackup() {
        if (folderWritable_ && backupBeside()) return;
        backupInCache();
    }

    bool backupBeside() {
        const int dir = place_.dir.get();
        TempFile temp;
        if (!detail::writeHidden(temp, dir, tempPrefix(), [&](int fd) { fillBackup(fd); }))
            refuse();
        const std::string usual = place_.name + "~";
        std::string name = usual;
        askPath();
        if (folder_.empty()) refuse();
        const std::string& folder = folder_;
        if (sys::renameat(dir, temp.name.c_str(), dir, usual.c_str()) != 0) {
            if (!detail::nameTaken(errno)) refuse();
            name = detail::renameToFree(dir, temp.name, usual, "", 1);
            if (name.empty() && errno != EEXIST) refuse();
        }
        if (name.empty()) return false; // every number taken
        temp.placed = true;
        syncFolder();
        if (name != usual) backupPath_ = detail::pathIn(folder, name);
        return true;
    }

    void backupInCache() {
        Fd cache = detail::openCacheFolder();
        if (cache.get() < 0) refuse();
        const std::string full = fullPath();
        TempFile temp;
        if (!detail::writeHidden(temp, cache.get(), detail::cacheName(full, ".new."),
                                 [&](int fd) { fillBackup(fd); }))
            refuse();
        backupInCache_ = true;
        if (!detail::notePath(cache.get(), full)) refuse();
        const std::string folder = detail::folderPath(cache.get());
        if (folder.empty()) refuse();
        const std::string name = detail::cacheName(full, "~");
        if (sys::renameat(cache.get(), temp.name.c_str(), cache.get(), name.c_str()) != 0) refuse();
        temp.placed = true;
        if (sys::dirsync(cache.get()) != 0) throw StreamWriteError();
        backupPath_ = detail::pathIn(folder, name);
    }

    // The old file's bytes, owner, mode and attributes.
    void fillBackup(int fd) {
        detail::copyBytes(source(), fd, sourceSize());
        detail::copyOwnerModeAttributes(target_.get(), old_, fd);
    }

    void writeText(int fd, const EntryList& text) {
        writtenHash_ = {};
        try {
            detail::writeEntries(text, [&](const char* data, std::size_t size) {
                writtenHash_.add({data, size});
                detail::writeAll(fd, data, size);
            });
        } catch (const std::bad_alloc&) {
            throw StreamWriteError();
        }
    }

    void syncFolder() {
        if (place_.dirReadable && sys::dirsync(place_.dir.get()) != 0) throw StreamWriteError();
    }

    // What the file is now, for the session's next save to compare with. A
    // failure here only makes that save merge.
    void noteWritten(int fd) { noteWritten(fd, writtenHash_.finish()); }
    void noteWritten(int fd, std::uint64_t digest) {
        struct timespec seenAt {};
        ::clock_gettime(CLOCK_REALTIME, &seenAt);
        struct stat st {};
        if (sys::fstat(fd, &st) != 0) return;
        written_ = FileIdentity::of(st);
        written_.statTells = detail::statTellsChanges(fd, st, seenAt);
        written_.digest = detail::combinedDigest(digest, detail::ContentHash().finish(), 0);
    }

    std::string tempPrefix() const { return "." + place_.name + "."; }

    // Asks the system once for the folder's and so the dictionary's full
    // path: empty where it cannot tell, with the errno it gave.
    void askPath() {
        if (pathAsked_) return;
        pathAsked_ = true;
        folder_ = detail::folderPath(place_.dir.get());
        pathError_ = folder_.empty() ? errno : 0;
        if (!folder_.empty()) full_ = detail::pathIn(folder_, place_.name);
    }

    // The dictionary's full path, which names what the cache folder keeps of
    // it; refuses when the system cannot tell.
    const std::string& fullPath() {
        askPath();
        if (full_.empty()) refuse();
        return full_;
    }

    // Refuses to write: FileCreateError naming the file this makes, with why
    // for standard error when told.
    [[noreturn]] void refuse(std::string why = {}) const {
        FileCreateError e(writtenName());
        if (!why.empty()) e.setReason(std::move(why));
        throw e;
    }

    // The file cannot be taken in, for a reason no failed call tells (errno
    // 0): a save refuses, saying why; a rescue throws failure with why, and
    // writes the list as the session has it (see rescue()).
    template <class Failure> [[noreturn]] void unreadable(Failure failure, std::string why = {}) {
        errno = 0;
        if (to_ == Destination::File) refuse(std::move(why));
        if (!why.empty()) failure.setReason(std::move(why));
        throw failure;
    }

    const EntryList& list_;
    const Dictionary* session_;
    const Destination to_;
    EntryList merged_;
    bool suspect_ = false;
    detail::Place place_;
    bool onShare_ = false;  // the file's folder is on a network or FUSE file system
    detail::SaveLock lock_; // every machine's, from before the file is opened to the end
    Fd target_;
    struct stat old_ {};
    bool exists_ = false;
    bool merging_ = false;
    bool unverified_ = false; // the list taken before the file's bytes were compared
    bool backup_ = false;
    bool folderWritable_ = true;
    bool backupInCache_ = false;
    bool placed_ = false;
    Fd journalCopy_; // a rescue's view of a file torn by a rewrite cut off
    off_t journalSize_ = 0;
    off_t newSize_ = 0;
    FileIdentity written_;
    detail::ContentHash writtenHash_; // of the text last written
    bool pathAsked_ = false;
    std::string folder_; // the dictionary's folder's full path
    std::string full_;   // and the dictionary's
    int pathError_ = 0;
    std::string rescuePath_;
    std::string backupPath_;
    std::string notMerged_;
    std::string editsPath_;
    // Where the rescue went: its folder (open), name, the folder's path, the
    // hidden names made there, and whether the folder can be synced.
    struct {
        int dir = -1;
        std::string name, folder, tempPrefix;
        bool syncable = false;
    } rescue_;
    Fd cache_; // the cache folder, when the rescue is there
};

// A save that wrote nothing over a file that lost most of what the session
// read keeps the session's work as a rescue does, and says where in failure's
// reason.
void keepAsRescue(const Dictionary& dictionary, DictionaryError& failure) {
    std::string where;
    try {
        const RescueReport kept = RescueDictionary(dictionary);
        where = kept.path.empty() ? std::string() : "; the unsaved changes are in " + kept.path;
        if (!kept.edits.empty()) where += ", what this session added and deleted in " + kept.edits;
    } catch (const DictionaryError& e) {
        where = std::string("; the unsaved changes could not be kept apart: ") + e.what();
    }
    failure.setReason(failure.reason() + where);
}

} // namespace

void testing_seam::saveList(const EntryList& list) {
    Saver(list, nullptr, Destination::File).run();
}

SaveReport SaveDictionary(Dictionary& dictionary) {
    Saver saver(dictionary.list(), &dictionary, Destination::File);
    // Edits written into a file the list does not hold are done with; a
    // list written whole is the file now. So too when only a step after
    // the text was in place failed: the next save must not add them again.
    auto done = [&] {
        detail::SessionDoor::setFile(
            dictionary, saver.merged() ? FileState::Unread : FileState::Read, saver.written());
    };
    try {
        saver.run();
    } catch (DictionaryError& e) {
        if (saver.placed()) done();
        if (saver.suspect()) keepAsRescue(dictionary, e);
        throw;
    }
    done();
    return {saver.backupPath()};
}

RescueReport RescueDictionary(const Dictionary& dictionary) {
    if (!dictionary.file().unsaved()) return {};
    Saver saver(dictionary.list(), &dictionary, Destination::Rescue);
    saver.run();
    return {saver.rescuePath(), saver.backupPath(), saver.notMerged(), saver.editsPath()};
}

} // namespace kelmor
