// Power loss, without a special disk: records what each kind of save asks of
// the file system, builds every state a crash after any of its calls may
// leave by the persistence rules of the model, lays each one out in a real
// folder and loads it with the real load. Every state must load as the whole
// old dictionary or the whole new one (or, where a rewrite in place is torn,
// leave the whole old one in the cache folder's copy), and once the save has
// returned, as the new one; at most hidden temporary files may be extra.
//
// The old and the new file's mode, owner and extended attributes (an ACL
// among them) are checked in every state; where a rewrite in place is torn,
// each byte must be the old or the new one (not zeros where old bytes were).
//
// Bounded where the states explode: a file with more waiting pages than
// KELMOR_CRASH_PAGES subsets (64 by default) gets the ends, each page alone
// and a seeded sample of the rest, and a crash point with more states than
// KELMOR_CRASH_STATES (400 by default) a seeded sample of them.

#include "call_recorder.h"
#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "core/list/entry_list.h"
#include "core/testing_seam.h"
#include "crash_model.h"
#include "fault_support.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

namespace kelmor {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::size_t WriteLimit = 2048; // the new text goes out in several writes
constexpr mode_t OldMode = 0640;
constexpr uid_t OldOwner = 65534; // when the test runs as root
// The cache folder (XDG_CACHE_HOME) inside the recorded folder, so the model
// sees the copy an in-place save makes there.
const std::string CacheFolder = "cache";
constexpr const char* InPlace = "in place (a second hard link), the copies' folder there";
constexpr const char* Rescue = "the rescue";
constexpr int NewEntries = 800;

void fillList(EntryList& list, const std::string& tag, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += " " + tag + " " + std::to_string(i) + " - перевод " + std::to_string(i * 3) + " \n";
    list.assignText(text);
}

Bounds boundsFromEnvironment() {
    Bounds b;
    if (const char* pages = std::getenv("KELMOR_CRASH_PAGES"))
        b.pageSubsets = static_cast<std::size_t>(std::atoll(pages));
    if (const char* states = std::getenv("KELMOR_CRASH_STATES"))
        b.perPoint = static_cast<std::size_t>(std::atoll(states));
    return b;
}

struct SavePath {
    const char* why;
    std::function<void()> setUp;            // lays out the old state in the working folder
    std::string data;                       // the file kelmor.crc names
    bool keepsBackup = false;               // the old file must stay whole as data~ beside the new
    std::vector<std::string> unsynced = {}; // of the old state, never synced
    bool rescue = false;                    // writes kelmor.crc.save, never kelmor.crc
};

// What a load of kelmor.crc gave.
struct Loaded {
    std::string outcome; // the error's message, or ""
    std::string text;    // the entries, each followed by CR LF
    bool operator==(const Loaded&) const = default;
};

// The old file with a mode, a user attribute, an ACL and, for root, another owner.
void oldFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown(path.c_str(), OldOwner, OldOwner), 0);
    }
    ::chmod(path.c_str(), OldMode);
    ::setxattr(path.c_str(), "user.kelmor-test", "kept", 4, 0);
    const std::string acl = accessAcl(OldOwner);
    ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
}

// A node's mode, owner and extended attributes as one comparable text.
std::string attributesOf(const Node& n) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode 0%o", static_cast<unsigned>(n.mode));
    std::string out =
        std::string(mode) + ", owner " + std::to_string(n.uid) + ":" + std::to_string(n.gid);
    for (const auto& [name, value] : n.xattrs)
        // A rewrite's mark may stay on a file that is whole again: the next
        // save, which finds it whole, sets its own.
        if (name != "user.kelmor.rewrite")
            out += ", " + name + " (" + std::to_string(value.size()) + " bytes)";
    return out;
}

// The state is laid out anew, its files other inodes than those the save
// wrote: a journal's record of its file's file system and inode is made to name
// the laid-out file, as it named the file it was made for.
void retargetJournals(const fs::path& cache, const std::string& data) {
    struct stat st {};
    if (!fs::exists(cache) || ::stat(data.c_str(), &st) != 0) return;
    for (const auto& e : fs::directory_iterator(cache)) {
        if (e.path().extension() != ".old") continue;
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        const auto size = static_cast<std::uint64_t>(fs::file_size(e.path()));
        std::uint64_t tail[2] = {0, 0}, pathLength = 0;
        if (size < 16) continue;
        f.seekg(static_cast<std::streamoff>(size - 16)).read(reinterpret_cast<char*>(tail), 16);
        if (!f || tail[0] > size - 16) continue;
        const std::uint64_t record = size - 16 - tail[0];
        f.seekg(static_cast<std::streamoff>(record)).read(reinterpret_cast<char*>(&pathLength), 8);
        struct statfs fs {};
        std::uint32_t id[2] = {0, 0};
        if (::statfs(data.c_str(), &fs) == 0) std::memcpy(id, &fs.f_fsid, sizeof id);
        const std::uint64_t identity[2] = {std::uint64_t{id[0]} | std::uint64_t{id[1]} << 32,
                                           static_cast<std::uint64_t>(st.st_ino)};
        f.seekp(static_cast<std::streamoff>(record + 8 + pathLength))
            .write(reinterpret_cast<const char*>(identity), 16);
    }
}

