#pragma once

#include "core/list/entry_list.h"

#include <cstdint>
#include <string_view>

namespace kelmor {

/// Index of the first entry that begins with prefix when the leading spaces
/// of both are skipped and letter case is ignored (a byte matches another of
/// equal order weight), or -1. An empty prefix matches the first entry; one
/// of spaces alone, the first entry that begins with a space. The entries
/// that share their leading spaces are sorted by what follows them, so this
/// is a binary search per count of leading spaces.
std::int32_t FirstEntryStartingWith(const EntryList& list, std::string_view prefix);

} // namespace kelmor
