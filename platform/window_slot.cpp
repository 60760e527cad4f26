#include "window_slot.h"

#include <QGuiApplication>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmor {
namespace {

// More copies than this all share the last slot.
constexpr int SlotCount = 64;

// Names tried in the temporary folder before giving up: another user may
// have made the first ones beforehand.
constexpr int TmpFolderTries = 16;

// Room left in a file name for the display's part of it.
constexpr std::size_t DisplayNameRoom = 160;

// A folder of the user's own that nobody else may enter, made when missing;
// its descriptor, or -1. A link is never followed.
int openPrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return fd;
    ::close(fd);
    return -1;
}

int openSlotFolder(const char* runtimeDir, const std::string& tmpDir) {
    if (runtimeDir && *runtimeDir == '/') {
        const int fd = openPrivateFolder(std::string(runtimeDir) + "/kelmor");
        if (fd >= 0) return fd;
    }
    const std::string base = tmpDir + "/kelmor-" + std::to_string(::geteuid());
    for (int i = 0; i < TmpFolderTries; ++i) {
        const int fd = openPrivateFolder(i == 0 ? base : base + "." + std::to_string(i));
        if (fd >= 0) return fd;
    }
    return -1;
}

// Locks the slot file; the descriptor stays open (and the lock held) for the
// rest of the process.
bool takeSlot(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    ::close(fd);
    return false;
}

// key as one file name's part: "/" and "%" escaped, the end kept when long.
std::string fileNamePart(const std::string& key) {
    std::string out;
    for (const char c : key)
        out += c == '/' ? std::string("%2F") : c == '%' ? std::string("%25") : std::string(1, c);
    return out.size() > DisplayNameRoom ? out.substr(out.size() - DisplayNameRoom) : out;
}

} // namespace

int takeWindowSlot(const std::string& key, const char* runtimeDir, const std::string& tmpDir) {
    const int folder = openSlotFolder(runtimeDir, tmpDir);
    if (folder < 0) return -1;
    const std::string prefix = fileNamePart(key) + ".window.";
    int slot = 0;
    while (slot < SlotCount - 1 && !takeSlot(folder, prefix + std::to_string(slot)))
        ++slot;
    ::close(folder);
    return slot;
}

std::string displayName() {
    const QString platform = QGuiApplication::platformName();
    QString name;
    if (platform == u"xcb") {
        name = qEnvironmentVariable("DISPLAY");
        if (name.startsWith(u"unix:")) name.remove(0, 4);
        // ":0" is screen 0 of display 0.
        const qsizetype colon = name.lastIndexOf(u':');
        if (colon >= 0 && !name.sliced(colon).contains(u'.')) name += u".0";
    } else if (platform.startsWith(u"wayland")) {
        name = qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0"));
    }
    return (platform + u' ' + name).toStdString();
}

int windowSlot(const std::string& program) {
    static const int slot = [&] {
        const int taken =
            takeWindowSlot(program + " " + displayName(), std::getenv("XDG_RUNTIME_DIR"), "/tmp");
        return taken < 0 ? 0 : taken;
    }();
    return slot;
}

} // namespace kelmor