// Whether got is what an overwrite of old by fresh cut part-way leaves: each
// byte the old or the new one at its place (or zero past the old end, where
// the size grew ahead of the bytes), no shorter than the shorter.
bool partlyOverwritten(const std::string& got, const std::string& old, const std::string& fresh) {
    if (got.size() < std::min(old.size(), fresh.size()) ||
        got.size() > std::max(old.size(), fresh.size()))
        return false;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(i < old.size() ? got[i] == old[i] : got[i] == '\0') &&
            !(i < fresh.size() && got[i] == fresh[i]))
            return false;
    return true;
}

struct Findings {
    int points = 0;
    int states = 0;
    int fromCopy = 0;   // states whose file is torn while the cache holds the old one
    std::string copyAt; // where
    std::vector<std::string> problems;
};

class CrashStates : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        umask_ = ::umask(022);
        fillList(newList_, "new", NewEntries);
        live_ = dir_ / "live";
        crash_ = dir_ / "crash";
        fs::create_directory(live_);
        fs::current_path(live_);
    }
    void TearDown() override {
        sys::setFaultHook({});
        sys::setCallObserver({});
        ::umask(umask_);
        InTempDir::TearDown();
    }

    std::vector<SavePath> savePaths() const {
        const auto inPlace = [this] {
            oldFile("kelmor.crc", old_);
            fs::create_hard_link("kelmor.crc", "other.crc");
        };
        return {
            {"over a file", [this] { oldFile("kelmor.crc", old_); }, "kelmor.crc"},
            {"first save", [] {}, "kelmor.crc"},
            {"through a symbolic link",
             [this] {
                 fs::create_directory("real");
                 oldFile("real/words.crc", old_);
                 fs::create_symlink("real/words.crc", "kelmor.crc");
             },
             "real/words.crc"},
            {"meeting a stale temporary file, never synced",
             [this] {
                 oldFile("kelmor.crc", old_);
                 oldFile(".kelmor.crc.St4le1", fresh_.substr(0, 300));
             },
             "kelmor.crc",
             false,
             {".kelmor.crc.St4le1"}},
            {"over a file with text after a NUL",
             [this] { oldFile("kelmor.crc", old_ + std::string(1, '\0') + "after the NUL\r\n"); },
             "kelmor.crc", true},
            {InPlace,
             [inPlace] {
                 inPlace();
                 fs::create_directories(CacheFolder + "/kelmor");
             },
             "kelmor.crc"},
            {"in place, the copies' folder there but never synced",
             [inPlace] {
                 inPlace();
                 fs::create_directories(CacheFolder + "/kelmor");
             },
             "kelmor.crc",
             false,
             {CacheFolder + "/kelmor"}},
            {"in place, no cache folder yet", inPlace, "kelmor.crc"},
            {Rescue, [this] { oldFile("kelmor.crc", old_); }, "kelmor.crc", false, {}, true},
        };
    }

    // Runs the save on path's old state and returns its trace; the model
    // starts from the same state.
    Trace record(const SavePath& path, std::unique_ptr<CrashModel>& model) {
        fs::remove_all(live_);
        fs::create_directory(live_);
        fs::current_path(live_);
        path.setUp();
        ::setenv("XDG_CACHE_HOME", (live_ / CacheFolder).c_str(), 1);
        model = std::make_unique<CrashModel>(live_, path.unsynced);
        sys::setFaultHook([](sys::Call c) {
            return c == sys::Call::Write ? sys::Fault{0, WriteLimit} : sys::Fault{};
        });
        Trace trace;
        {
            CallRecorder recorder;
            if (path.rescue)
                rescueNewList();
            else
                testing_seam::saveList(newList_);
            trace = recorder.trace();
        }
        sys::setFaultHook({});
        EXPECT_EQ(slurp(path.rescue ? "kelmor.crc.save" : path.data.c_str()), fresh_) << path.why;
        return trace;
    }

    // A session that read the old file and, by its last add, holds the new
    // list: its rescue writes that list.
    void rescueNewList() {
        Dictionary session;
        testing_seam::setFileState(session, FileState::Read, identityOfFile("kelmor.crc"));
        std::string text = textOf("new", NewEntries - 1);
        session.list().assignText(text);
        std::string word = "new " + std::to_string(NewEntries - 1);
        std::string translation = "перевод " + std::to_string((NewEntries - 1) * 3);
        session.AddEntry(word, translation);
        EXPECT_EQ(bytesOf(session.list()), fresh_);
        RescueDictionary(session);
    }

    struct Verdict {
        std::string problem; // empty when the state is allowed
        std::string copy;    // where the whole old file is when the file itself is torn
    };

    // Where an in-place save keeps its copy of path's file while it runs:
    // the journal in the cache folder's kelmor/, named after the file's path.
    std::string journalOf(const SavePath& path) const {
        return CacheFolder + "/kelmor/" +
               cacheNameOf((fs::canonical(live_) / path.data).string(), ".old");
    }

    // Where tree holds old whole as the copy of path's file, or "".
    std::string copyOf(const SavePath& path, const Tree& tree, const std::string& old) const {
        // The journal: the old contents first, then the new and its record.
        const std::string journal = journalOf(path);
        const int node = find(tree, journal);
        return node >= 0 && tree[static_cast<std::size_t>(node)].bytes.starts_with(old) ? journal
                                                                                        : "";
    }

    // Names in tree that were not there before the save, other than the data
    // file, hidden temporary files beside it and the cache folder's.
    static std::vector<std::string> extraNames(const SavePath& path, const Tree& initial,
                                               const Tree& tree) {
        const auto names = namesIn(initial);
        const std::set<std::string> before(names.begin(), names.end());
        const fs::path dataDir = fs::path(path.data).parent_path();
        const std::string hidden = "." + fs::path(path.data).filename().string() + ".";
        std::vector<std::string> out;
        for (const auto& name : namesIn(tree)) {
            if (before.count(name) || name == path.data) continue;
            if (path.keepsBackup && name == path.data + "~") continue;
            if (path.rescue && name == "kelmor.crc.save") continue;
            if (name == CacheFolder || name.rfind(CacheFolder + "/", 0) == 0) continue;
            const fs::path p(name);
            const std::string file = p.filename().string();
            // A lock a crash left says whose it was: the next save removes it.
            const std::string lockName = fs::path(path.data).filename().string() + ".lock";
            if ((p.parent_path() == dataDir && file == lockName) ||
                p.parent_path() == dataDir / lockName)
                continue;
            if (p.parent_path() != dataDir || !testing::isSaveTemporary(file, hidden))
                out.push_back(name);
        }
        return out;
    }

    // Lays tree out where the save ran (the live folder set aside meanwhile),
    // since the cache folder's names follow the dictionary's path, and loads
    // it there as the editor does: a journal found puts the old contents back.
    Loaded load(const Tree& tree) {
        fs::remove_all(crash_);
        fs::rename(live_, crash_);
        fs::create_directory(live_);
        layOut(tree, live_);
        fs::current_path(live_);
        retargetJournals(live_ / CacheFolder / "kelmor", "kelmor.crc");
        // First as another user would, who has none of the cache folder.
        const fs::path elsewhere = dir_ / "elsewhere";
        fs::create_directory(elsewhere);
        ::setenv("XDG_CACHE_HOME", elsewhere.c_str(), 1);
        {
            Dictionary stranger;
            stranger_.outcome = outcomeOf([&] { LoadDictionary(stranger); });
            stranger_.text = bytesOf(stranger.list());
        }
        ::setenv("XDG_CACHE_HOME", (live_ / CacheFolder).c_str(), 1);
        fs::remove_all(elsewhere);
        Dictionary session;
        Loaded got;
        got.outcome = outcomeOf([&] { LoadDictionary(session, Recovery::Restore); });
        got.text = bytesOf(session.list());
        fs::current_path(dir_);
        fs::remove_all(live_);
        fs::rename(crash_, live_);
        fs::current_path(live_);
        return got;
    }

    // Whether tree holds name as a file of exactly bytes.
    static bool holds(const Tree& tree, const std::string& name, const std::string& bytes) {
        const int node = find(tree, name);
        return node >= 0 && tree[static_cast<std::size_t>(node)].kind == Node::Kind::File &&
               tree[static_cast<std::size_t>(node)].bytes == bytes;
    }

    // What loading state gives, and whether that is allowed: before is what
    // the old state loaded as.
    Verdict judge(const SavePath& path, const Tree& initial, const Loaded& before,
                  const CrashState& state, bool returned) {
        const Loaded loaded = load(state.tree);
        const int oldNode = find(initial, path.data);
        const std::string oldBytes =
            oldNode < 0 ? "" : initial[static_cast<std::size_t>(oldNode)].bytes;
        const int nowNode = find(state.tree, path.data);
        const std::string attributes =
            nowNode < 0 ? "none" : attributesOf(state.tree[static_cast<std::size_t>(nowNode)]);
        // A first save's file: the umask's mode, the saving user's.
        Node made;
        made.uid = ::geteuid();
        made.gid = ::getegid();
        const std::string oldAttributes =
            oldNode < 0 ? "none" : attributesOf(initial[static_cast<std::size_t>(oldNode)]);
        const std::string newAttributes = oldNode < 0 ? attributesOf(made) : oldAttributes;

        Verdict v;
        const Loaded stranger = stranger_;
        const bool isNew = !path.rescue && loaded == Loaded{"", fresh_};
        const bool isOld = loaded == before;
        if (isNew && path.keepsBackup && !holds(state.tree, path.data + "~", oldBytes))
            v.problem = "the new file, and the old one not whole as " + path.data + "~";
        if (isNew && v.problem.empty() && attributes != newAttributes)
            v.problem = "the new file with " + attributes + ", not " + newAttributes;
        if (isOld && attributes != oldAttributes)
            v.problem = "the old file with " + attributes + ", not " + oldAttributes;
        if (!isNew && !isOld) {
            const std::string now =
                nowNode < 0 ? "" : state.tree[static_cast<std::size_t>(nowNode)].bytes;
            v.copy = copyOf(path, state.tree, oldBytes);
            if (!v.copy.empty() && !partlyOverwritten(now, oldBytes, fresh_))
                v.problem = "torn, not byte by byte the old or the new file";
            else if (!v.copy.empty() && attributes != oldAttributes)
                v.problem = "torn, with " + attributes + ", not " + oldAttributes;
            else if (v.copy.empty())
                v.problem = loaded.outcome.empty()
                                ? "a load of " +
                                      std::to_string(std::count(loaded.text.begin(),
                                                                loaded.text.end(), '\n')) +
                                      " entries, neither the old nor the new"
                                : "the load failed: " + loaded.outcome;
        }
        if (path.rescue && returned && v.problem.empty()) {
            const int rescued = find(state.tree, "kelmor.crc.save");
            if (rescued < 0)
                v.problem = "no kelmor.crc.save after the rescue returned";
            else if (!holds(state.tree, "kelmor.crc.save", fresh_))
                v.problem = "kelmor.crc.save not whole after the rescue returned";
            else if (state.tree[static_cast<std::size_t>(rescued)].mode != 0600)
                v.problem = "kelmor.crc.save not 0600 after the rescue returned";
        } else if (v.problem.empty() && returned && !isNew && !path.rescue) {
            v.problem = "not the new file after the save returned";
        }

        // A torn file is read by no one: one without the journal is refused.
        if (v.problem.empty() && stranger.outcome.empty() && stranger.text != before.text &&
            (path.rescue || stranger.text != fresh_))
            v.problem = "another user read a torn file";
        for (const auto& name : extraNames(path, initial, state.tree))
            v.problem += (v.problem.empty() ? "" : "; ") + std::string("an extra ") + name;
        return v;
    }

    // Replays trace call by call and judges every state a crash after each
    // call may leave.
    Findings check(const SavePath& path, const Trace& trace, CrashModel& model) {
        const Bounds bounds = boundsFromEnvironment();
        std::mt19937 rng(bounds.seed);
        const Tree initial = model.live();
        const Loaded before = load(initial);
        Findings f;
        std::set<std::string> seen;
        for (std::size_t i = 0; i <= trace.size(); ++i) {
            if (i > 0 && !model.replay(trace[i - 1]) && i < trace.size()) continue;
            const bool returned = i == trace.size();
            ++f.points;
            for (const auto& state : model.crashStates(bounds, rng)) {
                if (!seen.insert(signature(state.tree) + (returned ? "/returned" : "")).second)
                    continue;
                ++f.states;
                const Verdict v = judge(path, initial, before, state, returned);
                if (!v.copy.empty()) {
                    ++f.fromCopy;
                    f.copyAt = v.copy;
                }
                if (v.problem.empty()) continue;
                f.problems.push_back(
                    (i == 0 ? std::string("before the first call")
                            : "after call " + std::to_string(i) + ", " + describe(trace[i - 1])) +
                    (returned ? " (the save had returned)" : "") + ", keeping " + state.what +
                    ": " + v.problem);
            }
        }
        // A call that bypassed the seam would leave the model behind the disk.
        EXPECT_EQ(signature(model.live()), signature(CrashModel(live_).live()))
            << path.why << ": the replayed trace does not end where the save did";
        return f;
    }

    static std::string listing(const Trace& trace) {
        std::string out;
        for (std::size_t i = 0; i < trace.size(); ++i)
            out += "  " + std::to_string(i + 1) + ": " + describe(trace[i]) + "\n";
        return out;
    }

    static std::string textOf(const std::string& tag, int n) {
        EntryList list;
        fillList(list, tag, n);
        return bytesOf(list);
    }

    EntryList newList_;
    // Four and seven pages.
    std::string old_ = textOf("old", 400);
    std::string fresh_ = textOf("new", NewEntries);
    fs::path live_, crash_;
    mode_t umask_ = 0;
    Loaded stranger_; // what the last state loaded as for a user without its cache folder
};

