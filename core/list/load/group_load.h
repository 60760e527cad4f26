#pragma once

// The load of a text in any order by the first two bytes of its lines.
// Internal to the core.

#include "core/list/boundary_sizes.h"
#include "core/list/load/line_source.h"
#include "core/list/load/loaded.h"

namespace kelmor::detail {

/// Loads the lines of source, sorted, into out. The first reading counts
/// the lines and bytes that begin with each pair of bytes (by the order's
/// ranks), the second copies every line into the room of its pair in one
/// buffer, and each pair's lines are then sorted where they lie, a pair at
/// a time while it sits in the cache. Returns false, out untouched, at once
/// for a text of 4 GiB or more, and after the first reading when so many
/// bytes share one pair that sorting them alone would need more memory than
/// the sort by keys does. Throws
/// StreamReadError when the readings differ, InsertError when the list
/// cannot hold the lines, std::bad_alloc.
bool loadByGroups(LineSource& source, const BoundarySizes& sizes, Loaded& out);

} // namespace kelmor::detail
