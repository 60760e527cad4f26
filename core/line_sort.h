#pragma once

#include "boundary_sizes.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelmor {

/// The start offsets of the lines of text (each line followed by '\n'), in
/// ascending CompareEntries order; equal lines keep their order in text.
/// text must be smaller than 4 GiB. Throws std::bad_alloc.
std::vector<std::uint32_t> SortedLineStarts(std::string_view text, const BoundarySizes& sizes = {});

} // namespace kelmor
