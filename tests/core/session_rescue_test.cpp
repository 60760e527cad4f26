// The rescues a session meets at start: which are found, and that taking one
// in, then saving, keeps every entry of the file and of the rescue. Finding
// and reading them never writes anything.

#include "call_recorder.h"
#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "fault_support.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

namespace kelmor {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string Old = "old one\r\nold two\r\n";
const std::string New = " new - новое ";

// Sets the modification time of path (not of a link's target) seconds from now.
void setWritten(const std::string& path, int secondsFromNow) {
    struct timespec times[2]{};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += secondsFromNow;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class SessionRescue : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        fileOptions().lockWait = std::chrono::milliseconds(100);
        here_ = fs::canonical(dir_).string();
    }
    void TearDown() override {
        sys::setFaultHook({});
        InTempDir::TearDown();
    }
    // A file of the name, written seconds from now (before, when negative).
    static void plant(const std::string& name, int seconds, const std::string& bytes = "x\r\n") {
        writeFile(name, bytes);
        setWritten(name, seconds);
    }
    // The kelmor.crc every case starts from, written well before its rescues.
    void freshFolder() {
        for (const auto& e : fs::directory_iterator(dir_))
            fs::remove_all(e.path());
        fs::remove_all(cache_ / "kelmor");
        plant("kelmor.crc", -100, Old);
    }
    // What was found, each as its name in the folder (or "cache:" and its
    // name there), with its edits file's after it.
    std::vector<std::string> described(const std::vector<FoundRescue>& found) const {
        std::vector<std::string> out;
        const auto name = [&](const std::string& path) {
            if (path.starts_with(here_ + "/")) return path.substr(here_.size() + 1);
            return "cache:" + fs::path(path).filename().string();
        };
        for (const FoundRescue& f : found)
            out.push_back(name(f.path) + (f.edits.empty() ? "" : " edits " + name(f.edits)));
        return out;
    }
    // Makes the dictionary's folder refuse new files, for root too.
    static void denyFolder() {
        sys::setFaultHook(
            [](sys::Call c) { return c == sys::Call::Access ? sys::Fault{EACCES} : sys::Fault{}; });
    }

    std::string here_; // the test's folder as the system names it
};

TEST_F(SessionRescue, FindsTheRescuesWrittenSinceTheFile) {
    struct Case {
        const char* why;
        std::function<void()> lay;
        std::vector<std::string> found;
    };
    std::vector<Case> cases = {
        {"one beside the file", [] { plant("kelmor.crc.save", -50); }, {"kelmor.crc.save"}},
        {"one older than the file", [] { plant("kelmor.crc.save", -150); }, {}},
        {"numbered ones, oldest first; other names are none",
         [] {
             plant("kelmor.crc.save", -20);
             plant("kelmor.crc.save.3", -40);
             plant("kelmor.crc.save.x", -30);
             plant("kelmor.crc.save.1.bak", -30);
             plant(".kelmor.crc.Ab12Cd", -30);
         },
         {"kelmor.crc.save.3", "kelmor.crc.save"}},
        {"no kelmor.crc: every one",
         [] {
             fs::remove("kelmor.crc");
             plant("kelmor.crc.save", -500);
         },
         {"kelmor.crc.save"}},
        {"a link and a folder are none",
         [] {
             fs::create_symlink("kelmor.crc", "kelmor.crc.save");
             setWritten("kelmor.crc.save", -10);
             fs::create_directory("kelmor.crc.save.1");
         },
         {}},
        {"the edits written with it, not an older rescue's of that name",
         [] {
             plant("kelmor.crc.save", -50);
             plant("kelmor.crc.save.edits", -60);
             plant("kelmor.crc.save.edits.1", -50);
             plant("kelmor.crc.save.1", -40);
             plant("kelmor.crc.save.1.edits", -45);
         },
         {"kelmor.crc.save edits kelmor.crc.save.edits.1", "kelmor.crc.save.1"}},
        {"kelmor.crc a link: beside the file it names",
         [] {
             fs::create_directory("sub");
             fs::rename("kelmor.crc", "sub/words.crc");
             fs::create_symlink("sub/words.crc", "kelmor.crc");
             plant("sub/words.crc.save", -50);
             plant("kelmor.crc.save", -50);
         },
         {"sub/words.crc.save"}},
    };
    if (::geteuid() == 0)
        cases.push_back({"another user's",
                         [] {
                             plant("kelmor.crc.save", -50);
                             ASSERT_EQ(::chown("kelmor.crc.save", 65534, 65534), 0);
                         },
                         {}});
    for (const auto& c : cases) {
        freshFolder();
        c.lay();
        EXPECT_EQ(described(FindRescues()), c.found) << c.why;
    }
}

