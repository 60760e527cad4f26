#pragma once

#include "entry_list.h"

#include <cstdint>
#include <string_view>

namespace kelmor {

/// Index of the first entry that begins with prefix when letter case is
/// ignored (a byte matches another of equal order weight), or -1. Since the
/// list is sorted by those weights, this is a binary search.
std::int32_t FirstEntryStartingWith(const EntryList& list, std::string_view prefix);

} // namespace kelmor
