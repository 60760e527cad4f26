// Power cuts on real file systems. Each save path runs on a loop-mounted
// image in a child process that stops at its Nth system call (the fault
// seam's hook): the file system is then shut down as a power cut leaves it
// (FS_IOC_SHUTDOWN without flushing its log) in one of three ways: at once;
// after its journal reached the disk but no file data (names and sizes ahead
// of the bytes); after the writeback caught up with everything before call
// N. Then it is unmounted and mounted again, and the real load runs on what
// the journal kept. It must load the whole old dictionary or the whole new
// one, with the old file's mode, owner and extended attributes (an ACL among
// them); once the save has returned, the new one.
//
// Needs root, loop devices and the file systems' mkfs tools; skips with the
// reason otherwise. By default every call that is not one of a series of reads
// or writes is a crash point, and of such a series the first, middle and last;
// KELMOR_REAL_CRASH=all crashes at every call (ctest -L real-crash picks these
// tests out).

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "core/list/entry_list.h"
#include "core/testing_seam.h"
#include "fault_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <linux/loop.h>
#include <map>
#include <memory>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef FS_SHUTDOWN_FLAGS_NOLOGFLUSH
#define FS_SHUTDOWN_FLAGS_LOGFLUSH 0x1
#define FS_SHUTDOWN_FLAGS_NOLOGFLUSH 0x2
#endif