TEST_F(CrashStates, EveryStateOfEverySaveLoadsWholeOldOrWholeNew) {
    for (const auto& rule : PersistenceTable)
        std::cout << "[ crash    ] rule: " << rule.changes << " may be lost until "
                  << (rule.syncedBy == SyncedBy::FolderFsync           ? "its folder is synced"
                      : rule.syncedBy == SyncedBy::FileFsyncOrDatasync ? "its file is synced"
                                                                       : "its file is fsynced")
                  << ", "
                  << (rule.mayLeave == Leaves::AnySubset ? "each on its own"
                      : rule.mayLeave == Leaves::Prefix
                          ? "or kept in part, in order"
                          : "or kept per page, any of them, the size apart from the bytes")
                  << (rule.lostOnFailedSync ? "; a failed sync loses them" : "") << "\n";
    int states = 0, paths = 0;
    for (const auto& path : savePaths()) {
        if (path.rescue) continue; // below
        std::unique_ptr<CrashModel> model;
        const Trace trace = record(path, model);
        ASSERT_FALSE(trace.empty()) << path.why;
        ASSERT_GT(std::count_if(trace.begin(), trace.end(),
                                [](const Step& s) { return s.call == sys::Call::Write; }),
                  2)
            << path.why;
        const Findings f = check(path, trace, *model);
        std::cout << "[ crash    ] " << path.why << ": " << trace.size() << " calls, " << f.points
                  << " crash points, " << f.states << " states loaded";
        if (f.fromCopy > 0)
            std::cout << ", " << f.fromCopy << " of them torn with the old file whole in "
                      << f.copyAt;
        std::cout << "\n";
        states += f.states;
        ++paths;
        EXPECT_GT(f.states, 20) << path.why;
        std::string shown;
        for (std::size_t i = 0; i < std::min<std::size_t>(f.problems.size(), 8); ++i)
            shown += "  " + f.problems[i] + "\n";
        EXPECT_TRUE(f.problems.empty())
            << path.why << ": " << f.problems.size() << " bad states, among them\n"
            << shown << "of the trace\n"
            << listing(trace);
    }
    std::cout << "[ crash    ] " << states << " states of " << paths << " save paths\n";
}

