#pragma once

// The bytes of one block of the list. Internal to the core.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <vector>

namespace kelmor::detail {

/// Gives the whole pages within [p, p + n) back to the system; they read as
/// zeros afterwards.
inline void giveBackPages(const char* p, std::size_t n) noexcept {
    constexpr std::size_t Page = 4096;
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + Page - 1) & ~(Page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(Page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

/// A block's bytes: a vector of its own, or, for a block the load made, a
/// range of the load's one buffer, so that a load keeps one copy of the text.
/// A range stays in place while it only shrinks and becomes a vector of its
/// own when it must grow.
class BlockBytes {
  public:
    BlockBytes() = default;
    BlockBytes(const BlockBytes&) = delete;
    BlockBytes& operator=(const BlockBytes&) = delete;

    /// The bytes at [p, p + n), which outlive this.
    void view(char* p, std::size_t n) noexcept {
        own_ = {};
        view_ = p;
        viewSize_ = n;
    }

    const char* data() const noexcept { return view_ ? view_ : own_.data(); }
    char* data() noexcept { return view_ ? view_ : own_.data(); }
    std::size_t size() const noexcept { return view_ ? viewSize_ : own_.size(); }
    std::size_t capacity() const noexcept { return view_ ? viewSize_ : own_.capacity(); }

    /// Room for n bytes; a range moves into a vector first. Throws
    /// std::bad_alloc, changing nothing.
    void reserve(std::size_t n) {
        if (!view_) return own_.reserve(n);
        std::vector<char> own;
        own.reserve(n > viewSize_ ? n : viewSize_);
        own.assign(view_, view_ + viewSize_);
        giveBack();
        own_ = std::move(own);
        view_ = nullptr;
    }

    /// Inserts count copies of c at off, within the capacity reserved.
    void insert(std::size_t off, std::size_t count, char c) {
        own_.insert(own_.begin() + static_cast<std::ptrdiff_t>(off), count, c);
    }

    void erase(std::size_t from, std::size_t to) noexcept {
        if (!view_) {
            own_.erase(own_.begin() + static_cast<std::ptrdiff_t>(from),
                       own_.begin() + static_cast<std::ptrdiff_t>(to));
            return;
        }
        std::memmove(view_ + from, view_ + to, viewSize_ - to);
        viewSize_ -= to - from;
    }

    /// Keeps the first n bytes.
    void shrinkTo(std::size_t n) noexcept {
        if (view_)
            viewSize_ = n;
        else
            own_.resize(n);
    }

    /// Becomes a vector holding [p, p + n). Throws std::bad_alloc.
    void assign(const char* p, std::size_t n) {
        std::vector<char> own(p, p + n);
        giveBack();
        own_ = std::move(own);
        view_ = nullptr;
    }

  private:
    // The whole pages of a range left behind go back to the system.
    void giveBack() noexcept {
        if (view_) giveBackPages(view_, viewSize_);
    }

    std::vector<char> own_;
    char* view_ = nullptr;
    std::size_t viewSize_ = 0;
};

} // namespace kelmor::detail
