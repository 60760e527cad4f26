#pragma once

#include <chrono>
#include <cstdint>

namespace kelmor {

/// The data file's fixed relative name, resolved against the working
/// directory at the moment of each operation.
inline constexpr const char* DictionaryFileName = "kelmor.crc";

/// Limits of the file layer, with the production values; tests set small ones.
struct FileOptions {
    /// A file of this size or more is outside the format: the load refuses
    /// it, and a save refuses a text that would be as large.
    std::int64_t maxFileSize = std::int64_t{1} << 31;
    /// How long a load or a save waits for a lock that another of our
    /// programs holds before it gives up.
    std::chrono::milliseconds lockWait{3000};
};

/// The options every load and save uses.
FileOptions& fileOptions();

} // namespace kelmor