// The rescue never touches kelmor.crc, and once it has returned its file must
// be there whole.
TEST_F(CrashStates, TheRescueKeepsTheDictionaryAndLeavesItsFileWhole) {
    const auto paths = savePaths();
    const SavePath& path = paths.back();
    ASSERT_TRUE(path.rescue);
    std::unique_ptr<CrashModel> model;
    const Trace trace = record(path, model);
    const Findings f = check(path, trace, *model);
    std::cout << "[ crash    ] " << path.why << ": " << trace.size() << " calls, " << f.points
              << " crash points, " << f.states << " states loaded\n";
    EXPECT_GT(f.states, 20);
    EXPECT_TRUE(f.problems.empty()) << f.problems.size() << " bad states, e.g. "
                                    << (f.problems.empty() ? "" : f.problems.front()) << "\n"
                                    << listing(trace);
}

// Whether step s makes a new file for text: the lock file holds none.
bool makesNewFile(const Step& s) {
    return s.call == sys::Call::Open && (s.flags & O_EXCL) && s.result >= 0 &&
           !s.path.ends_with(".lock");
}

// Whether trace[i] syncs the file that the first exclusive create made: the
// new file of a rename, the copy of an in-place save.
bool syncsFirstCreated(const Trace& t, std::size_t i) {
    const auto made = std::find_if(t.begin(), t.end(), makesNewFile);
    // Descriptors are reused: only a sync after the file was made is its own.
    return made != t.end() && t[i].call == sys::Call::Fsync && t[i].fd == made->result &&
           static_cast<std::ptrdiff_t>(i) > made - t.begin();
}

