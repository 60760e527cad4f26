#include "window_slot.h"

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

// A folder of the user's own, not a link, that nobody else may enter.
bool privateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::string slotFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') {
        const std::string folder = std::string(runtime) + "/kelmor";
        if (privateFolder(folder)) return folder;
    }
    const std::string folder = "/tmp/kelmor-" + std::to_string(::geteuid());
    return privateFolder(folder) ? folder : std::string();
}

// Locks the slot file; the descriptor stays open (and the lock held) for the
// rest of the process.
bool takeSlot(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    ::close(fd);
    return false;
}

int firstFreeSlot(const std::string& program) {
    const std::string folder = slotFolder();
    if (folder.empty()) return 0;
    for (int slot = 0; slot < SlotCount; ++slot)
        if (takeSlot(folder + "/" + program + ".window." + std::to_string(slot))) return slot;
    return SlotCount - 1;
}

} // namespace

int windowSlot(const std::string& program) {
    static const int slot = firstFreeSlot(program);
    return slot;
}

} // namespace kelmor
