// What a session writes, however it ends: a save, or the rescue when the
// program must end without asking. The rescue is the same save with another
// destination, so recovering from it never loses an entry.

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "core/testing_seam.h"
#include "fault_support.h"
#include "test_support.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace kelmor {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string Old = "old one\r\nold two\r\n";

class SessionSave : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        fileOptions().lockWait = std::chrono::milliseconds(100);
    }
    void TearDown() override {
        sys::setFaultHook({});
        InTempDir::TearDown();
    }
    static void add(Dictionary& d, std::string word, std::string translation) {
        d.AddEntry(word, translation);
    }
    // Makes the dictionary's folder refuse new files, for root too.
    static void denyFolder() {
        sys::setFaultHook(
            [](sys::Call c) { return c == sys::Call::Access ? sys::Fault{EACCES} : sys::Fault{}; });
    }
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> out;
        if (!fs::exists(cache_ / "kelmor")) return out;
        for (const auto& e : fs::directory_iterator(cache_ / "kelmor"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// kelmor.crc.save holds what kelmor.crc holds after a save at that moment,
// whatever the load found: so copying it over kelmor.crc loses nothing.
TEST_F(SessionSave, TheRescueHoldsWhatASaveWouldWrite) {
    struct Case {
        const char* why;
        std::function<void()> beforeLoad, afterLoad;
    };
    std::unique_ptr<LockHolder> holder;
    const std::vector<Case> cases = {
        {"the file read whole", [] {}, [] {}},
        {"the load failed: another program held the lock",
         [&] { holder = std::make_unique<LockHolder>(LockHolder::Flock, true); },
         [&] { holder.reset(); }},
        {"another program saved meanwhile", [] {},
         [] { writeFile("kelmor.crc", Old + "a third\r\n"); }},
        {"there was no file", [] { fs::remove("kelmor.crc"); }, [] {}},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", Old);
        Dictionary d;
        c.beforeLoad();
        (void)outcomeOf([&] { LoadDictionary(d); });
        c.afterLoad();
        add(d, "new", "новое");
        if (d.list().count() > 1) removeEntry(d, "old two");
        const std::string before = readFile("kelmor.crc");
        ASSERT_TRUE(d.file().unsaved()) << c.why;

        RescueReport kept;
        ASSERT_EQ(outcomeOf([&] { kept = RescueDictionary(d); }), "") << c.why;
        EXPECT_EQ(kept.path, (fs::current_path() / "kelmor.crc.save").string()) << c.why;
        EXPECT_EQ(readFile("kelmor.crc"), before) << c.why << ": the rescue wrote the file";
        struct stat st {};
        ASSERT_EQ(::stat("kelmor.crc.save", &st), 0) << c.why;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.why;

        ASSERT_EQ(outcomeOf([&] { SaveDictionary(d); }), "") << c.why;
        EXPECT_EQ(readFile("kelmor.crc.save"), readFile("kelmor.crc")) << c.why;
        EXPECT_NE(readFile("kelmor.crc").find(" new - новое \r\n"), std::string::npos) << c.why;
        if (c.why != std::string("there was no file")) {
            EXPECT_NE(readFile("kelmor.crc").find("old one\r\n"), std::string::npos)
                << c.why << ": the recovery would wipe the dictionary";
        }
        fs::remove("kelmor.crc.save");
        EXPECT_TRUE(strayFiles().empty()) << c.why;
    }
}

// A rescue whose merge cannot read the file still keeps the work: the list
// as the session has it, and beside it what the session added and deleted,
// for a person to merge by hand. kelmor.crc is never written.
TEST_F(SessionSave, ARescueNeverGivesUpOnTheFile) {
    struct Case {
        const char* why;
        bool denied; // the folder takes no new file: both go to the cache folder
        const char* reason;
        std::function<void()> afterLoad;
        std::function<sys::Fault(sys::Call, const sys::Args&)> fault;
    };
    std::unique_ptr<LockHolder> holder;
    const auto noFault = [](sys::Call, const sys::Args&) { return sys::Fault{}; };
    const auto kelmorOpen = [](sys::Call c, const sys::Args& a) {
        const bool file = a.path && std::string_view(a.path) == "kelmor.crc";
        return c == sys::Call::Open && file ? sys::Fault{EACCES} : sys::Fault{};
    };
    const auto readFails = [](sys::Call c, const sys::Args&) {
        return c == sys::Call::Read ? sys::Fault{EIO} : sys::Fault{};
    };
    const std::vector<Case> cases = {
        {"another program holds the file past the wait", false,
         "Cannot open file kelmor.crc: another program holds it",
         [&] { holder = std::make_unique<LockHolder>(LockHolder::Flock, true); }, noFault},
        {"the same, the folder refusing new files", true,
         "Cannot open file kelmor.crc: another program holds it",
         [&] { holder = std::make_unique<LockHolder>(LockHolder::Flock, true); }, noFault},
        {"the file may no longer be read", false, "Cannot open file kelmor.crc: Permission denied",
         [] {}, kelmorOpen},
        {"another program saved meanwhile, and the read fails", false,
         "Stream read error: Input/output error",
         [] { writeFile("kelmor.crc", Old + "a third\r\n"); }, readFails},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", Old);
        Dictionary d;
        LoadDictionary(d);
        add(d, "new", "новое");
        removeEntry(d, "old two");
        c.afterLoad();
        const std::string before = readFile("kelmor.crc");
        sys::setCallHook([&](sys::Call call, const sys::Args& a) {
            if (c.denied && call == sys::Call::Access) return sys::Fault{EACCES};
            return c.fault(call, a);
        });

        RescueReport kept;
        ASSERT_EQ(outcomeOf([&] { kept = RescueDictionary(d); }), "") << c.why;
        sys::setCallHook({});
        holder.reset();
        EXPECT_EQ(readFile("kelmor.crc"), before) << c.why << ": the rescue wrote the file";
        EXPECT_EQ(kept.notMerged, c.reason) << c.why;
        EXPECT_EQ(slurp(kept.path.c_str()), " new - новое \r\nold one\r\n") << c.why;
        EXPECT_EQ(kept.edits, kept.path + ".edits") << c.why;
        EXPECT_EQ(slurp(kept.edits.c_str()), "+ new - новое \r\n-old two\r\n") << c.why;
        for (const std::string& path : {kept.path, kept.edits}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.why;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.why;
        }
        if (c.denied) {
            EXPECT_EQ(fs::path(kept.path).parent_path(), cache_ / "kelmor") << c.why;
        } else {
            EXPECT_EQ(kept.path, (fs::current_path() / "kelmor.crc.save").string()) << c.why;
        }
        fs::remove(kept.path);
        fs::remove(kept.edits);
        fs::remove_all(cache_ / "kelmor");
        EXPECT_TRUE(strayFiles().empty()) << c.why;
    }
}

// A file that lost most of what the session read of it and did not delete
// (emptied, cut short: a share's client that read it so, another program) is
// no file to merge with: the save writes nothing over it and keeps the
// session's work as a rescue does, beside its edits, and says why; the
// rescue writes the list as the session has it. A file that lost less is
// merged with as ever.
TEST_F(SessionSave, AFileThatLostMostOfItsEntriesIsNotMergedWith) {
    std::string forty;
    for (int i = 10; i < 50; ++i)
        forty += " word" + std::to_string(i) + " - t \r\n";
    const std::string three = " word10 - t \r\n word11 - t \r\n word12 - t \r\n";
    std::string twentyFive;
    for (int i = 10; i < 35; ++i)
        twentyFive += " word" + std::to_string(i) + " - t \r\n";
    struct Case {
        const char* why;
        std::string now; // kelmor.crc when the session ends
        bool rescue;     // the ending: a rescue, else a save
        bool merged;
    };
    const std::vector<Case> cases = {
        {"emptied, then a save", "", false, false},
        {"three of forty left, then a save", three, false, false},
        {"emptied, then a rescue", "", true, false},
        {"twenty-five of forty left, then a save", twentyFive, false, true},
    };
    for (const Case& c : cases) {
        fs::remove("kelmor.crc.save");
        fs::remove("kelmor.crc.save.edits");
        writeFile("kelmor.crc", forty);
        Dictionary d;
        LoadDictionary(d);
        add(d, "bird", "t");
        writeFile("kelmor.crc", c.now);
        if (c.rescue) {
            const RescueReport kept = RescueDictionary(d);
            EXPECT_TRUE(kept.path.ends_with("/kelmor.crc.save")) << c.why << ": " << kept.path;
            EXPECT_NE(kept.notMerged.find("holds 0 entries where this session read 40"),
                      std::string::npos)
                << c.why << ": " << kept.notMerged;
        } else if (c.merged) {
            EXPECT_NO_THROW(SaveDictionary(d)) << c.why;
        } else {
            try {
                SaveDictionary(d);
                ADD_FAILURE() << c.why << ": saved";
            } catch (const FileCreateError& e) {
                EXPECT_NE(e.reason().find("where this session read 40"), std::string::npos)
                    << c.why << ": " << e.reason();
                EXPECT_NE(e.reason().find("kelmor.crc.save"), std::string::npos) << e.reason();
            }
        }
        if (c.merged) {
            EXPECT_EQ(readFile("kelmor.crc"), " bird - t \r\n" + twentyFive) << c.why;
            EXPECT_FALSE(fs::exists("kelmor.crc.save")) << c.why;
            continue;
        }
        EXPECT_EQ(readFile("kelmor.crc"), c.now) << c.why;
        EXPECT_EQ(readFile("kelmor.crc.save"), " bird - t \r\n" + forty) << c.why;
        EXPECT_EQ(readFile("kelmor.crc.save.edits"), "+ bird - t \r\n") << c.why;
    }
}

// "Unsaved" is what differs from the file as the last load or save left it,
// not how many buttons were pressed.
TEST_F(SessionSave, NoRescueWhenNothingIsUnsaved) {
    struct Case {
        const char* why;
        std::function<void(Dictionary&)> act;
    };
    const std::vector<Case> cases = {
        {"only loaded", [](Dictionary&) {}},
        {"presses that changed nothing",
         [](Dictionary& d) {
             std::string empty;
             std::string some = "x";
             d.AddEntry(empty, some); // "fields not filled"
             d.list().setSelectedIndex(-1);
             d.countChange();
             d.RemoveSelected(); // nothing selected
         }},
        {"an add deleted again",
         [](Dictionary& d) {
             add(d, "new", "новое");
             removeEntry(d, " new - новое ");
         }},
        {"a delete added back",
         [](Dictionary& d) {
             removeEntry(d, " cat - кот ");
             add(d, "cat", "кот");
         }},
        {"saved",
         [](Dictionary& d) {
             add(d, "new", "новое");
             SaveDictionary(d);
         }},
        {"saved by a merge after a failed load",
         [](Dictionary& d) {
             testing_seam::setFileState(d, FileState::Unread);
             add(d, "new", "новое");
             SaveDictionary(d);
         }},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", " cat - кот \r\n" + Old);
        Dictionary d;
        LoadDictionary(d);
        c.act(d);
        EXPECT_FALSE(d.file().unsaved()) << c.why;
        RescueReport kept;
        ASSERT_EQ(outcomeOf([&] { kept = RescueDictionary(d); }), "") << c.why;
        EXPECT_EQ(kept.path, "") << c.why;
        EXPECT_TRUE(strayFiles().empty()) << c.why;
    }
}

// Two windows on one file: the later save merges the earlier one's words
// instead of silently dropping them, and applies its own deletes.
TEST_F(SessionSave, ALaterSaveKeepsAnEarlierSessionsWords) {
    writeFile("kelmor.crc", Old);
    Dictionary first, second;
    LoadDictionary(first);
    LoadDictionary(second);
    add(first, "first", "первое");
    add(second, "second", "второе");
    removeEntry(second, "old two");
    SaveDictionary(first);
    SaveDictionary(second);
    EXPECT_EQ(readFile("kelmor.crc"), " first - первое \r\n second - второе \r\nold one\r\n");
    // And back the other way: the first window's next save keeps the second's.
    add(first, "again", "снова");
    SaveDictionary(first);
    EXPECT_EQ(readFile("kelmor.crc"),
              " again - снова \r\n first - первое \r\n second - второе \r\nold one\r\n");
    // A session that wrote the file whole knows it as it left it: with no
    // other writer its next save writes its list whole again.
    Dictionary only;
    LoadDictionary(only);
    add(only, "z", "я");
    SaveDictionary(only);
    EXPECT_EQ(only.file().state(), FileState::Read);
    removeEntry(only, " z - я ");
    SaveDictionary(only);
    EXPECT_EQ(readFile("kelmor.crc"), bytesOf(only.list()));
}

// Where the folder takes no new file, the rescue goes to the cache folder,
// under a name made from the dictionary's path, with a note of that path.
TEST_F(SessionSave, RescuesInTheCacheFolderSayWhoseTheyAre) {
    const std::string other = (dir_ / "other").string();
    fs::create_directory(other);
    writeFile("other/kelmor.crc", Old);
    writeFile("kelmor.crc", Old);
    std::vector<std::string> paths;
    for (const std::string& folder : {dir_.string(), other, dir_.string()}) {
        fs::current_path(folder);
        Dictionary d;
        LoadDictionary(d);
        add(d, "new", "новое");
        denyFolder();
        RescueReport kept;
        ASSERT_EQ(outcomeOf([&] { kept = RescueDictionary(d); }), "") << folder;
        sys::setFaultHook({});
        EXPECT_EQ(fs::path(kept.path).parent_path(), cache_ / "kelmor") << kept.path;
        EXPECT_EQ(readFile(kept.path), " new - новое \r\n" + Old) << kept.path;
        paths.push_back(kept.path);
    }
    fs::current_path(dir_);
    const std::string mine = cacheNameOf((dir_ / "kelmor.crc").string(), ".save");
    const std::string theirs = cacheNameOf(other + "/kelmor.crc", ".save");
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(fs::path(paths[0]).filename(), mine);
    EXPECT_EQ(fs::path(paths[1]).filename(), theirs);
    EXPECT_EQ(fs::path(paths[2]).filename(), mine + ".1") << "a taken name gets the next number";
    for (const std::string& dict : {(dir_ / "kelmor.crc").string(), other + "/kelmor.crc"}) {
        const auto note = cache_ / "kelmor" / cacheNameOf(dict, ".path");
        EXPECT_EQ(readFile(note.string()), dict + "\n");
    }
    EXPECT_EQ(cacheFiles().size(), 5u);

    // A later save in place, whose copy is in the same folder, leaves the
    // note the rescues still need.
    fs::create_hard_link("kelmor.crc", "second-name.crc");
    Dictionary d;
    LoadDictionary(d);
    add(d, "later", "позже");
    ASSERT_EQ(outcomeOf([&] { SaveDictionary(d); }), "");
    EXPECT_EQ(readFile("second-name.crc"), " later - позже \r\n" + Old) << "not saved in place";
    const auto note = cache_ / "kelmor" / cacheNameOf((dir_ / "kelmor.crc").string(), ".path");
    EXPECT_EQ(readFile(note.string()), (dir_ / "kelmor.crc").string() + "\n");
    EXPECT_EQ(cacheFiles().size(), 5u);
}

// The rescue follows no link the user did not make, the same rule as the
// save's, also where its cache folder should be.
TEST_F(SessionSave, ThePlantedCacheFolderIsNotUsed) {
    writeFile("kelmor.crc", Old);
    const auto elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, cache_ / "kelmor");
    Dictionary d;
    LoadDictionary(d);
    add(d, "new", "новое");
    denyFolder();
    EXPECT_EQ(outcomeOf([&] { RescueDictionary(d); }), "Cannot create file kelmor.crc.save");
    sys::setFaultHook({});
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Text after a NUL, which the load ignores, is kept whole by a rescue as by
// a save; where kelmor.crc~ is taken by what may not be replaced, the next
// free number is used and reported.
TEST_F(SessionSave, TextAfterANulIsKeptWhateverTheBackupName) {
    const std::string withNul = Old + std::string("\0after", 6);
    struct Case {
        const char* why;
        std::vector<const char*> folders; // names taken by folders
        bool rescue;
        const char* backup; // where the old file must be whole
    };
    const std::vector<Case> cases = {
        {"a save", {}, false, "kelmor.crc~"},
        {"a rescue", {}, true, "kelmor.crc~"},
        {"a save, kelmor.crc~ a folder", {"kelmor.crc~"}, false, "kelmor.crc~1"},
        {"a rescue, kelmor.crc~ a folder", {"kelmor.crc~"}, true, "kelmor.crc~1"},
        {"a save, two names taken", {"kelmor.crc~", "kelmor.crc~1"}, false, "kelmor.crc~2"},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", withNul);
        for (const char* f : c.folders)
            fs::create_directory(f);
        Dictionary d;
        LoadDictionary(d);
        add(d, "new", "новое");
        std::string reported;
        if (c.rescue) {
            RescueReport kept;
            ASSERT_EQ(outcomeOf([&] { kept = RescueDictionary(d); }), "") << c.why;
            reported = kept.backup;
            EXPECT_EQ(readFile("kelmor.crc"), withNul) << c.why;
            EXPECT_EQ(readFile("kelmor.crc.save"), " new - новое \r\n" + Old) << c.why;
        } else {
            SaveReport saved;
            ASSERT_EQ(outcomeOf([&] { saved = SaveDictionary(d); }), "") << c.why;
            reported = saved.backup;
            EXPECT_EQ(readFile("kelmor.crc"), " new - новое \r\n" + Old) << c.why;
        }
        EXPECT_EQ(readFile(c.backup), withNul) << c.why;
        EXPECT_EQ(reported, c.backup == std::string("kelmor.crc~")
                                ? std::string()
                                : (fs::current_path() / c.backup).string())
            << c.why;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "kelmor.crc") fs::remove_all(e.path());
    }
}

// A dictionary deep in folders: the copy an in-place save makes is named
// within the file-name limit, however long the path.
TEST_F(SessionSave, AnInPlaceSaveDeepInFolders) {
    fs::path deep = dir_;
    for (int i = 0; i < 12; ++i)
        deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    fs::current_path(deep);
    writeFile("kelmor.crc", Old);
    ASSERT_EQ(::link("kelmor.crc", "second-name"), 0); // so the save rewrites in place
    Dictionary d;
    LoadDictionary(d);
    add(d, "new", "новое");
    // The journal's name while the file is rewritten: the path's end cut to fit.
    std::vector<std::string> during;
    sys::setFaultHook([&](sys::Call c) {
        if (c == sys::Call::Truncate && during.empty()) during = cacheFiles();
        return sys::Fault{};
    });
    EXPECT_EQ(outcomeOf([&] { SaveDictionary(d); }), "");
    sys::setFaultHook({});
    EXPECT_EQ(readFile("second-name"), " new - новое \r\n" + Old);
    const std::string journal = cacheNameOf((deep / "kelmor.crc").string(), ".old");
    EXPECT_LE(journal.size(), 255u);
    EXPECT_NE(std::find(during.begin(), during.end(), journal), during.end());
    EXPECT_TRUE(cacheFiles().empty()) << "the copy is removed after the save";
    fs::current_path(dir_);
}

// A link to one of the kernel's settings is no dictionary: neither read nor
// written.
TEST_F(SessionSave, AKernelSettingIsNoDictionary) {
    const std::string comm = slurp("/proc/self/comm");
    ASSERT_FALSE(comm.empty());
    fs::create_symlink("/proc/self/comm", "kelmor.crc");
    Dictionary d;
    EXPECT_EQ(outcomeOf([&] { LoadDictionary(d); }), CantOpen);
    add(d, "new", "новое");
    EXPECT_EQ(outcomeOf([&] { SaveDictionary(d); }), CantCreate);
    EXPECT_EQ(slurp("/proc/self/comm"), comm);
}

// The kernel clears the setuid and setgid bits on a write by a user without
// the right to keep them: the save sets the mode after its last write.
TEST_F(SessionSave, TheOwnersSetuidAndSetgidBitsStay) {
    // The child's save compares the file's bytes on a second thread.
    if (ThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a threaded fork()";
    const bool root = ::geteuid() == 0;
    if (root) {
        // Root keeps the bits anyway: the owner here is an ordinary user.
        ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    }
    for (const bool inPlace : {false, true}) {
        writeFile("kelmor.crc", Old);
        if (inPlace) {
            ASSERT_EQ(::link("kelmor.crc", "second-name"), 0);
        }
        if (root) {
            ASSERT_EQ(::chown("kelmor.crc", 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod("kelmor.crc", 06750), 0);
        const int status = inChild([&] {
            if (root) becomeNobody();
            Dictionary d;
            LoadDictionary(d);
            add(d, "new", "новое");
            return outcomeOf([&] { SaveDictionary(d); }).empty() ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << (inPlace ? "in place" : "by rename");
        struct stat st {};
        ASSERT_EQ(::stat("kelmor.crc", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 06750u) << (inPlace ? "in place" : "by rename");
        EXPECT_EQ(readFile("kelmor.crc"), " new - новое \r\n" + Old);
        fs::remove("second-name");
        fs::remove_all(dir_ / "cache");
    }
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
}

// Saves " new - новое " in place over kelmor.crc (which gets a second name
// for that) in a child killed at its third write into the file itself: the
// file is torn, and the journal with the old contents is in the cache folder.
// Returns the torn bytes.
std::string cutOffInPlace() {
    if (!fs::exists("second-name")) fs::create_hard_link("kelmor.crc", "second-name");
    const int status = inChild([] {
        Dictionary d;
        LoadDictionary(d);
        std::string word = "new", translation = "новое";
        d.AddEntry(word, translation);
        bool marked = false;
        int writes = 0;
        sys::setCallHook([&](sys::Call c, const sys::Args& a) {
            if (c == sys::Call::SetXattr && a.path &&
                std::string_view(a.path) == "user.kelmor.rewrite")
                marked = true;
            if (c == sys::Call::Write && marked && ++writes == 3) ::raise(SIGKILL);
            return c == sys::Call::Write ? sys::Fault{0, 5} : sys::Fault{};
        });
        SaveDictionary(d);
        return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    std::ifstream in("kelmor.crc", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A rewrite in place cut off leaves the file torn and its journal in the
// cache folder. The editor's load puts the old contents back; the viewer's
// reads the copy and leaves the file; a save puts them back before it
// merges; a rescue merges with the copy. So also when the journal is found
// through the file's mark, not its path: the file's other name, another
// cache folder.
TEST_F(SessionSave, ARewriteCutOffIsPutBackFromItsJournal) {
    const std::string full = (dir_ / "kelmor.crc").string();
    const auto journal = cache_ / "kelmor" / cacheNameOf(full, ".old");
    struct Case {
        const char* why;
        std::function<void(Dictionary&, LoadReport&)> load;
        bool restores;
    };
    const std::vector<Case> cases = {
        {"the editor's load",
         [](Dictionary& d, LoadReport& r) { r = LoadDictionary(d, Recovery::Restore); }, true},
        {"the viewer's load", [](Dictionary& d, LoadReport& r) { r = LoadDictionary(d); }, false},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", Old);
        const std::string torn = cutOffInPlace();
        ASSERT_TRUE(torn != Old && torn.starts_with(" new -")) << torn;
        Dictionary d;
        LoadReport report;
        ASSERT_EQ(outcomeOf([&] { c.load(d, report); }), "") << c.why;
        EXPECT_EQ(bytesOf(d.list()), Old) << c.why << ": not the whole old dictionary";
        EXPECT_EQ(c.restores ? report.restoredFrom : report.readFrom, journal.string()) << c.why;
        EXPECT_EQ(readFile("kelmor.crc"), c.restores ? Old : torn) << c.why;
        EXPECT_EQ(fs::exists(journal), !c.restores) << c.why;

        // Then a word added: the save puts the old contents back and merges.
        add(d, "word", "слово");
        if (!c.restores) {
            RescueReport kept;
            ASSERT_EQ(outcomeOf([&] { kept = RescueDictionary(d); }), "") << c.why;
            EXPECT_EQ(readFile(kept.path), " word - слово \r\n" + Old) << c.why;
            EXPECT_EQ(readFile("kelmor.crc"), torn) << c.why << ": the rescue wrote the file";
            fs::remove(kept.path);
        }
        ASSERT_EQ(outcomeOf([&] { SaveDictionary(d); }), "") << c.why;
        EXPECT_EQ(readFile("kelmor.crc"), " word - слово \r\n" + Old) << c.why;
        EXPECT_FALSE(fs::exists(journal)) << c.why;
    }

    // Found by the mark: through the file's other name, and with the cache
    // folder moved since (as a changed XDG_CACHE_HOME has it).
    for (const bool otherName : {true, false}) {
        const char* why = otherName ? "the other name" : "another cache folder";
        writeFile("kelmor.crc", Old);
        cutOffInPlace();
        if (otherName) {
            fs::create_directory("elsewhere");
            fs::create_hard_link("kelmor.crc", "elsewhere/kelmor.crc");
            fs::current_path("elsewhere");
        } else {
            ::setenv("XDG_CACHE_HOME", (dir_ / "new-cache").c_str(), 1);
        }
        Dictionary d;
        LoadReport report;
        EXPECT_EQ(outcomeOf([&] { report = LoadDictionary(d, Recovery::Restore); }), "") << why;
        EXPECT_EQ(bytesOf(d.list()), Old) << why;
        EXPECT_EQ(report.restoredFrom, journal.string()) << why;
        EXPECT_EQ(readFile("kelmor.crc"), Old) << why;
        fs::current_path(dir_);
        ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        EXPECT_FALSE(fs::exists(journal)) << why;
        fs::remove_all("elsewhere");
        fs::remove_all("new-cache");
    }

    // A load that may not write the file reads the copy all the same.
    if (::geteuid() != 0) {
        writeFile("kelmor.crc", Old);
        const std::string torn = cutOffInPlace();
        ASSERT_EQ(::chmod("kelmor.crc", 0444), 0);
        Dictionary d;
        LoadReport report;
        ASSERT_EQ(outcomeOf([&] { report = LoadDictionary(d, Recovery::Restore); }), "");
        EXPECT_EQ(bytesOf(d.list()), Old);
        EXPECT_EQ(report.readFrom, journal.string());
        EXPECT_EQ(readFile("kelmor.crc"), torn);
        ASSERT_EQ(::chmod("kelmor.crc", 0644), 0);
        fs::remove(journal);
    }
}

// A journal is played back only over the very file it was made for, and
// only while that file is torn: a file replaced, rewritten by another
// program or started anew since keeps what it holds, and the journal is set
// aside; a file that is whole, old or new, lets it go.
TEST_F(SessionSave, AJournalFitsOnlyItsOwnFileTorn) {
    const std::string full = (dir_ / "kelmor.crc").string();
    const auto journal = cache_ / "kelmor" / cacheNameOf(full, ".old");
    const std::string later = " later - позже \r\n" + Old;
    struct Case {
        const char* why;
        std::function<void()> after; // what happened to the torn file before the load
        std::string expected;        // what the load reads, and the file holds after it
        bool setAside;
    };
    const std::vector<Case> cases = {
        {"replaced by another file (mv)",
         [&] {
             writeFile("other", later);
             fs::rename("other", "kelmor.crc");
         },
         later, true},
        {"rewritten in place by another program (cat >)", [&] { writeFile("kelmor.crc", later); },
         later, true},
        {"moved away, a new dictionary started at its path",
         [&] {
             fs::rename("kelmor.crc", "moved.crc");
             writeFile("kelmor.crc", later);
         },
         later, true},
        {"whole again: its old contents written back by hand",
         [&] { writeFile("kelmor.crc", Old); }, Old, false},
    };
    for (const auto& c : cases) {
        writeFile("kelmor.crc", Old);
        cutOffInPlace();
        ASSERT_TRUE(fs::exists(journal)) << c.why;
        c.after();
        Dictionary d;
        LoadReport report;
        ASSERT_EQ(outcomeOf([&] { report = LoadDictionary(d, Recovery::Restore); }), "") << c.why;
        EXPECT_EQ(bytesOf(d.list()), c.expected) << c.why;
        EXPECT_EQ(readFile("kelmor.crc"), c.expected) << c.why << ": played back over it";
        EXPECT_EQ(report.restoredFrom, "") << c.why;
        EXPECT_FALSE(fs::exists(journal)) << c.why;
        EXPECT_EQ(report.setAside.empty(), !c.setAside) << c.why;
        if (c.setAside) {
            EXPECT_TRUE(readFile(report.setAside).starts_with(Old)) << c.why;
        }
        // The later words stay through a save too.
        add(d, "word", "слово");
        ASSERT_EQ(outcomeOf([&] { SaveDictionary(d); }), "") << c.why;
        const std::string saved = readFile("kelmor.crc");
        EXPECT_EQ(saved.size(), c.expected.size() + std::string(" word - слово \r\n").size())
            << c.why;
        EXPECT_NE(saved.find(" word - слово \r\n"), std::string::npos) << c.why;
        EXPECT_NE(saved.find(c.expected.substr(0, 16)), std::string::npos) << c.why;
        fs::remove_all(cache_ / "kelmor");
        fs::remove("moved.crc");
        fs::remove("second-name");
    }
}

// Whoever opens a torn file without its journal refuses it, and says whose
// journal holds the old contents: the cache folder lost (a tmpfs after a
// reboot), and another user.
TEST_F(SessionSave, ATornFileIsReadByNoOneElse) {
    writeFile("kelmor.crc", Old);
    const std::string torn = cutOffInPlace();
    const fs::path kept = dir_ / "kept-cache";
    fs::rename(cache_, kept);
    fs::create_directory(cache_);
    for (const bool viewer : {false, true}) {
        Dictionary d;
        std::string reason;
        try {
            if (viewer)
                LoadDictionary(d);
            else
                LoadDictionary(d, Recovery::Restore);
            ADD_FAILURE() << "a torn file loaded";
        } catch (const DictionaryError& e) {
            EXPECT_STREQ(e.what(), "Cannot open file kelmor.crc");
            reason = e.reason();
        }
        EXPECT_NE(reason.find("is torn"), std::string::npos) << reason;
        EXPECT_NE(reason.find(cacheNameOf((dir_ / "kelmor.crc").string(), ".old")),
                  std::string::npos)
            << reason;
        add(d, "word", "слово");
        EXPECT_EQ(outcomeOf([&] { SaveDictionary(d); }), CantCreate);
        EXPECT_EQ(readFile("kelmor.crc"), torn);
    }
    // Another user, who may write the file too.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod("kelmor.crc", 0666), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
        const int status = inChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
            ::setenv("XDG_CACHE_HOME", "/nonexistent", 1);
            Dictionary d;
            if (outcomeOf([&] { LoadDictionary(d, Recovery::Restore); }) != CantOpen) return 3;
            std::string word = "word", translation = "слово";
            d.AddEntry(word, translation);
            return outcomeOf([&] { SaveDictionary(d); }) == CantCreate ? 0 : 4;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(readFile("kelmor.crc"), torn);
    }
    // The cutting user's cache back: the load puts the old contents back.
    fs::remove_all(cache_);
    fs::rename(kept, cache_);
    Dictionary d;
    EXPECT_EQ(outcomeOf([&] { LoadDictionary(d, Recovery::Restore); }), "");
    EXPECT_EQ(readFile("kelmor.crc"), Old);
}

// Root run with a user's environment (sudo -E, su -m) takes root's own cache
// folder, never making folders owned by root in the user's home.
TEST(CacheHome, AHomeOfAnotherUserIsNotUsed) {
    const char* was = std::getenv("XDG_CACHE_HOME");
    const std::string saved = was ? was : "";
    char tmpl[] = "/tmp/kelmor-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    // Someone else's: when not root, a folder root owns.
    const std::string theirs = ::geteuid() == 0 ? home : std::string("/");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    }
    ::setenv("XDG_CACHE_HOME", (theirs + "/.cache").c_str(), 1);
    const std::string chosen = testing_seam::cacheHome();
    EXPECT_NE(chosen, theirs + "/.cache");
    // This user's own (its folder may not be made yet).
    fs::path own = chosen;
    while (!own.empty() && !fs::exists(own))
        own = own.parent_path();
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0) << chosen;
    EXPECT_EQ(st.st_uid, ::getuid()) << chosen;
    fs::remove_all(home);
    if (was)
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

} // namespace
} // namespace kelmor
