#include "core/list/read_entries.h"

#include "core/errors.h"
#include "core/file/sys_calls.h"
#include "core/text/entry.h"
#include "core/text/line_rules.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>

namespace kelmor::detail {

HalfLines::HalfLines(int fd, std::size_t from, std::size_t to, std::size_t chunk)
    : fd_(fd), from_(from), to_(to), chunk_(std::max<std::size_t>(chunk, 1)) {}

void HalfLines::rewindTo(std::size_t at) noexcept {
    at_ = at;
    carryFrom_ = carry_ = 0;
    ended_ = false;
}

std::string_view HalfLines::next() {
    if (ended_) return {};
    // The bytes after the last line end handed out so far come first.
    if (carry_ > 0) std::memmove(buf_.get(), buf_.get() + carryFrom_, carry_);
    std::size_t have = carry_;
    std::size_t cut = 0;
    while (!ended_ && cut == 0) {
        // The bytes already looked at end no line but maybe in a CR, which a
        // later line end makes up for: a long line is scanned once, not once
        // a chunk.
        const std::size_t seen = have;
        have += readChunk(have);
        ended_ = at_ == to_;
        cut = ended_ ? have : afterLastLineEnd(buf_.get(), seen, have);
    }
    carryFrom_ = cut;
    carry_ = have - cut;
    return {buf_.get(), cut};
}

std::size_t HalfLines::readBytes(char* out, std::size_t n) {
    const std::size_t want = std::min(n, to_ - at_);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = sys::pread(fd_, out + got, want - got, static_cast<off_t>(at_ + got));
        if (r <= 0) throw StreamReadError();
        got += static_cast<std::size_t>(r);
    }
    saw(out, at_, got);
    at_ += got;
    return got;
}

// The bytes [at, at + n) of the file, just read to p: those past the ones
// hashed so far are hashed, in order.
void HalfLines::saw(const char* p, std::size_t at, std::size_t n) noexcept {
    if (!hashing_ || n == 0) return;
    const std::size_t rel = at - from_;
    if (rel > hashedTo_) {
        hashGap_ = true;
        return;
    }
    if (rel + n <= hashedTo_) return;
    const std::size_t skip = hashedTo_ - rel;
    hash_.add({p + skip, n - skip});
    hashedTo_ = rel + n;
}

std::optional<std::uint64_t> HalfLines::digest() const noexcept {
    if (hashGap_ || hashedTo_ != to_ - from_) return {};
    return hash_.finish();
}

// Reads the next chunk behind the have bytes in the buffer; returns its size.
// A file that ends before its size fails.
std::size_t HalfLines::readChunk(std::size_t have) {
    const std::size_t want = std::min(chunk_, to_ - at_);
    reserve(have + want + 1);
    std::size_t n = 0;
    while (n < want) {
        const ssize_t r =
            sys::pread(fd_, buf_.get() + have + n, want - n, static_cast<off_t>(at_ + n));
        if (r <= 0) throw StreamReadError();
        n += static_cast<std::size_t>(r);
    }
    saw(buf_.get() + have, at_, n);
    at_ += n;
    return n;
}

void HalfLines::reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t cap = std::max(n, 2 * capacity_);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (buf_) std::memcpy(bigger.get(), buf_.get(), capacity_);
    buf_ = std::move(bigger);
    capacity_ = cap;
}

FileLines::FileLines(int fd, std::size_t size, const BoundarySizes& sizes)
    : halves_{HalfLines(fd, 0, size, sizes.loadChunk), HalfLines(fd, size, size, 1)} {
    if (size < std::max<std::size_t>(sizes.twoThreadsFromBytes, 2)) return;
    // A LF within the window after the middle, or no split.
    char window[4096];
    const std::size_t middle = size / 2;
    const ssize_t n =
        sys::pread(fd, window, std::min(sizeof window, size - middle), static_cast<off_t>(middle));
    if (n <= 0) return;
    const void* lf = std::memchr(window, '\n', static_cast<std::size_t>(n));
    if (!lf) return;
    const std::size_t cut =
        middle + static_cast<std::size_t>(static_cast<const char*>(lf) - window) + 1;
    if (cut >= size) return;
    halves_[0] = HalfLines(fd, 0, cut, sizes.loadChunk);
    halves_[1] = HalfLines(fd, cut, size, sizes.loadChunk);
    two_ = true;
}

void readEntries(int fd, std::size_t size, EntryList& list, const SortedFirst& told) {
    FileLines lines(fd, size, list.sizes());
    lines.tellSortedFirst(told);
    list.assignLines(lines);
}

std::optional<std::uint64_t> FileLines::digest() const noexcept {
    const std::optional<std::uint64_t> first = halves_[0].digest();
    const std::optional<std::uint64_t> second =
        two_ ? halves_[1].digest() : std::optional<std::uint64_t>(ContentHash().finish());
    if (!first || !second) return {};
    return combinedDigest(*first, *second, split());
}

std::optional<FileDigest> readEntriesHashed(int fd, std::size_t size, EntryList& list,
                                            const SortedFirst& told) {
    FileLines lines(fd, size, list.sizes());
    lines.tellSortedFirst(told);
    lines.hashBytes();
    list.assignLines(lines);
    const std::optional<std::uint64_t> digest = lines.digest();
    if (!digest) return {};
    return FileDigest{*digest, lines.split()};
}

std::uint64_t fileDigest(int fd, std::uint64_t size, std::uint64_t split) {
    // Not split, the whole is the first half and the second is empty.
    const std::uint64_t cut = split == 0 ? size : split;
    return combinedDigest(digestOf(fd, 0, static_cast<off_t>(cut)),
                          digestOf(fd, static_cast<off_t>(cut), static_cast<off_t>(size)), split);
}

namespace {

// The entries of the whole lines of text, each followed by '\n', or nothing
// when they are out of the list's order.
std::string entriesInOrder(std::string_view text) {
    std::string out;
    std::string_view previous;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = findLineEnd(text.data(), text.size());
        const std::string_view line = text.substr(0, end);
        if (!first && CompareEntries(previous, line) > 0) return {};
        out.append(line).push_back('\n');
        previous = line;
        first = false;
        std::size_t skip = std::min(end + 1, text.size());
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++skip;
        text.remove_prefix(skip);
    }
    return out;
}

} // namespace

bool readFirstLines(int fd, std::size_t size, std::size_t most, EntryList& list) noexcept {
    try {
        std::string bytes(std::min(size, most), '\0');
        const ssize_t n = sys::pread(fd, bytes.data(), bytes.size(), 0);
        if (n <= 0) return false;
        std::string_view text(bytes.data(), static_cast<std::size_t>(n));
        if (const std::size_t nul = text.find('\0'); nul != text.npos)
            text = text.substr(0, nul);
        else if (static_cast<std::size_t>(n) < size)
            text = text.substr(0, afterLastLineEnd(text.data(), 0, text.size()));
        const std::string entries = entriesInOrder(text);
        if (entries.empty()) return false;
        list.assignText(entries);
        return true;
    } catch (...) {
        return false;
    }
}

ReadToEnd readEntriesToEnd(int fd, std::size_t most, const std::string& name, EntryList& list) {
    std::string text;
    ContentHash hash;
    try {
        forEachChunkToEnd(fd, [&](std::string_view chunk) {
            text.append(chunk);
            if (text.size() >= most) throw FileTooLargeError(name);
            hash.add(chunk);
        });
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    TextSource source(text, list.sizes().twoThreadsFromBytes);
    list.assignLines(source);
    return {text.size(), wholeDigest(hash)};
}

} // namespace kelmor::detail
