// kelmor-bench FILE [--query Q] [--pages rule|huge|plain] [--load-only]
// kelmor-bench FILE --save-sorted OUT
//
// Times the core's load, search, add, delete and save on a copy of FILE,
// through the same calls the editor makes, and prints one line:
//   entries=N load_ms=X find_ms=X add_us=X delete_us=X save_ms=X peak_rss_mb=X
// --pages makes fresh memory always take huge pages or plain ones rather than
// the core's rule, so that each can be measured against the other;
// --load-only stops after the load (the other figures then read 0).
// --save-sorted loads FILE and saves it to OUT, as the editor saves it: in
// the list's order.

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/errors.h"
#include "core/list/fresh_memory.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Presses = 1000;
// Matches no entry make-dictionary writes: its Latin syllables never hold q.
constexpr const char* DefaultQuery = "qzqzq";

// Unwinds to main, so the temporary directory is removed on the way.
struct BenchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) {
    throw BenchFailure(what);
}

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Copies in the kernel, so the file's bytes never pass through this process
// and the peak memory read after the load is the load's own.
void copyInKernel(const char* from, const std::string& to) {
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(errnoText(std::string("cannot open ") + from));
    struct stat st {};
    if (::fstat(in, &st) != 0) fail(errnoText(std::string("cannot stat ") + from));
    if (!S_ISREG(st.st_mode)) fail(std::string(from) + " is not a regular file");
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) fail(errnoText("cannot create " + to));
    off_t left = st.st_size;
    bool useSendfile = false;
    while (left > 0) {
        ssize_t n = -1;
        if (!useSendfile) {
            n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                useSendfile = true;
                continue;
            }
        } else {
            n = ::sendfile(out, in, nullptr, static_cast<std::size_t>(left));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errnoText(std::string("cannot copy ") + from));
        if (n == 0) fail(std::string(from) + " shrank while it was being copied");
        left -= n;
    }
    // On disk before the timing starts, so the save's sync does not also pay
    // for writing the copy.
    if (::fsync(out) != 0 || ::close(out) != 0) fail(errnoText("cannot write " + to));
    ::close(in);
}

// A fresh directory that is removed again however the run ends.
struct WorkDir {
    std::filesystem::path path;
    std::filesystem::path previous;
    WorkDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "kelmor-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) fail(errnoText("cannot make a temporary directory"));
        path = tmpl;
        previous = std::filesystem::current_path();
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::current_path(previous, ec);
        std::filesystem::remove_all(path, ec);
    }
};

class SilentNotifier : public kelmor::Notifier {
  public:
    void message(std::string_view text) override {
        if (text == kelmor::NotFoundMessage) ++notFound;
    }
    int notFound = 0;
};

// Distinct Cyrillic words spread over the alphabet, so the adds land all
// over the list rather than in one block.
std::string newWord(std::mt19937& rng, int n) {
    std::string w;
    const int len = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < len; ++i)
        w.push_back(static_cast<char>(0xE0 + rng() % 32));
    // A suffix from n keeps every word distinct.
    w.push_back(static_cast<char>(0xFC)); // ь
    do {
        w.push_back(static_cast<char>(0xE0 + n % 32));
        n /= 32;
    } while (n > 0);
    return w;
}

} // namespace

