#pragma once

// One fuzz input, run against the real core and a plain model of it side by
// side. Shared by the libFuzzer target and the replay test of the usual build.
//
// Input: two bytes (little endian) give the length of the file's bytes, which
// follow; the rest is a sequence of operations. The core runs with tiny
// sizes (the file's length picks one of two sets), so that every cut of the
// load and the save falls many times into a file of a few kilobytes. The working directory must be
// a private one (saves land there), ideally on a memory file system.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelmor::fuzz {

/// Thrown (in the replay build) or reported before abort (in the fuzzer)
/// when the core and the model disagree or an invariant breaks.
struct Mismatch : std::logic_error {
    using std::logic_error::logic_error;
};

/// Whether a mismatch throws Mismatch (true) or aborts (false, the default,
/// so libFuzzer records the input).
void throwOnMismatch(bool on);

void runOne(const std::uint8_t* data, std::size_t size);

/// Builds an input from file bytes and an operation stream.
std::string makeInput(const std::string& file, const std::string& ops);

} // namespace kelmor::fuzz
