#pragma once

#include "dictionary.h"
#include "entry_list.h"

#include <chrono>
#include <cstdint>

namespace kelmor {

/// The data file's fixed relative name, resolved against the working
/// directory at the moment of each operation.
inline constexpr const char* DictionaryFileName = "kelmor.crc";

/// Limits of the file layer, with the production values; tests set small ones.
struct FileOptions {
    /// A file of this size or more is outside the format: the load refuses
    /// it, and a save refuses a text that would be as large.
    std::int64_t maxFileSize = std::int64_t{1} << 31;
    /// How long a load or a save waits for a lock that another of our
    /// programs holds before it gives up.
    std::chrono::milliseconds lockWait{3000};
};

/// The options every load and save uses.
FileOptions& fileOptions();

/// Replaces the list's entries with the lines of kelmor.crc (CR LF, LF or CR
/// end a line; a NUL ends the text). A symbolic link is followed only when it
/// belongs to the effective user or to root. Throws FileOpenError (the list is
/// untouched), FileTooLargeError, OutOfMemoryError, StreamReadError (the list
/// untouched) or InsertError (the list holds a sorted part of the lines).
void LoadDictionary(EntryList& list);

/// The same for a session's list, remembering whether the file was read
/// whole, was missing, or exists but could not be read.
void LoadDictionary(Dictionary& dictionary);

/// Writes every entry followed by CR LF over kelmor.crc, so that a failure
/// never harms the old file: a hidden file beside it renamed into place, or,
/// where a rename cannot be used, a rewrite in place after a copy of the old
/// contents in the user's cache folder. Keeps the old file's owner, mode and
/// extended attributes, and the old file whole as kelmor.crc~ when text
/// followed a NUL in it. Throws FileTooLargeError or FileCreateError (nothing
/// touched) or StreamWriteError (the old file as it was, or, when only the
/// final close or folder sync failed, the new file complete in place).
void SaveDictionary(const EntryList& list);

/// The same for a session. When its load did not read an existing file, the
/// file is read again under the save's lock and written back with the entries
/// the session added (and without those it deleted of what it had read); when
/// it cannot be read, FileCreateError and nothing touched. After a save the
/// edits written are forgotten, so a second save does not add them again.
void SaveDictionary(Dictionary& dictionary);

} // namespace kelmor
