#pragma once

// The one order of the list, kept in one place.
//
// Entries compare byte by byte through a weight per byte; the first difference
// decides and a proper prefix sorts first. A byte that is not a letter weighs
// its own value (0..255). Latin capitals weigh as their small letters. The 33
// letters of the Russian alphabet weigh above every byte, in alphabet order
// (а 256 ... е 261, ё 262, ж 263 ... я 288), capitals as small letters. The
// code page's other letters weigh as their small form's byte. Entries whose
// weights are all equal (they differ only in case) fall back to raw unsigned
// bytes, so only byte-identical entries are equal.

#include <array>
#include <cstdint>

namespace kelmor::order {

/// Weight of each byte, as above.
extern const std::array<std::uint16_t, 256> Weight;

/// The same order packed into one byte: 1 + the rank of the byte's weight
/// among all weights that occur, so 0 is free to mark the end of an entry in
/// sort keys. Equal weights give equal ranks.
extern const std::array<std::uint8_t, 256> Rank;

} // namespace kelmor::order
