#pragma once

#include "entry_list.h"

namespace kelmor {

/// The data file's fixed relative name, resolved against the working
/// directory at the moment of each operation.
inline constexpr const char* DictionaryFileName = "kelmor.crc";

/// Replaces the list's entries with the lines of kelmor.crc (CR LF, LF or CR
/// end a line; a NUL ends the text). Throws FileOpenError (the list is
/// untouched), FileTooLargeError, OutOfMemoryError, StreamReadError (the list
/// untouched) or InsertError (the list holds a sorted part of the lines).
void LoadDictionary(EntryList& list);

/// Writes every entry followed by CR LF to a hidden file beside kelmor.crc,
/// flushes it and renames it over kelmor.crc, so a failure never harms the old
/// file. Throws FileCreateError (nothing touched) or StreamWriteError (the old
/// file as it was, or, when only the final directory sync failed, the new file
/// complete in place).
void SaveDictionary(const EntryList& list);

} // namespace kelmor
