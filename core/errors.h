#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace kelmor {

/// Base of every failure a dictionary operation raises. what() is the exact
/// English text the error box shows (before its final-period rule).
///
/// A fixed text is kept as it is, so the errors raised when memory has run
/// out can be raised without allocating.
class DictionaryError : public std::exception {
  public:
    explicit DictionaryError(const char* fixedText) noexcept : text_(fixedText) {}
    explicit DictionaryError(std::string text)
        : owned_(std::make_shared<const std::string>(std::move(text))), text_(owned_->c_str()) {}
    const char* what() const noexcept override { return text_; }

    /// Why, beyond what(), for standard error: empty unless given.
    const std::string& reason() const noexcept {
        static const std::string none;
        return reason_ ? *reason_ : none;
    }
    void setReason(std::string why) {
        reason_ = std::make_shared<const std::string>(std::move(why));
    }

  private:
    std::shared_ptr<const std::string> owned_;
    std::shared_ptr<const std::string> reason_;
    const char* text_;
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