// Whether trace[i] syncs the folder in which the save made the copies'
// folder, right after making it.
bool syncsMadeFolder(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::DirSync && i > 0 && t[i - 1].call == sys::Call::MakeDir &&
           t[i - 1].result == 0 && t[i - 1].dirFd == t[i].fd && t[i - 1].path == "kelmor";
}

// Whether trace[i] syncs the cache folder right after the copy was named as
// the journal.
bool syncsJournalName(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::DirSync && i > 0 && t[i - 1].call == sys::Call::Rename &&
           t[i - 1].path2.ends_with(".old");
}

// Whether trace[i] syncs the file rewritten in place, after its truncation.
bool syncsRewrittenFile(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::Fsync && i > 0 && t[i - 1].call == sys::Call::Truncate &&
           t[i - 1].fd == t[i].fd;
}

// Whether trace[i] sets the mark of a rewrite in place, or syncs it.
bool setsMark(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::SetXattr && t[i].path == "user.kelmor.rewrite";
}
bool syncsMark(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::Fsync && i > 0 && setsMark(t, i - 1);
}

// The mark taken off before the rewritten file is on disk, with that one
// fsync for both.
Trace markOffEarly(const Trace& full) {
    Trace out;
    std::optional<Step> removal;
    for (const Step& s : full)
        if (s.call == sys::Call::RemoveXattr) removal = s;
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (full[i].call == sys::Call::RemoveXattr) {
            ++i; // and its fsync
            continue;
        }
        if (removal && syncsRewrittenFile(full, i)) out.push_back(*removal);
        out.push_back(full[i]);
    }
    return out;
}

