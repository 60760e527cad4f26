#include "core/list/write_entries.h"

#include "core/errors.h"
#include "core/text/word_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#ifdef __x86_64__
#include <emmintrin.h>
#endif

namespace kelmor::detail {
namespace {

// Eight bytes give up to 16, and the bytes from the last LF on are stored as
// a whole word after them: a step of the conversion may touch 24 bytes past the cursor.
constexpr std::ptrdiff_t StepReach = 24;
// Room for two of the widest steps below.
constexpr std::size_t MinChunk = 96;

#ifdef __x86_64__
// The conversion sixteen bytes at a time where vectors are there (SSE2 is on
// every x86-64): most of a save's own time goes into it. The same steps as
// the eight-byte one, each store a whole vector: sixteen bytes give up to 32,
// then a last vector, so a step may touch 48 bytes past the cursor, and it
// loads up to 31 bytes from p.
constexpr std::ptrdiff_t VectorStepReach = 48;
constexpr std::ptrdiff_t VectorStepReads = 32;

inline char* convertSixteen(const char* p, char* o) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    if (m == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        return o + 16;
    }
    unsigned done = 0;
    for (; m != 0; m &= m - 1) {
        const auto k = static_cast<unsigned>(__builtin_ctz(m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
        o += k - done;
        *o++ = '\r';
        done = k;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
    return o + (16 - done);
}
#endif

// Eight bytes at p converted to o, each LF becoming CR LF; returns the new
// cursor. Stores up to StepReach bytes past o.
inline char* convertEight(const char* p, char* o) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t w = detail::loadWord(p);
        // The bytes from each LF on are stored as a whole word from the
        // register; those past the next LF are overwritten by the next store.
        std::size_t done = 0;
        for (std::uint64_t m = bytesEqual(w, '\n'); m != 0; m &= m - 1) {
            const std::size_t k = detail::firstMarked(m);
            const std::uint64_t rest = w >> (8 * done);
            std::memcpy(o, &rest, 8);
            o += k - done;
            *o++ = '\r';
            done = k;
        }
        const std::uint64_t rest = w >> (8 * done);
        std::memcpy(o, &rest, 8);
        return o + (8 - done);
    } else {
        for (int i = 0; i < 8; ++i) {
            if (p[i] == '\n') *o++ = '\r';
            *o++ = p[i];
        }
        return o;
    }
}

// The list's text as the file holds it, every LF a CR LF, gathered in a
// chunk that is written out whenever it fills up. The one CR LF conversion:
// sixteen bytes at a time where vectors are there, then eight, then one.
class CrLfWriter {
  public:
    CrLfWriter(const ChunkSink& sink, std::size_t chunkSize)
        : sink_(sink), chunk_(std::make_unique_for_overwrite<char[]>(chunkSize)),
          last_(chunk_.get() + chunkSize), cursor_(chunk_.get()) {}

    void add(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
#ifdef __x86_64__
        p = bySixteen(p, end);
#endif
        p = byEight(p, end);
        byOne(p, end);
    }

    // Writes what is left; returns how many bytes went out in all.
    std::uint64_t finish() {
        flush(cursor_);
        return written_;
    }

  private:
    // Writes the chunk up to o; returns the cursor at the chunk's start.
    char* flush(char* o) {
        const auto used = static_cast<std::size_t>(o - chunk_.get());
        sink_(chunk_.get(), used);
        written_ += used;
        return chunk_.get();
    }

    // Each loop keeps its cursor local: stores through char* could alias a
    // member, which would then be read again at every step.
#ifdef __x86_64__
    const char* bySixteen(const char* p, const char* end) {
        char* o = cursor_;
        for (; end - p >= VectorStepReads; p += 16) {
            if (last_ - o < VectorStepReach) o = flush(o);
            o = convertSixteen(p, o);
        }
        cursor_ = o;
        return p;
    }
#endif

    const char* byEight(const char* p, const char* end) {
        char* o = cursor_;
        for (; end - p >= 8; p += 8) {
            if (last_ - o < StepReach) o = flush(o);
            o = convertEight(p, o);
        }
        cursor_ = o;
        return p;
    }

    void byOne(const char* p, const char* end) {
        char* o = cursor_;
        for (; p != end; ++p) {
            if (last_ - o < 2) o = flush(o);
            if (*p == '\n') *o++ = '\r';
            *o++ = *p;
        }
        cursor_ = o;
    }

    const ChunkSink& sink_;
    const std::unique_ptr<char[]> chunk_;
    char* const last_;
    char* cursor_;
    std::uint64_t written_ = 0;
};

} // namespace

void writeEntries(const EntryList& list, const ChunkSink& sink) {
    CrLfWriter out(sink, std::max<std::size_t>(list.sizes().saveChunk, MinChunk));
    list.forEachBlock([&](std::string_view bytes) { out.add(bytes); });
    const std::uint64_t written = out.finish();
    const auto expected =
        static_cast<std::uint64_t>(list.textSize()) + 2 * static_cast<std::uint64_t>(list.count());
    if (written != expected) throw StreamWriteError();
}

} // namespace kelmor::detail
