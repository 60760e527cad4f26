#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelmor {

/// Base of every failure a dictionary operation raises. what() is the exact
/// English text the error box shows (before its final-period rule).
class DictionaryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// "Cannot open file kelmor.crc": missing, unreadable, or held by a save.
class FileOpenError : public DictionaryError {
  public:
    explicit FileOpenError(const std::string& name) : DictionaryError("Cannot open file " + name) {}
};

/// "Cannot create file kelmor.crc": the file or its folder cannot be written,
/// or another of our programs holds the file.
class FileCreateError : public DictionaryError {
  public:
    explicit FileCreateError(const std::string& name)
        : DictionaryError("Cannot create file " + name) {}
};

/// "Stream write error": a write, flush or close of the new file failed or was short.
class StreamWriteError : public DictionaryError {
  public:
    StreamWriteError() : DictionaryError("Stream write error") {}
};

/// "Stream read error": the read failed or delivered fewer bytes than the size.
class StreamReadError : public DictionaryError {
  public:
    StreamReadError() : DictionaryError("Stream read error") {}
};

/// "File too large: kelmor.crc": 2 GiB or more, outside the format.
class FileTooLargeError : public DictionaryError {
  public:
    explicit FileTooLargeError(const std::string& name)
        : DictionaryError("File too large: " + name) {}
};

/// "Out of memory": the buffer for the whole file could not be allocated.
class OutOfMemoryError : public DictionaryError {
  public:
    OutOfMemoryError() : DictionaryError("Out of memory") {}
};

/// "Unable to insert a line": the list is full or out of memory.
class InsertError : public DictionaryError {
  public:
    InsertError() : DictionaryError("Unable to insert a line") {}
};

/// "List index out of bounds (%d)".
class IndexError : public DictionaryError {
  public:
    explicit IndexError(std::int32_t index)
        : DictionaryError("List index out of bounds (" + std::to_string(index) + ")") {}
};

} // namespace kelmor