// Whether trace[i] syncs the folder right after the backup's rename.
bool syncsBackupName(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::DirSync && i > 0 && t[i - 1].call == sys::Call::Rename &&
           !t[i - 1].path2.empty() && t[i - 1].path2.back() == '~';
}

// Whether trace[i] syncs the folder the copies go in after finding it there.
bool syncsFoundCopiesFolder(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::DirSync && i > 0 && t[i - 1].call == sys::Call::MakeDir &&
           t[i - 1].result < 0 && t[i - 1].dirFd == t[i].fd;
}

// The trace without the calls isIt picks.
std::function<Trace(const Trace&)> without(std::function<bool(const Trace&, std::size_t)> isIt) {
    return [isIt](const Trace& full) {
        Trace out;
        for (std::size_t i = 0; i < full.size(); ++i)
            if (!isIt(full, i)) out.push_back(full[i]);
        return out;
    };
}

// The index of the first create exclusive (the new file or the copy), of the
// rename onto the file's name, and so on; trace.size() when there is none.
std::size_t firstCreated(const Trace& t) {
    for (std::size_t i = 0; i < t.size(); ++i)
        if (makesNewFile(t[i])) return i;
    return t.size();
}
std::size_t lastRename(const Trace& t) {
    for (std::size_t i = t.size(); i-- > 0;)
        if (t[i].call == sys::Call::Rename) return i;
    return t.size();
}

// The calls of kind on the new file moved to just after the rename.
std::function<Trace(const Trace&)> afterTheRename(sys::Call kind) {
    return [kind](const Trace& full) {
        const std::size_t made = firstCreated(full);
        const std::size_t renamed = lastRename(full);
        Trace moved, out;
        for (std::size_t i = 0; i < full.size(); ++i) {
            if (i < renamed && full[i].call == kind && made < full.size() &&
                full[i].fd == full[made].result) {
                moved.push_back(full[i]);
                continue;
            }
            out.push_back(full[i]);
            if (i == renamed) out.insert(out.end(), moved.begin(), moved.end());
        }
        return out;
    };
}

