// Walks a fault over every system call of the save and the load: for each N,
// once only the Nth call fails and once every call from the Nth on, with the
// writes (or reads) whole and cut short. After each run the dictionary must be
// the old file byte for byte, or, once the rename happened, the new one whole,
// and the error the one the failed call makes.

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "core/list/entry_list.h"
#include "core/testing_seam.h"
#include "fault_support.h"
#include "test_support.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace kelmor {
namespace {

using namespace testing;

enum class Mode {
    Single,   // only the Nth call fails
    FullDisk, // every call from the Nth on fails; removing a file still works
    Dying,    // every call from the Nth on fails, the clean-up's unlink too
    Stalled,  // every write (or read) from the Nth call on transfers nothing
};

const char* modeName(Mode m) {
    switch (m) {
    case Mode::Single:
        return "only call N fails";
    case Mode::FullDisk:
        return "calls from N fail (disk full)";
    case Mode::Dying:
        return "calls from N fail (dying disk)";
    case Mode::Stalled:
        return "writes and reads from N transfer nothing";
    }
    return "?";
}

// The errno a real failure of each call would most likely bring.
int errnoFor(sys::Call c, Mode m) {
    const bool full = m == Mode::FullDisk;
    switch (c) {
    // Not EACCES: the save rightly tries a write-only open after that one.
    case sys::Call::Open:
        return full ? ENOSPC : EIO;
    case sys::Call::Write:
        return full ? ENOSPC : EIO;
    case sys::Call::Fsync:
        return full ? ENOSPC : EIO;
    case sys::Call::Close:
        return full ? ENOSPC : EIO;
    case sys::Call::Lock:
        return EWOULDBLOCK;
    case sys::Call::Chmod:
        return EPERM;
    // Alone, most likely another file system's name: the save must not take
    // it for anything but a failure.
    case sys::Call::Rename:
        return full ? ENOSPC : m == Mode::Single ? EXDEV : EIO;
    default:
        return EIO;
    }
}

// Fails calls by plan while counting them.
class Walker {
  public:
    // also: a fault of the scenario's own laid over the plan.
    Walker(Mode mode, int n, std::size_t writeLimit, std::size_t readLimit,
           std::function<sys::Fault(sys::Call, sys::Fault)> also = {}) {
        sys::setFaultHook([=, this](sys::Call c) {
            const int i = ++count_;
            sys::Fault f;
            if (c == sys::Call::Write) f.limit = writeLimit;
            if (c == sys::Call::Read) f.limit = readLimit;
            bool fail = false;
            switch (mode) {
            case Mode::Single:
                fail = i == n;
                break;
            case Mode::FullDisk:
                fail = i >= n && c != sys::Call::Unlink;
                break;
            case Mode::Dying:
                fail = i >= n;
                break;
            case Mode::Stalled:
                if (i >= n && (c == sys::Call::Write || c == sys::Call::Read)) f.limit = 0;
                break;
            }
            if (fail) {
                f.error = errnoFor(c, mode);
                if (c == sys::Call::Unlink) ++unlinksFailed;
            }
            return also ? also(c, f) : f;
        });
    }
    ~Walker() { sys::setFaultHook({}); }
    std::size_t unlinksFailed = 0;

  private:
    int count_ = 0;
};

enum class Target {
    Regular,  // a file, replaced by a rename
    Symlink,  // a link to a file in another folder
    None,     // no file yet
    HardLink, // a file with a second name, rewritten in place
};

struct SaveScenario {
    const char* why;
    Target target;
    bool shortCalls;  // written in several short writes
    bool nulInside;   // the old file has text after a NUL, so it is kept as kelmor.crc~
    bool unreadFirst; // the session could not read the file and adds to it
};

constexpr std::size_t ShortWrite = 5000; // a few calls for the bigger text
constexpr mode_t OldMode = 0640;
const char* const AttrName = "user.kelmor-test";
const std::string AttrValue = "kept";

// Calls whose failure alone must fail the save: nothing after them can make
// up for them.
bool mustFail(sys::Call c) {
    return c == sys::Call::Write || c == sys::Call::Fsync || c == sys::Call::Chmod ||
           c == sys::Call::Rename || c == sys::Call::Truncate || c == sys::Call::SetXattr;
}

class FaultWalk : public InTempDir {
  protected:
    void TearDown() override {
        sys::setFaultHook({});
        InTempDir::TearDown();
    }

