#include "core/dictionary_rescue.h"

#include "core/errors.h"
#include "core/file/cache_folder.h"
#include "core/file/file_writes.h"
#include "core/file/locked_file.h"
#include "core/file/sys_calls.h"
#include "core/list/read_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

// The rescues a session meets at start: found, read and weighed against the
// file as the load read it. Apart from the save, which the viewer does not
// link; nothing here writes.

namespace kelmor {
namespace {

using detail::Fd;
using Counts = std::unordered_map<std::string, std::int64_t>;

// As many numbers as a rescue's name is given when the plain one is taken.
constexpr int MaxNumber = 999;

std::int64_t writtenAt(const struct stat& st) {
    return FileIdentity::of(st).modified;
}

// Whether name is stem, or stem, a dot and a number: the names a rescue, or
// its edits file, is given.
bool numbered(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem)) return false;
    name.remove_prefix(stem.size());
    if (name.empty()) return true;
    return name.size() > 1 && name[0] == '.' &&
           name.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The names in dir that numbered() takes for stem: from its listing, or, in
// a folder that may be searched but not read, asked for one by one; nothing
// when asking failed otherwise than for a name that is not there.
std::optional<std::vector<std::string>> namesLike(int dir, const std::string& stem) {
    std::vector<std::string> names;
    if (detail::namesIn(dir, [&](std::string_view name) {
            if (numbered(name, stem)) names.emplace_back(name);
        }))
        return names;
    names.clear();
    for (int n = 0; n <= MaxNumber; ++n) {
        std::string name = n == 0 ? stem : stem + "." + std::to_string(n);
        struct stat st {};
        if (sys::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            names.push_back(std::move(name));
        else if (errno != ENOENT)
            return std::nullopt;
    }
    return names;
}

// Whether name in dir is a regular file of the user's own, as every rescue
// is made (a link or another's file there is nobody's rescue); nothing when
// the system cannot tell.
std::optional<bool> ownFile(int dir, const std::string& name, struct stat& st) {
    if (sys::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The edits file beside the rescue found as name: written after it (an older
// one of that name is an earlier rescue's), the latest of its names. False
// when there is no telling whether it has one: without its edits such a
// rescue would pass for one merged with the file, and taking it in would
// delete what the file gained since.
bool findEdits(int dir, const std::string& folder, const std::string& name, FoundRescue& found) {
    const auto names = namesLike(dir, name + ".edits");
    if (!names) return false;
    std::int64_t latest = found.written - 1;
    for (const std::string& edits : *names) {
        struct stat st {};
        const std::optional<bool> own = ownFile(dir, edits, st);
        if (!own) return false;
        if (!*own || writtenAt(st) <= latest) continue;
        latest = writtenAt(st);
        found.edits = detail::pathIn(folder, edits);
        found.editsDevice = st.st_dev;
        found.editsInode = st.st_ino;
    }
    return true;
}

// Adds to found the rescues named stem or stem.N in dir (whose path is
// folder) that were written after since.
void collect(int dir, const std::string& folder, const std::string& stem, std::int64_t since,
             std::vector<FoundRescue>& found) {
    const auto names = namesLike(dir, stem);
    if (!names) return;
    for (const std::string& name : *names) {
        struct stat st {};
        if (ownFile(dir, name, st) != true || writtenAt(st) <= since) continue;
        FoundRescue rescue;
        rescue.path = detail::pathIn(folder, name);
        rescue.written = writtenAt(st);
        rescue.device = st.st_dev;
        rescue.inode = st.st_ino;
        if (findEdits(dir, folder, name, rescue)) found.push_back(std::move(rescue));
    }
}

// Whether the cache folder's note of the names made from full's path names
// full: another path's hash could give the same names.
bool noted(int cache, const std::string& full) {
    const std::string name = detail::cacheName(full, ".path");
    Fd fd(sys::openat(cache, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return false;
    const std::string want = full + "\n";
    std::string got(want.size() + 1, '\0');
    std::size_t have = 0;
    for (ssize_t n = 1; n > 0 && have < got.size(); have += static_cast<std::size_t>(n))
        if ((n = sys::read(fd.get(), got.data() + have, got.size() - have)) < 0) return false;
    return got.substr(0, have) == want;
}

void collectInCache(const std::string& full, std::int64_t since, std::vector<FoundRescue>& found) {
    const Fd cache = detail::openCacheFolderIfThere();
    if (cache.get() < 0 || !noted(cache.get(), full)) return;
    const std::string folder = detail::folderPath(cache.get());
    if (!folder.empty())
        collect(cache.get(), folder, detail::cacheName(full, ".save"), since, found);
}

// Where the rescue went: kelmor.crc as the load finds it, or, when the way
// there cannot be walked, the name in the working folder.
detail::Place placeOfFile() {
    try {
        return detail::findPlace(detail::Op::Load);
    } catch (const DictionaryError&) {
    }
    return detail::placeHere();
}

// When the file at place last changed: the least time where there is none
// (or no file but another thing), nothing where the system cannot tell.
std::optional<std::int64_t> changedAt(const detail::Place& place) {
    struct stat st {};
    if (sys::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISREG(st.st_mode) ? writtenAt(st) : std::numeric_limits<std::int64_t>::min();
    if (errno == ENOENT) return std::numeric_limits<std::int64_t>::min();
    return std::nullopt;
}

// The lines of the file found at path, read as the load reads a dictionary,
// when it is still the one found.
void readFound(const std::string& path, std::uint64_t device, std::uint64_t inode,
               EntryList& into) {
    Fd fd(sys::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != device || st.st_ino != inode)
        throw FileOpenError(path);
    if (st.st_size >= fileOptions().maxFileSize) throw FileTooLargeError(path);
    detail::readEntries(fd.get(), static_cast<std::size_t>(st.st_size), into);
}

// Per entry, how many more the rescue holds than the file as the session
// read it (fewer: below 0). Both lists are in order, so one walk over the
// two finds how the rescue differs from the list; the session's own edits
// then tell the file from the list.
Counts differences(const EntryList& rescue, const EntryList& list, const Counts& session) {
    Counts d;
    for (std::int32_t i = 0, j = 0; i < rescue.count() || j < list.count();) {
        const int order = i == rescue.count() ? 1
                          : j == list.count() ? -1
                                              : CompareEntries(rescue.at(i), list.at(j));
        if (order < 0)
            ++d[std::string(rescue.at(i++))];
        else if (order > 0)
            --d[std::string(list.at(j++))];
        else {
            ++i;
            ++j;
        }
    }
    for (const auto& [entry, n] : session)
        d[entry] += n;
    return d;
}

// How many times the list holds entry.
std::int64_t copiesIn(const EntryList& list, const std::string& entry) {
    std::int32_t at = list.indexOf(entry);
    if (at < 0) return 0;
    std::int64_t n = 0;
    for (; at < list.count() && list.at(at) == entry; ++at)
        ++n;
    return n;
}

// The changes an edits file's lines name ("+" and an entry added, "-" one
// deleted), a delete only of what the file as the session read it held.
Counts editsOf(const EntryList& lines, const EntryList& list, const Counts& session) {
    Counts d;
    for (std::int32_t i = 0; i < lines.count(); ++i) {
        const std::string_view line = lines.at(i);
        if (line.starts_with('+') || line.starts_with('-'))
            d[std::string(line.substr(1))] += line[0] == '+' ? 1 : -1;
    }
    for (auto& [entry, n] : d) {
        const auto own = session.find(entry);
        const std::int64_t inFile =
            copiesIn(list, entry) - (own == session.end() ? 0 : own->second);
        n = std::max(n, -inFile);
    }
    return d;
}

// The session's edits of one entry once the rescue's are taken in: edits
// the same way are the same work seen twice (a rescue kept again later, a
// word added in two places), so the larger counts; opposite ones add up.
std::int64_t combined(std::int64_t own, std::int64_t rescue) {
    if ((own >= 0) == (rescue >= 0)) return std::abs(rescue) > std::abs(own) ? rescue : own;
    return own + rescue;
}

RescueChanges changesFrom(const Counts& rescue, const Counts& session) {
    RescueChanges changes;
    for (const auto& [entry, n] : rescue) {
        const auto found = session.find(entry);
        const std::int64_t own = found == session.end() ? 0 : found->second;
        const std::int64_t step = combined(own, n) - own;
        auto& into = step > 0 ? changes.added : changes.deleted;
        into.insert(into.end(), static_cast<std::size_t>(std::abs(step)), entry);
    }
    return changes;
}

} // namespace

std::vector<FoundRescue> FindRescues() {
    std::vector<FoundRescue> found;
    const detail::Place place = placeOfFile();
    const std::optional<std::int64_t> since = place.dir.get() < 0 ? std::nullopt : changedAt(place);
    // Without the folder's path there is no telling where a rescue is.
    const std::string folder = since ? detail::folderPath(place.dir.get()) : std::string();
    if (folder.empty()) return found;
    // The rescue keeps away from the kernel's own file systems as well.
    if (!detail::onKernelFileSystem(place.dir.get()))
        collect(place.dir.get(), folder, place.name + ".save", *since, found);
    collectInCache(detail::pathIn(folder, place.name), *since, found);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.written < b.written; });
    return found;
}

bool canTakeRescue(const Dictionary& dictionary) noexcept {
    return dictionary.file().state() != FileState::Unread;
}

RescueChanges ReadRescue(const Dictionary& dictionary, const FoundRescue& rescue) {
    const EntryList& list = dictionary.list();
    const Counts session = dictionary.file().editCounts();
    EntryList read(list.sizes());
    if (rescue.edits.empty()) {
        readFound(rescue.path, rescue.device, rescue.inode, read);
        return changesFrom(differences(read, list, session), session);
    }
    // The rescue itself holds the list as that window had it, unmerged.
    readFound(rescue.edits, rescue.editsDevice, rescue.editsInode, read);
    return changesFrom(editsOf(read, list, session), session);
}

} // namespace kelmor
