// The lock beside the dictionary, which every machine sharing its folder
// sees: who holds it is waited for and named, what a dead save left is
// cleared, and on a share the file is only ever replaced, with nothing of the
// old one open, and read back before the save says it saved.

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "core/file/sys_calls.h"
#include "fault_support.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelmor {
namespace {

using namespace testing;

constexpr long Fuse = 0x65735546;
const std::string Old = " old - o \r\n";

std::string hostName() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// A lock file as another save writes it.
std::string lockOf(const std::string& host, long pid, std::time_t since,
                   const std::string& boot = {}) {
    std::string text = "host: " + host + "\nuser: someone\npid: " + std::to_string(pid) +
                       "\nsince: " + std::to_string(since) + "\n";
    if (!boot.empty()) text += "boot: " + boot + "\n";
    return text;
}

// A lock as another save leaves it: its folder, and in it who holds it
// (nothing when text is empty: one whose taker died as it took it).
void writeLock(const std::string& text) {
    std::filesystem::remove_all("kelmor.crc.lock");
    std::filesystem::create_directory("kelmor.crc.lock");
    if (!text.empty()) std::ofstream("kelmor.crc.lock/holder", std::ios::binary) << text;
}

// The error's text and its reason, or "" when op succeeds.
std::string failureOf(const std::function<void()>& op) {
    try {
        op();
        return "";
    } catch (const DictionaryError& e) {
        return std::string(e.what()) + ": " + e.reason();
    }
}

// A process id that no process has: a child's, once it is reaped.
long deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

sys::Fault asShare(sys::Call call) {
    return call == sys::Call::StatFs ? sys::Fault{.kind = Fuse} : sys::Fault{};
}

class SaveLockTest : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        fileOptions().lockWait = std::chrono::milliseconds(100);
        writeFile("kelmor.crc", Old);
        LoadDictionary(session);
        std::string word = "bird", translation = "b";
        session.AddEntry(word, translation);
    }
    void TearDown() override {
        sys::setFaultHook({});
        sys::setCallHook({});
        sys::setCallObserver({});
        InTempDir::TearDown();
    }
    Dictionary session;
};