namespace kelmor {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct FileSystem {
    const char* name;
    const char* type;
    const char* mkfs;
    std::vector<const char*> mkfsArgs;
    const char* options;
};

void PrintTo(const FileSystem& f, std::ostream* os) {
    *os << f.name;
}

const std::vector<FileSystem>& fileSystems() {
    static const std::vector<FileSystem> all = {
        {"ext4_ordered", "ext4", "mkfs.ext4", {"-q", "-F"}, "data=ordered"},
        {"ext4_writeback", "ext4", "mkfs.ext4", {"-q", "-F"}, "data=writeback"},
        {"xfs", "xfs", "mkfs.xfs", {"-q", "-f"}, ""},
        {"btrfs", "btrfs", "mkfs.btrfs", {"-q", "-f"}, ""},
    };
    return all;
}

constexpr off_t ImageSize = off_t{320} << 20; // xfs takes no less than 300 MiB
constexpr std::size_t WriteLimit = 16 * 1024; // the new text goes out in several writes
constexpr mode_t OldMode = 0640;
constexpr uid_t OldOwner = 65534;
const char* const UserAttribute = "user.kelmor-test";

std::string findTool(const char* name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    for (std::size_t at = 0; at <= path.size();) {
        const auto colon = std::min(path.find(':', at), path.size());
        const std::string candidate = path.substr(at, colon - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return "";
}

// Runs a program with its output thrown away; its exit status.
int run(const std::string& program, const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A file's mode, owner and every extended attribute, as one comparable text.
std::string attributesOf(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return "missing";
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode 0%o", static_cast<unsigned>(st.st_mode & 07777));
    std::string out = std::string(mode) + ", owner " + std::to_string(st.st_uid) + ":" +
                      std::to_string(st.st_gid);
    char names[4096];
    const ssize_t n = ::llistxattr(path, names, sizeof names);
    std::map<std::string, std::string> attrs;
    for (const char* name = names; n > 0 && name < names + n; name += std::strlen(name) + 1) {
        char value[4096];
        const ssize_t v = ::lgetxattr(path, name, value, sizeof value);
        if (v >= 0) attrs[name] = std::string(value, static_cast<std::size_t>(v));
    }
    for (const auto& [name, value] : attrs) {
        out += ", " + name + " ";
        for (const unsigned char c : value) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            out += hex;
        }
    }
    return out;
}

// What the editor's load gives: a journal found puts the old contents back.
std::string loadText() {
    Dictionary session;
    const std::string outcome = outcomeOf([&] { LoadDictionary(session, Recovery::Restore); });
    return outcome.empty() ? bytesOf(session.list()) : "failed: " + outcome;
}

// One loop-mounted image of a file system, mounted at mountPoint.
class LoopMount {
  public:
    // Returns why it cannot be made here, or "".
    std::string make(const FileSystem& fsys, const fs::path& image, const fs::path& mountPoint) {
        fsys_ = &fsys;
        image_ = image;
        mountPoint_ = mountPoint;
        const std::string mkfs = findTool(fsys.mkfs);
        if (mkfs.empty()) return std::string(fsys.mkfs) + " is not installed";
        if (::access("/dev/loop-control", F_OK) != 0)
            return "no /dev/loop-control (no loop devices)";
        {
            const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::ftruncate(fd, ImageSize) != 0) return "cannot make " + image.string();
            ::close(fd);
        }
        std::vector<std::string> args(fsys.mkfsArgs.begin(), fsys.mkfsArgs.end());
        args.push_back(image.string());
        if (run(mkfs, args) != 0) return std::string(fsys.mkfs) + " failed";
        if (const std::string why = attach(); !why.empty()) return why;
        fs::create_directories(mountPoint);
        if (!mount()) {
            return errno == ENODEV
                       ? std::string("this kernel has no ") + fsys.type
                       : std::string("cannot mount ") + fsys.type + ": " + std::strerror(errno);
        }
        // A kernel without the shutdown for this file system says so at once.
        const int root = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::uint32_t flags = FS_SHUTDOWN_FLAGS_NOLOGFLUSH;
        const bool shut = ::ioctl(root, FS_IOC_SHUTDOWN, &flags) == 0;
        const int error = errno;
        ::close(root);
        if (!shut)
            return std::string("this kernel cannot shut ") + fsys.type +
                   " down (FS_IOC_SHUTDOWN: " + std::strerror(error) + ")";
        if (!remount()) return std::string("cannot mount ") + fsys.type + " again";
        return "";
    }

    ~LoopMount() {
        if (mounted_) ::umount2(mountPoint_.c_str(), 0);
        if (attached_) {
            const int dev = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
            if (dev >= 0) ::ioctl(dev, LOOP_CLR_FD, 0);
            if (dev >= 0) ::close(dev);
        }
        std::error_code ec;
        if (!image_.empty()) fs::remove(image_, ec);
    }

    bool remount() {
        if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0) return false;
        mounted_ = false;
        return mount();
    }

    const fs::path& at() const { return mountPoint_; }

  private:
    std::string attach() {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0)
            return std::string("cannot open /dev/loop-control: ") + std::strerror(errno);
        const int backing = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
        std::string why;
        for (int tries = 0; tries < 20 && !attached_; ++tries) {
            const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                why = std::string("no free loop device: ") + std::strerror(errno);
                break;
            }
            device_ = "/dev/loop" + std::to_string(n);
            const int dev = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
            if (dev < 0) {
                why = "cannot open " + device_ + ": " + std::strerror(errno);
                break;
            }
            loop_config config{};
            config.fd = static_cast<std::uint32_t>(backing);
            // Not held open here: the unmount must be the device's last
            // close, which drops its cached blocks, or the next mount would
            // read what the shut-down one had only in memory.
            if (::ioctl(dev, LOOP_CONFIGURE, &config) == 0) {
                attached_ = true;
                ::close(dev);
                break;
            }
            why = "cannot set up " + device_ + ": " + std::strerror(errno);
            ::close(dev);
            if (errno != EBUSY) break; // another test took it meanwhile: the next one
        }
        ::close(backing);
        ::close(control);
        return attached_ ? "" : why;
    }

    bool mount() {
        mounted_ =
            ::mount(device_.c_str(), mountPoint_.c_str(), fsys_->type, 0, fsys_->options) == 0;
        return mounted_;
    }

    const FileSystem* fsys_ = nullptr;
    fs::path image_, mountPoint_;
    std::string device_;
    bool attached_ = false;
    bool mounted_ = false;
};

void oldFile(const char* path, const std::string& bytes) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchown(fd, OldOwner, OldOwner), 0);
    ASSERT_EQ(::fchmod(fd, OldMode), 0);
    ASSERT_EQ(::fsetxattr(fd, UserAttribute, "kept", 4, 0), 0);
    const std::string acl = accessAcl(OldOwner);
    ASSERT_EQ(::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    ::close(fd);
}

std::string entries(const std::string& tag, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += " " + tag + " " + std::to_string(i) + " - перевод " + std::to_string(i * 7) + " \n";
    return text;
}

std::string bytesOfText(const std::string& text) {
    EntryList list;
    list.assignText(text);
    return bytesOf(list);
}