    static std::string newText(bool big) {
        const int n = big ? 500 : 200;
        std::string text;
        for (int i = 0; i < n; ++i)
            text += " new entry " + std::to_string(i) + " - новая запись " + std::to_string(i * 7) +
                    " \n";
        return text;
    }

    // The file that kelmor.crc names (the link's target for a symbolic link).
    static const char* dataPath(Target t) {
        return t == Target::Symlink ? "real/words.crc" : "kelmor.crc";
    }
    std::filesystem::path dataDir(Target t) const {
        return t == Target::Symlink ? dir_ / "real" : dir_;
    }

    void setUpOld(Target t, const std::string& old) {
        std::error_code ec;
        std::filesystem::remove("kelmor.crc", ec);
        std::filesystem::remove(dataPath(t), ec);
        std::filesystem::remove("other-name.crc", ec);
        std::filesystem::remove(std::string(dataPath(t)) + "~", ec);
        if (t == Target::None) return;
        if (t == Target::Symlink) {
            std::filesystem::create_directories("real");
            std::filesystem::create_symlink("real/words.crc", "kelmor.crc");
        }
        writeFile(dataPath(t), old);
        ASSERT_EQ(::chmod(dataPath(t), OldMode), 0);
        ASSERT_EQ(::setxattr(dataPath(t), AttrName, AttrValue.data(), AttrValue.size(), 0), 0);
        if (t == Target::HardLink) {
            ASSERT_EQ(::link("kelmor.crc", "other-name.crc"), 0);
        }
    }

    // Hidden temporary files beside the data file; anything else unexpected fails.
    std::vector<std::string> temporaries(Target t) const {
        const std::string base = t == Target::Symlink ? "words.crc" : "kelmor.crc";
        const std::string prefix = "." + base + ".";
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dataDir(t))) {
            const auto name = e.path().filename().string();
            if (name == base || name == base + "~" || name == "kelmor.crc" || name == "real" ||
                name == "other-name.crc")
                continue;
            // The lock every machine sees stays only where its removal failed.
            if (name != base + ".lock") {
                EXPECT_TRUE(testing::isSaveTemporary(name, prefix))
                    << "an unexpected file " << name;
            }
            out.push_back(name);
        }
        return out;
    }

    // Empties the cache folder, keeping the folder: every save then finds it
    // as the first one left it.
    void clearCache() const {
        for (const auto& e : std::filesystem::directory_iterator(cache_ / "kelmor"))
            std::filesystem::remove_all(e.path());
    }

    // The copies an in-place save keeps in the cache folder, and in notes the
    // notes of whose they are (or what is left of one being written).
    std::vector<std::filesystem::path> cacheCopies(std::size_t& notes) const {
        std::vector<std::filesystem::path> out;
        notes = 0;
        if (!std::filesystem::exists(cache_ / "kelmor")) return out;
        for (const auto& e : std::filesystem::directory_iterator(cache_ / "kelmor")) {
            if (e.path().string().find(".path") != std::string::npos)
                ++notes;
            else
                out.push_back(e.path());
        }
        return out;
    }

    static std::string attributeOf(const char* path) {
        char buf[64];
        const ssize_t n = ::getxattr(path, AttrName, buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }
};

// Whether trace[i] is the check that the name still names the locked file,
// which is tried once more when it fails.
bool isNameCheck(const std::vector<sys::Call>& trace, std::size_t i) {
    return i >= 5 && trace[i] == sys::Call::Stat && trace[i - 1] == sys::Call::StatFs &&
           trace[i - 2] == sys::Call::Stat && trace[i - 3] == sys::Call::StatFs &&
           trace[i - 4] == sys::Call::RecordLock;
}

