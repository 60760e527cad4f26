#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/errors.h"
#include "core/file/sys_calls.h"
#include "core/testing_seam.h"
#include "fault_support.h"
#include "test_support.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

// The sanitizers' own allocators need address space of their own, beyond
// what the program uses.
#if defined(__SANITIZE_ADDRESS__)
#define KELMOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELMOR_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KELMOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELMOR_TSAN 1
#endif
#endif

namespace kelmor {
namespace {

using testing::CantCreate;
using testing::CantOpen;
using testing::entriesOf;
using testing::fill;
using testing::inChild;
using testing::loadInto;

// Returns 0 when fn throws E with exactly message, 1 otherwise.
template <typename E> int expectThrow(const std::function<void()>& fn, const std::string& message) {
    try {
        fn();
    } catch (const E& e) {
        return std::string(e.what()) == message ? 0 : 2;
    } catch (...) {
        return 3;
    }
    return 1;
}

const std::string OldBytes = "old one\r\nold two\r\n";

class FileFailures : public testing::InTempDir {
  protected:
    void TearDown() override {
        sys::setFaultHook({});
        testing::InTempDir::TearDown();
    }
    // A list with more text than the old file.
    static void fillNew(EntryList& list) {
        for (int i = 0; i < 200; ++i)
            list.insert(" new entry " + std::to_string(i) + " ");
    }
    void expectOldFileIntact() {
        EXPECT_EQ(readFile("kelmor.crc"), OldBytes);
        EXPECT_TRUE(strayFiles().empty()) << "a temporary file was left";
    }
    static void dropToNobody() {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    }
};

TEST_F(FileFailures, MissingFileLeavesTheListUntouched) {
    Dictionary session;
    EntryList& list = session.list();
    fill(list, {"keep"});
    try {
        LoadDictionary(session);
        FAIL();
    } catch (const FileOpenError& e) {
        EXPECT_EQ(std::string(e.what()), CantOpen);
    }
    EXPECT_EQ(entriesOf(list), std::vector<std::string>{"keep"});
    // ...and a later save creates it.
    testing_seam::saveList(list);
    EXPECT_EQ(readFile("kelmor.crc"), "keep\r\n");
}

TEST_F(FileFailures, ReadOnlyFileIsNotReplaced) {
    // Run as whoever runs the tests; for root, a file without write bits
    // counts as read-only all the same.
    writeFile("kelmor.crc", OldBytes);
    ASSERT_EQ(::chmod("kelmor.crc", 0444), 0);
    EntryList list;
    fillNew(list);
    EXPECT_EQ(expectThrow<FileCreateError>([&] { testing_seam::saveList(list); }, CantCreate), 0);
    expectOldFileIntact();
    EXPECT_EQ(list.count(), 200);
}

TEST_F(FileFailures, FilesTheUserMayNotWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A file the user may not write, in a folder the user may write.
    writeFile("kelmor.crc", OldBytes);
    ASSERT_EQ(::chmod("kelmor.crc", 0644), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(inChild([] {
                  dropToNobody();
                  EntryList list;
                  loadInto(list);
                  list.insert("new");
                  return expectThrow<FileCreateError>([&] { testing_seam::saveList(list); },
                                                      CantCreate);
              }),
              0);
    expectOldFileIntact();

    // A folder the user may not write, with no file yet.
    std::filesystem::create_directory("locked");
    EXPECT_EQ(inChild([] {
                  dropToNobody();
                  if (::chdir("locked") != 0) return 98;
                  EntryList list;
                  list.insert("new");
                  return expectThrow<FileCreateError>([&] { testing_seam::saveList(list); },
                                                      CantCreate);
              }),
              0);
    EXPECT_TRUE(std::filesystem::is_empty("locked"));
}

TEST_F(FileFailures, SizeLimitedDiskEndsInWriteErrorAndKeepsTheOldFile) {
    writeFile("kelmor.crc", OldBytes);
    EXPECT_EQ(inChild([] {
                  std::signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{1024, 1024};
                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
                  EntryList list;
                  fillNew(list);
                  return expectThrow<StreamWriteError>([&] { testing_seam::saveList(list); },
                                                       "Stream write error");
              }),
              0);
    expectOldFileIntact();
}

TEST_F(FileFailures, ShortWritesAreCompleted) {
    writeFile("kelmor.crc", OldBytes);
    sys::setFaultHook([](sys::Call call) {
        return call == sys::Call::Write ? sys::Fault{0, 7} : sys::Fault{};
    });
    EntryList list;
    fillNew(list);
    testing_seam::saveList(list);
    sys::setFaultHook({});
    EntryList back;
    loadInto(back);
    EXPECT_EQ(entriesOf(back), entriesOf(list));
}

// Beside the box's text, a refusal says why, for standard error: a folder
// where the file should be, a file that may not be opened, a lock another
// process holds (which process, where the kernel tells).
TEST_F(FileFailures, RefusalsSayWhy) {
    auto reasonOf = [](const std::function<void()>& op) {
        try {
            op();
        } catch (const DictionaryError& e) {
            return std::string(e.what()) + " / " + e.reason();
        }
        return std::string("no failure");
    };
    std::filesystem::create_directory("kelmor.crc");
    EntryList list;
    EXPECT_EQ(reasonOf([&] { loadInto(list); }), CantOpen + " / kelmor.crc is a folder");
    std::filesystem::remove("kelmor.crc");

    writeFile("kelmor.crc", OldBytes);
    sys::setCallHook([](sys::Call c, const sys::Args& a) {
        const bool file = a.path && std::string_view(a.path) == "kelmor.crc";
        return c == sys::Call::Open && file ? sys::Fault{EACCES} : sys::Fault{};
    });
    EXPECT_EQ(reasonOf([&] { loadInto(list); }), CantOpen + " / kelmor.crc: Permission denied");
    sys::setCallHook({});

    testing::LockHolder holder(testing::LockHolder::Flock, true);
    ASSERT_TRUE(holder.locked());
    const std::string held = reasonOf([&] { loadInto(list); });
    EXPECT_TRUE(held.starts_with(CantOpen + " / kelmor.crc is held by process ")) << held;
    EXPECT_EQ(reasonOf([&] { testing_seam::saveList(list); }).substr(0, CantCreate.size() + 3),
              CantCreate + " / ");
}

TEST_F(FileFailures, AnotherProgramHoldingTheFile) {
    using testing::LockHolder;
    struct Case {
        const char* why;
        LockHolder::Kind kind;
        bool exclusive;
    };
    const std::vector<Case> cases = {
        {"flock, exclusive", LockHolder::Flock, true},
        {"flock, shared", LockHolder::Flock, false},
        {"POSIX record lock, exclusive", LockHolder::RecordLock, true},
        {"POSIX record lock, shared", LockHolder::RecordLock, false},
    };
    writeFile("kelmor.crc", OldBytes);
    for (const auto& c : cases) {
        LockHolder holder(c.kind, c.exclusive);
        ASSERT_TRUE(holder.locked()) << c.why;
        EntryList list;
        if (c.exclusive) {
            EXPECT_EQ(expectThrow<FileOpenError>([&] { loadInto(list); }, CantOpen), 0) << c.why;
        } else {
            EXPECT_NO_THROW(loadInto(list)) << c.why << ": readers share the file";
        }
        fillNew(list);
        EXPECT_EQ(expectThrow<FileCreateError>([&] { testing_seam::saveList(list); }, CantCreate),
                  0)
            << c.why;
        holder.release();
        expectOldFileIntact();
    }
}

// Some network file systems refuse locks altogether; only a lock that
// another holds keeps the file from being used.
TEST_F(FileFailures, AFileSystemWithoutLocksIsUsedWithout) {
    const std::vector<std::pair<sys::Call, int>> refusals = {
        {sys::Call::Lock, ENOLCK},
        {sys::Call::Lock, EOPNOTSUPP},
        {sys::Call::RecordLock, ENOLCK},
        {sys::Call::RecordLock, EINVAL},
    };
    for (const auto& [call, error] : refusals) {
        const std::string why = std::string(testing::callName(call)) + " " + std::strerror(error);
        writeFile("kelmor.crc", OldBytes);
        sys::setFaultHook(
            [&](sys::Call c) { return c == call ? sys::Fault{error} : sys::Fault{}; });
        EntryList list;
        EXPECT_NO_THROW(loadInto(list)) << why;
        EXPECT_EQ(list.count(), 2) << why;
        fillNew(list);
        EXPECT_NO_THROW(testing_seam::saveList(list)) << why;
        sys::setFaultHook({});
        EntryList back;
        loadInto(back);
        EXPECT_EQ(back.count(), 202) << why;
    }
}

// A share whose client cannot list attributes (EIO from an SMB client,
// ENOSYS from a FUSE one) keeps none, and the save goes on; on a local disk
// the same error is a failing disk, and the save fails with the old file kept.
TEST_F(FileFailures, AttributesAShareCannotListAreNone) {
    constexpr long Fuse = 0x65735546;
    struct Case {
        const char* why;
        long kind; // 0: the real, local one
        int error;
        bool saves;
    };
    const std::vector<Case> cases = {
        {"a share's EIO", Fuse, EIO, true},
        {"a FUSE client's ENOSYS", Fuse, ENOSYS, true},
        {"a share's other refusal", Fuse, EACCES, false},
        {"a local disk's EIO", 0, EIO, false},
    };
    for (const Case& c : cases) {
        writeFile("kelmor.crc", OldBytes);
        EntryList list;
        fillNew(list);
        sys::setFaultHook([&](sys::Call call) {
            if (call == sys::Call::StatFs) return sys::Fault{.kind = c.kind};
            return call == sys::Call::ListXattr ? sys::Fault{c.error} : sys::Fault{};
        });
        if (c.saves) {
            EXPECT_NO_THROW(testing_seam::saveList(list)) << c.why;
        } else {
            EXPECT_THROW(testing_seam::saveList(list), StreamWriteError) << c.why;
        }
        sys::setFaultHook({});
        if (c.saves) {
            EntryList back;
            loadInto(back);
            EXPECT_EQ(back.count(), 200) << c.why;
            EXPECT_TRUE(strayFiles().empty()) << c.why;
        } else {
            expectOldFileIntact();
        }
    }
}

// On a share, whose client may tell a size it cached, the load and the
// save's merge read to the end of the file: what another machine added
// since comes in whole, never cut at the old size into a torn entry.
TEST_F(FileFailures, AShareIsReadToItsEndWhateverItsSizeSays) {
    constexpr long Fuse = 0x65735546;
    std::string ten, fifteen;
    for (int i = 10; i < 25; ++i)
        (i < 20 ? ten : fifteen) += " word" + std::to_string(i) + " - t \r\n";
    fifteen = ten + fifteen;
    // The size a client that cached it tells: the ten entries, and five bytes
    // of the next.
    const auto stale = static_cast<off_t>(ten.size() + 5);
    const auto asShare = [&](sys::Call call) {
        if (call == sys::Call::StatFs) return sys::Fault{.kind = Fuse};
        return call == sys::Call::Stat ? sys::Fault{.size = stale} : sys::Fault{};
    };
    writeFile("kelmor.crc", fifteen);
    Dictionary loaded;
    sys::setFaultHook(asShare);
    LoadDictionary(loaded);
    sys::setFaultHook({});
    EXPECT_EQ(entriesOf(loaded.list()).size(), 15u);

    writeFile("kelmor.crc", ten);
    Dictionary d;
    LoadDictionary(d);
    std::string word = "bird", translation = "t";
    d.AddEntry(word, translation);
    writeFile("kelmor.crc", fifteen); // another machine's save meanwhile
    sys::setFaultHook(asShare);
    EXPECT_NO_THROW(SaveDictionary(d));
    sys::setFaultHook({});
    EXPECT_EQ(readFile("kelmor.crc"), " bird - t \r\n" + fifteen);

    // Loaded on the share; another machine's save then adds entries that
    // sort last, and the client still tells the old size: the bytes up to
    // it are what the session read, and only those past it tell the change.
    writeFile("kelmor.crc", ten);
    Dictionary onShare;
    sys::setFaultHook(asShare);
    LoadDictionary(onShare);
    sys::setFaultHook({});
    word = "bird";
    translation = "t";
    onShare.AddEntry(word, translation);
    struct stat seen {};
    ASSERT_EQ(::stat("kelmor.crc", &seen), 0);
    writeFile("kelmor.crc", ten + " zebra - t \r\n");
    sys::setFaultHook([&](sys::Call call) {
        if (call == sys::Call::StatFs) return sys::Fault{.kind = Fuse};
        if (call != sys::Call::Stat) return sys::Fault{};
        return sys::Fault{.size = seen.st_size, .cached = &seen};
    });
    EXPECT_NO_THROW(SaveDictionary(onShare));
    sys::setFaultHook({});
    EXPECT_EQ(readFile("kelmor.crc"), " bird - t \r\n" + ten + " zebra - t \r\n");
}

// One limit for both: a save never writes what the next load would refuse,
// such as an LF file just under the limit, which grows by a CR a line.
TEST_F(FileFailures, ASaveTheLoadWouldRefuseIsRefused) {
    fileOptions().maxFileSize = 100;
    const std::string lf = [] {
        std::string s;
        for (int i = 0; i < 11; ++i)
            s += "abcdefgh\n";
        return s;
    }();
    ASSERT_EQ(lf.size(), 99u);
    writeFile("kelmor.crc", lf);
    EntryList list;
    ASSERT_NO_THROW(loadInto(list));
    EXPECT_EQ(expectThrow<FileTooLargeError>([&] { testing_seam::saveList(list); },
                                             "File too large: kelmor.crc"),
              0);
    EXPECT_EQ(readFile("kelmor.crc"), lf);
    EXPECT_TRUE(strayFiles().empty());
    list.removeAt(0);
    list.removeAt(0); // 9 lines of 10 bytes: 90, under the limit
    EXPECT_NO_THROW(testing_seam::saveList(list));
    EXPECT_EQ(readFile("kelmor.crc").size(), 90u);
}

TEST_F(FileFailures, FileOfTwoGibibytesIsRefused) {
    const int fd = ::open("kelmor.crc", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const bool sparse = ::ftruncate(fd, off_t{1} << 31) == 0;
    ::close(fd);
    if (!sparse) GTEST_SKIP() << "this file system cannot hold a sparse 2 GiB file";
    Dictionary session;
    EntryList& list = session.list();
    fill(list, {"keep"});
    EXPECT_EQ(expectThrow<FileTooLargeError>([&] { LoadDictionary(session); },
                                             "File too large: kelmor.crc"),
              0);
    EXPECT_EQ(entriesOf(list), std::vector<std::string>{"keep"});
}

// Under a tight address-space limit the load either succeeds or fails
// without touching the list; never a broken list.
TEST_F(FileFailures, RunningOutOfMemoryNeverBreaksTheList) {
#if defined(KELMOR_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#elif defined(KELMOR_TSAN)
    GTEST_SKIP() << "ThreadSanitizer's allocator runs out of address space under the limit "
                    "before the load does";
#else
    std::string file;
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; ++i) {
        lines.push_back(" word" + std::to_string((i * 7919) % 100000) + " - перевод ");
        file += lines.back() + "\r\n";
    }
    writeFile("kelmor.crc", file);
    std::sort(lines.begin(), lines.end(),
              [](const std::string& a, const std::string& b) { return CompareEntries(a, b) < 0; });

    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const auto base = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    std::set<int> outcomes;
    for (rlim_t extra = 0; extra <= (48u << 20); extra += (1u << 20)) {
        const int outcome = inChild([&] {
            const rlimit limit{base + extra, base + extra};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) return 98;
            Dictionary session;
            EntryList& list = session.list();
            list.insert("keep");
            try {
                LoadDictionary(session);
                return list.count() == static_cast<std::int32_t>(lines.size()) ? 0 : 10;
            } catch (const OutOfMemoryError&) {
                return list.count() == 1 && list.at(0) == "keep" ? 1 : 11;
            } catch (const InsertError&) {
                for (std::int32_t i = 0; i < list.count(); ++i)
                    if (list.at(i) != lines[static_cast<std::size_t>(i)]) return 12;
                return 2;
            } catch (const std::bad_alloc&) {
                return 13;
            } catch (...) {
                return 14;
            }
        });
        outcomes.insert(outcome);
        if (outcome == 0) break;
    }
    for (int o : outcomes)
        EXPECT_LE(o, 2) << "outcome " << o;
    EXPECT_TRUE(outcomes.count(0)) << "never loaded within the largest limit";
    EXPECT_TRUE(outcomes.count(1) || outcomes.count(2)) << "no limit was tight enough to fail";
#endif
}

} // namespace
} // namespace kelmor
