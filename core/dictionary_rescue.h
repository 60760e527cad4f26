#pragma once

#include "core/dictionary.h"

#include <string>

namespace kelmor {

/// Where a rescue went.
struct RescueReport {
    /// The file that holds what kelmor.crc would hold after a save now;
    /// empty when the session had nothing unsaved.
    std::string path;
    /// As SaveReport::backup.
    std::string backup;
};

/// Keeps the session's unsaved work when the program must end without
/// asking: the same save as SaveDictionary, with its rules (the merge with a
/// file that was not read or has changed, the links it follows, the backup
/// of text after a NUL), written not over kelmor.crc but to a new file,
/// mode 0600, flushed to disk: kelmor.crc.save beside it, or, when that
/// folder cannot be written, in the user's cache folder under a name made
/// from the dictionary's path (with a .path file there naming it). A name
/// already taken gets the next free number (kelmor.crc.save.1, ...). Never
/// writes kelmor.crc. Throws FileCreateError or StreamWriteError when the
/// work could not be kept.
RescueReport RescueDictionary(const Dictionary& dictionary);

} // namespace kelmor
