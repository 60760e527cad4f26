#include "core/file/cache_folder.h"

#include "core/errors.h"
#include "core/file/file_writes.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelmor::detail {
namespace {

constexpr const char* ProgramFolder = "kelmor";

bool absolute(const char* path) {
    return path && path[0] == '/';
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string homeOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return absolute(pw.pw_dir) ? std::string(pw.pw_dir) : std::string();
}

// Whether uid owns path, or, while it does not exist yet, the nearest folder
// above it that does.
bool ownedBy(std::string path, uid_t uid) {
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return st.st_uid == uid;
        if (errno != ENOENT) return false;
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos || path == "/") return false;
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

// Walks an absolute path one folder at a time, following a link only when
// the effective user or root owns it, and makes each missing folder (0700)
// in a folder of the effective user's own, syncing the folder it is in.
class FolderWalk {
  public:
    // create: make the missing folders; without, a missing one ends the walk
    // with errno ENOENT.
    explicit FolderWalk(bool create = true) : create_(create) {}

    Fd open(const std::string& path) {
        std::vector<std::string> names = pathNames(path);
        todo_.assign(names.rbegin(), names.rend());
        if (!enter(AT_FDCWD, "/")) return {};
        while (!todo_.empty()) {
            const std::string name = std::move(todo_.back());
            todo_.pop_back();
            if (name == ".") continue;
            if (!step(name)) return {};
        }
        return std::move(dir_);
    }

