#pragma once

// The load's line rules on a buffer of the caller's: declared apart so the
// tests can run them on buffers that end exactly where the text does.
// Internal to the core.

#include <cstddef>

namespace kelmor::detail {

/// Applies the line rules to the size bytes of buf, which has room for one
/// more, and returns the new length: CR LF, LF and CR each end a line, a NUL
/// ends the text, and every line comes out followed by one '\n'. From
/// twoThreadsFrom bytes on, the text is done in two parts at once.
std::size_t normalizeLines(char* buf, std::size_t size, std::size_t twoThreadsFrom);

} // namespace kelmor::detail
