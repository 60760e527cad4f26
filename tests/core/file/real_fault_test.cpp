// Faults made for real: a saving process killed part-way, processes saving and
// loading the one file at once, and folders that even root cannot write.

#include "core/dictionary_file.h"
#include "core/list/entry_list.h"
#include "core/testing_seam.h"
#include "fault_support.h"
#include "test_support.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>

namespace kelmor {
namespace {

using namespace testing;

// n entries that all start with the tag, filled in one go (one insert at a
// time is slow in the sanitizer build).
void fillTagged(EntryList& list, const std::string& tag, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += " " + tag + " " + std::to_string(i) + " - слово " + tag + " \n";
    list.assignText(text);
}

class RealFaults : public InTempDir {
  protected:
    void TearDown() override {
        sys::setFaultHook({});
        InTempDir::TearDown();
    }

    // After a killed save: the file is one of the two whole, a load reads
    // it, and at most the one temporary file and the lock file are left
    // (removed here).
    void expectOldOrNew(const std::string& old, const std::string& fresh, const std::string& at) {
        const std::string now = slurp("kelmor.crc");
        EXPECT_TRUE(now == old || now == fresh) << at << ": the file holds " << now.size()
                                                << " bytes, neither the old nor the new file";
        EntryList back;
        EXPECT_EQ(outcomeOf([&] { loadInto(back); }), "") << at;
        EXPECT_TRUE(bytesOf(back) == now) << at << ": the reload differs from the file";
        const auto stray = strayFiles();
        EXPECT_LE(stray.size(), 2u) << at;
        for (const auto& name : stray) {
            EXPECT_TRUE(name.rfind(".kelmor.crc.", 0) == 0 || name == "kelmor.crc.lock")
                << at << ": " << name;
            std::filesystem::remove_all(name);
        }
    }
};

// The seam's hook kills the saving process at its Nth system call, for every
// N of the save, with writes cut short so that the file is written in chunks:
// once by rename, once in place (the file has a second name). A killed
// in-place save may leave the file half written, and then its copy in the
// cache folder holds the old one whole. The next save removes what a killed
// save by rename left.
TEST_F(RealFaults, SaveKilledAtEachSystemCall) {
    EntryList oldList, list;
    fillTagged(oldList, "old", 300);
    fillTagged(list, "new", 600);
    const std::string old = bytesOf(oldList), fresh = bytesOf(list);
    constexpr std::size_t Chunk = 4000;

    int killed = 0, halfWritten = 0;
    for (const bool inPlace : {false, true}) {
        std::error_code ec;
        std::filesystem::remove("second-name", ec);
        writeFile("kelmor.crc", old);
        if (inPlace) {
            ASSERT_EQ(::link("kelmor.crc", "second-name"), 0);
        }
        // Every save meets the cache folder as the first one leaves it.
        std::filesystem::create_directories(cache_ / "kelmor");
        std::filesystem::permissions(cache_ / "kelmor", std::filesystem::perms::owner_all);
        int calls = 0;
        sys::setFaultHook([&](sys::Call c) {
            ++calls;
            return c == sys::Call::Write ? sys::Fault{0, Chunk} : sys::Fault{};
        });
        testing_seam::saveList(list);
        sys::setFaultHook({});
        ASSERT_GT(calls, 12);

        for (int n = 1; n <= calls + 1; ++n) {
            writeFile("kelmor.crc", old); // the same inode: a second name stays
            const int status = inChild([&] {
                int seen = 0;
                sys::setFaultHook([&](sys::Call c) {
                    if (++seen == n) ::raise(SIGKILL);
                    return c == sys::Call::Write ? sys::Fault{0, Chunk} : sys::Fault{};
                });
                return outcomeOf([&] { testing_seam::saveList(list); }).empty() ? 0 : 1;
            });
            const std::string at = std::string(inPlace ? "in place" : "by rename") +
                                   ", killed at call " + std::to_string(n);
            EXPECT_EQ(status, n <= calls ? 128 + SIGKILL : 0) << at;
            killed += status == 128 + SIGKILL;
            const std::string now = slurp("kelmor.crc");
            const bool torn = now != old && now != fresh;
            if (torn) {
                ++halfWritten;
                EXPECT_TRUE(inPlace) << at << ": neither the old nor the new file";
            }
            // The editor's load: a torn file's old contents go back first.
            Dictionary back;
            LoadReport report;
            EXPECT_EQ(outcomeOf([&] { report = LoadDictionary(back, Recovery::Restore); }), "")
                << at;
            const std::string loaded = bytesOf(back.list());
            EXPECT_TRUE(loaded == old || loaded == fresh) << at << ": neither the old nor the new";
            EXPECT_TRUE(slurp("kelmor.crc") == loaded) << at << ": loaded, but not the file";
            if (torn) {
                EXPECT_FALSE(report.restoredFrom.empty()) << at << ": torn, and not restored";
            }
            // At most its hidden file and its lock file, which the next save
            // removes: the process that made them is gone.
            const auto stray = strayFiles({"second-name"});
            EXPECT_LE(stray.size(), 2u) << at;
            for (const auto& name : stray)
                EXPECT_TRUE(name.rfind(".kelmor.crc.", 0) == 0 || name == "kelmor.crc.lock")
                    << at << ": " << name;
            EXPECT_EQ(outcomeOf([&] { testing_seam::saveList(oldList); }), "") << at;
            EXPECT_TRUE(strayFiles({"second-name"}).empty()) << at << ": a stale file stayed";
            if (inPlace) {
                EXPECT_TRUE(slurp("second-name") == old) << at << ": the names diverged";
            }
            // Nothing of the killed save stays in the cache folder but notes.
            if (std::filesystem::exists(cache_ / "kelmor")) {
                for (const auto& e : std::filesystem::directory_iterator(cache_ / "kelmor")) {
                    EXPECT_EQ(e.path().extension(), ".path") << at << ": " << e.path();
                }
            }
        }
    }
    std::cout << "[ kill     ] " << killed << " saves killed at a system call, " << halfWritten
              << " of them in place half-way\n";
}

// A child saves a large list; the parent kills it after a delay that grows
// from nothing to the whole length of a save.
TEST_F(RealFaults, SaveKilledAfterGrowingDelays) {
    EntryList oldList, list;
    fillTagged(oldList, "old", 4000);
    fillTagged(list, "new", 12000);
    const std::string old = bytesOf(oldList), fresh = bytesOf(list);

    // Runs one save in a child and kills it after delay (never, when negative).
    auto saveKilledAfter = [&](std::chrono::microseconds delay) {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            ::_exit(outcomeOf([&] { testing_seam::saveList(list); }).empty() ? 0 : 1);
        }
        ::close(ready[1]);
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        if (delay.count() >= 0) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };

    // The length of a whole save: the shortest of three, as the machine is shared.
    auto whole = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        writeFile("kelmor.crc", old);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(saveKilledAfter(std::chrono::microseconds(-1)), 0);
        whole = std::min(whole, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start));
    }

    constexpr int Steps = 24;
    int killed = 0, completed = 0, gotOld = 0, gotNew = 0;
    for (int k = 0; k <= Steps; ++k) {
        writeFile("kelmor.crc", old);
        const auto delay = whole * k / Steps;
        const int status = saveKilledAfter(delay);
        const std::string at = "killed after " + std::to_string(delay.count()) + " us";
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << at << ": status " << status;
        killed += status == 128 + SIGKILL;
        completed += status == 0;
        const std::string now = slurp("kelmor.crc");
        gotOld += now == old;
        gotNew += now == fresh;
        if (status == 0) {
            EXPECT_TRUE(now == fresh) << at << ": completed, yet not the new file";
        }
        expectOldOrNew(old, fresh, at);
    }
    std::cout << "[ kill     ] a save takes " << whole.count() << " us; " << Steps + 1
              << " runs: " << killed << " killed, " << completed << " completed; old file "
              << gotOld << ", new file " << gotNew << "\n";
    EXPECT_GT(gotOld, 0) << "no kill landed before the rename";
}