// Whether trace[i] asks, right after the file's locks, whether it lies on a
// share: unanswered, it is taken for one, and only asked and read anew.
bool isShareQuestion(const std::vector<sys::Call>& trace, std::size_t i) {
    return i >= 1 && trace[i] == sys::Call::StatFs && trace[i - 1] == sys::Call::RecordLock;
}

// Whether the load goes on whole when trace[i] alone fails: a close, the
// mark read, the file system asked whether it is a share or just before the
// reading.
bool harmlessInLoad(const std::vector<sys::Call>& trace, std::size_t i) {
    if (trace[i] == sys::Call::Close || trace[i] == sys::Call::GetXattr) return true;
    if (isShareQuestion(trace, i)) return true;
    if (trace[i] != sys::Call::StatFs) return false;
    while (i < trace.size() && trace[i] == sys::Call::StatFs)
        ++i;
    return i < trace.size() && trace[i] == sys::Call::Read;
}

// What a save by a rename over a file reports when trace[i] alone fails,
// where the call decides it: before the new file is in place (after placed),
// nothing touched (CantCreate) for the open and the lock of the old file and
// for a rename, WriteError for the new file's writes, mode and flush; after
// it, WriteError for the new file's close and the folder's sync. Empty
// otherwise.
std::string failureOfRenamingSave(const std::vector<sys::Call>& trace, std::size_t i,
                                  std::size_t placed) {
    const auto firstFrom = [&](std::size_t from, sys::Call c) {
        return static_cast<std::size_t>(
            std::find(trace.begin() + static_cast<std::ptrdiff_t>(from), trace.end(), c) -
            trace.begin());
    };
    if (i > placed) {
        const bool first = i == firstFrom(placed, trace[i]);
        const bool last = trace[i] == sys::Call::Close || trace[i] == sys::Call::DirSync;
        return first && last ? WriteError : "";
    }
    switch (trace[i]) {
    case sys::Call::Open:
    case sys::Call::Lock:
        return i == firstFrom(0, trace[i]) ? CantCreate : "";
    case sys::Call::Rename:
        return CantCreate;
    case sys::Call::Write:
    case sys::Call::Chmod:
    case sys::Call::Fsync:
        return WriteError;
    default:
        return "";
    }
}

// The point after which the new text is in place: the rename onto the name,
// or, for a rewrite in place, the rename that marks its journal finished
// after the file's flush.
std::size_t placedAfter(const std::vector<sys::Call>& trace, Target t) {
    if (t == Target::HardLink) {
        // The file's own flush follows its truncation to the new length.
        const auto cut = std::find(trace.begin(), trace.end(), sys::Call::Truncate);
        const auto flushed = std::find(cut, trace.end(), sys::Call::Fsync);
        return static_cast<std::size_t>(std::find(flushed, trace.end(), sys::Call::Rename) -
                                        trace.begin());
    }
    for (std::size_t i = trace.size(); i-- > 0;)
        if (trace[i] == sys::Call::Rename) return i;
    return trace.size();
}

