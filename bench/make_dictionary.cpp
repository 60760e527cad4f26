// Writes a synthetic dictionary for the benchmarks and the tests at scale:
//
//     kelmor-make-dictionary [--seed N] [--plain] ENTRIES FILE
//
// ENTRIES lines in the data file's format (Windows-1251, CR LF after every
// line), in no order. Most are entries as the editor adds them, " word -
// translation ", the word one made-up word and the translation one to three,
// nine in ten of the words Cyrillic and the rest Latin, some capitalised;
// about one line in fifty is of another shape the file may hold (a phrase
// with no " - ", a line without its spaces). No line is empty or blanks only:
// those sort first, and a real dictionary does not open on a screen of them.
// --plain writes only the editor's shape. The same seed gives the same file.
// The Latin syllables hold no "q", so a word of q's matches no entry.

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace {

// splitmix64: small, fast, and the same sequence everywhere.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // 0 .. n-1.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

  private:
    std::uint64_t state_;
};

// Two-letter syllables. The Cyrillic ones, in Windows-1251, use every letter
// of the alphabet (ё, ъ and ь among them), so the order's weights all come
// into play.
constexpr std::string_view latin[] = {"ka", "lo", "mi", "nu", "ra", "se", "ti", "vo",
                                      "ha", "ys", "on", "ug", "ef", "ib", "ad", "ez"};
constexpr std::string_view cyrillic[] = {
    "\xe1\xe0", "\xe2\xe0", "\xe3\xe0", "\xe4\xe0", "\xe6\xe5", "\xe7\xe8", "\xea\xe8", "\xeb\xee",
    "\xec\xe0", "\xed\xf3", "\xef\xe5", "\xf0\xee", "\xf1\xe0", "\xf2\xf3", "\xf5\xe0", "\xf6\xe5",
    "\xf7\xe8", "\xf8\xe0", "\xf9\xf3", "\xfa\xe5", "\xfc\xee", "\xfb\xea", "\xfd\xf5", "\xfe\xed",
    "\xff\xec", "\xe0\xeb", "\xe0\xf2", "\xe5\xe9", "\xe5\xf0", "\xe8\xed", "\xee\xf0", "\xee\xf1",
    "\xf3\xf4", "\xb8\xe6", "\xe9\xee", "\xe4\xfc"};

// A capital of the byte c, a small letter of either alphabet.
char capital(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') return static_cast<char>(b - 'a' + 'A');
    if (b >= 0xE0) return static_cast<char>(b - 0x20); // а..я -> А..Я
    if (b == 0xB8) return static_cast<char>(0xA8);     // ё -> Ё
    return c;
}

// One made-up word: one to five syllables.
void word(Random& rng, std::string& out) {
    const bool isLatin = rng.below(10) == 0;
    const std::size_t start = out.size();
    for (std::uint32_t n = 1 + rng.below(5); n > 0; --n)
        out +=
            isLatin ? latin[rng.below(std::size(latin))] : cyrillic[rng.below(std::size(cyrillic))];
    if (rng.below(100) < 15) out[start] = capital(out[start]);
}

void words(Random& rng, std::uint32_t count, std::string& out) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        word(rng, out);
    }
}

void line(Random& rng, bool plain, std::string& out) {
    const std::uint32_t shape = plain ? 0 : rng.below(1000);
    if (shape < 980) { // " word - translation "
        out += ' ';
        word(rng, out);
        out += " - ";
        words(rng, 1 + rng.below(3), out);
        out += ' ';
    } else if (shape < 990) { // a phrase with its spaces but no " - "
        out += ' ';
        words(rng, 2 + rng.below(3), out);
        out += ' ';
    } else { // words without the spaces around them
        words(rng, 1 + rng.below(2), out);
    }
    out += "\r\n";
}

int usage(std::FILE* to, int status) {
    std::fputs("Usage: kelmor-make-dictionary [--seed N] [--plain] ENTRIES FILE\n"
               "Writes ENTRIES lines of a synthetic kelmor.crc to FILE (- for standard output).\n",
               to);
    return status;
}

bool number(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1, entries = 0;
    bool plain = false;
    const char* path = nullptr;
    bool haveEntries = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(stdout, 0);
        if (arg == "--plain") {
            plain = true;
        } else if (arg == "--seed") {
            if (++i == argc || !number(argv[i], seed)) return usage(stderr, 2);
        } else if (!haveEntries) {
            if (!number(arg, entries)) return usage(stderr, 2);
            haveEntries = true;
        } else if (!path) {
            path = argv[i];
        } else {
            return usage(stderr, 2);
        }
    }
    if (!path) return usage(stderr, 2);

    std::FILE* out = std::strcmp(path, "-") == 0 ? stdout : std::fopen(path, "wb");
    if (!out) {
        std::fprintf(stderr, "kelmor-make-dictionary: cannot write %s: %s\n", path,
                     std::strerror(errno));
        return 1;
    }
    Random rng(seed);
    std::string chunk;
    chunk.reserve(1 << 20);
    for (std::uint64_t i = 0; i < entries; ++i) {
        line(rng, plain, chunk);
        if (chunk.size() >= (1u << 20) - 256 || i + 1 == entries) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) break;
            chunk.clear();
        }
    }
    if (std::ferror(out) || std::fclose(out) != 0) {
        std::fprintf(stderr, "kelmor-make-dictionary: writing %s failed\n", path);
        return 1;
    }
    return 0;
}
