/*
 * Hashes bytes by folding full 32-byte blocks into four lanes and holding any shorter tail until
 * more bytes or the final mixing arrive. The file readers feed their chunks through the same
 * state, so where a read happens to stop does not change the result. Whole-file digests then go
 * through the two-half combination, with an empty second half.
 */
#include "core/file/content_hash.h"

#include "core/errors.h"
#include "core/file/sys_calls.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace kelmor::detail {
namespace {

constexpr std::uint64_t Prime1 = 0x9e3779b185ebca87ULL;

std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

} // namespace

// Four lanes over 32 bytes at a time, which do not wait on each other: a
// rotation and an add a word, cheap enough to run as a load reads; the
// lanes are mixed well at the end.
void ContentHash::block(const char* p) noexcept {
    for (int k = 0; k < 4; ++k) {
        // Copied out because p may have any alignment; the word takes the machine's byte order, so
        // the digest depends on it too.
        std::uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
        lane_[k] = std::rotl(lane_[k], 7) + w;
    }
}

void ContentHash::add(std::string_view bytes) noexcept {
    size_ += bytes.size();
    // With 20 bytes carried and 50 arriving, 12 complete the carried block, 32 are hashed straight
    // from the input and 6 are carried on.
    if (carried_ > 0) {
        const std::size_t n = std::min(bytes.size(), sizeof carry_ - carried_);
        std::memcpy(carry_ + carried_, bytes.data(), n);
        carried_ += n;
        bytes.remove_prefix(n);
        if (carried_ < sizeof carry_) return;
        block(carry_);
        carried_ = 0;
    }
    for (; bytes.size() >= sizeof carry_; bytes.remove_prefix(sizeof carry_))
        block(bytes.data());
    std::memcpy(carry_, bytes.data(), bytes.size());
    carried_ = bytes.size();
}

std::uint64_t ContentHash::finish() const noexcept {
    // Works on a copy, so more bytes may be added afterwards. Starting from the length sets apart
    // inputs that differ only in how many bytes they have.
    std::uint64_t h = size_;
    for (const std::uint64_t lane : lane_)
        h = mix(h ^ lane) * Prime1;
    for (std::size_t i = 0; i < carried_; ++i)
        h = mix(h ^ static_cast<unsigned char>(carry_[i]) ^ (std::uint64_t{i} << 8));
    return mix(h);
}

std::uint64_t combinedDigest(std::uint64_t first, std::uint64_t second,
                             std::uint64_t split) noexcept {
    // The halves are not interchangeable: only the first is mixed with split before the second
    // enters.
    return mix(mix(first ^ split) * Prime1 ^ second);
}

std::uint64_t digestOf(int fd, off_t from, off_t to) {
    constexpr std::size_t Chunk = 1 << 20;
    const auto buf = std::make_unique_for_overwrite<char[]>(Chunk);
    ContentHash hash;
    for (off_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(to - at, Chunk));
        const ssize_t n = sys::pread(fd, buf.get(), want, at);
        // A short read just moves at forward; zero bytes before to means the file is shorter than
        // the caller's range.
        if (n <= 0) throw StreamReadError();
        hash.add({buf.get(), static_cast<std::size_t>(n)});
        at += n;
    }
    return hash.finish();
}

void forEachChunkToEnd(int fd, const std::function<void(std::string_view)>& fn) {
    constexpr std::size_t Chunk = 1 << 20;
    const auto buf = std::make_unique_for_overwrite<char[]>(Chunk);
    for (off_t at = 0;;) {
        const ssize_t n = sys::pread(fd, buf.get(), Chunk, at);
        if (n < 0) throw StreamReadError();
        if (n == 0) return;
        // The view points into buf, which the next read overwrites, so fn must not keep it.
        fn({buf.get(), static_cast<std::size_t>(n)});
        at += n;
    }
}

std::uint64_t wholeDigest(const ContentHash& hash) noexcept {
    return combinedDigest(hash.finish(), ContentHash().finish(), 0);
}

std::uint64_t digestToEnd(int fd) {
    ContentHash hash;
    forEachChunkToEnd(fd, [&](std::string_view chunk) { hash.add(chunk); });
    return wholeDigest(hash);
}

} // namespace kelmor::detail
