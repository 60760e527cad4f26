#pragma once

// Large arrays that the load fills once. On the machines measured, a page
// fault per 4 KiB page of fresh memory costs the load of a large file about
// as much as a sort pass over it; having the kernel map the pages in one call
// costs less than half of that. Huge pages cost less again where the kernel
// has them free, and more where it must first make them, which it must for
// a load right after another program freed much memory: which pages a
// mapping takes is chosen by measurement (below).

#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace kelmor {

/// Which pages fresh memory asks for: by the rule below, or (for the
/// benchmark, which measures each against the other) always one kind.
enum class FreshPages { ByRule, Huge, Plain };

inline FreshPages& freshPagesChoice() noexcept {
    static FreshPages choice = FreshPages::ByRule;
    return choice;
}

/// Whether a fresh mapping of size bytes is to be given huge pages: never,
/// by the rule. Measured side by side on this project's machine, each load
/// right after a large sort (bench/README.md), plain pages made the loads of
/// 1 000 000 entries a fifth faster, in order and out of it, and those of
/// 10 000 000 entries a fifth to a quarter faster: the kernel has to compact
/// memory to find huge pages after another program has used it. The
/// benchmark asks for them to measure them again.
inline bool wantHugePages(std::size_t) noexcept {
    return freshPagesChoice() == FreshPages::Huge;
}

/// Asks for huge pages, or for none, for the whole of a fresh mapping of
/// size bytes. Only a hint.
inline void advisePages(void* p, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    ::madvise(p, size, wantHugePages(size) ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

/// Maps in the pages under [p, p + size), which must be untouched, for
/// writing now rather than one fault at a time. Only a hint: an older kernel
/// ignores it.
inline void populateForWrite(void* p, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t Page = 4096;
    const auto from = reinterpret_cast<std::uintptr_t>(p) & ~(Page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(p) + size;
    if (size >= 4 * Page) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
#endif
}

/// n uninitialised elements of a trivial type in a mapping of their own,
/// mapped in at once (or later, a range at a time) and given back to the
/// system when freed. (Where the kernel cannot map them in at once, they
/// fault in as they are used.) Throws std::bad_alloc.
template <typename T> class FreshArray {
  public:
    enum class Map { Now, Later };

    FreshArray() = default;
    explicit FreshArray(std::size_t n, Map when = Map::Now) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        if (n == 0) return;
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        advisePages(p, n * sizeof(T));
        if (when == Map::Now) populateForWrite(p, n * sizeof(T));
        data_ = static_cast<T*>(p);
        bytes_ = n * sizeof(T);
    }
    FreshArray(FreshArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    FreshArray& operator=(FreshArray&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(bytes_, o.bytes_);
        return *this;
    }
    ~FreshArray() {
        if (data_) ::munmap(data_, bytes_);
    }

    T* get() const noexcept { return data_; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

    /// Maps in elements [from, from + n) of an array made Map::Later, before
    /// they are first written.
    void mapIn(std::size_t from, std::size_t n) const noexcept {
        if (n > 0) populateForWrite(data_ + from, n * sizeof(T));
    }

    /// The same memory as an array of U, its contents kept: memory that one
    /// step of a load has done with serves the next without the kernel
    /// clearing fresh pages for it.
    template <typename U> FreshArray<U> reuseAs() && noexcept {
        FreshArray<U> out;
        out.data_ = reinterpret_cast<U*>(std::exchange(data_, nullptr));
        out.bytes_ = std::exchange(bytes_, 0);
        return out;
    }

    /// Gives the pages past the first n elements back to the system.
    void keepFirst(std::size_t n) noexcept {
        constexpr std::size_t Page = 4096;
        const std::size_t keep = (n * sizeof(T) + Page - 1) / Page * Page;
        if (!data_ || keep >= bytes_) return;
        if (keep == 0) {
            ::munmap(data_, bytes_);
            data_ = nullptr;
            bytes_ = 0;
            return;
        }
        ::munmap(reinterpret_cast<char*>(data_) + keep, bytes_ - keep);
        bytes_ = keep;
    }

  private:
    template <typename> friend class FreshArray;
    T* data_ = nullptr;
    std::size_t bytes_ = 0;
};

} // namespace kelmor