int run(int argc, char** argv) {
    const char* file = nullptr;
    std::string query = DefaultQuery;
    std::string sortedOut;
    bool loadOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--query" && i + 1 < argc) {
            query = argv[++i];
        } else if (arg == "--save-sorted" && i + 1 < argc) {
            sortedOut = std::filesystem::absolute(argv[++i]).string();
        } else if (arg == "--load-only") {
            loadOnly = true;
        } else if (arg == "--pages" && i + 1 < argc) {
            const std::string pages = argv[++i];
            if (pages == "huge")
                kelmor::freshPagesChoice() = kelmor::FreshPages::Huge;
            else if (pages == "plain")
                kelmor::freshPagesChoice() = kelmor::FreshPages::Plain;
            else if (pages != "rule")
                fail("--pages takes rule, huge or plain");
        } else if (!file && !arg.starts_with("-")) {
            file = argv[i];
        } else {
            std::fprintf(stderr, "usage: kelmor-bench FILE [--query Q] [--pages rule|huge|plain] "
                                 "[--load-only] | FILE --save-sorted OUT\n");
            return 2;
        }
    }
    if (!file) {
        std::fprintf(stderr, "usage: kelmor-bench FILE [--query Q] [--pages rule|huge|plain] "
                             "[--load-only] | FILE --save-sorted OUT\n");
        return 2;
    }
    if (query.empty()) fail("the query must not be empty");

    const std::string source = std::filesystem::absolute(file).string();
    WorkDir dir;
    copyInKernel(source.c_str(), (dir.path / kelmor::DictionaryFileName).string());
    std::filesystem::current_path(dir.path);

    SilentNotifier notifier;
    kelmor::Dictionary dict(&notifier);
    const char* step = "load";
    try {
        auto t = Clock::now();
        kelmor::LoadDictionary(dict);
        const double loadMs = msSince(t);
        struct rusage ru {};
        ::getrusage(RUSAGE_SELF, &ru);
        const double peakMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
        dict.resetStartState();
        const std::int32_t entries = dict.list().count();
        if (!sortedOut.empty()) {
            kelmor::SaveDictionary(dict);
            std::filesystem::copy_file(kelmor::DictionaryFileName, sortedOut,
                                       std::filesystem::copy_options::overwrite_existing);
            return 0;
        }
        if (loadOnly) {
            std::printf("entries=%d load_ms=%.1f find_ms=0 add_us=0 delete_us=0 save_ms=0 "
                        "peak_rss_mb=%.1f\n",
                        entries, loadMs, peakMb);
            return 0;
        }

        // Press "find" until the walk has reached the end of the list: the
        // cursor is back before the start then (after the last hit, or after
        // "not found"; at once for an empty list).
        step = "search";
        t = Clock::now();
        for (std::int64_t presses = 0;; ++presses) {
            if (presses > entries) fail("the search walk never reached the end of the list");
            dict.FindNext(query);
            if (notifier.notFound > 0 || dict.SearchCursor == -1) break;
        }
        const double findMs = msSince(t);

        step = "add";
        std::mt19937 rng(20261231);
        std::chrono::nanoseconds addTime{};
        for (int i = 0; i < Presses; ++i) {
            std::string word = newWord(rng, i);
            std::string translation = "bench " + std::to_string(i);
            t = Clock::now();
            dict.AddEntry(word, translation);
            addTime += Clock::now() - t;
        }
        if (dict.list().count() != entries + Presses) fail("an add press did not add its entry");

        step = "delete";
        std::chrono::nanoseconds deleteTime{};
        for (int i = 0; i < Presses; ++i) {
            dict.list().selectByUser(static_cast<std::int32_t>(rng() % dict.list().count()));
            t = Clock::now();
            dict.countChange();
            dict.RemoveSelected();
            deleteTime += Clock::now() - t;
        }
        if (dict.list().count() != entries) fail("a delete press did not delete its entry");

        step = "save";
        t = Clock::now();
        kelmor::SaveDictionary(dict);
        const double saveMs = msSince(t);

        const auto perPressUs = [](std::chrono::nanoseconds total) {
            return std::chrono::duration<double, std::micro>(total).count() / Presses;
        };
        std::printf("entries=%d load_ms=%.1f find_ms=%.2f add_us=%.1f delete_us=%.1f save_ms=%.1f "
                    "peak_rss_mb=%.1f\n",
                    entries, loadMs, findMs, perPressUs(addTime), perPressUs(deleteTime), saveMs,
                    peakMb);
    } catch (const BenchFailure&) {
        throw;
    } catch (const std::exception& e) {
        fail(std::string(step) + " failed: " + e.what());
    }
    if (std::fflush(stdout) != 0) fail(errnoText("cannot write the result"));
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelmor-bench: %s\n", e.what());
        return 1;
    }
}
