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