const std::string OldText = bytesOfText(entries("old", 2500));
const std::string NewText = bytesOfText(entries("new", 4000));
const std::string Added = " added - добавлено ";

enum class Saves { Plain, Merge, Rescue };

struct SavePath {
    const char* why;
    std::function<void()> setUp; // in the working folder, as it is before the save
    Saves saves = Saves::Plain;
    const char* data = "kelmor.crc"; // the file kelmor.crc names
    bool inPlace = false;            // rewritten in place, with a copy in the cache folder
    bool backup = false;             // the old file kept whole as data~
};

std::vector<SavePath> savePaths() {
    const std::string withNul = OldText + std::string(1, '\0') + "after the NUL\r\n";
    return {
        {"by rename", [] { oldFile("kelmor.crc", OldText); }},
        {"first save", [] {}},
        {"through a symbolic link",
         [] {
             fs::create_directory("real");
             oldFile("real/words.crc", OldText);
             fs::create_symlink("real/words.crc", "kelmor.crc");
         },
         Saves::Plain, "real/words.crc"},
        {"with a backup (text after a NUL)", [withNul] { oldFile("kelmor.crc", withNul); },
         Saves::Plain, "kelmor.crc", false, true},
        {"the merge after a failed load", [] { oldFile("kelmor.crc", OldText); }, Saves::Merge},
        {"the rescue", [] { oldFile("kelmor.crc", OldText); }, Saves::Rescue},
        {"in place with its copy (a second hard link)",
         [] {
             oldFile("kelmor.crc", OldText);
             ASSERT_EQ(::link("kelmor.crc", "other.crc"), 0);
         },
         Saves::Plain, "kelmor.crc", true},
    };
}

// The Ns to crash at: all, or all but the inside of series of reads or writes.
std::vector<int> crashPoints(const std::vector<sys::Call>& calls) {
    const bool all =
        std::getenv("KELMOR_REAL_CRASH") && std::string(std::getenv("KELMOR_REAL_CRASH")) == "all";
    std::vector<int> out;
    const auto bulk = [](sys::Call c) { return c == sys::Call::Write || c == sys::Call::Read; };
    for (std::size_t i = 0; i < calls.size();) {
        std::size_t end = i + 1;
        while (bulk(calls[i]) && end < calls.size() && calls[end] == calls[i])
            ++end;
        for (std::size_t k = i; k < end; ++k)
            if (all || k == i || k + 1 == end || k == (i + end) / 2)
                out.push_back(static_cast<int>(k) + 1);
        i = end;
    }
    out.push_back(static_cast<int>(calls.size()) + 1); // once the save has returned
    return out;
}

// Out of the mounted file system, so that it can be unmounted.
void leaveMount() {
    if (::chdir("/") != 0) std::abort();
}

