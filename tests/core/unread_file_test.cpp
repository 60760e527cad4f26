// A session whose load did not read an existing file must not replace the
// entries it never saw: its save writes the file as it is then, with the
// session's own additions.

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/testing_seam.h"
#include "fault_support.h"
#include "test_support.h"

#include <sys/stat.h>
#include <thread>

namespace kelmor {
namespace {

using namespace testing;

const std::string Old = "old one\r\nold two\r\n";

class UnreadFile : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        fileOptions().lockWait = std::chrono::milliseconds(200);
    }
    void TearDown() override {
        sys::setFaultHook({});
        InTempDir::TearDown();
    }
    static void add(Dictionary& d, std::string word, std::string translation) {
        d.AddEntry(word, translation);
    }
};

TEST_F(UnreadFile, SaveAddsTheSessionsEntriesToTheFileAsItIsThen) {
    struct Case {
        const char* why;
        std::function<void()> failLoad; // makes the load fail; undone by restore
        std::function<void()> restore;
    };
    std::unique_ptr<LockHolder> holder;
    const std::vector<Case> cases = {
        {"another program holds the file",
         [&] {
             holder = std::make_unique<LockHolder>(LockHolder::Flock, true);
             ASSERT_TRUE(holder->locked());
         },
         [&] { holder.reset(); }},
        {"the file is too large", [] { fileOptions().maxFileSize = 8; },
         [] { fileOptions().maxFileSize = FileOptions{}.maxFileSize; }},
        {"a read fails",
         [] {
             sys::setFaultHook(
                 [](sys::Call c) { return c == sys::Call::Read ? sys::Fault{EIO} : sys::Fault{}; });
         },
         [] { sys::setFaultHook({}); }},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", Old);
        Dictionary d;
        c.failLoad();
        EXPECT_NE(outcomeOf([&] { LoadDictionary(d); }), "") << c.why;
        c.restore();
        EXPECT_EQ(d.file().state(), FileState::Unread) << c.why;
        add(d, "new", "новое");
        // Another program changed the file meanwhile: that is what is kept.
        writeFile("kelmor.crc", Old + "a third\r\n");
        EXPECT_EQ(outcomeOf([&] { SaveDictionary(d); }), "") << c.why;
        const std::string merged = " new - новое \r\na third\r\nold one\r\nold two\r\n";
        EXPECT_EQ(readFile("kelmor.crc"), merged) << c.why;
        EXPECT_EQ(d.list().count(), 1) << c.why << ": the window's list stays as it was";
        SaveDictionary(d);
        EXPECT_EQ(readFile("kelmor.crc"), merged) << c.why << ": added twice";
    }
}

TEST_F(UnreadFile, DeletesTouchOnlyWhatTheSessionRead) {
    // A session that did not read the file whole but holds some of its
    // entries (set up here by hand): deleting one of them deletes it from the
    // file, while an entry the session added and deleted again never reaches it.
    writeFile("kelmor.crc", Old);
    Dictionary d;
    testing_seam::setFileState(d, FileState::Unread);
    d.list().assignText("old one\n");
    add(d, "mine", "моё");
    add(d, "gone", "нет");
    for (const char* entry : {"old one", " gone - нет "}) {
        for (std::int32_t i = 0; i < d.list().count(); ++i)
            if (d.list().at(i) == entry) d.list().setSelectedIndex(i);
        d.RemoveSelected();
    }
    EXPECT_EQ(d.file().deleted(), std::vector<std::string>{"old one"});
    EXPECT_EQ(d.file().added(), std::vector<std::string>{" mine - моё "});
    SaveDictionary(d);
    EXPECT_EQ(readFile("kelmor.crc"), " mine - моё \r\nold two\r\n");
}

TEST_F(UnreadFile, AFileItCannotReadEitherIsLeftByteForByte) {
    writeFile("kelmor.crc", Old);
    Dictionary d;
    testing_seam::setFileState(d, FileState::Unread);
    add(d, "new", "новое");
    fileOptions().maxFileSize = 8;
    EXPECT_EQ(outcomeOf([&] { SaveDictionary(d); }), CantCreate);
    fileOptions().maxFileSize = FileOptions{}.maxFileSize;
    {
        LockHolder holder(LockHolder::Flock, false);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(outcomeOf([&] { SaveDictionary(d); }), CantCreate) << "held by a reader";
    }
    EXPECT_EQ(readFile("kelmor.crc"), Old);
    EXPECT_TRUE(strayFiles().empty());

    // A write-only file, for a user who cannot read it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown("kelmor.crc", 65534, 65534), 0);
    ASSERT_EQ(::chmod("kelmor.crc", 0200), 0);
    EXPECT_EQ(inChild([] {
                  becomeNobody();
                  Dictionary session;
                  if (outcomeOf([&] { LoadDictionary(session); }) != CantOpen) return 1;
                  add(session, "new", "новое");
                  return outcomeOf([&] { SaveDictionary(session); }) == CantCreate ? 0 : 2;
              }),
              0);
    ASSERT_EQ(::chmod("kelmor.crc", 0600), 0);
    EXPECT_EQ(readFile("kelmor.crc"), Old);
}

TEST_F(UnreadFile, OnlyAMissingFileIsCreatedFromTheListAlone) {
    Dictionary d;
    EXPECT_EQ(outcomeOf([&] { LoadDictionary(d); }), CantOpen);
    EXPECT_EQ(d.file().state(), FileState::Missing);
    add(d, "new", "новое");
    SaveDictionary(d);
    EXPECT_EQ(readFile("kelmor.crc"), " new - новое \r\n");

    // Created by another program after the load: merged all the same.
    std::filesystem::remove("kelmor.crc");
    Dictionary late;
    EXPECT_EQ(outcomeOf([&] { LoadDictionary(late); }), CantOpen);
    add(late, "late", "поздно");
    writeFile("kelmor.crc", Old);
    SaveDictionary(late);
    EXPECT_EQ(readFile("kelmor.crc"), " late - поздно \r\nold one\r\nold two\r\n");
}

// A lock another of our programs holds for a moment is waited for.
TEST_F(UnreadFile, AShortlyHeldLockIsWaitedFor) {
    writeFile("kelmor.crc", Old);
    for (const auto kind : {LockHolder::Flock, LockHolder::RecordLock}) {
        auto holder = std::make_unique<LockHolder>(kind, true);
        ASSERT_TRUE(holder->locked());
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            holder->release();
        });
        fileOptions().lockWait = std::chrono::seconds(5);
        Dictionary d;
        EXPECT_EQ(outcomeOf([&] { LoadDictionary(d); }), "") << kind;
        release.join();
        EXPECT_EQ(d.list().count(), 2) << kind;
        EXPECT_EQ(d.file().state(), FileState::Read) << kind;
    }
}

} // namespace
} // namespace kelmor
