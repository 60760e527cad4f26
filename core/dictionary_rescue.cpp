#include "dictionary_rescue.h"

#include "dictionary_file.h"
#include "errors.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmor {
namespace {

constexpr int MaxNumber = 999;

std::string workingDirectory() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) : std::string(".");
}

// The user's cache folder's kelmor folder, made when missing; empty when
// there is no cache folder.
std::string cacheFolder() {
    const std::string base = detail::UserCacheBase();
    if (base.empty()) return {};
    ::mkdir(base.c_str(), 0700);
    const std::string folder = base + "/kelmor";
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

// Writes into folder under the first free name; false when all are taken.
bool saveInto(const EntryList& list, const std::string& folder, std::string& path) {
    const std::string stem = folder + "/" + DictionaryFileName + ".save";
    for (int n = 0; n <= MaxNumber; ++n) {
        path = n == 0 ? stem : stem + "." + std::to_string(n);
        if (SaveDictionaryCopy(list, path)) return true;
    }
    return false;
}

} // namespace

std::string detail::UserCacheBase() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home) + "/.cache";
    return {};
}

std::string RescueDictionary(const EntryList& list) {
    std::string path;
    try {
        if (saveInto(list, workingDirectory(), path)) return path;
    } catch (const DictionaryError&) {
        // The folder cannot be written (or its disk is full): the cache folder.
    }
    const std::string cache = cacheFolder();
    if (cache.empty()) throw FileCreateError(std::string(DictionaryFileName) + ".save");
    if (saveInto(list, cache, path)) return path;
    throw FileCreateError(path);
}

} // namespace kelmor
