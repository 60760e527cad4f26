#pragma once

// The list's lines as the file holds them: every entry followed by CR LF.
// The other way, the file's bytes to lines, is read_entries.h. Internal to the
// core.

#include "core/list/entry_list.h"

#include <cstddef>
#include <functional>

namespace kelmor::detail {

/// Takes the next chunk of the file's bytes; throws to stop.
using ChunkSink = std::function<void(const char* data, std::size_t size)>;

/// Hands every entry followed by CR LF to sink, in chunks of the list's
/// sizes().saveChunk (at least 96 bytes). Throws StreamWriteError when the
/// bytes handed over do not add up to the text.
void writeEntries(const EntryList& list, const ChunkSink& sink);

} // namespace kelmor::detail
