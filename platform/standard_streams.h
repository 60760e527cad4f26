#pragma once

namespace kelmor {

/// Opens /dev/null on standard input, output and error where they are
/// closed, so that the next file or connection the program opens does not
/// take their numbers: the program's own messages would go into it (into the
/// display's connection, which then hangs, or into a file it writes).
/// Call it first thing in main.
void openClosedStandardStreams() noexcept;

} // namespace kelmor
