#include "core/file/save_lock.h"

#include "core/errors.h"
#include "core/file/file_writes.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace kelmor::detail {
namespace {

// How many locks this process holds: a lock that names this process while
// it holds none is one a save of its own left when it was cut off.
std::atomic<int> heldHere{0};

// This run of the machine: a lock of its name from an earlier one (before a
// power cut, say) names a process id another process may have now.
const std::string& bootId() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    return id;
}

std::string userName() {
    const uid_t uid = ::geteuid();
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name[0])
        return found->pw_name;
    return "user " + std::to_string(uid);
}

// What a lock says of its holder: its lines "host: ", "boot: ",
// "user: ", "pid: " and "since: " (seconds since 1970), with a line for
// whoever opens it.
std::string lockText() {
    return "A save of this folder's dictionary is under way, and removes this file when done.\n"
           "host: " +
           machineName() + "\nboot: " + bootId() + "\nuser: " + userName() +
           "\npid: " + std::to_string(::getpid()) +
           "\nsince: " + std::to_string(std::time(nullptr)) + "\n";
}

struct Holder {
    std::string host, boot, user;
    long pid = 0;
    std::int64_t since = 0; // by the holder's clock or, not told, the file's time
};

std::string_view field(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(key) && line.substr(key.size()).starts_with(": "))
            return line.substr(key.size() + 2);
        at = end + 1;
    }
    return {};
}

