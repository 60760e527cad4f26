#include "core/file/locked_file.h"

#include "core/errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/magic.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelmor {
namespace {

using detail::Fd;
using detail::Op;
using detail::Place;
using detail::refuse;

constexpr auto LockPoll = std::chrono::milliseconds(50);

bool lockHeldElsewhere(int error) {
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

// Some network file systems have no locks; there the file is used without.
bool noLocksHere(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL;
}

// Who holds a lock on the file open as fd, as the kernel lists it: "process
// N", or "another program" where it cannot tell (a lock of an open file
// description names no process). Only for the message.
std::string lockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "another program";
    char dev[64];
    std::snprintf(dev, sizeof dev, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, pid, where;
        fields >> id >> kind;
        if (kind == "->") fields >> kind; // a waiter
        fields >> advisory >> mode >> pid >> where;
        if (where == dev && pid != "-1" && pid != std::to_string(::getpid()))
            return "process " + pid;
    }
    return "another program";
}

// Takes the flock and an open-file-description record lock beside it, so
// that programs using either kind see us. Polls while another holds one.
void lockFile(Op op, int fd) {
    const bool exclusive = op == Op::Save;
    const auto deadline = std::chrono::steady_clock::now() + fileOptions().lockWait;
    bool useFlock = true, useRecord = true;
    for (;;) {
        bool held = false;
        auto attempt = [&](bool& use, int result) {
            if (!use || result == 0) return;
            if (noLocksHere(errno))
                use = false;
            else if (lockHeldElsewhere(errno))
                held = true;
            else
                refuse(op, std::string(DictionaryFileName) + ": " + std::strerror(errno));
        };
        if (useFlock) attempt(useFlock, sys::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB));
        if (!held && useRecord)
            attempt(useRecord, sys::recordLock(fd, exclusive ? F_WRLCK : F_RDLCK));
        if (!held) return;
        if (std::chrono::steady_clock::now() >= deadline)
            refuse(op, std::string(DictionaryFileName) + " is held by " + lockHolder(fd));
        detail::pauseUntilNextPoll(deadline);
    }
}

// Pushes the names of path onto todo so that the first comes out first.
void pushNames(std::vector<std::string>& todo, std::string_view path) {
    const std::vector<std::string> names = detail::pathNames(path);
    todo.insert(todo.end(), names.rbegin(), names.rend());
}

int openFolder(int at, const char* path, bool& readable) {
    int fd = sys::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    readable = fd >= 0;
    // A folder we may search but not read still holds a file we may use.
    if (fd < 0 && errno == EACCES) fd = sys::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    return fd;
}

// Walks the data file's path from the working folder one name at a time,
// each name looked up in the folder opened for the one before.
class PlaceFinder {
  public:
    explicit PlaceFinder(Op op) : op_(op) {}