TEST_F(FaultWalk, SaveKeepsTheOldFileOrPlacesTheNewOneWhole) {
    const std::string old = "old one\r\nold two\r\n";
    const std::string oldWithNul = std::string("old one\r\n\0after the NUL\r\n", 26);
    const std::vector<SaveScenario> scenarios = {
        {"over a file", Target::Regular, false, false, false},
        {"over a file, short writes", Target::Regular, true, false, false},
        {"through a symbolic link", Target::Symlink, false, false, false},
        {"first save", Target::None, false, false, false},
        {"first save, short writes", Target::None, true, false, false},
        {"in place over a file with two names", Target::HardLink, false, false, false},
        {"in place, short writes", Target::HardLink, true, false, false},
        {"over a file with text after a NUL", Target::Regular, false, true, false},
        {"in place with text after a NUL", Target::HardLink, false, true, false},
        {"a session that could not read the file", Target::Regular, false, false, true},
    };
    const mode_t umaskNow = ::umask(022);
    int runs = 0;
    for (const auto& s : scenarios) {
        const std::string before = s.nulInside ? oldWithNul : old;
        // A new session for every save: one that saved has no edits left.
        auto save = [&] {
            Dictionary session;
            testing_seam::setFileState(session, s.unreadFirst ? FileState::Unread : FileState::Read,
                                       identityOfFile(dataPath(s.target)));
            if (s.unreadFirst) {
                std::string word = "added", translation = "добавлено";
                session.AddEntry(word, translation);
            } else {
                session.list().assignText(newText(s.shortCalls));
            }
            SaveDictionary(session);
        };
        EntryList expect;
        expect.assignText(newText(s.shortCalls));
        if (s.unreadFirst) {
            expect.assignText("old one\nold two\n");
            expect.insert(" added - добавлено ");
        }
        const std::string fresh = bytesOf(expect);
        const std::size_t writeLimit = s.shortCalls ? ShortWrite : static_cast<std::size_t>(-1);
        const mode_t wantMode = s.target == Target::None ? 0644 : OldMode;

        setUpOld(s.target, before);
        // Every save meets the cache folder as the first one leaves it.
        std::filesystem::create_directories(cache_ / "kelmor");
        std::filesystem::permissions(cache_ / "kelmor", std::filesystem::perms::owner_all);
        std::vector<sys::Call> trace;
        sys::setFaultHook([&](sys::Call c) {
            trace.push_back(c);
            return c == sys::Call::Write ? sys::Fault{0, writeLimit} : sys::Fault{};
        });
        save();
        sys::setFaultHook({});
        ASSERT_EQ(slurp(dataPath(s.target)), fresh) << s.why;
        const std::size_t placed = placedAfter(trace, s.target);
        ASSERT_LT(placed, trace.size()) << s.why;
        if (s.shortCalls) {
            ASSERT_GT(std::count(trace.begin(), trace.end(), sys::Call::Write), 3) << s.why;
        }

        std::vector<Mode> modes = {Mode::Single, Mode::FullDisk, Mode::Dying};
        if (s.shortCalls) modes.push_back(Mode::Stalled);
        for (const Mode mode : modes) {
            for (std::size_t n = 1; n <= trace.size() + 1; ++n) {
                const std::size_t i = n - 1;
                setUpOld(s.target, before);
                std::string outcome;
                std::size_t unlinksFailed = 0;
                {
                    Walker w(mode, static_cast<int>(n), writeLimit, static_cast<std::size_t>(-1));
                    outcome = outcomeOf(save);
                    unlinksFailed = w.unlinksFailed;
                }
                ++runs;
                const std::string at =
                    std::string(s.why) + ", " + modeName(mode) + ", N=" + std::to_string(n) +
                    (i < trace.size() ? std::string(" (") + callName(trace[i]) + ")" : "");
                EXPECT_TRUE(outcome == "" || outcome == CantCreate || outcome == WriteError)
                    << at << ": " << outcome;
                if (i >= trace.size()) {
                    EXPECT_EQ(outcome, "") << at;
                }
                if (mode == Mode::Single && i < trace.size() && mustFail(trace[i])) {
                    EXPECT_NE(outcome, "") << at << ": a failed call went unreported";
                }
                const bool renamedOver = s.target == Target::Regular || s.target == Target::Symlink;
                // A full disk first met by a write says so all the same.
                const bool decides =
                    mode == Mode::Single ||
                    (mode == Mode::FullDisk && i < placed && trace[i] == sys::Call::Write);
                if (decides && renamedOver && i < trace.size()) {
                    const std::string said = failureOfRenamingSave(trace, i, placed);
                    if (!said.empty()) {
                        EXPECT_EQ(outcome, said) << at;
                    }
                }
                const std::string now = slurp(dataPath(s.target));
                std::size_t notes = 0;
                const auto copies = cacheCopies(notes);
                if (outcome.empty()) {
                    EXPECT_TRUE(now == fresh) << at << ": reported saved, yet not the new file";
                } else if (i > placed && mode != Mode::Stalled) {
                    EXPECT_EQ(outcome, WriteError) << at;
                    EXPECT_TRUE(now == fresh) << at << ": the new file is not whole in place";
                } else if (s.target == Target::None) {
                    EXPECT_FALSE(std::filesystem::exists(dataPath(s.target))) << at;
                } else if (now != before) {
                    // Only an in-place save whose write-back failed too may leave
                    // the file changed, and then its copy holds the old one.
                    EXPECT_TRUE(s.target == Target::HardLink && mode != Mode::Single) << at;
                    // The journal: the old contents first, then the new and its record.
                    EXPECT_TRUE(copies.size() == 1 && slurp(copies[0].c_str()).starts_with(before))
                        << at << ": the file changed and no copy holds the old one";
                }
                if (s.target != Target::None && std::filesystem::exists(dataPath(s.target))) {
                    struct stat st {};
                    ASSERT_EQ(::stat(dataPath(s.target), &st), 0) << at;
                    EXPECT_EQ(st.st_mode & 07777, wantMode) << at;
                    EXPECT_EQ(attributeOf(dataPath(s.target)), AttrValue) << at;
                }
                if (s.target == Target::Symlink) {
                    EXPECT_TRUE(std::filesystem::is_symlink("kelmor.crc")) << at;
                }
                if (s.target == Target::HardLink) {
                    EXPECT_TRUE(slurp("other-name.crc") == now) << at << ": the names diverged";
                }
                const auto backup = dataDir(s.target) /
                                    (s.target == Target::Symlink ? "words.crc~" : "kelmor.crc~");
                if (s.nulInside && outcome.empty()) {
                    EXPECT_TRUE(slurp(backup.c_str()) == before) << at << ": no whole backup";
                } else if (std::filesystem::exists(backup)) {
                    EXPECT_TRUE(s.nulInside && slurp(backup.c_str()) == before) << at;
                }

                // Only a failed unlink may leave a temporary file or a copy behind.
                const auto temps = temporaries(s.target);
                EXPECT_LE(temps.size(), unlinksFailed) << at;
                for (const auto& name : temps)
                    std::filesystem::remove_all(dataDir(s.target) / name);
                if (mode == Mode::Single) {
                    EXPECT_LE(copies.size(), unlinksFailed) << at;
                }
                // A copy left on purpose says whose it is; a note goes with its copy.
                if (unlinksFailed == 0) {
                    EXPECT_EQ(notes, copies.empty() ? 0u : 1u) << at << ": copies and notes differ";
                }
                if (!copies.empty() || notes > 0) clearCache();
            }
        }
    }
    ::umask(umaskNow);
    std::cout << "[ walk     ] " << runs << " saves under faults\n";
}

