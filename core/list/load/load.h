#pragma once

// The list's load. Internal to the core.

#include "core/list/boundary_sizes.h"
#include "core/list/load/line_source.h"
#include "core/list/load/loaded.h"

namespace kelmor::detail {

/// The lines of source, in any order, sorted with one copy of the text in
/// memory. Throws StreamReadError when the source's lines change between
/// its readings, InsertError when the list cannot hold them,
/// std::bad_alloc.
Loaded loadLines(LineSource& source, const BoundarySizes& sizes);

} // namespace kelmor::detail