// Where the folder takes no new file the rescue is in the cache folder: found
// there by its dictionary's note, and only by it.
TEST_F(SessionRescue, FindsTheRescueInTheCacheFolderByItsNote) {
    const auto rescueHere = [&](const std::string& folder) {
        fs::current_path(folder);
        plant("kelmor.crc", -100, Old);
        Dictionary d;
        LoadDictionary(d);
        addEntry(d, "new", "новое");
        denyFolder();
        const RescueReport kept = RescueDictionary(d);
        sys::setFaultHook({});
        setWritten(kept.path, -50);
        fs::current_path(dir_);
        return kept.path;
    };
    fs::create_directory("other");
    const std::string mine = rescueHere(here_);
    (void)rescueHere(here_ + "/other");
    ASSERT_EQ(fs::path(mine).parent_path(), cache_ / "kelmor");
    EXPECT_EQ(described(FindRescues()),
              std::vector<std::string>{"cache:" + cacheNameOf(here_ + "/kelmor.crc", ".save")});

    // The names' hash could be another path's: the note decides.
    const auto note = cache_ / "kelmor" / cacheNameOf(here_ + "/kelmor.crc", ".path");
    const std::string noted = readFile(note.string());
    writeFile(note.string(), "/elsewhere/kelmor.crc\n");
    EXPECT_TRUE(FindRescues().empty());
    writeFile(note.string(), noted);
    EXPECT_EQ(FindRescues().size(), 1u);

    // Nothing is made to look: no cache folder, none found, and none made.
    fs::remove_all(cache_ / "kelmor");
    EXPECT_TRUE(FindRescues().empty());
    EXPECT_FALSE(fs::exists(cache_ / "kelmor"));
}

// A rescue taken in makes the session's list the file with the rescue's
// changes, and those its edits, so that the close asks and its save (merging
// with what others saved since) writes them. Nothing is written before.
TEST_F(SessionRescue, TakingARescueInLosesNothing) {
    struct Case {
        const char* why;
        std::function<void()> beforeLoad;
        std::function<void(Dictionary&)> afterLoad; // the first session's work
        std::function<void()> atRescue;
        std::vector<std::string> list, added, deleted; // the next session's, taken in
    };
    std::unique_ptr<LockHolder> holder;
    const auto holdFile = [&] {
        holder = std::make_unique<LockHolder>(LockHolder::Flock, true);
        ASSERT_TRUE(holder->locked());
    };
    const auto work = [](Dictionary& d) {
        addEntry(d, "new", "новое");
        removeEntry(d, "old two");
    };
    const std::vector<Case> cases = {
        {"the file read whole", [] {}, work, [] {}, {New, "old one"}, {New}, {"old two"}},
        {"there was no file",
         [] { fs::remove("kelmor.crc"); },
         [](Dictionary& d) { addEntry(d, "new", "новое"); },
         [] {},
         {New},
         {New},
         {}},
        {"the load failed on a lock; the rescue merged",
         holdFile,
         [&](Dictionary& d) {
             holder.reset();
             addEntry(d, "new", "новое");
         },
         [] {},
         {New, "old one", "old two"},
         {New},
         {}},
        // Its edits tell its changes: the rescue is the list without the file's
        // later entry.
        {"the rescue could not read the file",
         [] {},
         [&](Dictionary& d) {
             work(d);
             writeFile("kelmor.crc", "a third\r\n" + Old);
         },
         holdFile,
         {New, "a third", "old one"},
         {New},
         {"old two"}},
        {"the same, the deleted entry gone from the file already",
         [] {},
         [&](Dictionary& d) {
             work(d);
             writeFile("kelmor.crc", "a third\r\nold one\r\n");
         },
         holdFile,
         {New, "a third", "old one"},
         {New},
         {}},
    };
    for (const auto& c : cases) {
        freshFolder();
        {
            Dictionary first;
            c.beforeLoad();
            (void)outcomeOf([&] { LoadDictionary(first); });
            c.afterLoad(first);
            if (fs::exists("kelmor.crc")) setWritten("kelmor.crc", -100);
            c.atRescue();
            ASSERT_EQ(outcomeOf([&] { RescueDictionary(first); }), "") << c.why;
            holder.reset();
        }
        const std::string file = readFile("kelmor.crc");
        const std::string kept = readFile("kelmor.crc.save");
        const std::vector<std::string> files = strayFiles();

        Dictionary d;
        (void)outcomeOf([&] { LoadDictionary(d); });
        ASSERT_TRUE(canTakeRescue(d)) << c.why;
        const std::vector<FoundRescue> found = FindRescues();
        ASSERT_EQ(found.size(), 1u) << c.why;
        const RescueChanges changes = ReadRescue(d, found[0]);
        EXPECT_EQ(sorted(changes.added), c.added) << c.why;
        EXPECT_EQ(sorted(changes.deleted), c.deleted) << c.why;
        d.takeChanges(changes.added, changes.deleted);
        EXPECT_EQ(entriesOf(d.list()), c.list) << c.why;
        EXPECT_EQ(sorted(d.file().added()), c.added) << c.why;
        EXPECT_EQ(sorted(d.file().deleted()), c.deleted) << c.why;
        EXPECT_GT(d.ChangeCount, 0) << c.why << ": the close would not ask";
        EXPECT_EQ(readFile("kelmor.crc"), file) << c.why;
        EXPECT_EQ(readFile("kelmor.crc.save"), kept) << c.why;
        EXPECT_EQ(strayFiles(), files) << c.why;

        // Another program saves a word before the close's save: it stays.
        writeFile("kelmor.crc", file + "late\r\n");
        ASSERT_EQ(outcomeOf([&] { SaveDictionary(d); }), "") << c.why;
        EntryList expected;
        fill(expected, c.list);
        expected.insert("late");
        EXPECT_EQ(readFile("kelmor.crc"), bytesOf(expected)) << c.why;
        EXPECT_TRUE(FindRescues().empty()) << c.why << ": offered again after the save";
    }
}

