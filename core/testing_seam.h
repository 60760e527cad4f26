#pragma once

// For tests only: what they need that a session does not offer. A program
// loads and saves through its session (LoadDictionary, SaveDictionary),
// which never replaces what it did not read.

#include "core/list/entry_list.h"
#include "core/session_door.h"

namespace kelmor::testing_seam {

/// Writes list over kelmor.crc whatever the file holds, by the save's own
/// steps, as a session that read the file unchanged would: how a test lays
/// out a file, or a save it breaks, without a load first.
void saveList(const EntryList& list);

/// Sets what the file is to session, as a load or a save would: how a test
/// stands in a session that read the file, or could not, without a load.
inline void setFileState(Dictionary& session, FileState state, const FileIdentity& identity = {}) {
    detail::SessionDoor::setFile(session, state, identity);
}

} // namespace kelmor::testing_seam
