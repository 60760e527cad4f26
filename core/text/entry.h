#pragma once

#include <string_view>

namespace kelmor {

// An entry is one dictionary line: Windows-1251 bytes of any length, never
// holding CR, LF or NUL. The core never converts them.

/// The one order of the list, the same on every machine and in every locale.
/// Returns <0, 0 or >0. Only byte-identical entries compare equal.
int CompareEntries(std::string_view a, std::string_view b) noexcept;

} // namespace kelmor
