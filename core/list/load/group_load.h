#pragma once

// The load of a text in any order by the first two bytes of its lines.
// Internal to the core.

#include "core/list/boundary_sizes.h"
#include "core/list/load/line_source.h"
#include "core/list/load/loaded.h"

namespace kelmor::detail {

/// Loads the lines of source, sorted, into out. The first reading counts
/// the lines and bytes of each group of lines that begin alike (by the
/// order's ranks of their first bytes), the second copies every line into
/// the room of its group in one buffer, and each group's lines are then
/// sorted where they lie, a group at a time while it sits in the cache.
/// Returns false, out untouched, at once for a text of 4 GiB or more, and
/// after the first reading when so many bytes share one group that sorting
/// them alone would need more memory than the load by keys does. Throws
/// StreamReadError when the readings differ, InsertError when the list
/// cannot hold the lines, std::bad_alloc.
bool loadByGroups(LineSource& source, const BoundarySizes& sizes, Loaded& out);

} // namespace kelmor::detail