// The check must catch a save that leaves out a sync, syncs too little, or
// orders its calls wrongly: the trace as it would be then. Each omission is
// shown with one of the states that finds it.
TEST_F(CrashStates, FindsEveryPlantedOmission) {
    struct Omission {
        const char* what;
        const char* path; // one of savePaths()
        std::function<Trace(const Trace&)> plant;
        const char* found; // words of the problems it must report
        bool needsRoot = false;
    };
    const std::vector<Omission> omissions = {
        {"no fsync of the new file", "over a file", without(syncsFirstCreated),
         "neither the old nor the new"},
        {"no fsync of the folder", "over a file",
         without([](const Trace& t, std::size_t i) { return t[i].call == sys::Call::DirSync; }),
         "not the new file after the save returned"},
        {"no folder sync after the backup's rename", "over a file with text after a NUL",
         without(syncsBackupName), "not whole as kelmor.crc~"},
        {"no fsync of the copy before the rewrite in place", InPlace, without(syncsFirstCreated),
         "neither the old nor the new|the load failed: Cannot open file kelmor.crc"},
        {"no sync of the folder made for the copies", "in place, no cache folder yet",
         without(syncsMadeFolder),
         "neither the old nor the new|the load failed: Cannot open file kelmor.crc"},
        {"no sync of the copies' folder found there",
         "in place, the copies' folder there but never synced", without(syncsFoundCopiesFolder),
         "neither the old nor the new|the load failed: Cannot open file kelmor.crc"},
        {"no fsync of the file rewritten in place", InPlace, without(syncsRewrittenFile),
         "not the new file after the save returned|another user read a torn file"},
        {"no sync of the journal's name before the rewrite in place", InPlace,
         without(syncsJournalName),
         "neither the old nor the new|the load failed: Cannot open file kelmor.crc"},
        {"no mark on the file rewritten in place", InPlace, without(setsMark),
         "another user read a torn file"},
        {"no fsync of the mark before the rewrite in place", InPlace, without(syncsMark),
         "another user read a torn file"},
        {"the mark taken off before the rewritten file is on disk", InPlace, markOffEarly,
         "another user read a torn file"},
        {"fdatasync in place of the new file's fsync", "over a file",
         [](const Trace& full) {
             Trace out = full;
             for (std::size_t i = 0; i < out.size(); ++i)
                 if (syncsFirstCreated(full, i)) out[i].dataOnly = true;
             return out;
         },
         "the new file with mode"},
        {"the owner set after the rename", "over a file", afterTheRename(sys::Call::Chown),
         "the new file with", true},
        {"the attributes set after the rename", "over a file", afterTheRename(sys::Call::SetXattr),
         "the new file with"},
        {"the new file's fsync tried again after it failed", "over a file",
         [](const Trace& full) {
             Trace out;
             for (std::size_t i = 0; i < full.size(); ++i) {
                 if (syncsFirstCreated(full, i)) {
                     Step failed = full[i];
                     failed.result = -1;
                     failed.error = EIO;
                     out.push_back(failed);
                 }
                 out.push_back(full[i]);
             }
             return out;
         },
         "neither the old nor the new"},
        {"no fsync of the rescue file", Rescue,
         without([](const Trace& t, std::size_t i) { return t[i].call == sys::Call::Fsync; }),
         "kelmor.crc.save not whole"},
    };
    for (const auto& o : omissions) {
        if (o.needsRoot && ::geteuid() != 0) {
            std::cout << "[ crash    ] planted " << o.what << ": skipped, needs root\n";
            continue;
        }
        const auto paths = savePaths();
        const auto named = std::find_if(paths.begin(), paths.end(), [&](const SavePath& p) {
            return p.why == std::string(o.path);
        });
        ASSERT_NE(named, paths.end()) << o.path;
        const SavePath& path = *named;
        std::unique_ptr<CrashModel> model;
        const Trace full = record(path, model);
        const Trace trace = o.plant(full);
        ASSERT_NE(listing(trace), listing(full)) << o.what << ": nothing planted in\n"
                                                 << listing(full);
        const Findings f = check(path, trace, *model);
        std::cout << "[ crash    ] " << path.why << ", planted " << o.what << ": "
                  << f.problems.size() << " of " << f.states << " states bad\n";
        ASSERT_FALSE(f.problems.empty()) << o.what;
        // o.found: one or more words, each "|" apart.
        std::vector<std::string> words;
        for (std::string_view rest = o.found; !rest.empty();) {
            const std::size_t bar = std::min(rest.find('|'), rest.size());
            words.emplace_back(rest.substr(0, bar));
            rest.remove_prefix(std::min(bar + 1, rest.size()));
        }
        const auto found = std::find_if(f.problems.begin(), f.problems.end(), [&](const auto& p) {
            return std::any_of(words.begin(), words.end(),
                               [&](const std::string& w) { return p.find(w) != p.npos; });
        });
        ASSERT_TRUE(found != f.problems.end()) << o.what << ": " << f.problems.front();
        std::cout << "[ crash    ]   e.g. " << *found << "\n";
    }
}

} // namespace
} // namespace kelmor

