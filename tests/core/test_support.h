#pragma once

// A private working directory per test, since the dictionary file's name is
// relative to it.

#include "core/dictionary_file.h"
#include "core/list/entry_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelmor::testing {

/// Whether this is the thread sanitizer's build, which starts no thread in
/// a child of a threaded fork().
#if defined(__SANITIZE_THREAD__)
inline constexpr bool ThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool ThreadSanitizer = true;
#else
inline constexpr bool ThreadSanitizer = false;
#endif
#else
inline constexpr bool ThreadSanitizer = false;
#endif

class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::string tmpl = (baseDir() / "kelmor-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
        // Outside the folder, so the copies an in-place save makes are no
        // stray files there.
        cache_ = dir_.string() + ".cache";
        std::filesystem::create_directory(cache_);
        ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        fileOptions() = FileOptions{};
        fileOptions().lockWait = std::chrono::milliseconds(0);
    }
    // Where the private folder is made.
    virtual std::filesystem::path baseDir() const { return std::filesystem::temp_directory_path(); }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::remove_all(cache_, ec);
        fileOptions() = FileOptions{};
    }

    static void writeFile(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string readFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary | std::ios::ate);
        if (!in) return {};
        std::string out(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0).read(out.data(), static_cast<std::streamsize>(out.size()));
        return out;
    }
    // Names in the directory other than kelmor.crc and the given ones.
    std::vector<std::string> strayFiles(std::vector<std::string> known = {}) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const auto name = e.path().filename().string();
            if (name == "kelmor.crc") continue;
            if (std::find(known.begin(), known.end(), name) != known.end()) continue;
            out.push_back(name);
        }
        return out;
    }

    std::filesystem::path dir_;
    std::filesystem::path cache_; // XDG_CACHE_HOME for the test

  private:
    std::filesystem::path previous_;
};

// The same in memory where there is a memory file system, for tests that
// save many times or save large files: they need not wait for a disk.
class InMemoryDir : public InTempDir {
  protected:
    std::filesystem::path baseDir() const override {
        return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : InTempDir::baseDir();
    }
};

/// Whether name is one of the hidden files a save of this process makes
/// beside a file: prefix (".kelmor.crc."), six letters or digits, ".", this
/// machine's name, ".", this process's id.
inline bool isSaveTemporary(const std::string& name, const std::string& prefix) {
    const std::string tail = "." + std::to_string(::getpid());
    if (name.size() < prefix.size() + 6 + 2 + tail.size() || name.rfind(prefix, 0) != 0 ||
        !name.ends_with(tail))
        return false;
    const auto isLetter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    const std::string_view mid(name.data() + prefix.size(),
                               name.size() - prefix.size() - tail.size());
    return std::all_of(mid.begin(), mid.begin() + 6, isLetter) && mid[6] == '.' &&
           std::all_of(mid.begin() + 7, mid.end(), [&](char c) { return isLetter(c) || c == '-'; });
}

/// The identity a load of path would give a session (all zero when missing).
inline FileIdentity identityOfFile(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? FileIdentity::of(st) : FileIdentity{};
}

/// A file a test opened to read, closed when it goes out of scope; fd is
/// -1 when the open failed.
struct OpenedFile {
    explicit OpenedFile(const char* path) : fd(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    const int fd;
};

inline std::vector<std::string> entriesOf(const EntryList& list) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < list.count(); ++i)
        out.emplace_back(list.at(i));
    return out;
}

/// The name the cache folder gives a file that belongs to the dictionary at
/// fullPath, written out by the rule rather than taken from the code: the
/// path's 64-bit FNV-1a hash as 16 hex digits, a dash, the path with each
/// '%' as %25 and each '/' as %2F (its front cut off where the name would
/// leave fewer than 16 bytes of the 255 a name may have for a number), then
/// suffix.
inline std::string cacheNameOf(std::string_view fullPath, std::string_view suffix) {
    std::uint64_t hash = 14695981039346656037u;
    for (const unsigned char c : fullPath)
        hash = (hash ^ c) * 1099511628211u;
    std::string tail;
    for (const char c : fullPath)
        tail += c == '/' ? "%2F" : c == '%' ? "%25" : std::string(1, c);
    const std::size_t room = 255 - 16 - 17 - suffix.size();
    if (tail.size() > room) tail.erase(0, tail.size() - room);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex + ("-" + tail) + std::string(suffix);
}

/// Loads kelmor.crc as a session does (LoadDictionary) and takes its entries
/// into list, which keeps what it held when the load throws.
inline void loadInto(EntryList& list) {
    Dictionary session(nullptr, list.sizes());
    LoadDictionary(session);
    list.takeFrom(session.list());
}

inline void fill(EntryList& list, const std::vector<std::string>& entries) {
    for (const auto& e : entries)
        list.insert(e);
}

/// Adds " word - translation " as the add button does.
inline void addEntry(Dictionary& d, std::string word, std::string translation) {
    d.AddEntry(word, translation);
}

/// Selects the first entry equal to entry and deletes it, as a click and
/// the delete button do.
inline void removeEntry(Dictionary& d, std::string_view entry) {
    for (std::int32_t i = 0; i < d.list().count(); ++i)
        if (d.list().at(i) == entry) {
            d.list().setSelectedIndex(i);
            d.RemoveSelected();
            return;
        }
    ADD_FAILURE() << "no entry " << entry;
}

} // namespace kelmor::testing