// The rescue under the same faults: kelmor.crc is never touched, and the
// rescue is either reported where it is, whole, or reported lost with
// nothing of it left (but what a failed unlink could not remove).
TEST_F(FaultWalk, RescueIsWholeWhereItSaysOrNowhere) {
    struct RescueScenario {
        const char* why;
        bool denied;    // the folder takes no new file: the cache folder
        bool nulInside; // the old file is also kept whole as a backup
        bool unread;    // the session could not read the file: a merge
    };
    const std::vector<RescueScenario> scenarios = {
        {"beside the file", false, false, false},
        {"in the cache folder", true, false, false},
        {"with text after a NUL", false, true, false},
        {"with text after a NUL, in the cache folder", true, true, false},
        {"after a failed load", false, false, true},
    };
    const std::string old = "old one\r\nold two\r\n";
    int runs = 0, unmerged = 0;
    for (const auto& s : scenarios) {
        const std::string before = s.nulInside ? old + std::string("\0after", 6) : old;
        RescueReport kept;
        auto rescue = [&](std::string& where) {
            kept = {};
            Dictionary session;
            testing_seam::setFileState(session, s.unread ? FileState::Unread : FileState::Read,
                                       identityOfFile("kelmor.crc"));
            if (!s.unread) session.list().assignText("old one\nold two\n");
            std::string word = "added", translation = "добавлено";
            session.AddEntry(word, translation);
            kept = RescueDictionary(session);
            where = kept.path;
        };
        const std::string fresh = " added - добавлено \r\n" + old;
        // The list as the session has it, when the rescue cannot read the file.
        const std::string listed = s.unread ? " added - добавлено \r\n" : fresh;
        auto denyAccess = [&](sys::Call c, sys::Fault f) {
            if (s.denied && c == sys::Call::Access) f.error = EACCES;
            return f;
        };
        auto clear = [&] {
            for (const auto& e : std::filesystem::directory_iterator(dir_))
                if (e.path().filename() != "kelmor.crc") std::filesystem::remove_all(e.path());
            if (std::filesystem::exists(cache_ / "kelmor")) clearCache();
        };
        setUpOld(Target::Regular, before);
        std::vector<sys::Call> trace;
        sys::setFaultHook([&](sys::Call c) {
            trace.push_back(c);
            return denyAccess(c, {});
        });
        std::string where;
        rescue(where);
        sys::setFaultHook({});
        ASSERT_EQ(slurp(where.c_str()), fresh) << s.why;
        clear();

        for (const Mode mode : {Mode::Single, Mode::FullDisk, Mode::Dying}) {
            for (std::size_t n = 1; n <= trace.size() + 1; ++n) {
                setUpOld(Target::Regular, before);
                std::string outcome;
                std::size_t unlinksFailed = 0;
                where.clear();
                {
                    Walker w(mode, static_cast<int>(n), static_cast<std::size_t>(-1),
                             static_cast<std::size_t>(-1), denyAccess);
                    outcome = outcomeOf([&] { rescue(where); });
                    unlinksFailed = w.unlinksFailed;
                }
                ++runs;
                const std::string at =
                    std::string(s.why) + ", " + modeName(mode) + ", N=" + std::to_string(n) +
                    (n <= trace.size() ? std::string(" (") + callName(trace[n - 1]) + ")" : "");
                EXPECT_TRUE(slurp("kelmor.crc") == before) << at << ": the rescue wrote the file";
                if (n > trace.size()) {
                    EXPECT_EQ(outcome, "") << at;
                }
                std::size_t left = 0;
                for (const auto& e : std::filesystem::directory_iterator(dir_)) {
                    const auto name = e.path().filename().string();
                    if (name == "kelmor.crc" || name == "other-name.crc") continue;
                    if (name == "kelmor.crc~") {
                        EXPECT_TRUE(s.nulInside && slurp(e.path().c_str()) == before) << at;
                        continue;
                    }
                    if (e.path() != std::filesystem::path(where) &&
                        e.path() != std::filesystem::path(kept.edits))
                        ++left;
                }
                std::size_t notes = 0;
                for (const auto& copy : cacheCopies(notes)) {
                    if (copy == std::filesystem::path(where) ||
                        copy == std::filesystem::path(kept.edits))
                        continue;
                    if (copy.filename().string().ends_with("kelmor.crc~")) {
                        EXPECT_TRUE(s.nulInside && slurp(copy.c_str()) == before) << at;
                        continue;
                    }
                    ++left;
                }
                if (outcome.empty() && kept.notMerged.empty()) {
                    EXPECT_TRUE(slurp(where.c_str()) == fresh) << at << ": not whole where it says";
                } else if (outcome.empty()) {
                    // The file could not be read: the list whole, the edits beside it.
                    EXPECT_TRUE(slurp(where.c_str()) == listed) << at << ": " << kept.notMerged;
                    if (!kept.edits.empty()) {
                        EXPECT_EQ(slurp(kept.edits.c_str()), "+ added - добавлено \r\n") << at;
                    }
                    ++unmerged;
                } else {
                    // Never kelmor.crc named for a failure of the rescue's own file.
                    EXPECT_TRUE(outcome == "Cannot create file kelmor.crc.save" ||
                                outcome == WriteError)
                        << at << ": " << outcome;
                }
                EXPECT_LE(left, unlinksFailed) << at << ": a rescue left where none was reported";
                clear();
            }
        }
    }
    std::cout << "[ walk     ] " << runs << " rescues under faults, " << unmerged
              << " of them kept without the file's reading\n";
}