namespace kelmor {
namespace {

// The rescue under the same model: a crash at any moment leaves kelmor.crc as
// it was, and every kelmor.crc.save* there, beside it or in the cache folder,
// whole; once the rescue has returned, the one it named is there.
TEST_F(CrashStates, TheRescueInEachPlaceIsWholeOrAbsent) {
    struct RescuePath {
        const char* why;
        bool denied; // the folder refuses new files: the cache folder
        bool nul;    // text after a NUL: the old file kept whole beside it too
        bool unread; // kelmor.crc cannot be read: the edits kept beside the list
    };
    for (const RescuePath p : {RescuePath{"a rescue beside the file", false, false, false},
                               RescuePath{"a rescue in the cache folder", true, false, false},
                               RescuePath{"a rescue with text after a NUL", false, true, false},
                               RescuePath{"a rescue that cannot read the file", false, false, true},
                               RescuePath{"a rescue that cannot read the file, in the cache folder",
                                          true, false, true}}) {
        fs::remove_all(live_);
        fs::create_directory(live_);
        fs::current_path(live_);
        const std::string before = p.nul ? old_ + std::string(1, '\0') + "after\r\n" : old_;
        oldFile("kelmor.crc", before);
        ::setenv("XDG_CACHE_HOME", (live_ / CacheFolder).c_str(), 1);
        Dictionary session;
        LoadDictionary(session);
        std::string word = "rescued", translation = "спасено";
        session.AddEntry(word, translation);
        const std::string fresh = bytesOf(session.list());

        auto model = std::make_unique<CrashModel>(live_);
        sys::setCallHook([&](sys::Call c, const sys::Args& a) {
            if (p.denied && c == sys::Call::Access) return sys::Fault{EACCES};
            if (p.unread && c == sys::Call::Open && a.path && a.path == std::string("kelmor.crc"))
                return sys::Fault{EACCES};
            return c == sys::Call::Write ? sys::Fault{0, WriteLimit} : sys::Fault{};
        });
        Trace trace;
        std::string where;
        RescueReport kept;
        {
            CallRecorder recorder;
            kept = RescueDictionary(session);
            where = kept.path;
            trace = recorder.trace();
        }
        sys::setCallHook({});
        ASSERT_EQ(slurp(where.c_str()), fresh) << p.why;
        const std::string edits = "+ rescued - спасено \r\n";
        ASSERT_EQ(kept.notMerged.empty(), !p.unread) << p.why;
        if (p.unread) {
            ASSERT_EQ(slurp(kept.edits.c_str()), edits) << p.why;
        }
        const std::string named = fs::relative(where, live_).string();

        // Every state of every crash point of the trace, with what is wrong in it.
        auto check = [&](const Trace& t, int& states) {
            std::vector<std::string> problems;
            auto replayer = std::make_unique<CrashModel>(*model);
            const Bounds bounds = boundsFromEnvironment();
            std::mt19937 rng(bounds.seed);
            for (std::size_t i = 0; i <= t.size(); ++i) {
                if (i > 0 && !replayer->replay(t[i - 1]) && i < t.size()) continue;
                const bool returned = i == t.size();
                for (const auto& state : replayer->crashStates(bounds, rng)) {
                    ++states;
                    std::string problem;
                    if (!holds(state.tree, "kelmor.crc", before)) problem = "kelmor.crc changed";
                    for (const auto& name : namesIn(state.tree)) {
                        const bool rescue = name.find("kelmor.crc.save") != std::string::npos;
                        const std::string& whole = name.ends_with(".edits") ? edits : fresh;
                        if (rescue && !holds(state.tree, name, whole))
                            problem += " " + name + " not whole";
                        if (name.ends_with("kelmor.crc~") && !holds(state.tree, name, before))
                            problem += " " + name + " not the whole old file";
                    }
                    if (returned && !holds(state.tree, named, fresh))
                        problem += " no " + named + " after the rescue returned";
                    if (!problem.empty())
                        problems.push_back("after call " + std::to_string(i) + ": " + problem);
                }
            }
            return problems;
        };
        int states = 0;
        const std::vector<std::string> problems = check(trace, states);
        std::cout << "[ crash    ] " << p.why << ": " << trace.size() << " calls, " << states
                  << " states\n";
        EXPECT_GT(states, 10) << p.why;
        EXPECT_TRUE(problems.empty()) << p.why << ": " << problems.size() << " bad, e.g. "
                                      << (problems.empty() ? "" : problems.front()) << "\n"
                                      << listing(trace);
        // The same check finds a rescue that does not flush its file.
        if (!p.nul) {
            // Without a backup, the first flush is the rescue file's.
            Trace unsynced;
            bool dropped = false;
            for (const Step& step : trace) {
                if (!dropped && step.call == sys::Call::Fsync) {
                    dropped = true;
                    continue;
                }
                unsynced.push_back(step);
            }
            int planted = 0;
            const auto found = check(unsynced, planted);
            EXPECT_FALSE(found.empty()) << p.why << ": a rescue without its flush went unseen";
            std::cout << "[ crash    ] " << p.why
                      << ", without the rescue's flush: " << found.size() << " of " << planted
                      << " states bad\n";
        }
    }
}

} // namespace
} // namespace kelmor