// Two savers and a loader on one file at once. Every version a saver writes
// has its own tag and a length of its own, so a load that saw a mix, a
// truncated file or two versions shows it.
TEST_F(RealFaults, SaversAndLoaderAtOnce) {
    constexpr int Saves = 120, Loads = 400;
    auto entriesFor = [](int version) { return 5 + (version * 37) % 200; };
    auto versionList = [&](EntryList& list, int saver, int v) {
        fillTagged(list, "s" + std::to_string(saver) + "v" + std::to_string(v), entriesFor(v));
    };
    {
        EntryList first;
        versionList(first, 0, 0);
        testing_seam::saveList(first);
    }

    // As the programs do, each waits a moment for a lock: with no wait at
    // all, one side can starve the others on a busy machine.
    fileOptions().lockWait = std::chrono::milliseconds(200);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    auto saver = [&](int who) {
        return [&, who] {
            int done = 0, refused = 0;
            for (int v = 1; v <= Saves; ++v) {
                EntryList list;
                versionList(list, who, v);
                const std::string o = outcomeOf([&] { testing_seam::saveList(list); });
                if (o.empty())
                    ++done;
                else if (o == CantCreate)
                    ++refused;
                else
                    return 3;
            }
            const std::string line = "saver " + std::to_string(who) + ": " + std::to_string(done) +
                                     " saved, " + std::to_string(refused) + " refused\n";
            (void)!::write(report[1], line.data(), line.size());
            return done > 0 ? 0 : 4;
        };
    };
    auto loader = [&] {
        int whole = 0, refused = 0;
        for (int i = 0; i < Loads; ++i) {
            EntryList list;
            const std::string o = outcomeOf([&] { loadInto(list); });
            if (o == CantOpen) {
                ++refused;
                continue;
            }
            if (!o.empty()) return 5;
            // One tag throughout, and the count that version was saved with.
            const std::string_view first = list.at(0);
            const std::string tag(first.substr(0, first.find(' ', 1) + 1));
            const int v = std::stoi(tag.substr(tag.find('v') + 1));
            if (list.count() != entriesFor(v)) return 6;
            for (std::int32_t k = 0; k < list.count(); ++k)
                if (list.at(k).rfind(tag, 0) != 0) return 7;
            ++whole;
        }
        const std::string line = "loader: " + std::to_string(whole) + " whole versions, " +
                                 std::to_string(refused) + " refused\n";
        (void)!::write(report[1], line.data(), line.size());
        return 0;
    };

    std::vector<pid_t> pids;
    for (const auto& fn : std::vector<std::function<int()>>{saver(1), saver(2), loader}) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(fn());
        pids.push_back(pid);
    }
    ::close(report[1]);
    for (const pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << pid << " status " << status
            << " (3: a save failed otherwise, 5: a load failed otherwise, 6/7: a load saw a mix)";
    }
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        std::cout << "[ race     ] " << std::string(buf, static_cast<std::size_t>(n));
    ::close(report[0]);

    EXPECT_TRUE(strayFiles().empty());
    EntryList last;
    loadInto(last);
    EXPECT_GT(last.count(), 0);
}

// FS_IMMUTABLE_FL on a path, as chattr +i sets it; undone at scope end.
class Immutable {
  public:
    explicit Immutable(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int flags = 0;
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            error_ = std::strerror(errno);
        } else {
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
                error_ = std::strerror(errno);
            else
                set_ = true;
        }
        if (fd >= 0) ::close(fd);
    }
    ~Immutable() {
        if (!set_) return;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    bool set() const { return set_; }
    const std::string& error() const { return error_; }

  private:
    std::string path_;
    std::string error_;
    bool set_ = false;
};