TEST_F(FaultWalk, LoadKeepsTheListOrLoadsTheWholeFile) {
    struct LoadScenario {
        const char* why;
        Target target;
        bool shortCalls; // read in short reads
    };
    const std::vector<LoadScenario> scenarios = {
        {"a file", Target::Regular, false},
        {"a file, short reads", Target::Regular, true},
        {"through a symbolic link", Target::Symlink, false},
    };
    int runs = 0;
    for (const auto& s : scenarios) {
        EntryList source;
        source.assignText(newText(s.shortCalls));
        const std::string bytes = bytesOf(source);
        setUpOld(s.target, bytes);
        const std::size_t readLimit = s.shortCalls ? ShortWrite : static_cast<std::size_t>(-1);

        std::vector<sys::Call> trace;
        sys::setFaultHook([&](sys::Call c) {
            trace.push_back(c);
            return c == sys::Call::Read ? sys::Fault{0, readLimit} : sys::Fault{};
        });
        {
            Dictionary session;
            LoadDictionary(session);
            ASSERT_EQ(bytesOf(session.list()), bytes) << s.why;
        }
        sys::setFaultHook({});
        if (s.shortCalls) {
            ASSERT_GT(std::count(trace.begin(), trace.end(), sys::Call::Read), 3);
        }

        // Every open of the file from N on refused as a file the user may not
        // read, rather than a full disk: the other ways to open it fail too.
        auto denied = [locked = false](sys::Call c, sys::Fault f) mutable {
            locked = locked || c == sys::Call::Lock;
            if (c == sys::Call::Open && !locked && f.error == ENOSPC) f.error = EACCES;
            return f;
        };
        for (const Mode mode : {Mode::Single, Mode::FullDisk, Mode::Stalled}) {
            for (std::size_t n = 1; n <= trace.size() + 1; ++n) {
                const std::size_t i = n - 1;
                Dictionary session;
                EntryList& list = session.list();
                list.insert("keep");
                std::string outcome;
                {
                    Walker w(mode, static_cast<int>(n), static_cast<std::size_t>(-1), readLimit,
                             denied);
                    outcome = outcomeOf([&] { LoadDictionary(session); });
                }
                ++runs;
                // A failed close harms nothing, nor a mark that cannot be read
                // (a file system that gives no attributes has none), nor the
                // question just before the reading whether the file's times
                // show a later change (unanswered, its bytes are hashed), but
                // on a full disk the calls after it fail too: the first other
                // one decides.
                std::size_t first = i;
                while (mode == Mode::FullDisk && first < trace.size() &&
                       harmlessInLoad(trace, first))
                    ++first;
                std::string expected;
                if (mode == Mode::Stalled) {
                    // The file ends before its size: a read error.
                    if (std::find(trace.begin() +
                                      static_cast<std::ptrdiff_t>(std::min(i, trace.size())),
                                  trace.end(), sys::Call::Read) != trace.end())
                        expected = ReadError;
                } else if (first < trace.size() &&
                           !(mode == Mode::Single && isNameCheck(trace, first)) &&
                           !harmlessInLoad(trace, first)) {
                    expected = trace[first] == sys::Call::Read ? ReadError : CantOpen;
                }
                const std::string at =
                    std::string(s.why) + ", " + modeName(mode) + ", N=" + std::to_string(n) +
                    (i < trace.size() ? std::string(" (") + callName(trace[i]) + ")" : "");
                EXPECT_EQ(outcome, expected) << at;
                if (expected.empty()) {
                    EXPECT_TRUE(bytesOf(list) == bytes) << at << ": not the whole file";
                } else {
                    EXPECT_TRUE(list.count() == 1 && list.at(0) == "keep")
                        << at << ": list touched";
                }
                EXPECT_TRUE(slurp(dataPath(s.target)) == bytes)
                    << at << ": the load changed the file";
            }
        }
    }
    std::cout << "[ walk     ] " << runs << " loads under faults\n";
}

} // namespace
} // namespace kelmor
