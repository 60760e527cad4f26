#pragma once

#include "core/dictionary.h"
#include "core/file/file_options.h"
#include "core/list/entry_list.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kelmor {

/// What a load may do when it meets a file that a rewrite in place was cut
/// off in (a crash, a kill): the old contents are then whole in the journal's
/// copy in the user's cache folder.
enum class Recovery {
    ReadCopy, // read the copy, leaving the file as it is (a program that never writes)
    Restore,  // put the old contents back into the file first, where it may
};

/// What the load met beyond the file.
struct LoadReport {
    /// The file was torn by a rewrite cut off; its old contents were put back
    /// from this copy before the load.
    std::string restoredFrom;
    /// The same, but this load did not write the file (or could not): it read
    /// this copy, and the file itself is still torn.
    std::string readFrom;
    /// A journal of a rewrite cut off that did not fit the file as it is now
    /// (another file, or one written since), set aside there, never played
    /// back.
    std::string setAside;
};

/// Replaces the session's entries with the lines of kelmor.crc (CR LF, LF or
/// CR end a line; a NUL ends the text). A symbolic link is followed only when
/// it belongs to the effective user or to root; a file on one of the kernel's
/// own file systems is refused. A file torn by a rewrite in place that was
/// cut off is read from its journal's copy, or, when the journal is another
/// user's, refused (FileOpenError with a reason naming whose). Throws
/// FileOpenError, FileTooLargeError, OutOfMemoryError, StreamReadError or
/// InsertError (more lines than a list holds); the list is untouched
/// whenever it throws.
///
/// Remembers whether the file was read whole (and which file it was), was
/// missing, or exists but could not be read. After reading a journal's copy,
/// the file counts as not read.
LoadReport LoadDictionary(Dictionary& dictionary, Recovery recovery = Recovery::ReadCopy);

/// Told, during a load, the list's first screen before the whole list: for a
/// file of 32 MiB or more (which takes longer than a window's start) whose
/// first lines are in the list's order, those lines, as the load will give
/// them if the rest is in order too (as every save leaves it); for a file
/// out of order, an empty list as soon as that is seen, then, should the
/// sort come to them before the rest, the list's first entries. Called on
/// one of the loading threads, before the load ends; the list is the
/// callee's, and the call must not throw.
using FirstLinesSeen = std::function<void(EntryList& firstLines)>;

/// LoadDictionary(dictionary, recovery) telling seen the first lines.
LoadReport LoadDictionary(Dictionary& dictionary, Recovery recovery, const FirstLinesSeen& seen);

/// What a save did beyond writing kelmor.crc.
struct SaveReport {
    /// Where the old file was kept whole because text followed a NUL in it,
    /// when that is not kelmor.crc~ beside it (that name was taken, or the
    /// folder could not be written); empty otherwise.
    std::string backup;
};

/// Writes the session's entries, each followed by CR LF, over kelmor.crc, so
/// that a failure never harms the old file: a hidden file beside it renamed
/// into place, or, where a rename cannot be used, a rewrite in place after a
/// copy of the old contents in the user's cache folder. Keeps the old file's
/// owner, mode (setuid and setgid too) and extended attributes, and the old
/// file whole as kelmor.crc~ (or the next free kelmor.crc~N, or the cache
/// folder) when text followed a NUL in it.
///
/// The list is written whole only when it is what the session read from
/// this very file, unchanged since (or there is no file); otherwise (the load
/// failed, or another program wrote the file meanwhile) the file is read
/// again under the save's lock and written back with the entries the session
/// added, less those it deleted that are still there; when it cannot be
/// read, FileCreateError and nothing touched. After a save the session has
/// nothing unsaved.
///
/// Throws FileTooLargeError or FileCreateError (nothing touched) or
/// StreamWriteError (the old file as it was, or, when only the final close or
/// folder sync failed, the new file complete in place).
SaveReport SaveDictionary(Dictionary& dictionary);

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

} // namespace kelmor