// Two rescues newer than the file, the same session's kept twice or two
// sessions' each: taken in one after the other, each change is made once.
TEST_F(SessionRescue, TwoRescuesAreTakenAsOne) {
    struct Case {
        const char* why;
        bool twoSessions;
    };
    for (const auto& c : {Case{"one session kept twice", false}, Case{"two sessions", true}}) {
        freshFolder();
        {
            Dictionary first, second;
            LoadDictionary(first);
            LoadDictionary(second);
            addEntry(first, "a", "а");
            RescueDictionary(first);
            Dictionary& later = c.twoSessions ? second : first;
            if (c.twoSessions) addEntry(later, "a", "а");
            addEntry(later, "b", "б");
            removeEntry(later, "old two");
            RescueDictionary(later);
        }
        setWritten("kelmor.crc.save", -50);
        setWritten("kelmor.crc.save.1", -40);

        Dictionary d;
        LoadDictionary(d);
        const std::vector<FoundRescue> found = FindRescues();
        ASSERT_EQ(found.size(), 2u) << c.why;
        RescueChanges changes = ReadRescue(d, found[0]);
        d.takeChanges(changes.added, changes.deleted);
        changes = ReadRescue(d, found[1]);
        EXPECT_EQ(changes.added, std::vector<std::string>{" b - б "}) << c.why;
        EXPECT_EQ(changes.deleted, std::vector<std::string>{"old two"}) << c.why;
        d.takeChanges(changes.added, changes.deleted);
        EXPECT_EQ(entriesOf(d.list()), (std::vector<std::string>{" a - а ", " b - б ", "old one"}))
            << c.why;
        EXPECT_TRUE(ReadRescue(d, found[0]).empty()) << c.why;
        EXPECT_TRUE(ReadRescue(d, found[1]).empty()) << c.why;
    }
}

// Every call of the finding and the reading failed in turn: fewer rescues
// found, or a reading refused, never other changes, and never a call that
// writes.
TEST_F(SessionRescue, FindingAndReadingWriteNothingWhateverFails) {
    freshFolder();
    plant("kelmor.crc.save", -50, "x\r\n");
    plant("kelmor.crc.save.edits", -50, "+" + New + "\r\n-old two\r\n");
    {
        Dictionary d;
        LoadDictionary(d);
        addEntry(d, "cached", "в кэше");
        denyFolder();
        setWritten(RescueDictionary(d).path, -40);
        sys::setFaultHook({});
    }
    Dictionary d;
    LoadDictionary(d);
    using Outcome = std::map<std::string, std::string>; // per rescue, its changes or refusal
    const auto run = [&] {
        Outcome out;
        for (const FoundRescue& f : FindRescues()) {
            RescueChanges changes;
            const std::string failed = outcomeOf([&] { changes = ReadRescue(d, f); });
            std::string text = failed.empty() ? "" : "refused: " + failed;
            for (const auto& e : sorted(changes.added))
                text += "+" + e + ";";
            for (const auto& e : sorted(changes.deleted))
                text += "-" + e + ";";
            out[f.path] = text;
        }
        return out;
    };
    CallRecorder calls;
    const Outcome plain = run();
    ASSERT_EQ(plain.size(), 2u);
    const std::size_t count = calls.trace().size();
    for (std::size_t n = 0; n < count; ++n) {
        std::size_t seen = 0;
        sys::setFaultHook([&](sys::Call) { return seen++ == n ? sys::Fault{EIO} : sys::Fault{}; });
        const Outcome faulted = run();
        sys::setFaultHook({});
        for (const auto& [path, text] : faulted) {
            ASSERT_TRUE(plain.count(path)) << "call " << n << " failed: found " << path;
            if (!text.starts_with("refused: ")) {
                EXPECT_EQ(text, plain.at(path)) << "call " << n;
            }
        }
    }
    for (const Step& s : calls.trace()) {
        const bool opensToWrite =
            s.call == sys::Call::Open && ((s.flags & O_ACCMODE) != O_RDONLY || (s.flags & O_CREAT));
        const bool writes = s.call != sys::Call::Open && s.call != sys::Call::Read &&
                            s.call != sys::Call::Stat && s.call != sys::Call::Close &&
                            s.call != sys::Call::ReadLink && s.call != sys::Call::ListDir &&
                            s.call != sys::Call::StatFs && s.call != sys::Call::Seek;
        EXPECT_FALSE(opensToWrite || writes) << describe(s);
    }
}

} // namespace
} // namespace kelmor
