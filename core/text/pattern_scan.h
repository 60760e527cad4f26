#pragma once

// Finding a pattern in a span of bytes, as the search walk does over each block
// of the list. Internal to the core.

#include <cstddef>
#include <string_view>

namespace kelmor::detail {

/// The ways of scanning: the portable one, and the vector ones this machine
/// may or may not have.
enum class ScanPath { Portable, Sse2, Avx2 };

/// Whether path can run here.
bool scanPathAvailable(ScanPath path) noexcept;

/// Offset of the first occurrence of pattern (not empty) in text, or
/// text.size() when there is none, by the best path this machine has.
std::size_t findPattern(std::string_view text, std::string_view pattern) noexcept;

/// The same by the given path, which must be available.
std::size_t findPatternBy(ScanPath path, std::string_view text, std::string_view pattern) noexcept;

} // namespace kelmor::detail