// While a save or a rescue runs, the lock says who it is; when it is done,
// whether it wrote or failed, the lock is gone.
TEST_F(SaveLockTest, EverySaveHoldsTheLockWhileItWrites) {
    for (const bool rescue : {false, true}) {
        std::string word = rescue ? "rescued" : "saved", translation = "t";
        session.AddEntry(word, translation);
        std::string seen;
        sys::setCallHook([&](sys::Call call, const sys::Args&) {
            if (call == sys::Call::Rename && seen.empty())
                seen = readFile("kelmor.crc.lock/holder");
            return sys::Fault{};
        });
        if (rescue)
            EXPECT_FALSE(RescueDictionary(session).path.empty());
        else
            EXPECT_EQ(failureOf([&] { SaveDictionary(session); }), "");
        sys::setCallHook({});
        EXPECT_NE(seen.find("host: " + hostName() + "\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("pid: " + std::to_string(::getpid()) + "\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("kelmor.crc.lock")) << rescue;
    }
    // A failed save gives it up too.
    std::string word = "cat", translation = "c";
    session.AddEntry(word, translation);
    sys::setFaultHook(
        [](sys::Call call) { return call == sys::Call::Fsync ? sys::Fault{EIO} : sys::Fault{}; });
    EXPECT_NE(failureOf([&] { SaveDictionary(session); }), "");
    sys::setFaultHook({});
    EXPECT_FALSE(std::filesystem::exists("kelmor.crc.lock"));
}

// Another machine's save, or another process's here, is waited for and then
// named; the file is left as it was, the session's work kept; a rescue writes
// its list apart, and a load waits as it does for the file's own lock.
TEST_F(SaveLockTest, AHeldLockIsWaitedForThenNamed) {
    const std::time_t now = std::time(nullptr);
    for (const auto& [host, pid] :
         {std::pair<std::string, long>{"other-machine", 4242}, {hostName(), ::getppid()}}) {
        writeLock(lockOf(host, pid, now));
        const std::string who = "kelmor.crc.lock: a save by someone on " + host + " (process " +
                                std::to_string(pid) + ") holds kelmor.crc since";
        EXPECT_NE(failureOf([&] {
                      SaveDictionary(session);
                  }).find("Cannot create file kelmor.crc: " + who),
                  std::string::npos);
        EXPECT_EQ(readFile("kelmor.crc"), Old);
        EXPECT_TRUE(session.file().unsaved());
        Dictionary other;
        EXPECT_NE(
            failureOf([&] { LoadDictionary(other); }).find("Cannot open file kelmor.crc: " + who),
            std::string::npos);
        const RescueReport rescued = RescueDictionary(session);
        EXPECT_EQ(readFile(rescued.path), " bird - b \r\n" + Old);
        EXPECT_NE(rescued.notMerged.find(who), std::string::npos) << rescued.notMerged;
        std::filesystem::remove(rescued.path);
        std::filesystem::remove(rescued.edits);
        EXPECT_EQ(readFile("kelmor.crc.lock/holder"), lockOf(host, pid, now));
    }
    // Given up within the wait: the save goes on.
    fileOptions().lockWait = std::chrono::seconds(20);
    std::thread done([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::filesystem::remove_all("kelmor.crc.lock");
    });
    EXPECT_EQ(failureOf([&] { SaveDictionary(session); }), "");
    done.join();
    EXPECT_EQ(readFile("kelmor.crc"), " bird - b \r\n" + Old);
}

// What no save holds any more is cleared by the next: a lock of this machine
// whose process is gone, or from before it started again, and, on a local
// disk, one left empty. Another machine's lock older than any save takes is
// named with what to do, never removed; a load passes over it.
TEST_F(SaveLockTest, ALeftLockIsClearedAnOldOneNamed) {
    const std::time_t now = std::time(nullptr);
    const struct {
        const char* why;
        std::string lock;
    } left[] = {
        {"its process gone", lockOf(hostName(), deadPid(), now)},
        {"an earlier boot", lockOf(hostName(), ::getppid(), now, "an-earlier-boot")},
        {"empty", ""},
    };
    for (const auto& l : left) {
        writeLock(l.lock);
        std::string word = std::string("w") + l.why, translation = "t";
        session.AddEntry(word, translation);
        EXPECT_EQ(failureOf([&] { SaveDictionary(session); }), "") << l.why;
        EXPECT_FALSE(std::filesystem::exists("kelmor.crc.lock")) << l.why;
    }

    const std::string old = lockOf("other-machine", 4242, now - 3600);
    writeLock(old);
    fileOptions().lockWait = std::chrono::seconds(30); // an old lock is not waited for
    std::string word = "cat", translation = "c";
    session.AddEntry(word, translation);
    const std::string failure = failureOf([&] { SaveDictionary(session); });
    EXPECT_NE(failure.find("on other-machine (process 4242)"), std::string::npos) << failure;
    EXPECT_NE(failure.find("if none runs there, remove kelmor.crc.lock"), std::string::npos);
    EXPECT_EQ(readFile("kelmor.crc.lock/holder"), old);
    Dictionary viewer;
    EXPECT_EQ(failureOf([&] { LoadDictionary(viewer); }), "");

    // On a share an empty lock may be another machine's that is still
    // being taken: named too, and left.
    writeLock("");
    fileOptions().lockWait = std::chrono::milliseconds(50);
    sys::setFaultHook(asShare);
    EXPECT_NE(failureOf([&] { SaveDictionary(session); }).find("it says nothing of who"),
              std::string::npos);
    sys::setFaultHook({});
    EXPECT_TRUE(std::filesystem::exists("kelmor.crc.lock"));
}

// On a share, where a client may rename a file still open to a hidden name
// first or refuse to rename it, neither the old file nor the new one is open
// at the rename; and the file read back by its name must be what was written.
TEST_F(SaveLockTest, OnAShareNothingIsOpenAtTheRenameAndTheFileIsReadBack) {
    int oldFile = -1, newFile = -1;
    bool openAtRename = false;
    sys::setFaultHook(asShare);
    sys::setCallObserver([&](const sys::CallRecord& r) {
        const std::string path = r.path ? r.path : "";
        if (r.call == sys::Call::Open && path == "kelmor.crc" && (r.flags & O_RDWR))
            oldFile = static_cast<int>(r.result);
        if (r.call == sys::Call::Open && path.starts_with(".kelmor.crc.") && (r.flags & O_CREAT))
            newFile = static_cast<int>(r.result);
        if (r.call == sys::Call::Close && r.fd == oldFile) oldFile = -1;
        if (r.call == sys::Call::Close && r.fd == newFile) newFile = -1;
        if (r.call == sys::Call::Rename) openAtRename = oldFile != -1 || newFile != -1;
    });
    EXPECT_EQ(failureOf([&] { SaveDictionary(session); }), "");
    sys::setCallObserver({});
    EXPECT_FALSE(openAtRename);
    EXPECT_EQ(readFile("kelmor.crc"), " bird - b \r\n" + Old);

    // Another machine's file took the name meanwhile: the save says it
    // failed, and the session's edit is still to be saved.
    std::string word = "cat", translation = "c";
    session.AddEntry(word, translation);
    bool renamed = false;
    sys::setCallHook([&](sys::Call call, const sys::Args& a) {
        if (call == sys::Call::Rename) renamed = true;
        if (renamed && call == sys::Call::Open && a.path && std::string(a.path) == "kelmor.crc") {
            writeFile("kelmor.crc", Old + " zebra - z \r\n");
            renamed = false;
        }
        return asShare(call);
    });
    EXPECT_NE(failureOf([&] { SaveDictionary(session); })
                  .find("Stream write error: kelmor.crc, read back from the share after the "
                        "save, does not hold what was written"),
              std::string::npos);
    sys::setCallHook({});
    EXPECT_TRUE(session.file().unsaved());
    EXPECT_EQ(failureOf([&] { SaveDictionary(session); }), "");
    // The other machine's file has no bird: the merge takes what it holds.
    EXPECT_EQ(readFile("kelmor.crc"), " cat - c \r\n" + Old + " zebra - z \r\n");
}

// A rewrite in place keeps its journal where only this machine looks: on a
// share the save refuses it and says why.
TEST_F(SaveLockTest, OnAShareARewriteInPlaceIsRefusedWithWhy) {
    ASSERT_EQ(::link("kelmor.crc", "second-name"), 0);
    sys::setFaultHook(asShare);
    EXPECT_EQ(failureOf([&] { SaveDictionary(session); }),
              "Cannot create file kelmor.crc: kelmor.crc is on a network share, where a save "
              "replaces it by a new file, and it has other hard links, which would keep the old "
              "text");
    sys::setFaultHook({});
    EXPECT_EQ(readFile("kelmor.crc"), Old);
    EXPECT_EQ(failureOf([&] { SaveDictionary(session); }), "");
    EXPECT_EQ(readFile("second-name"), " bird - b \r\n" + Old);
}

} // namespace
} // namespace kelmor