// Root writes past permission bits, so these places are made unwritable by an
// immutable attribute and a read-only mount instead.
TEST_F(RealFaults, RootCannotSaveWhereTheFileSystemForbidsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root writes past permission bits; nothing to show";
    const std::string old = "old one\r\nold two\r\n";
    EntryList list;
    fillTagged(list, "new", 50);

    writeFile("kelmor.crc", old);
    {
        Immutable file("kelmor.crc");
        if (!file.set())
            GTEST_SKIP() << "cannot set the immutable attribute here: " << file.error();
        EXPECT_EQ(outcomeOf([&] { testing_seam::saveList(list); }), CantCreate) << "immutable file";
    }
    EXPECT_EQ(slurp("kelmor.crc"), old);
    EXPECT_TRUE(strayFiles().empty());

    // The file itself may still be written: the save rewrites it in place.
    {
        Immutable folder(dir_.string());
        ASSERT_TRUE(folder.set()) << folder.error();
        EXPECT_EQ(outcomeOf([&] { testing_seam::saveList(list); }), "") << "immutable folder";
        EntryList back;
        EXPECT_EQ(outcomeOf([&] { loadInto(back); }), "") << "loading works";
        EXPECT_EQ(back.count(), list.count());
    }
    EXPECT_TRUE(strayFiles().empty());
    writeFile("kelmor.crc", old);

    // A read-only bind mount of the folder over itself, in a mount namespace
    // of a child's own so nothing outlives the test.
    constexpr int NoMount = 90;
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return NoMount;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return NoMount + 1;
        const char* d = dir_.c_str();
        if (::mount(d, d, nullptr, MS_BIND, nullptr) != 0) return NoMount + 2;
        if (::mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return NoMount + 3;
        if (::chdir(d) != 0) return 20; // onto the mount, not the folder beneath it
        if (outcomeOf([&] { testing_seam::saveList(list); }) != CantCreate) return 21;
        EntryList back;
        if (!outcomeOf([&] { loadInto(back); }).empty()) return 22;
        if (::unlink("kelmor.crc") == 0 || errno != EROFS) return 23;
        return 0;
    });
    if (status >= NoMount && status <= NoMount + 3)
        GTEST_SKIP() << "cannot make a read-only mount here (step " << status - NoMount << ")";
    EXPECT_EQ(status, 0) << "read-only mount";
    EXPECT_EQ(slurp("kelmor.crc"), old);
    EXPECT_TRUE(strayFiles().empty());
}

} // namespace
} // namespace kelmor

