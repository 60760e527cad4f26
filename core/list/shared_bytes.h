#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelmor {

/// Bytes that never change, shared by whoever holds them: the display and
/// the list share a long entry this way rather than each keep a copy of it.
class SharedBytes {
  public:
    SharedBytes() = default;
    /// bytes, kept alive (and unchanged) for as long as keep is.
    SharedBytes(std::shared_ptr<const void> keep, std::string_view bytes) noexcept
        : keep_(std::move(keep)), bytes_(bytes) {}

    /// A copy of head followed by tail. Throws std::bad_alloc.
    static SharedBytes copyOf(std::string_view head, std::string_view tail = {}) {
        auto text = std::make_shared<std::string>();
        text->reserve(head.size() + tail.size());
        text->append(head).append(tail);
        const std::string_view bytes = *text;
        return {std::move(text), bytes};
    }

    std::string_view view() const noexcept { return bytes_; }
    const char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

  private:
    std::shared_ptr<const void> keep_;
    std::string_view bytes_;
};

} // namespace kelmor
