#pragma once

// What the programs tell beyond the window's controls: on their standard
// error, where the core kept something, or what it found and mended; and
// how a box names a rescue it found.

#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"

#include <QString>

#include <string>

namespace kelmor {

/// Writes "program: text" and a line end to standard error.
void sayOnStderr(const std::string& text);

/// Tells of a rewrite cut off that the load met: the old contents put back,
/// or read from the copy with the file still torn.
void reportLoad(const LoadReport& report);

/// Tells where the old file was kept whole when that is not kelmor.crc~.
void reportBackup(const std::string& where);

/// Tells, for a rescue that could not read kelmor.crc to take in what others
/// saved, why, and where the session's own edits are kept apart.
void reportUnmerged(const RescueReport& kept);

/// Tells where a rescue found at start is, and its edits file if any.
void reportRescue(const FoundRescue& rescue);

/// "Найдены несохранённые слова: " and the rescue's path and the local
/// time it was written: how a box names it.
QString rescueFoundText(const FoundRescue& rescue);

} // namespace kelmor