namespace kelmor {
namespace {

using namespace testing;

// Root saving in a folder another user can write: that user may swap
// kelmor.crc (or a folder on the way) for a link to a file only root may
// write, or to a name only root may create.
TEST_F(RealFaults, LinksOfAnotherUserAreNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    std::filesystem::create_directory("private");
    writeFile("private/kelmor.crc", "secret\r\n");
    writeFile("secret", "secret\r\n");
    ASSERT_EQ(::chmod("secret", 0600), 0);
    struct Case {
        const char* why;
        std::vector<std::pair<std::string, std::string>> links; // name, target
        std::vector<bool> byNobody;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"to a root-only file", {{"kelmor.crc", "secret"}}, {true}, true},
        {"dangling", {{"kelmor.crc", "made-by-root"}}, {true}, true},
        {"a folder on the way",
         {{"kelmor.crc", "via/kelmor.crc"}, {"via", "private"}},
         {false, true},
         true},
        {"root's own link", {{"kelmor.crc", "secret"}}, {false}, false},
    };
    EntryList list;
    fillTagged(list, "new", 5);
    for (const auto& c : cases) {
        for (std::size_t k = 0; k < c.links.size(); ++k) {
            std::filesystem::create_symlink(c.links[k].second, c.links[k].first);
            if (c.byNobody[k]) {
                ASSERT_EQ(::lchown(c.links[k].first.c_str(), 65534, 65534), 0);
            }
        }
        EntryList back;
        EXPECT_EQ(outcomeOf([&] { loadInto(back); }), c.refused ? CantOpen : "") << c.why;
        EXPECT_EQ(outcomeOf([&] { testing_seam::saveList(list); }), c.refused ? CantCreate : "")
            << c.why;
        if (c.refused) {
            EXPECT_EQ(slurp("secret"), "secret\r\n") << c.why;
            EXPECT_EQ(slurp("private/kelmor.crc"), "secret\r\n") << c.why;
            EXPECT_FALSE(std::filesystem::exists("made-by-root")) << c.why;
        } else {
            EXPECT_EQ(slurp("secret"), bytesOf(list)) << c.why;
        }
        EXPECT_TRUE(strayFiles({"private", "secret", "via"}).empty()) << c.why;
        for (const auto& l : c.links)
            std::filesystem::remove(l.first);
    }
}

// Where a rename cannot run, the save rewrites the file itself, as a save
// that truncates and writes would: the file keeps its inode, owner and
// other names, and the copy in the cache folder is gone afterwards.
TEST_F(RealFaults, InPlaceWhereARenameCannotRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string old = "old one\r\nold two\r\n";
    const std::filesystem::path nobodyCache = cache_ / "nobody";
    std::filesystem::create_directory(nobodyCache);
    ASSERT_EQ(::chown(nobodyCache.c_str(), 65534, 65534), 0);
    struct Case {
        const char* why;
        mode_t folderMode;
        uid_t fileOwner;
        mode_t fileMode;
        bool secondName;
        bool nulInside; // then the copy is what keeps the old file whole
    };
    const std::vector<Case> cases = {
        {"a folder the user may not write", 0755, 65534, 0644, false, false},
        {"another's file in a sticky folder", 01777, 0, 0666, false, false},
        {"a file with a second name", 0777, 65534, 0644, true, false},
        {"text after a NUL, in a folder the user may not write", 0755, 65534, 0644, false, true},
    };
    EntryList list;
    fillTagged(list, "new", 40);
    const std::string fresh = bytesOf(list);
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
        const std::string oldBytes = c.nulInside ? old + std::string("\0after", 6) : old;
        writeFile("kelmor.crc", oldBytes);
        ASSERT_EQ(::chown("kelmor.crc", c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(::chmod("kelmor.crc", c.fileMode), 0);
        if (c.secondName) {
            ASSERT_EQ(::link("kelmor.crc", "second-name"), 0);
        }
        ASSERT_EQ(::chmod(dir_.c_str(), c.folderMode), 0);
        struct stat before {};
        ASSERT_EQ(::stat("kelmor.crc", &before), 0);
        EXPECT_EQ(inChild([&] {
                      ::setenv("XDG_CACHE_HOME", nobodyCache.c_str(), 1);
                      becomeNobody();
                      return outcomeOf([&] { testing_seam::saveList(list); }).empty() ? 0 : 1;
                  }),
                  0)
            << c.why;
        struct stat after {};
        ASSERT_EQ(::stat("kelmor.crc", &after), 0);
        EXPECT_EQ(slurp("kelmor.crc"), fresh) << c.why;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.why;
        EXPECT_EQ(after.st_uid, c.fileOwner) << c.why;
        EXPECT_EQ(after.st_mode & 07777, c.fileMode) << c.why;
        if (c.secondName) {
            EXPECT_EQ(slurp("second-name"), fresh) << c.why;
            std::filesystem::remove("second-name");
        }
        EXPECT_TRUE(strayFiles().empty()) << c.why;
        // Where the folder takes no kelmor.crc~, the old file is kept whole in
        // the cache folder, with a note of whose it is.
        std::vector<std::string> kept;
        for (const auto& e : std::filesystem::directory_iterator(nobodyCache / "kelmor"))
            kept.push_back(e.path().filename().string());
        std::sort(kept.begin(), kept.end());
        ASSERT_EQ(kept.size(), c.nulInside ? 2u : 0u) << c.why;
        if (c.nulInside) {
            const auto folder = nobodyCache / "kelmor";
            EXPECT_TRUE(kept[1].ends_with("kelmor.crc~")) << kept[1];
            EXPECT_EQ(slurp((folder / kept[1]).c_str()), oldBytes) << c.why;
            EXPECT_TRUE(kept[0].ends_with("kelmor.crc.path")) << kept[0];
            EXPECT_EQ(slurp((folder / kept[0]).c_str()),
                      (std::filesystem::current_path() / "kelmor.crc").string() + "\n");
        }
    }
}

// An access ACL that takes the group's rights away, the setuid and setgid
// bits and a user attribute all come through a save by rename.
TEST_F(RealFaults, SaveKeepsOwnerModeAclAndAttributes) {
    writeFile("kelmor.crc", "old\r\n");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown("kelmor.crc", 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod("kelmor.crc", 06640), 0);
    if (std::system("setfacl -m u:65534:rw-,g::---,m::rw- kelmor.crc 2>/dev/null") != 0)
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs";
    ASSERT_EQ(::setxattr("kelmor.crc", "user.note", "kept", 4, 0), 0);
    auto aclOf = [] {
        FILE* p = ::popen("getfacl -c kelmor.crc 2>/dev/null", "r");
        std::string out;
        char buf[256];
        for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        if (p) ::pclose(p);
        return out;
    };
    const std::string acl = aclOf();
    ASSERT_NE(acl.find("group::---"), std::string::npos) << acl;
    struct stat before {};
    ASSERT_EQ(::stat("kelmor.crc", &before), 0);
    ASSERT_TRUE(before.st_mode & S_ISUID);

    // The hidden file is private until its owner, mode and attributes are set.
    mode_t modeBeforeOwner = 0;
    sys::setCallHook([&](sys::Call c, const sys::Args& a) {
        struct stat st {};
        if (c == sys::Call::Chown && modeBeforeOwner == 0 && ::fstat(a.fd, &st) == 0)
            modeBeforeOwner = st.st_mode & 07777;
        return sys::Fault{};
    });
    EntryList list;
    fillTagged(list, "new", 5);
    testing_seam::saveList(list);
    sys::setCallHook({});
    EXPECT_EQ(modeBeforeOwner, 0600u);

    struct stat after {};
    ASSERT_EQ(::stat("kelmor.crc", &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not the rename path";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    if (root) {
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65534u);
    }
    EXPECT_EQ(aclOf(), acl);
    char note[8] = {};
    EXPECT_EQ(::getxattr("kelmor.crc", "user.note", note, sizeof note), 4);
    EXPECT_STREQ(note, "kept");
}

// This machine's name as a save's hidden file carries it.
std::string hostInNames() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string tag(host, std::min<std::size_t>(std::strlen(host), 32));
    for (char& c : tag)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    return tag.empty() ? "host" : tag;
}

// The hidden files of saves that died are removed by the next save of the
// same file: made here by a process that is gone, or, made on another machine
// (a shared folder) or by an older version, last written an hour ago or more.
// A file another machine is writing right now, whose lock this machine cannot
// see, stays; so do a live process's, a locked one and other names.
TEST_F(RealFaults, StaleTemporariesAreRemoved) {
    writeFile("kelmor.crc", "old\r\n");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string here = "." + hostInNames() + ".";
    struct Case {
        std::string name;
        int hoursOld;
        bool removed;
    };
    const std::vector<Case> cases = {
        {".kelmor.crc.Ab3xY9" + here + std::to_string(gone), 0, true},
        {".kelmor.crc.Live01" + here + std::to_string(::getppid()), 2, false},
        {".kelmor.crc.Far001.elsewhere.4242", 0, false},
        {".kelmor.crc.Far002.elsewhere.4242", 2, true},
        {".kelmor.crc.Old001", 0, false},
        {".kelmor.crc.Old002", 2, true},
        {".kelmor.crc.Lockd1", 2, false}, // locked below
        {".kelmor.crc.toolong", 2, false},
        {".kelmor.crc.Ab3xY9.elsewhere.x1", 2, false},
        {".other.crc.abcdef", 2, false},
        {"kelmor.crc.abcdef", 2, false},
    };
    for (const Case& c : cases) {
        writeFile(c.name, "half a save");
        const struct timeval then[2] = {{::time(nullptr) - c.hoursOld * 3600, 0},
                                        {::time(nullptr) - c.hoursOld * 3600, 0}};
        ASSERT_EQ(::utimes(c.name.c_str(), then), 0);
    }
    const int live = ::open(".kelmor.crc.Lockd1", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    EntryList list;
    fillTagged(list, "new", 5);
    testing_seam::saveList(list);
    ::close(live);
    const std::vector<std::string> left = strayFiles();
    for (const Case& c : cases)
        EXPECT_EQ(std::count(left.begin(), left.end(), c.name), c.removed ? 0 : 1) << c.name;
    EXPECT_EQ(left.size(),
              static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(),
                                                     [](const Case& c) { return !c.removed; })));
}

} // namespace
} // namespace kelmor