// Mounts in a namespace of this process's own, once. A namespace another
// process made meanwhile would hold a copy of the mount, keep the shut-down
// file system alive past the unmount, and the next mount would find it
// still shut down.
std::string ownMountNamespace() {
    static const std::string why = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

// What reached the disk before the power cut.
enum class Cut { AtOnce, LogFlushed, WrittenBack };

const char* cutName(Cut c) {
    return c == Cut::AtOnce       ? ""
           : c == Cut::LogFlushed ? "the journal flushed, "
                                  : "written back, ";
}

struct Tally {
    int crashes = 0;
    int oldWhole = 0, newWhole = 0;
    std::vector<std::string> torn;     // in place, the old file whole in the copy
    std::vector<std::string> problems; // anything else
};

class RealCrash : public ::testing::TestWithParam<FileSystem> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, mount)";
        if (const std::string why = ownMountNamespace(); !why.empty()) GTEST_SKIP() << why;
        char tmpl[] = "/tmp/kelmor-crash-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const fs::path images = fs::is_directory("/dev/shm") ? "/dev/shm" : dir_;
        const std::string why =
            mount_->make(GetParam(), images / (dir_.filename().string() + ".img"), dir_ / "mnt");
        if (!why.empty()) GTEST_SKIP() << why;
        work_ = mount_->at() / "work";
        ::setenv("XDG_CACHE_HOME", (mount_->at() / "cache").c_str(), 1);
        umask_ = ::umask(022);
        fileOptions() = FileOptions{};
        fileOptions().lockWait = std::chrono::milliseconds(0);
    }
    void TearDown() override {
        sys::setFaultHook({});
        if (dir_.empty()) return;
        leaveMount();
        ::umask(umask_);
        mount_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The working folder as before the save, all of it on disk.
    void setUpOld(const SavePath& path) {
        std::error_code ec;
        fs::remove_all(work_, ec);
        ASSERT_FALSE(ec) << "cannot empty " << work_ << ": " << ec.message();
        fs::remove_all(mount_->at() / "cache", ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::create_directories(work_);
        fs::create_directories(mount_->at() / "cache");
        ASSERT_EQ(::chdir(work_.c_str()), 0);
        path.setUp();
        const int root = ::open(mount_->at().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::syncfs(root), 0);
        ::close(root);
    }

    static void save(const SavePath& path) {
        switch (path.saves) {
        case Saves::Plain: {
            EntryList list;
            list.assignText(entries("new", 4000));
            testing_seam::saveList(list);
            break;
        }
        case Saves::Merge: {
            Dictionary session;
            testing_seam::setFileState(session, FileState::Unread);
            std::string word = "added", translation = "добавлено";
            session.AddEntry(word, translation);
            SaveDictionary(session);
            break;
        }
        case Saves::Rescue: {
            // A session that read the file and, by its last add, holds the new list.
            Dictionary session;
            testing_seam::setFileState(session, FileState::Read, identityOfFile("kelmor.crc"));
            session.list().assignText(entries("new", 3999));
            std::string word = "new 3999", translation = "перевод " + std::to_string(3999 * 7);
            session.AddEntry(word, translation);
            RescueDictionary(session);
            break;
        }
        }
    }

    // The calls of one save, run here with the writes cut short.
    std::vector<sys::Call> traceOf(const SavePath& path) {
        setUpOld(path);
        std::vector<sys::Call> calls;
        sys::setFaultHook([&](sys::Call c) {
            calls.push_back(c);
            return c == sys::Call::Write ? sys::Fault{0, WriteLimit} : sys::Fault{};
        });
        save(path);
        sys::setFaultHook({});
        leaveMount();
        return calls;
    }

    // Saves in a child that cuts the power before its call n; then mounts
    // the file system again.
    void crashAt(const SavePath& path, int n, Cut how) {
        setUpOld(path);
        const std::string root = mount_->at().string();
        const int status = inChild([&] {
            int count = 0;
            auto cut = [&] {
                const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
                if (how == Cut::WrittenBack) ::syncfs(fd);
                std::uint32_t flags = how == Cut::LogFlushed ? FS_SHUTDOWN_FLAGS_LOGFLUSH
                                                             : FS_SHUTDOWN_FLAGS_NOLOGFLUSH;
                ::ioctl(fd, FS_IOC_SHUTDOWN, &flags);
                ::raise(SIGKILL);
            };
            sys::setFaultHook([&](sys::Call c) {
                if (++count == n) cut();
                return c == sys::Call::Write ? sys::Fault{0, WriteLimit} : sys::Fault{};
            });
            save(path);
            cut();
            return 0;
        });
        leaveMount();
        ASSERT_EQ(status, 128 + SIGKILL) << "the saving child ended otherwise";
        ASSERT_TRUE(mount_->remount()) << "cannot mount the shut-down file system again";
        ASSERT_EQ(::chdir(work_.c_str()), 0);
    }

    // The copy of path's file an in-place save keeps in the cache folder, if
    // it holds text whole.
    bool copyHolds(const std::string& text) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mount_->at() / "cache" / "kelmor", ec))
            if (slurp(e.path().c_str()) == text) return true;
        return false;
    }

    // Judges what the load finds after a crash before call n.
    void judge(const SavePath& path, const std::string& oldLoad, const std::string& newLoad,
               const std::string& oldBytes, const std::string& oldAttributes, bool returned,
               const std::string& at, Tally& t) {
        const std::string got = loadText();
        const bool isOld = got == oldLoad, isNew = got == newLoad;
        std::string problem;
        if (path.saves == Saves::Rescue) {
            const std::string rescued = slurp("kelmor.crc.save");
            if (!isOld)
                problem = "the dictionary changed";
            else if (returned && rescued != NewText)
                problem = "the rescue returned, yet kelmor.crc.save holds " +
                          std::to_string(rescued.size()) + " bytes";
            else
                ++(returned ? t.newWhole : t.oldWhole);
        } else if (isOld || isNew) {
            const std::string attrs = attributesOf(path.data);
            // A first save's file: the umask's mode, the saving user's.
            const std::string want =
                isNew && oldAttributes == "missing" ? "mode 0644, owner 0:0" : oldAttributes;
            if (attrs != want)
                problem = std::string(isOld ? "the old" : "the new") + " file with " + attrs +
                          ", not " + want;
            else if (returned && !isNew)
                problem = "the old file after the save returned";
            else if (isNew && path.backup && slurp("kelmor.crc~") != oldBytes)
                problem = "the new file, and kelmor.crc~ not the whole old one";
            else if (path.inPlace && slurp("other.crc") != slurp("kelmor.crc"))
                problem = "the two names differ";
            else
                ++(isOld ? t.oldWhole : t.newWhole);
            if (problem.empty() && std::string(path.data) != "kelmor.crc" &&
                !fs::is_symlink("kelmor.crc"))
                problem = "kelmor.crc is no longer a link";
        } else if (path.inPlace && copyHolds(oldBytes)) {
            t.torn.push_back(at + ": " + std::to_string(slurp("kelmor.crc").size()) + " bytes");
        } else {
            problem = got.rfind("failed: ", 0) == 0
                          ? "the load " + got
                          : "a load of " +
                                std::to_string(std::count(got.begin(), got.end(), '\n')) +
                                " lines, neither the old nor the new";
        }
        if (!problem.empty()) t.problems.push_back(at + ": " + problem);
    }

    Tally crashEverywhere(const SavePath& path) {
        Tally t;
        const std::vector<sys::Call> calls = traceOf(path);
        EXPECT_EQ(slurp((work_ / path.data).c_str()),
                  path.saves == Saves::Rescue  ? OldText
                  : path.saves == Saves::Merge ? bytesOfText(entries("old", 2500) + Added + "\n")
                                               : NewText)
            << path.why;
        EXPECT_GT(std::count(calls.begin(), calls.end(), sys::Call::Write), 4) << path.why;
        setUpOld(path);
        const std::string oldLoad = loadText();
        const std::string oldBytes = slurp(path.data);
        const std::string oldAttributes = attributesOf(path.data);
        const std::string newLoad =
            path.saves == Saves::Merge ? bytesOfText(entries("old", 2500) + Added + "\n") : NewText;
        leaveMount();
        for (const int n : crashPoints(calls)) {
            for (const Cut how : {Cut::AtOnce, Cut::LogFlushed, Cut::WrittenBack}) {
                const bool returned = n > static_cast<int>(calls.size());
                const std::string at =
                    std::string(path.why) + ", " + cutName(how) + "cut before call " +
                    std::to_string(n) +
                    (returned ? " (after the save returned)"
                              : std::string(" (") +
                                    callName(calls[static_cast<std::size_t>(n - 1)]) + ")");
                crashAt(path, n, how);
                if (::testing::Test::HasFatalFailure()) return t;
                ++t.crashes;
                judge(path, oldLoad, newLoad, oldBytes, oldAttributes, returned, at, t);
                leaveMount();
            }
        }
        return t;
    }

    static void report(const SavePath& path, const Tally& t) {
        std::cout << "[ crash    ] " << GetParam().name << ", " << path.why << ": " << t.crashes
                  << " power cuts: " << t.oldWhole << " the whole old, " << t.newWhole
                  << " the whole new, " << t.torn.size() << " torn, " << t.problems.size()
                  << " bad\n";
        std::string shown;
        for (std::size_t i = 0; i < std::min<std::size_t>(t.problems.size(), 10); ++i)
            shown += "  " + t.problems[i] + "\n";
        EXPECT_TRUE(t.problems.empty())
            << path.why << ": " << t.problems.size() << " bad, among them\n"
            << shown;
    }

    fs::path dir_, work_;
    std::unique_ptr<LoopMount> mount_ = std::make_unique<LoopMount>();
    mode_t umask_ = 022;
};

