#pragma once

// Where the core's fast paths cut their work: the save's write chunk, the
// list's blocks and the sizes from which the load's passes run on two
// threads. Only speed depends on them, so the tests and the fuzz target run
// with tiny ones to cross every cut thousands of times on small inputs.

#include <cstddef>
#include <cstdint>

namespace kelmor {

struct BoundarySizes {
    /// Bytes the save gathers before each write (it takes at least 96).
    std::size_t saveChunk = std::size_t{1} << 20;
    /// Bytes the load reads the file in at a time: a chunk stays in the
    /// core's own cache while its lines are looked at.
    std::size_t loadChunk = std::size_t{1} << 18;
    /// Bytes the load fills each block of the list with; an insert splits a
    /// block that grows past twice as much.
    std::size_t blockTarget = 32 * 1024;
    /// Lines from which the sort's tie pass and the copy into blocks run in
    /// two halves at once.
    std::size_t twoThreadsFromLines = std::size_t{1} << 16;
    /// Bytes of lines that begin alike (in their first two bytes) that the
    /// load sorts on their own, at least: beyond a sixteenth of the text and
    /// this, it sorts all the lines by their keys instead, which needs no
    /// room for any one such group.
    std::size_t bucketBytesFloor = 256 * 1024;
    /// Bytes from which the line rules, the line count, the keys and the radix
    /// passes run in two halves at once, and a search scans a block (a long
    /// entry's) in two halves.
    std::size_t twoThreadsFromBytes = std::size_t{1} << 20;
    /// Blocks a search press scans on its own thread first, where most
    /// presses end (a megabyte or two).
    std::size_t findAloneBlocks = 32;
    /// Blocks left after those from which the rest of a press is scanned in
    /// two halves at once.
    std::size_t twoThreadsFromBlocks = 128;
    /// Bytes of the replaced file from which a save leaves closing it (and so
    /// freeing its blocks) to a thread of its own.
    std::uint64_t closeReplacedApartFrom = std::uint64_t{16} << 20;
};

} // namespace kelmor
