// Power loss, without a special disk: records what each kind of save asks of
// the file system, builds every state a crash after any of its calls may
// leave by the persistence rules of the model, lays each one out in a real
// folder and loads it with the real load. Every state must load as the whole
// old dictionary or the whole new one (or, where a rewrite in place is torn,
// leave the whole old one in the cache folder's copy), and once the save has
// returned, as the new one; at most hidden temporary files may be extra.
// A rewrite in place cut off is put back by the load from its journal.
//
// Bounded where the states explode: a write is cut at its first, middle and
// last byte and at a few places drawn with a fixed seed, not at every byte;
// and a crash point with more states than a limit gets a seeded sample of
// them. KELMOR_CRASH_CUTS (sampled cuts a write, 2 by default; a large value
// cuts at every byte) and KELMOR_CRASH_STATES (the limit, 2000 by default)
// widen the run.

#include "call_recorder.h"
#include "core/save_list.h"
#include "core/file/cache_folder.h"
#include "core/file/locked_file.h"
#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"
#include "core/list/entry_list.h"
#include "crash_model.h"
#include "fault_support.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace kelmor {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::size_t WriteLimit = 400; // the new text goes out in several writes
constexpr mode_t OldMode = 0640;
// The cache folder (XDG_CACHE_HOME) inside the recorded folder, so the model
// sees the copy an in-place save makes there.
const std::string CacheFolder = "cache";
constexpr const char* InPlace = "in place (a second hard link), the copies' folder there";

void fillList(EntryList& list, const std::string& tag, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += " " + tag + " " + std::to_string(i) + " - перевод " + std::to_string(i * 3) + " \n";
    list.assignText(text);
}

Bounds boundsFromEnvironment() {
    Bounds b;
    if (const char* cuts = std::getenv("KELMOR_CRASH_CUTS")) b.sampledCuts = std::atoi(cuts);
    if (const char* states = std::getenv("KELMOR_CRASH_STATES"))
        b.perPoint = static_cast<std::size_t>(std::atoll(states));
    return b;
}

struct SavePath {
    const char* why;
    std::function<void()> setUp; // lays out the old state in the working folder
    std::string data;            // the file kelmor.crc names
    mode_t newMode;              // what the new file's mode must be
    bool keepsBackup = false;    // the old file must stay whole as data~ beside the new
};

// What a load of kelmor.crc gave.
struct Loaded {
    std::string outcome; // the error's message, or ""
    std::string text;    // the entries, each followed by CR LF
    bool operator==(const Loaded&) const = default;
};

void oldFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), OldMode);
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
        fillList(newList_, "new", 30);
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
        return {
            {"over a file", [this] { oldFile("kelmor.crc", old_); }, "kelmor.crc", OldMode},
            {"first save", [] {}, "kelmor.crc", 0644},
            {"through a symbolic link",
             [this] {
                 fs::create_directory("real");
                 oldFile("real/words.crc", old_);
                 fs::create_symlink("real/words.crc", "kelmor.crc");
             },
             "real/words.crc", OldMode},
            {"meeting a stale temporary file",
             [this] {
                 oldFile("kelmor.crc", old_);
                 oldFile(".kelmor.crc.St4le1", fresh_.substr(0, 300));
             },
             "kelmor.crc", OldMode},
            {"over a file with text after a NUL",
             [this] { oldFile("kelmor.crc", old_ + std::string(1, '\0') + "after the NUL\r\n"); },
             "kelmor.crc", OldMode, true},
            {InPlace,
             [this] {
                 oldFile("kelmor.crc", old_);
                 fs::create_hard_link("kelmor.crc", "other.crc");
                 fs::create_directories(CacheFolder + "/kelmor");
             },
             "kelmor.crc", OldMode},
            {"in place, no cache folder yet",
             [this] {
                 oldFile("kelmor.crc", old_);
                 fs::create_hard_link("kelmor.crc", "other.crc");
             },
             "kelmor.crc", OldMode},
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
        model = std::make_unique<CrashModel>(live_);
        sys::setFaultHook([](sys::Call c) {
            return c == sys::Call::Write ? sys::Fault{0, WriteLimit} : sys::Fault{};
        });
        Trace trace;
        {
            CallRecorder recorder;
            detail::saveList(newList_);
            trace = recorder.trace();
        }
        sys::setFaultHook({});
        EXPECT_EQ(slurp(path.data.c_str()), fresh_) << path.why;
        return trace;
    }

    struct Verdict {
        std::string problem; // empty when the state is allowed
        std::string copy;    // where the whole old file is when the file itself is torn
    };

    // Where the man pages say an in-place save keeps its copy of path's file:
    // the cache folder's kelmor/, named after the file's full path.
    std::string copyPrefix(const SavePath& path) const {
        return CacheFolder + "/kelmor/" +
               detail::cacheName((fs::canonical(live_) / path.data).string(), ".");
    }

    // Where tree holds old whole as the copy of path's file, or "".
    std::string copyOf(const SavePath& path, const Tree& tree, const std::string& old) const {
        const std::string prefix = copyPrefix(path);
        for (const auto& name : namesIn(tree))
            if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
                holds(tree, name, old))
                return name;
        return "";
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
            if (name == CacheFolder || name.rfind(CacheFolder + "/", 0) == 0) continue;
            const fs::path p(name);
            const std::string file = p.filename().string();
            if (p.parent_path() != dataDir || file.size() != hidden.size() + 6 ||
                file.rfind(hidden, 0) != 0)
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

        Verdict v;
        const bool isNew = loaded == Loaded{"", fresh_};
        const bool isOld = loaded == before;
        if (isNew && path.keepsBackup && !holds(state.tree, path.data + "~", oldBytes))
            v.problem = "the new file, and the old one not whole as " + path.data + "~";
        if (isNew) {
            const mode_t mode =
                state.tree[static_cast<std::size_t>(find(state.tree, path.data))].mode;
            if (mode != path.newMode && v.problem.empty()) {
                char text[48];
                std::snprintf(text, sizeof text, "the new file with mode 0%o",
                              static_cast<unsigned>(mode));
                v.problem = text;
            }
        } else if (!isOld) {
            v.copy = copyOf(path, state.tree, oldBytes);
            if (v.copy.empty())
                v.problem = loaded.outcome.empty()
                                ? "a load of " +
                                      std::to_string(std::count(loaded.text.begin(),
                                                                loaded.text.end(), '\n')) +
                                      " entries, neither the old nor the new"
                                : "the load failed: " + loaded.outcome;
        }
        if (v.problem.empty() && returned && !isNew)
            v.problem = "not the new file after the save returned";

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
    std::string old_ = textOf("old", 12);
    std::string fresh_ = textOf("new", 30);
    fs::path live_, crash_;
    mode_t umask_ = 0;
};

TEST_F(CrashStates, EveryStateOfEverySaveLoadsWholeOldOrWholeNew) {
    for (const auto& rule : PersistenceTable)
        std::cout << "[ crash    ] rule: " << rule.changes << " may be lost until "
                  << (rule.syncedByFolderFsync ? "its folder" : "its file") << " is synced, "
                  << (rule.mayLeave == Leaves::AnySubset ? "each on its own"
                      : rule.mayLeave == Leaves::Prefix
                          ? "or kept in part, in order"
                          : "or kept in part, in order, the last one cut at any byte, the file "
                            "grown with zeros")
                  << "\n";
    for (const auto& path : savePaths()) {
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
        EXPECT_GT(f.states, 20) << path.why;
        std::string shown;
        for (std::size_t i = 0; i < std::min<std::size_t>(f.problems.size(), 8); ++i)
            shown += "  " + f.problems[i] + "\n";
        EXPECT_TRUE(f.problems.empty())
            << path.why << ": " << f.problems.size() << " bad states, among them\n"
            << shown << "of the trace\n"
            << listing(trace);
    }
}