TEST_P(RealCrash, SavesByRenameComeBackWhole) {
    for (const auto& path : savePaths()) {
        if (path.inPlace) continue;
        const Tally t = crashEverywhere(path);
        if (HasFatalFailure()) return;
        report(path, t);
        EXPECT_TRUE(t.torn.empty()) << path.why;
    }
}

// A cut in the middle of a rewrite in place leaves its journal: the load puts
// the old contents back, so the file is never seen torn.
TEST_P(RealCrash, InPlaceRewriteComesBackWhole) {
    for (const auto& path : savePaths()) {
        if (!path.inPlace) continue;
        const Tally t = crashEverywhere(path);
        if (HasFatalFailure()) return;
        report(path, t);
        std::string where;
        for (const auto& s : t.torn)
            where += "\n  " + s;
        EXPECT_TRUE(t.torn.empty())
            << path.why << ": " << t.torn.size() << " cuts left the file torn:" << where;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RealCrash, ::testing::ValuesIn(fileSystems()),
                         [](const auto& info) { return std::string(info.param.name); });

// On a file system whose times are whole seconds (ext2, ext3 with small
// inodes), another session's change of one entry for another of the same
// length, within the second this session read the file in, leaves its times
// and size as they were; so may a rename that reuses the inode. The save
// sees the change by the file's bytes, and merges instead of undoing it.
TEST(CoarseClock, AChangeWithinOneTickIsSeenByItsBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, mount)";
    if (const std::string why = ownMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/kelmor-coarse-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const FileSystem ext2{"ext2", "ext2", "mkfs.ext2", {"-q", "-F", "-I", "128"}, ""};
    {
        LoopMount mount;
        const fs::path images = fs::is_directory("/dev/shm") ? "/dev/shm" : dir;
        if (const std::string why =
                mount.make(ext2, images / (dir.filename().string() + ".img"), dir / "mnt");
            !why.empty()) {
            fs::remove_all(dir);
            GTEST_SKIP() << why;
        }
        const fs::path work = mount.at() / "work";
        fs::create_directories(work);
        ASSERT_EQ(::chdir(work.c_str()), 0);
        ::setenv("XDG_CACHE_HOME", (mount.at() / "cache").c_str(), 1);
        fileOptions() = FileOptions{};
        const std::string old = " alpha - one \r\n beta - two \r\n";
        for (const char* how : {"in place", "by rename", "by rename, twice"}) {
            bool sameSecond = false;
            for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
                fs::remove("second-name");
                // Just after a second begins, so that all of it falls in one:
                // the file made, read, changed and saved.
                const auto start = std::chrono::system_clock::now();
                std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(start) +
                                              std::chrono::milliseconds(10));
                const auto second =
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
                { std::ofstream("kelmor.crc", std::ios::binary | std::ios::trunc) << old; }
                if (std::string_view(how) == "in place")
                    fs::create_hard_link("kelmor.crc", "second-name");
                Dictionary mine, theirs;
                LoadDictionary(mine);
                LoadDictionary(theirs);
                auto replace = [&](const std::string& from, std::string word) {
                    for (std::int32_t i = 0; i < theirs.list().count(); ++i)
                        if (theirs.list().at(i) == from) theirs.list().setSelectedIndex(i);
                    theirs.RemoveSelected();
                    std::string translation = "two";
                    theirs.AddEntry(word, translation);
                    SaveDictionary(theirs);
                };
                replace(" beta - two ", "bexa");
                if (std::string_view(how) == "by rename, twice") replace(" bexa - two ", "beyo");
                std::string word = "gamma", translation = "three";
                mine.AddEntry(word, translation);
                sameSecond = std::chrono::floor<std::chrono::seconds>(
                                 std::chrono::system_clock::now()) == second;
                ASSERT_EQ(outcomeOf([&] { SaveDictionary(mine); }), "") << how;
                if (!sameSecond) continue;
                const std::string now = slurp("kelmor.crc");
                const std::string theirWord =
                    std::string_view(how) == "by rename, twice" ? " beyo - two " : " bexa - two ";
                EXPECT_NE(now.find(theirWord), std::string::npos) << how << ": undone: " << now;
                EXPECT_EQ(now.find(" beta - two "), std::string::npos) << how << ": " << now;
                EXPECT_NE(now.find(" gamma - three "), std::string::npos) << how << ": " << now;
            }
            EXPECT_TRUE(sameSecond) << how << ": never within one second";
        }
        ASSERT_EQ(::chdir("/"), 0);
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace kelmor