  private:
    bool enter(int at, const char* name) {
        Fd next(sys::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (next.get() < 0) return false;
        dir_ = std::move(next);
        return true;
    }

    bool step(const std::string& name) {
        struct stat st {};
        if (sys::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT && create_ && make(name);
        if (S_ISLNK(st.st_mode)) return follow(name, st);
        return enter(dir_.get(), name.c_str());
    }

    bool make(const std::string& name) {
        struct stat here {};
        if (sys::fstat(dir_.get(), &here) != 0 || here.st_uid != me_) return false;
        if (sys::mkdirat(dir_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return false;
        // The new name lasts only once the folder that holds it is synced.
        if (sys::dirsync(dir_.get()) != 0) return false;
        return enter(dir_.get(), name.c_str());
    }

    bool follow(const std::string& name, const struct stat& st) {
        bool fromRoot = false;
        if (!linkTarget(dir_.get(), name, st, links_, todo_, fromRoot)) return false;
        return !fromRoot || enter(AT_FDCWD, "/");
    }

    const bool create_;
    const uid_t me_ = ::geteuid();
    Fd dir_;
    std::vector<std::string> todo_; // the names still to walk, the next last
    int links_ = 0;
};

std::uint64_t hashOf(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325u; // FNV-1a
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

std::string escaped(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else
            out.push_back(c);
    }
    return out;
}

// Whether a failed open without links asks for the walk: a link on the way,
// or a kernel that cannot resolve that way.
bool needsWalk(int error) {
    return error == ELOOP || error == EXDEV || error == ENOSYS || error == EINVAL ||
           error == E2BIG || error == EAGAIN;
}

// Opens the folder at path, made where missing as FolderWalk makes it. The
// kernel resolves a path without links in one call; only a path with a link
// on it is walked a folder at a time.
Fd openFolder(const std::string& path) {
    Fd fd(sys::openNoLinks(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() >= 0) return fd;
    if (needsWalk(errno)) return FolderWalk().open(path);
    if (errno != ENOENT) return {};
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") return {};
    const std::string name = path.substr(slash + 1);
    Fd parent = openFolder(slash == 0 ? std::string("/") : path.substr(0, slash));
    struct stat here {};
    if (parent.get() < 0 || sys::fstat(parent.get(), &here) != 0 || here.st_uid != ::geteuid())
        return {};
    if (sys::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (sys::dirsync(parent.get()) != 0) return {};
    return Fd(sys::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
}

} // namespace

std::string userCacheHome() {
    const uid_t uid = ::getuid();
    std::string home;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); absolute(xdg)) {
        home = withoutTrailingSlashes(xdg);
        if (ownedBy(home, uid)) return home;
    } else if (const char* h = std::getenv("HOME"); absolute(h)) {
        home = withoutTrailingSlashes(h);
        if (ownedBy(home, uid)) return home == "/" ? "/.cache" : home + "/.cache";
    }
    // Nothing named, or someone else's: this user's own.
    home = homeOf(uid);
    if (home.empty() || !ownedBy(home, uid)) return {};
    home = withoutTrailingSlashes(home);
    return home == "/" ? "/.cache" : home + "/.cache";
}

Fd openCacheFolder() {
    const std::string home = userCacheHome();
    if (home.empty()) return {};
    Fd top = openFolder(home);
    if (top.get() < 0) return {};
    // mkdir never follows a link at its last name, and the open below refuses one.
    if (sys::mkdirat(top.get(), ProgramFolder, 0700) != 0 && errno != EEXIST) return {};
    // Also when it was there: a save that died before this sync made it.
    if (sys::dirsync(top.get()) != 0) return {};
    Fd dir(sys::openat(top.get(), ProgramFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // The files in it hold dictionaries: only a folder of the user's own.
    struct stat st {};
    if (dir.get() < 0 || sys::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
    if ((st.st_mode & 077) != 0 && sys::fchmod(dir.get(), 0700) != 0) return {};
    return dir;
}

Fd openCacheFolderIfThere() {
    const std::string home = userCacheHome();
    if (home.empty()) {
        errno = ENOENT;
        return {};
    }
    const std::string path = (home == "/" ? home : home + "/") + ProgramFolder;
    Fd dir(sys::openNoLinks(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.get() < 0 && needsWalk(errno)) dir = FolderWalk(false).open(path);
    if (dir.get() < 0) return {};
    struct stat st {};
    if (sys::fstat(dir.get(), &st) != 0) return {};
    if (st.st_uid != ::geteuid()) {
        errno = EACCES;
        return {};
    }
    return dir;
}

std::string cacheName(std::string_view fullPath, std::string_view suffix) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hashOf(fullPath)));
    std::string tail = escaped(fullPath);
    // Room for the hash, a dash, the suffix and a few more for numbers.
    constexpr std::size_t NameMax = 255;
    const std::size_t room = NameMax - 16 - 1 - 16 - std::min<std::size_t>(suffix.size(), 64);
    if (tail.size() > room) tail.erase(0, tail.size() - room);
    std::string name = std::string(hash) + "-" + tail;
    name.append(suffix.substr(0, 64));
    return name;
}

bool notePath(int cache, std::string_view fullPath) {
    const std::string name = cacheName(fullPath, ".path");
    const std::string text = std::string(fullPath) + "\n";
    const std::string temp = name + ".new";
    Fd fd(sys::openat(cache, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return false;
    // A write may take fewer bytes than it is given.
    bool ok = true;
    try {
        writeAll(fd.get(), text.data(), text.size());
    } catch (const DictionaryError&) {
        ok = false;
    }
    ok = ok && sys::fsync(fd.get()) == 0 && fd.close();
    ok = ok && sys::renameat(cache, temp.c_str(), cache, name.c_str()) == 0;
    if (!ok) (void)sys::unlinkat(cache, temp.c_str(), 0);
    return ok;
}

bool keepsFilesOf(int cache, std::string_view fullPath) {
    // Every name made for the path starts with its hash; the tail after it
    // is cut to fit the suffix.
    const std::string stem = cacheName(fullPath, "");
    const std::string_view hash = std::string_view(stem).substr(0, stem.find('-') + 1);
    const std::string note = cacheName(fullPath, ".path");
    bool found = false;
    (void)namesIn(cache, [&](std::string_view name) {
        found |= name.starts_with(hash) && !name.starts_with(note) &&
                 name.find(".new.") == std::string_view::npos && !name.ends_with(".old-done");
    });
    return found;
}

} // namespace kelmor::detail
