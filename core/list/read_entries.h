#pragma once

// The dictionary file's lines as a load reads them: a chunk at a time,
// through the fault seam. Internal to the core.

#include "core/file/content_hash.h"
#include "core/list/boundary_sizes.h"
#include "core/list/entry_list.h"
#include "core/list/load/line_source.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::detail {

/// One half of a file, [from, to), read a chunk at a time into one buffer
/// that is used over and over, so that the file's bytes take no more of this
/// process's memory than a chunk. from starts a line; to ends the file or
/// follows a LF. Each chunk ends where a line ends, or where the half does.
class HalfLines {
  public:
    HalfLines(int fd, std::size_t from, std::size_t to, std::size_t chunk);

    /// Goes back to byte at of the file (from <= at <= to).
    void rewindTo(std::size_t at) noexcept;
    std::size_t from() const noexcept { return from_; }
    std::size_t size() const noexcept { return to_ - from_; }
    /// The next chunk, empty at the end. Throws StreamReadError when the file
    /// ends before to or cannot be read, std::bad_alloc.
    std::string_view next();
    /// Reads the next bytes of the half, up to n, to out; returns how many, 0
    /// at to. Throws StreamReadError as next does.
    std::size_t readBytes(char* out, std::size_t n);
    /// Lets the buffer go; the half then reads as ended until rewound.
    void release() noexcept {
        buf_.reset();
        capacity_ = 0;
        carry_ = 0;
        ended_ = true;
    }

    /// Hashes each byte of the half as it is first read (see digest()).
    void hashBytes() noexcept { hashing_ = true; }
    /// The hash of the half's bytes, if every one of them was read and
    /// hashed in order.
    std::optional<std::uint64_t> digest() const noexcept;

  private:
    std::size_t readChunk(std::size_t have);
    void reserve(std::size_t n);
    void saw(const char* p, std::size_t at, std::size_t n) noexcept;

    int fd_;
    std::size_t from_, to_, chunk_;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t at_ = 0;        // the next byte of the file to read
    std::size_t carryFrom_ = 0; // where the bytes not yet handed out start
    std::size_t carry_ = 0;     // and how many there are
    bool ended_ = false;
    bool hashing_ = false, hashGap_ = false;
    std::size_t hashedTo_ = 0; // the bytes before it hashed, relative to from
    ContentHash hash_;
};

/// The size bytes of the file open at fd as a LineSource, read in chunks of
/// sizes.loadChunk bytes; from sizes.twoThreadsFromBytes on in two halves
/// split after a LF near its middle, so that two threads can read them at
/// once.
class FileLines : public LineSource {
  public:
    FileLines(int fd, std::size_t size, const BoundarySizes& sizes);

    int halves() const noexcept override { return two_ ? 2 : 1; }
    std::size_t halfSize(int half) const noexcept override { return halves_[half].size(); }
    void rewindTo(int half, std::size_t at) override {
        halves_[half].rewindTo(halves_[half].from() + at);
    }
    std::size_t readBytes(int half, char* out, std::size_t n) override {
        return halves_[half].readBytes(out, n);
    }
    std::string_view next(int half) override { return halves_[half].next(); }
    void finished() noexcept override {
        halves_[0].release();
        halves_[1].release();
    }
    void sortedFirst(std::string_view entries) noexcept override {
        if (sortedFirst_) sortedFirst_(entries);
    }
    bool wantsFirst() const noexcept override { return static_cast<bool>(sortedFirst_); }
    /// Who is told the list's first entries when the load sorts them first.
    void tellSortedFirst(std::function<void(std::string_view)> told) noexcept {
        sortedFirst_ = std::move(told);
    }

    /// Hashes the file's bytes as the load first reads them, a half apart.
    void hashBytes() noexcept {
        halves_[0].hashBytes();
        halves_[1].hashBytes();
    }
    /// The file's hash as fileDigest(fd, size, split()) gives it, if the
    /// load read every byte.
    std::optional<std::uint64_t> digest() const noexcept;
    std::size_t split() const noexcept { return two_ ? halves_[1].from() : 0; }

  private:
    HalfLines halves_[2];
    bool two_ = false;
    std::function<void(std::string_view)> sortedFirst_;
};

/// Who a load tells the list's first entries, when it sorts them before the
/// rest (see LineSource::sortedFirst). Must not throw.
using SortedFirst = std::function<void(std::string_view entries)>;

/// Reads the first size bytes of fd and replaces the list's entries with
/// its lines. Throws OutOfMemoryError, StreamReadError or InsertError, the
/// list untouched.
void readEntries(int fd, std::size_t size, EntryList& list, const SortedFirst& told = {});

/// The whole lines among the first `most` bytes of the size bytes of fd, read
/// with one pread, put into list when they are in the list's order, as the
/// file's first screen: false (list untouched) when they are not, when no
/// line ends within them, or when the read failed or memory ran out.
bool readFirstLines(int fd, std::size_t size, std::size_t most, EntryList& list) noexcept;

/// What a load read of the file, by its bytes.
struct FileDigest {
    std::uint64_t digest = 0;
    std::uint64_t split = 0; // where the second half began, 0 for one
};

/// The same, and the hash of the bytes read (made as they are read), if the
/// load read every byte of the file: not where a NUL ended the text early.
std::optional<FileDigest> readEntriesHashed(int fd, std::size_t size, EntryList& list,
                                            const SortedFirst& told = {});

/// What readEntriesToEnd read: how many bytes, and their hash as
/// fileDigest(fd, size, 0) gives it.
struct ReadToEnd {
    std::size_t size = 0;
    std::uint64_t digest = 0;
};

/// Reads fd from its start to the end of the file, however many bytes its
/// stat told (a share's client may tell a size it cached), and replaces the
/// list's entries with its lines. Throws FileTooLargeError (naming name)
/// past most bytes, OutOfMemoryError, StreamReadError or InsertError, the
/// list untouched.
ReadToEnd readEntriesToEnd(int fd, std::size_t most, const std::string& name, EntryList& list);

/// The hash of the size bytes of fd as a load that split them at split (0:
/// not at all) makes it. Throws StreamReadError.
std::uint64_t fileDigest(int fd, std::uint64_t size, std::uint64_t split);

} // namespace kelmor::detail
