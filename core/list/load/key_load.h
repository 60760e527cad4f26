#pragma once

// The load of a text in any order by the sort keys of all its lines.
// Internal to the core.

#include "core/list/boundary_sizes.h"
#include "core/list/load/line_source.h"
#include "core/list/load/loaded.h"

namespace kelmor::detail {

/// Loads the lines of source, sorted, into out: the first reading keys every
/// line, the one sort orders the keys, the second reading copies each line
/// straight to its place. Needs no room for any group of lines that begin
/// alike, whatever the text. Throws StreamReadError when the readings
/// differ, InsertError when the list cannot hold the lines, std::bad_alloc.
void loadByKeys(LineSource& source, const BoundarySizes& sizes, Loaded& out);

} // namespace kelmor::detail
