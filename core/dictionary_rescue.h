#pragma once

#include "entry_list.h"

#include <string>

namespace kelmor {

/// Writes the list as the save writes kelmor.crc (every entry followed by
/// CR LF) to a new file at path, mode 0600, and flushes it to disk. Never
/// follows or replaces what path already names: returns false and writes
/// nothing then. Throws FileCreateError or StreamWriteError (no file left).
bool SaveDictionaryCopy(const EntryList& list, const std::string& path);

/// Keeps the list when the program must end without saving: writes it with
/// SaveDictionaryCopy to kelmor.crc.save in the working directory, or, when
/// that folder cannot be written, in the cache folder
/// ($XDG_CACHE_HOME/kelmor, else ~/.cache/kelmor). A name already taken gets
/// the next free number (kelmor.crc.save.1, ...). Returns the file's absolute
/// path; throws FileCreateError or StreamWriteError when nowhere worked.
std::string RescueDictionary(const EntryList& list);

namespace detail {
/// The user's cache folder, $XDG_CACHE_HOME, else ~/.cache; empty when
/// neither is known. Relative values do not count, as the convention says.
std::string UserCacheBase();
} // namespace detail

} // namespace kelmor