    Place find() {
        enterFolder(AT_FDCWD, ".");
        pushNames(todo_, DictionaryFileName);
        while (!todo_.empty()) {
            const std::string name = std::move(todo_.back());
            todo_.pop_back();
            if (name == ".") continue;
            struct stat st {};
            if (sys::fstatat(place_.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return missing(errno, name);
            if (S_ISLNK(st.st_mode))
                followLink(name, st);
            else if (todo_.empty())
                return file(name, st);
            else
                enterFolder(place_.dir.get(), name.c_str());
        }
        refuse(op_, std::string(DictionaryFileName) + ": the path names no file");
    }

  private:
    // Only the last name may be missing: a first save creates it.
    Place missing(int error, const std::string& name) {
        if (error != ENOENT || !todo_.empty()) refuse(op_, name + ": " + std::strerror(error));
        place_.name = name;
        return std::move(place_);
    }

    Place file(const std::string& name, const struct stat& st) {
        // Never open a device or a pipe: opening alone may act on it.
        if (!S_ISREG(st.st_mode))
            refuse(op_, name + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a plain file"));
        place_.name = name;
        return std::move(place_);
    }

    // Links are resolved here, their names going before the rest of the path.
    void followLink(const std::string& name, const struct stat& st) {
        bool fromRoot = false;
        if (!detail::linkTarget(place_.dir.get(), name, st, links_, todo_, fromRoot))
            refuse(op_, name + ": a symbolic link not followed (not the user's or root's own, "
                               "too many, or unreadable)");
        if (fromRoot) enterFolder(AT_FDCWD, "/");
        if (todo_.empty()) refuse(op_, name + ": a link to / names no file");
    }

    void enterFolder(int at, const char* path) {
        place_.dir.reset(openFolder(at, path, place_.dirReadable));
        if (place_.dir.get() < 0) refuse(op_, std::string(path) + ": " + std::strerror(errno));
    }

    const Op op_;
    Place place_;
    std::vector<std::string> todo_; // the names still to walk, the next last
    int links_ = 0;
};

} // namespace

FileOptions& fileOptions() {
    static FileOptions options;
    return options;
}

namespace detail {

bool linkTarget(int dir, const std::string& name, const struct stat& st, int& links,
                std::vector<std::string>& todo, bool& fromRoot) {
    const uid_t me = ::geteuid();
    if ((st.st_uid != me && st.st_uid != 0) || ++links > 40) return false;
    char buf[PATH_MAX];
    const ssize_t n = sys::readlinkat(dir, name.c_str(), buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return false;
    fromRoot = buf[0] == '/';
    pushNames(todo, std::string_view(buf, static_cast<std::size_t>(n)));
    return true;
}

std::vector<std::string> pathNames(std::string_view path) {
    std::vector<std::string> names;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        if (slash > from) names.emplace_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return names;
}

std::string pathIn(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder == "/" ? folder + name : folder + "/" + name;
}

std::string folderPath(int dir) {
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = sys::readlinkat(AT_FDCWD, self.c_str(), buf, sizeof buf);
    if (n < 0) return {};
    // Too long to tell, or a folder removed meanwhile ("... (deleted)").
    if (n == 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') {
        errno = ENAMETOOLONG;
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string fullPathOf(const Place& place) {
    const std::string folder = folderPath(place.dir.get());
    return folder.empty() ? folder : pathIn(folder, place.name);
}

void refuse(Op op) {
    if (op == Op::Save) throw FileCreateError(DictionaryFileName);
    throw FileOpenError(DictionaryFileName);
}

void refuse(Op op, std::string why) {
    if (op == Op::Save) {
        FileCreateError e(DictionaryFileName);
        e.setReason(std::move(why));
        throw e;
    }
    FileOpenError e(DictionaryFileName);
    e.setReason(std::move(why));
    throw e;
}

bool onKernelFileSystem(int fd) {
    // Not all of these are in every kernel's headers.
    constexpr long ConfigFs = 0x62656570, FuseCtl = 0x65735543, Mqueue = 0x19800202;
    static constexpr long Kinds[] = {
        PROC_SUPER_MAGIC, SYSFS_MAGIC,    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
        DEBUGFS_MAGIC,    TRACEFS_MAGIC,  SECURITYFS_MAGIC,   ConfigFs,
        EFIVARFS_MAGIC,   BPF_FS_MAGIC,   PSTOREFS_MAGIC,     DEVPTS_SUPER_MAGIC,
        FuseCtl,          BINFMTFS_MAGIC, SELINUX_MAGIC,      SMACK_MAGIC,
        NSFS_MAGIC,       Mqueue};
    long kind = 0;
    // One that cannot say what it is is not taken on trust.
    if (sys::fstatfs(fd, &kind) != 0) return true;
    const auto k = static_cast<unsigned long>(kind) & 0xffffffffu;
    return std::any_of(std::begin(Kinds), std::end(Kinds),
                       [k](long m) { return static_cast<unsigned long>(m) == k; });
}

bool onShare(int fd) {
    // Not all of these are in every kernel's headers.
    constexpr unsigned long Remote[] = {
        0x6969,     // NFS
        0x517B,     // SMB
        0xFE534D42, // SMB2
        0xFF534D42, // CIFS
        0x65735546, // FUSE
        0x01021997, // 9P
        0x5346414F, // AFS
        0x00C36400, // Ceph
        0x73757245, // Coda
        0x564C,     // NCP
        0x47504653, // GPFS
        0x0BD00BD0, // Lustre
        0x013111A8, // IBRIX
        0x19830326, // FhGFS
    };
    long kind = 0;
    // One that cannot say what it is is taken as one.
    if (sys::fstatfs(fd, &kind) != 0) return true;
    const auto k = static_cast<unsigned long>(kind) & 0xffffffffu;
    return std::find(std::begin(Remote), std::end(Remote), k) != std::end(Remote);
}

bool statTellsChanges(int fd, const struct stat& st, const struct timespec& seenAt) {
    if (onShare(fd)) return false;
    // Times in whole seconds (ext2, ext3 with small inodes, FAT): a tick of
    // up to two; else the kernel's own tick, well within a tenth of one.
    const bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    const std::int64_t tick = coarse ? 2'000'000'000 : 100'000'000;
    const std::int64_t changed =
        std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    const std::int64_t seen = std::int64_t{seenAt.tv_sec} * 1'000'000'000 + seenAt.tv_nsec;
    return seen - changed > tick;
}

Place findPlace(Op op) {
    return PlaceFinder(op).find();
}

Place placeHere() {
    Place here;
    here.name = DictionaryFileName;
    here.dir.reset(sys::openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY));
    return here;
}

void pauseUntilNextPoll(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline)
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(LockPoll, deadline - now));
}

bool openLocked(Op op, const Place& place, Fd& fd, struct stat& st) {
    const int access = op == Op::Save ? O_RDWR : O_RDONLY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int f = sys::openat(place.dir.get(), place.name.c_str(),
                                  access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (f < 0) {
            if (errno == ENOENT) return false;
            refuse(op, place.name + ": " + std::strerror(errno));
        }
        fd.reset(f);
        lockFile(op, f);
        // On a share, what its client cached of the file may be older than
        // what another machine saved: asked anew under the lock.
        const int stat = onShare(f) ? sys::fstatFresh(f, &st) : sys::fstat(f, &st);
        if (stat != 0) refuse(op, place.name + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            refuse(op,
                   place.name + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a plain file"));
        if (onKernelFileSystem(f)) refuse(op, place.name + " is one of the kernel's own files");
        // A save may have renamed a new file over the name meanwhile.
        struct stat byName {};
        if (sys::fstatat(place.dir.get(), place.name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(st, byName))
            return true;
        fd.reset();
    }
    refuse(op, place.name + " was replaced again while it was opened");
}

} // namespace detail

} // namespace kelmor
