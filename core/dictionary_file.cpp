#include "dictionary_file.h"

#include "errors.h"
#include "fresh_memory.h"
#include "locked_file.h"
#include "sys_calls.h"
#include "two_threads.h"
#include "word_bytes.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kelmor {
namespace {

using detail::bytesEqual;
using detail::Fd;
using detail::firstMarked;
using detail::loadWord;
using detail::openLocked;

constexpr off_t MaxFileSize = off_t{1} << 31;

struct Normalized {
    std::size_t end; // where the part's output ends
    bool textEnded;  // a NUL ended the text there
};

// The CR and NUL bytes of w, as bytesEqual marks them.
constexpr std::uint64_t crOrNulIn(std::uint64_t w) noexcept {
    return bytesEqual(w, '\r') | bytesEqual(w, '\0');
}

// Applies the line rules to buf[from, to) in place, towards from: CR LF, LF
// and CR each end a line, and a NUL ends the text, its last line followed
// by '\n'. from must start a line and to must end the buffer or follow a
// '\n'. Reads and writes nothing outside the part.
Normalized normalizePart(char* buf, std::size_t from, std::size_t to) {
    std::size_t r = from, w = from;
    for (;;) {
        // Whole words are copied while they hold no CR or NUL: their bytes
        // then all belong to the output, and since w <= r a copy overwrites
        // nothing still to be read.
        std::uint64_t special = 0;
        while (r + 8 <= to && (special = crOrNulIn(loadWord(buf + r))) == 0) {
            std::memmove(buf + w, buf + r, 8);
            r += 8;
            w += 8;
        }
        const std::size_t k =
            special != 0
                ? firstMarked(special)
                : detail::findMarked(buf + r, to - r, [](std::uint64_t x) { return crOrNulIn(x); });
        for (std::size_t i = 0; i < k; ++i)
            buf[w + i] = buf[r + i];
        r += k;
        w += k;
        if (r == to) return {w, false};
        if (buf[r] == '\0') {
            if (w > from && buf[w - 1] != '\n') buf[w++] = '\n';
            return {w, true};
        }
        buf[w++] = '\n';
        ++r;
        if (r < to && buf[r] == '\n') ++r;
    }
}

// Applies the line rules to the size bytes of buf, which has room for one
// more, and returns the new length: every line comes out followed by one
// '\n'. A large text is done in two parts at once, split after a '\n', the
// second part moved up behind the first after.
std::size_t normalizeLines(char* buf, std::size_t size, std::size_t twoThreadsFrom) {
    std::size_t cut = size;
    if (size >= twoThreadsFrom) {
        const void* nl = std::memchr(buf + size / 2, '\n', size - size / 2);
        if (nl) cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
    }
    Normalized parts[2] = {{0, false}, {cut, false}};
    InTwoParts(cut < size, [&](int k) {
        parts[k] = k == 0 ? normalizePart(buf, 0, cut) : normalizePart(buf, cut, size);
    });
    if (parts[0].textEnded) return parts[0].end;
    std::size_t length = parts[0].end;
    if (cut < size) {
        std::memmove(buf + length, buf + cut, parts[1].end - cut);
        length += parts[1].end - cut;
        if (parts[1].textEnded) return length;
    }
    // The end of the text ends its last line, as a NUL would.
    if (length > 0 && buf[length - 1] != '\n') buf[length++] = '\n';
    return length;
}

} // namespace

void LoadDictionary(EntryList& list) {
    const std::string name = DictionaryFileName;
    Fd fd;
    struct stat st {};
    openLocked<FileOpenError>(name, LOCK_SH, fd, st, false);
    if (!S_ISREG(st.st_mode)) throw FileOpenError(name);
    if (st.st_size >= MaxFileSize) throw FileTooLargeError(name);

    const auto size = static_cast<std::size_t>(st.st_size);
    FreshArray<char> buf;
    try {
        buf = FreshArray<char>(size + 1);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = sys::read(fd.get(), buf.get() + got, size - got);
        if (n < 0) throw StreamReadError();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < size) throw StreamReadError();

    const std::size_t length = normalizeLines(buf.get(), size, list.sizes().twoThreadsFromBytes);
    list.assignText({buf.get(), length});
}

} // namespace kelmor
