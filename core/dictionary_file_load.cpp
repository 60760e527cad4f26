#include "core/dictionary_file.h"

#include "core/errors.h"
#include "core/file/locked_file.h"
#include "core/file/save_journal.h"
#include "core/file/save_lock.h"
#include "core/file/sys_calls.h"
#include "core/list/read_entries.h"
#include "core/session_door.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {
namespace {

using detail::Fd;
using detail::Op;
using detail::Place;
using detail::readEntries;
using detail::refuse;

// The full path of the file place names; empty where there is no /proc to
// tell it, and refuses for op when asking failed otherwise.
std::string fullPathOf(Op op, const Place& place) {
    std::string full = detail::fullPathOf(place);
    if (full.empty() && errno != ENOENT) refuse(op);
    return full;
}

// Refuses a torn file whose old contents are in another user's journal.
[[noreturn]] void refuseTorn(const detail::Meeting& met) {
    refuse(Op::Load, std::string(DictionaryFileName) +
                         " is torn by a save that was cut off (or written since by another "
                         "program); its old contents are in the journal of " +
                         met.whose +
                         "; that user's next start of the editor puts them back, or, once the "
                         "file is seen to be whole, `setfattr -x user.kelmor.rewrite " +
                         DictionaryFileName + "` lets it be read");
}

// Puts the old contents of a rewrite that was cut off back into the file,
// under the save's exclusive lock; false when this process may not write the
// file. Refuses when writing them back failed (the copy stays for the next).
bool restoreFile(const Place& place, const std::string& fullPath) {
    detail::SaveLock lock;
    Fd rw;
    struct stat st {};
    try {
        (void)lock.take(Op::Save, place);
        if (!detail::openLocked(Op::Save, place, rw, st)) return false;
    } catch (const DictionaryError&) {
        return false;
    }
    // Another of our programs may have put them back meanwhile.
    detail::Meeting met;
    try {
        met = detail::meetRewrite(Op::Load, rw.get(), st, fullPath, true);
    } catch (const StreamWriteError&) {
        return true; // a stale mark that could not be taken off: still whole
    }
    if (met.what == detail::Meeting::What::TornAnother) refuseTorn(met);
    if (met.what == detail::Meeting::What::Nothing) return true;
    const detail::Journal& j = met.journal;
    if (!detail::putBack(rw.get(), j)) refuse(Op::Load);
    return true;
}

// Puts away, under the save's exclusive lock, a journal whose file is whole
// or another, and a mark whose rewrite is done with; returns where a journal
// was set aside. Nothing when this process may not write the file.
std::string settleFile(const Place& place, const std::string& fullPath) {
    detail::SaveLock lock;
    Fd rw;
    struct stat st {};
    try {
        (void)lock.take(Op::Save, place);
        if (!detail::openLocked(Op::Save, place, rw, st)) return {};
        return detail::meetRewrite(Op::Load, rw.get(), st, fullPath, true).setAside;
    } catch (const DictionaryError&) {
        return {};
    }
}

// How much of a large file is read first for its first screen: some
// thousands of short lines, a few pages of long ones.
constexpr std::size_t FirstScreenBytes = 64 << 10;

// A file this large takes longer to load than a window takes to start (about
// a million entries take 30 ms on two cores): below it, the first lines would
// come no sooner than the whole list.
constexpr std::size_t FirstScreenFrom = std::size_t{32} << 20;

// Tells seen of the file's first lines, when it wants them and they make a
// screen before the whole file is read, or that they make none. For a file
// out of order, returns who tells seen the list's first entries should the
// sort come to them before the rest.
detail::SortedFirst tellFirstLines(int fd, std::size_t size, const EntryList& list,
                                   const FirstLinesSeen* seen) {
    if (!seen || !*seen || size <= FirstScreenBytes) return {};
    EntryList first(list.sizes());
    if (detail::readFirstLines(fd, size, FirstScreenBytes, first)) {
        if (size >= FirstScreenFrom) (*seen)(first);
        return {};
    }
    (*seen)(first);
    return [seen, &sizes = list.sizes()](std::string_view entries) {
        EntryList sorted(sizes);
        try {
            sorted.assignText(entries);
        } catch (...) {
            return; // no first screen, only the whole list
        }
        (*seen)(sorted);
    };
}

// On a share, whose client may tell a size it cached, the load reads to the
// end of the file, and the bytes it read tell a later change. False, nothing
// read, elsewhere.
bool readOnShare(int fd, const struct stat& st, EntryList& list, FileIdentity& identity) {
    if (!detail::onShare(fd)) return false;
    const detail::ReadToEnd read =
        detail::readEntriesToEnd(fd, fileOptions().maxFileSize, DictionaryFileName, list);
    identity = FileIdentity::of(st);
    identity.statTells = false;
    identity.size = static_cast<std::int64_t>(read.size);
    identity.digest = read.digest;
    identity.split = 0;
    return true;
}

// Loads into list; sets missing when the file does not exist, and st to the
// file read.
void loadFile(EntryList& list, bool& missing, struct stat& st, Recovery recovery,
              LoadReport& report, FileIdentity* identity = nullptr,
              const FirstLinesSeen* seen = nullptr) {
    // Before the file is opened: any change after this shows in its times,
    // unless it falls in the clock's tick of the last one.
    struct timespec seenAt {};
    ::clock_gettime(CLOCK_REALTIME, &seenAt);
    Fd fd;
    Place place;
    // Finding the file allocates too (its path's names); with memory that
    // tight the list is still untouched, as when the buffer cannot be had.
    try {
        place = detail::findPlace(Op::Load);
        detail::waitForSaves(place);
        missing = !detail::openLocked(Op::Load, place, fd, st);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    if (missing) throw FileOpenError(DictionaryFileName);
    // Without /proc there is no telling the path; a mark still tells.
    const std::string full = fullPathOf(Op::Load, place);
    detail::Meeting met = detail::meetRewrite(Op::Load, fd.get(), st, full, false);
    if (met.what == detail::Meeting::What::TornAnother) refuseTorn(met);
    // A journal or a mark done with: the editor puts it away, as it puts a
    // torn file's old contents back, under the save's lock.
    if (met.unsettled && recovery == Recovery::Restore) {
        fd.reset();
        met.journal.cache.reset();
        report.setAside = settleFile(place, full);
        missing = !detail::openLocked(Op::Load, place, fd, st);
        if (missing) throw FileOpenError(DictionaryFileName);
    }
    if (met.what == detail::Meeting::What::Torn) {
        detail::Journal& j = met.journal;
        // The exclusive lock waits for no shared one: this load's goes first.
        fd.reset();
        j.cache.reset();
        if (recovery == Recovery::Restore && restoreFile(place, full)) {
            report.restoredFrom = j.path;
            missing = !detail::openLocked(Op::Load, place, fd, st);
            if (missing) throw FileOpenError(DictionaryFileName);
        } else {
            report.readFrom = j.path;
            if (sys::fstat(j.copy.get(), &st) != 0) refuse(Op::Load);
            st.st_size = j.size();
            fd = std::move(j.copy);
        }
    }
    if (st.st_size >= fileOptions().maxFileSize) throw FileTooLargeError(DictionaryFileName);
    const auto size = static_cast<std::size_t>(st.st_size);
    const bool tells = !identity || detail::statTellsChanges(fd.get(), st, seenAt);
    if (!tells && readOnShare(fd.get(), st, list, *identity)) return;
    const detail::SortedFirst told = tellFirstLines(fd.get(), size, list, seen);
    if (tells) {
        readEntries(fd.get(), size, list, told);
        if (identity) *identity = FileIdentity::of(st);
        return;
    }
    // The times cannot tell a later change: the bytes will, hashed as they
    // are read. Where the text ended before the file did, the save takes the
    // file as changed and merges.
    const std::optional<detail::FileDigest> digest =
        detail::readEntriesHashed(fd.get(), size, list, told);
    *identity = FileIdentity::of(st);
    identity->statTells = false;
    if (digest) {
        identity->digest = digest->digest;
        identity->split = digest->split;
    } else {
        identity->inode = 0;
    }
}

} // namespace

LoadReport LoadDictionary(Dictionary& dictionary, Recovery recovery) {
    return LoadDictionary(dictionary, recovery, {});
}

LoadReport LoadDictionary(Dictionary& dictionary, Recovery recovery, const FirstLinesSeen& seen) {
    detail::SessionDoor::setFile(dictionary, FileState::Unread);
    bool missing = false;
    struct stat st {};
    LoadReport report;
    FileIdentity identity;
    try {
        loadFile(dictionary.list(), missing, st, recovery, report, &identity, &seen);
    } catch (...) {
        if (missing) detail::SessionDoor::setFile(dictionary, FileState::Missing);
        throw;
    }
    // What was read is not the file when it was the copy.
    if (report.readFrom.empty())
        detail::SessionDoor::setFile(dictionary, FileState::Read, identity);
    return report;
}

} // namespace kelmor
