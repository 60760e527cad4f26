#pragma once

// A hash of a file's bytes, whatever pieces they come in: what tells a file
// that another program rewrote from the one this session read, where the
// file's times cannot (a coarse clock, a network file system), and the
// whole states of a rewrite in place. Internal to the core.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace kelmor::detail {

class ContentHash {
  public:
    void add(std::string_view bytes) noexcept;
    std::uint64_t finish() const noexcept;

  private:
    void block(const char* p) noexcept;
    std::uint64_t lane_[4] = {0x60ea27eeadc0b5d6ULL, 0xc2b2ae3d27d4eb4fULL, 0x0ULL,
                              0x61c8864e7a143579ULL};
    char carry_[32] = {};
    std::size_t carried_ = 0;
    std::uint64_t size_ = 0;
};

/// The hash of bytes [from, to) of fd. Throws StreamReadError when a read
/// fails or ends early.
std::uint64_t digestOf(int fd, off_t from, off_t to);

/// Calls fn with the bytes of fd from its start, a chunk at a time, until
/// the end of the file, however many bytes its stat told (a share's client
/// may tell a size it cached). Throws StreamReadError when a read fails;
/// what fn throws goes through.
void forEachChunkToEnd(int fd, const std::function<void(std::string_view)>& fn);

/// The digest of a whole file's bytes taken as one half (combinedDigest with
/// an empty second half, split 0), from their hash: what a load on a share
/// makes.
std::uint64_t wholeDigest(const ContentHash& hash) noexcept;

/// The same digest of fd's bytes read to the end of the file.
std::uint64_t digestToEnd(int fd);

/// One hash of two halves' hashes, the second beginning at split.
std::uint64_t combinedDigest(std::uint64_t first, std::uint64_t second,
                             std::uint64_t split) noexcept;

} // namespace kelmor::detail
