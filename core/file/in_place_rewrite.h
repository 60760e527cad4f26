#pragma once

// Writing new contents over a file where it lies, for where a rename cannot
// be used, so that no one ever reads it torn: first its journal in the user's
// cache folder (the old contents, the new ones and the record of the file,
// save_journal.h), whole on disk and named; then the file's mark; then the
// file itself; then the mark off and the journal finished, each on disk
// before the next. A failure part-way writes the old contents back, or,
// when that fails too, leaves the journal and the mark for the next load.
// Internal to the core.

#include "core/file/file_writes.h"
#include "core/file/locked_file.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace kelmor::detail {

/// Hands the new contents, a piece at a time, to its sink.
using NewContents = std::function<void(const std::function<void(const char*, std::size_t)>& sink)>;

class InPlaceRewrite {
  public:
    /// Makes the journal of the file open (for reading and writing, under
    /// its exclusive lock) as fd, whose stat is old, at fullPath, about to
    /// be rewritten to newSize bytes of contents. Refuses (as the save) or
    /// throws StreamWriteError with nothing of the file touched.
    InPlaceRewrite(int fd, const struct stat& old, const std::string& fullPath, off_t newSize,
                   const NewContents& contents);
    InPlaceRewrite(const InPlaceRewrite&) = delete;
    InPlaceRewrite& operator=(const InPlaceRewrite&) = delete;

    /// The cache folder's note of the path stays after the rewrite too (a
    /// backup kept beside it needs it).
    void keepNote() noexcept { note_.placed = true; }

    /// Marks the file, rewrites it with contents, takes the mark off and
    /// finishes the journal. Throws StreamWriteError (or what contents
    /// throws) with the old contents back in the file, or the journal kept
    /// for the next load when they could not be written back.
    void run(const NewContents& contents);

    /// Once run returned: syncs the cache folder, so that the finished
    /// journal's name lasts. StreamWriteError when that fails (the file is
    /// whole and new all the same).
    void syncFolder() const;

    /// The hash of the new contents, as ContentHash gives it.
    std::uint64_t newDigest() const noexcept { return newDigest_; }

  private:
    void giveBack() noexcept;

    const int fd_;
    const struct stat old_;
    const std::string full_;
    const off_t newSize_;
    Fd cache_;
    TempFile note_, copy_;
    std::string journal_, journalPath_;
    std::uint64_t oldDigest_ = 0, newDigest_ = 0;
};

} // namespace kelmor::detail
