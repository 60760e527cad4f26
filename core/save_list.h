#pragma once

// The list written over kelmor.crc whatever the file holds: for tests and
// measurements that make files with it. A program saves through its session
// (SaveDictionary), which never replaces what it did not read.

#include "core/list/entry_list.h"

namespace kelmor::detail {

/// Writes list over kelmor.crc by the save's own steps, as a session that
/// read the file unchanged would.
void saveList(const EntryList& list);

} // namespace kelmor::detail
