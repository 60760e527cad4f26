// floor-probe MODE FILE
//
// What this machine takes for the work no load can avoid, timed inside the
// process as kelmor-bench times its load, and printed as one line:
//   ms=X rss_mb=X
// Modes:
//   read FILE        F: the file read into fresh memory of 4 KiB pages, mapped
//                    in at once
//   read-huge FILE   the same into huge pages
//   plain FILE       P: a plain load into 4 KiB pages: the file read, its line
//                    starts found, an LSD radix sort on each line's first
//                    eight bytes, ties keyed again by the next eight and
//                    finished by memcmp
//   touch MB         MB of fresh 4 KiB pages mapped in (touch-huge: huge ones)
// Run each in a fresh process, after a large sort, on the cores the load
// gets (bench/run-table does).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// size bytes of fresh memory, every page mapped in before it is returned.
char* fresh(std::size_t size, bool huge) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) die("mmap");
    ::madvise(p, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    if (::madvise(p, size, MADV_POPULATE_WRITE) != 0) {
        // An older kernel: one write a page.
        for (std::size_t i = 0; i < size; i += 4096)
            static_cast<volatile char*>(p)[i] = 0;
    }
    return static_cast<char*>(p);
}

// The file's bytes in fresh memory, padded with zeros for keys read past
// the last line.
char* readFile(const char* path, std::size_t& size, bool huge) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) die("fstat");
    size = static_cast<std::size_t>(st.st_size);
    char* buf = fresh(size + 16, huge);
    for (std::size_t got = 0; got < size;) {
        const ssize_t r = ::read(fd, buf + got, size - got);
        if (r <= 0) die("read");
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return buf;
}

// The first eight bytes as a number, the first most significant, 0 past
// the line's end (the buffer is padded).
std::uint64_t rawKey(const unsigned char* p, std::size_t len) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w = __builtin_bswap64(w);
    return len >= 8 ? w : len == 0 ? 0 : w & ~std::uint64_t{0} << (64 - 8 * len);
}

struct Line {
    std::uint64_t key;
    std::uint32_t at, len;
};

// Returns a sum of the sorted order, so that none of the work is left out.
std::uint64_t plainLoad(const char* path) {
    std::size_t size = 0;
    char* const buf = readFile(path, size, false);
    const auto* u = reinterpret_cast<const unsigned char*>(buf);
    std::size_t n = 0;
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + size - p)));
         ++p)
        ++n;
    n += size > 0 && buf[size - 1] != '\n';
    auto* a = reinterpret_cast<Line*>(fresh(n * sizeof(Line) + 1, false));
    auto* b = reinterpret_cast<Line*>(fresh(n * sizeof(Line) + 1, false));
    // Line starts and keys, CR LF or LF at each end, and the counts of every
    // digit of the keys.
    std::vector<std::uint32_t> counts(4 << 16);
    std::size_t k = 0;
    for (std::size_t at = 0; at < size;) {
        const void* lf = std::memchr(buf + at, '\n', size - at);
        const std::size_t end =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf) : size;
        std::size_t len = end - at;
        if (len > 0 && buf[end - 1] == '\r') --len;
        const std::uint64_t key = rawKey(u + at, len);
        a[k++] = {key, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(len)};
        for (int d = 0; d < 4; ++d)
            ++counts[(std::size_t{static_cast<unsigned>(d)} << 16) + (key >> (16 * d) & 0xFFFF)];
        at = end + 1;
    }
    // LSD radix, 16 bits a pass; a digit every key shares costs no pass.
    for (int d = 0; d < 4; ++d) {
        const int shift = 16 * d;
        std::uint32_t* const count = counts.data() + (std::size_t{static_cast<unsigned>(d)} << 16);
        if (n > 0 && count[a[0].key >> shift & 0xFFFF] == n) continue;
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v < (1 << 16); ++v)
            sum += std::exchange(count[v], sum);
        for (std::size_t i = 0; i < n; ++i)
            b[count[a[i].key >> shift & 0xFFFF]++] = a[i];
        std::swap(a, b);
    }
    // Runs of equal keys keyed again by their next eight bytes, then by
    // memcmp of the rest.
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && a[j].key == a[i].key)
            ++j;
        if (j - i > 1 && a[i].len > 8) {
            for (std::size_t q = i; q < j; ++q)
                a[q].key = a[q].len > 8 ? rawKey(u + a[q].at + 8, a[q].len - 8) : 0;
            std::sort(a + i, a + j, [u](const Line& x, const Line& y) {
                if (x.key != y.key) return x.key < y.key;
                const std::size_t m = std::min(x.len, y.len);
                const int c = m > 16 ? std::memcmp(u + x.at + 16, u + y.at + 16, m - 16) : 0;
                return c != 0 ? c < 0 : x.len != y.len ? x.len < y.len : x.at < y.at;
            });
        }
        i = j;
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; i += 97)
        sum += a[i].at;
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: floor-probe read|read-huge|plain FILE | touch|touch-huge MB\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto start = Clock::now();
    std::uint64_t sum = 0;
    if (mode == "read" || mode == "read-huge") {
        std::size_t size = 0;
        const char* buf = readFile(argv[2], size, mode == "read-huge");
        sum = static_cast<unsigned char>(buf[size / 2]);
    } else if (mode == "plain") {
        sum = plainLoad(argv[2]);
    } else if (mode == "touch" || mode == "touch-huge") {
        const auto bytes = static_cast<std::size_t>(std::atof(argv[2]) * 1024 * 1024);
        sum = static_cast<unsigned char>(fresh(bytes, mode == "touch-huge")[bytes / 2]);
    } else {
        std::fprintf(stderr, "floor-probe: no mode %s\n", mode.c_str());
        return 2;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("ms=%.2f rss_mb=%.1f sum=%llu\n", ms, static_cast<double>(ru.ru_maxrss) / 1024.0,
                static_cast<unsigned long long>(sum));
    return 0;
}
