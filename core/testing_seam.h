#pragma once

// For tests only: what they need that a session does not offer. A program
// loads and saves through its session (LoadDictionary, SaveDictionary),
// which never replaces what it did not read.

#include "core/list/boundary_sizes.h"
#include "core/list/entry_list.h"
#include "core/list/load/line_source.h"
#include "core/session_door.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelmor::testing_seam {

/// Writes list over kelmor.crc whatever the file holds, by the save's own
/// steps, as a session that read the file unchanged would: how a test lays
/// out a file, or a save it breaks, without a load first.
void saveList(const EntryList& list);

/// Sets what the file is to session, as a load or a save would: how a test
/// stands in a session that read the file, or could not, without a load.
inline void setFileState(Dictionary& session, FileState state, const FileIdentity& identity = {}) {
    detail::SessionDoor::setFile(session, state, identity);
}

/// The cache home the cache folder goes in, as a save would choose it now
/// (empty when there is none): how a test sees whose home is taken without
/// a save making folders in it.
std::string cacheHome();

/// The first screen a load shows of a large file: the whole lines among the
/// first `most` of the size bytes of fd, put into list when they are in the
/// list's order; false, list untouched, when they are not or cannot be read.
/// How a test tries the cut at any number of bytes, not only the load's.
bool readFirstLines(int fd, std::size_t size, std::size_t most, EntryList& list);

/// The size bytes of the file open at fd as a load reads them: chunks of
/// sizes.loadChunk bytes, in two halves from sizes.twoThreadsFromBytes on.
/// fd stays the caller's, and must stay open while the source is used. How a
/// test looks at the chunks themselves rather than the list made of them.
std::unique_ptr<LineSource> fileLines(int fd, std::size_t size, const BoundarySizes& sizes);

/// Calls line(p, len) for each line of chunk by the rules a load applies to
/// each of its chunks; true when a NUL ended the text. How a test runs them
/// on a chunk that ends exactly where its buffer does.
bool forEachLine(std::string_view chunk, const std::function<void(const char*, std::size_t)>& line);

/// The ways the search can scan a block for a pattern, and whether one can
/// run on this machine: the search itself takes the best, so a test needs
/// these to try the others.
enum class ScanPath { Portable, Sse2, Avx2 };
bool scanPathAvailable(ScanPath path);

/// Where pattern (not empty) first occurs in text by path, which must be
/// available; text.size() when it does not.
std::size_t findPatternBy(ScanPath path, std::string_view text, std::string_view pattern);

} // namespace kelmor::testing_seam