// Whether trace[i] syncs the file that the first exclusive create made: the
// new file of a rename, the copy of an in-place save.
bool syncsFirstCreated(const Trace& t, std::size_t i) {
    const auto made = std::find_if(t.begin(), t.end(), [](const Step& s) {
        return s.call == sys::Call::Open && (s.flags & O_EXCL) && s.result >= 0;
    });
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

// Whether trace[i] syncs the file rewritten in place, after its truncation.
bool syncsRewrittenFile(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::Fsync && i > 0 && t[i - 1].call == sys::Call::Truncate &&
           t[i - 1].fd == t[i].fd;
}

// Whether trace[i] syncs the folder right after the backup's rename.
bool syncsBackupName(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::DirSync && i > 0 && t[i - 1].call == sys::Call::Rename &&
           !t[i - 1].path2.empty() && t[i - 1].path2.back() == '~';
}

// Whether trace[i] syncs the cache folder right after the copy was named as
// the journal.
bool syncsJournalName(const Trace& t, std::size_t i) {
    return t[i].call == sys::Call::DirSync && i > 0 && t[i - 1].call == sys::Call::Rename &&
           t[i - 1].path2.ends_with(".old");
}

// The check must catch a save that leaves out a sync: the trace as it would
// be without that call.
TEST_F(CrashStates, FindsAMissingSync) {
    struct Omission {
        const char* what;
        const char* path; // one of savePaths()
        std::function<bool(const Trace&, std::size_t)> isIt;
        const char* found; // words of the problems it must report
    };
    const std::vector<Omission> omissions = {
        {"the new file's fsync", "over a file", syncsFirstCreated, "neither the old nor the new"},
        {"the folder's fsync", "over a file",
         [](const Trace& t, std::size_t i) { return t[i].call == sys::Call::DirSync; },
         "not the new file after the save returned"},
        {"the folder's sync after the backup's rename", "over a file with text after a NUL",
         syncsBackupName, "not whole as kelmor.crc~"},
        {"the fsync of the copy before a rewrite in place", InPlace, syncsFirstCreated,
         "neither the old nor the new"},
        {"the sync of the folder made for the copies", "in place, no cache folder yet",
         syncsMadeFolder, "neither the old nor the new"},
        {"the fsync of the file rewritten in place", InPlace, syncsRewrittenFile,
         "not the new file after the save returned"},
        {"the sync of the journal's name before the rewrite", InPlace, syncsJournalName,
         "neither the old nor the new"},
    };
    for (const auto& o : omissions) {
        const auto paths = savePaths();
        const auto named = std::find_if(paths.begin(), paths.end(), [&](const SavePath& p) {
            return p.why == std::string(o.path);
        });
        ASSERT_NE(named, paths.end()) << o.path;
        const SavePath& path = *named;
        std::unique_ptr<CrashModel> model;
        const Trace full = record(path, model);
        Trace trace;
        for (std::size_t i = 0; i < full.size(); ++i)
            if (!o.isIt(full, i)) trace.push_back(full[i]);
        ASSERT_EQ(trace.size() + 1, full.size()) << o.what << " in\n" << listing(full);
        const Findings f = check(path, trace, *model);
        std::cout << "[ crash    ] " << path.why << ", without " << o.what << ": "
                  << f.problems.size() << " of " << f.states << " states bad\n";
        ASSERT_FALSE(f.problems.empty()) << o.what;
        const auto found = std::find_if(f.problems.begin(), f.problems.end(), [&](const auto& p) {
            return p.find(o.found) != std::string::npos;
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
TEST_F(CrashStates, TheRescueIsWholeOrAbsentAndNeverTouchesTheFile) {
    struct RescuePath {
        const char* why;
        bool denied; // the folder refuses new files: the cache folder
        bool nul;    // text after a NUL: the old file kept whole beside it too
    };
    for (const RescuePath p : {RescuePath{"a rescue beside the file", false, false},
                               RescuePath{"a rescue in the cache folder", true, false},
                               RescuePath{"a rescue with text after a NUL", false, true}}) {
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
        sys::setFaultHook([&](sys::Call c) {
            if (p.denied && c == sys::Call::Access) return sys::Fault{EACCES};
            return c == sys::Call::Write ? sys::Fault{0, WriteLimit} : sys::Fault{};
        });
        Trace trace;
        std::string where;
        {
            CallRecorder recorder;
            where = RescueDictionary(session).path;
            trace = recorder.trace();
        }
        sys::setFaultHook({});
        ASSERT_EQ(slurp(where.c_str()), fresh) << p.why;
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
                        if (rescue && !holds(state.tree, name, fresh))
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
            std::cout << "[ crash    ] " << p.why << ", without the rescue's flush: "
                      << found.size() << " of " << planted << " states bad\n";
        }
    }
}

} // namespace
} // namespace kelmor