std::int64_t number(std::string_view digits) {
    std::int64_t n = 0;
    if (digits.empty() || digits.size() > 18) return 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

Holder parse(std::string_view text, const struct stat& st) {
    Holder h;
    h.host = field(text, "host");
    h.boot = field(text, "boot");
    h.user = field(text, "user");
    h.pid = static_cast<long>(number(field(text, "pid")));
    h.since = number(field(text, "since"));
    // The older of the two: a clock behind, or a lock not yet written, never
    // keeps a lock from counting as old.
    if (h.since == 0 || st.st_mtim.tv_sec < h.since) h.since = st.st_mtim.tv_sec;
    return h;
}

enum class Look {
    Gone,  // no lock
    Empty, // one that says nothing yet: being taken, or its taker died
    Held,  // another save holds it
    Left,  // a process of this machine left it when it died
    Old,   // another machine's, older than any save takes
};

struct Seen {
    Look look = Look::Gone;
    Holder who;
    struct stat st {};
};

bool leftHere(const Holder& h) {
    if (h.host != machineName() || h.pid <= 0) return false;
    if (!h.boot.empty() && !bootId().empty() && h.boot != bootId()) return true;
    if (h.pid == ::getpid()) return heldHere.load() == 0;
    return ::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH;
}

// A lock of this machine's whose process id is in use again, long after,
// is old too: no save takes that long.
Look judge(const Holder& h) {
    if (h.host.empty() && h.pid == 0) return Look::Empty;
    if (leftHere(h)) return Look::Left;
    return std::time(nullptr) - h.since >= LockOldAfterSeconds ? Look::Old : Look::Held;
}

// The file in the lock's folder that says who holds it.
constexpr const char* HolderName = "holder";

// The lock's folder name in dir, open; -1 with errno when it cannot be.
int openLock(int dir, const std::string& name) {
    return sys::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// A lock that says nothing we may read (another user's, say, or no folder)
// is held by someone, since when its time tells.
Seen heldBySomeone(Seen s) {
    s.look = Look::Held;
    s.who.since = s.st.st_mtim.tv_sec;
    return s;
}

// What the lock name in dir says now. Its folder is never held open: an SMB
// server will not remove a folder another machine has open.
Seen look(Op op, int dir, const std::string& name) {
    Seen s;
    if (sys::fstatat(dir, name.c_str(), &s.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Seen{};
        refuse(op, name + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(s.st.st_mode)) return heldBySomeone(s);
    const std::string holder = name + "/" + HolderName;
    Fd f(sys::openat(dir, holder.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (f.get() < 0 && errno != ENOENT) {
        if (errno != EACCES && errno != EPERM) refuse(op, name + ": " + std::strerror(errno));
        return heldBySomeone(s);
    }
    char buf[1024];
    const ssize_t n = f.get() < 0 ? 0 : sys::pread(f.get(), buf, sizeof buf, 0);
    s.who = parse(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0), s.st);
    s.look = judge(s.who);
    return s;
}

// Removes the lock name in dir: what it says of its holder, then itself.
// Where its folder cannot be opened for another reason than being no
// folder (a link, say), its holder is named through it. A reader that has
// the holder open on an SMB share keeps it until it closes it: the folder's
// removal waits a little for that.
bool removeLock(int dir, const std::string& name) {
    {
        Fd lock(openLock(dir, name));
        if (lock.get() >= 0)
            (void)sys::unlinkat(lock.get(), HolderName, 0);
        else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
            (void)sys::unlinkat(dir, (name + "/" + HolderName).c_str(), 0);
    }
    for (int tries = 0;; ++tries) {
        if (sys::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return true;
        if ((errno != ENOTEMPTY && errno != EBUSY) || tries == 50) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string clockTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    struct tm local {};
    char text[64] = "?";
    if (::localtime_r(&t, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Who holds the lock, for a refusal's reason.
std::string holderText(const std::string& name, const Seen& s) {
    const Holder& h = s.who;
    std::string who = h.user.empty() ? "another save" : "a save by " + h.user;
    if (!h.host.empty()) who += " on " + h.host;
    if (h.pid > 0) who += " (process " + std::to_string(h.pid) + ")";
    std::string text = name + ": " + who + " holds " + DictionaryFileName;
    if (h.since > 0) text += " since " + clockTime(h.since);
    if (s.look == Look::Old)
        text += "; no save takes that long: if none runs there, remove " + name;
    else if (s.look == Look::Empty)
        text += "; it says nothing of who: if no save runs, one that died as it took it left " +
                name + ", to be removed";
    return text;
}

// Refuses op, naming who holds the lock; errno 0, since no call failed.
[[noreturn]] void refuseHeld(Op op, const std::string& name, const Seen& s) {
    std::string why = holderText(name, s);
    errno = 0;
    refuse(op, std::move(why));
}

// Removes a lock its process left, unless another took its place meanwhile.
bool removeLeft(int dir, const std::string& name, const struct stat& seen) {
    struct stat now {};
    return seen.st_ino != 0 && sys::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(now, seen) && removeLock(dir, name);
}

// A lock that cannot say who holds it is given up, and the save with it, as
// any failed write fails it (a full disk, say).
[[noreturn]] void failedToWrite(int dir, const std::string& name) {
    StreamWriteError e;
    e.setReason(name + ": " + std::strerror(errno));
    (void)removeLock(dir, name);
    throw e;
}

bool noNewNames(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Makes the lock name in dir, a folder, with what it says of who holds it
// in it: false, with errno, when it cannot be made.
bool makeLock(int dir, const std::string& name) {
    if (sys::mkdirat(dir, name.c_str(), 0777) != 0) return false;
    Fd lock(openLock(dir, name));
    if (lock.get() < 0) failedToWrite(dir, name);
    Fd f(sys::openat(lock.get(), HolderName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                     0644));
    if (f.get() < 0) failedToWrite(dir, name);
    const std::string text = lockText();
    bool written = true;
    try {
        writeAll(f.get(), text.data(), text.size());
    } catch (const DictionaryError&) {
        written = false;
    }
    if (!f.close()) written = false;
    if (!written) failedToWrite(dir, name);
    return true;
}

} // namespace

std::string lockName(const std::string& name) {
    return name + ".lock";
}

bool SaveLock::take(Op op, const Place& place) {
    release();
    const int dir = place.dir.get();
    const std::string name = lockName(place.name);
    const auto deadline = std::chrono::steady_clock::now() + fileOptions().lockWait;
    while (!makeLock(dir, name)) {
        if (noNewNames(errno)) return false;
        if (errno != EEXIST) refuse(op, name + ": " + std::strerror(errno));
        const Seen s = look(op, dir, name);
        if (s.look == Look::Left && removeLeft(dir, name, s.st)) continue;
        const auto now = std::chrono::steady_clock::now();
        // Still empty when the wait is over: its taker died between making it
        // and saying who it is. Only this machine's saves make one on a local
        // disk, and the file's own lock keeps them apart whatever this does;
        // on a share it may be another machine's, and is only reported.
        if (s.look == Look::Empty && now >= deadline && !onShare(dir) &&
            removeLeft(dir, name, s.st))
            continue;
        if (s.look == Look::Old || now >= deadline) refuseHeld(op, name, s);
        if (s.look != Look::Gone) pauseUntilNextPoll(deadline); // gone: made again at once
    }
    dir_ = dir;
    name_ = name;
    held_ = true;
    ++heldHere;
    return true;
}

void SaveLock::release() noexcept {
    if (!held_) return;
    held_ = false;
    --heldHere;
    (void)removeLock(dir_, name_);
}

void waitForSaves(const Place& place) {
    const std::string name = lockName(place.name);
    const auto deadline = std::chrono::steady_clock::now() + fileOptions().lockWait;
    for (;;) {
        // An empty lock is passed over too: one being taken says who within
        // a moment, and one whose taker died would keep the load waiting.
        const Seen s = look(Op::Load, place.dir.get(), name);
        if (s.look != Look::Held) return;
        if (std::chrono::steady_clock::now() >= deadline) refuseHeld(Op::Load, name, s);
        pauseUntilNextPoll(deadline);
    }
}

} // namespace kelmor::detail
