// Walks a fault over every system call of the save and the load: for each N,
// once only the Nth call fails and once every call from the Nth on, with the
// writes (or reads) whole and cut short. After each run the dictionary must be
// the old file byte for byte, or, once the rename happened, the new one whole.

#include "core/dictionary_file.h"
#include "core/entry_list.h"
#include "fault_support.h"
#include "test_support.h"

#include <algorithm>
#include <iostream>
#include <sys/stat.h>

namespace kelmor {
namespace {

using namespace testing;

// In each mode N counts intercepted calls of every kind from 1, not just those of the kind that
// fails. Stalled differs from the others in that it sets no error: the write is merely limited to
// zero bytes.
enum class Mode {
    Single,   // only the Nth call fails
    FullDisk, // every call from the Nth on fails; removing a file still works
    Dying,    // every call from the Nth on fails, the clean-up's unlink too
    Stalled,  // every write from the Nth call on transfers nothing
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
        return "writes from N transfer nothing";
    }
    return "?";
}

// The errno a real failure of each call would most likely bring.
int errnoFor(sys::Call c, Mode m) {
    // ENOSPC goes to the calls listed below that can run out of space. Kinds left to the default,
    // such as Read and Stat, get EIO even in FullDisk.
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
        // This is what a non-blocking flock reports when someone else holds the lock, so the fault
        // looks like a busy file.
        return EWOULDBLOCK;
    case sys::Call::Chmod:
        return EPERM;
    case sys::Call::Rename:
        return full ? ENOSPC : EIO;
    default:
        return EIO;
    }
}

// Fails calls by plan while counting them.
class Walker {
  public:
    // The hook captures this to reach count_ and unlinkFailed, so the Walker must stay in place
    // while the hook is installed. The other arguments are captured by value.
    Walker(Mode mode, int n, std::size_t writeLimit, std::size_t readLimit) {
        sys::setFaultHook([=, this](sys::Call c) {
            // Counting before comparing makes the first call number 1. With n = 3 in Single mode,
            // calls 1 and 2 pass, 3 fails and 4 passes again.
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
                // A spared Unlink still advances the count, so the numbering stays the same in
                // every mode.
                fail = i >= n && c != sys::Call::Unlink;
                break;
            case Mode::Dying:
                fail = i >= n;
                break;
            case Mode::Stalled:
                if (i >= n && c == sys::Call::Write) f.limit = 0;
                break;
            }
            if (fail) {
                f.error = errnoFor(c, mode);
                // Set in Single mode too, when the Nth call happens to be the unlink. The save
                // test then accepts one leftover temporary file.
                if (c == sys::Call::Unlink) unlinkFailed = true;
            }
            return f;
        });
    }
    // Replaces the hook before the captured this becomes invalid.
    ~Walker() { sys::setFaultHook({}); }
    bool unlinkFailed = false;

  private:
    int count_ = 0;
};

// With Symlink, kelmor.crc is a link to real/words.crc; with None, no data file exists before the
// save.
enum class Target { Regular, Symlink, None };

struct SaveScenario {
    const char* why;
    Target target;
    bool shortCalls; // written in several short writes
};

// The bigger text is over 20,000 bytes, so at 5000 bytes a call it takes at least five writes.
constexpr std::size_t ShortWrite = 5000; // a few calls for the bigger text
// Differs from the 0644 that a first save gets under umask 022, so a save that replaced the file
// without carrying its mode over would show up.
constexpr mode_t OldMode = 0640;

class FaultWalk : public InTempDir {
  protected:
    void TearDown() override {
        // A test that stops early can leave a hook that refers to its dead local trace. Clearing
        // it first keeps later clean-up from calling into that.
        sys::setFaultHook({});
        InTempDir::TearDown();
    }

    // Inside the fixture and its tests this member is found before testing::bytesOf, so a change
    // to that helper does not reach these tests.
    static std::string bytesOf(const EntryList& list) {
        std::string out;
        for (std::int32_t i = 0; i < list.count(); ++i)
            out.append(list.at(i)).append("\r\n");
        return out;
    }

    // Expected bytes are taken from the filled list, not from this text, so the tests do not
    // depend on how assignText treats the blanks around each line.
    static void fillNew(EntryList& list, bool big) {
        const int n = big ? 500 : 200;
        std::string text;
        for (int i = 0; i < n; ++i)
            text += " new entry " + std::to_string(i) + " - новая запись " + std::to_string(i * 7) +
                    " \n";
        list.assignText(text);
    }

    // The file that kelmor.crc names (the link's target for a symbolic link).
    static const char* dataPath(Target t) {
        return t == Target::Symlink ? "real/words.crc" : "kelmor.crc";
    }

    // Restores the state before a save, whatever the previous run or scenario left. It is void
    // because ASSERT_EQ needs that; a failed assertion leaves just this helper, not the calling
    // test.
    void setUpOld(Target t, const std::string& old) {
        // Removes the name only when it is of the wrong kind, such as a link left by the symlink
        // scenario. Removing a missing name is no error.
        if (std::filesystem::is_symlink("kelmor.crc") != (t == Target::Symlink))
            std::filesystem::remove("kelmor.crc");
        if (t == Target::None) {
            std::filesystem::remove(dataPath(t));
            return;
        }
        // An existing link is kept from run to run. Its target is relative to the directory that
        // holds the link.
        if (t == Target::Symlink && !std::filesystem::is_symlink("kelmor.crc")) {
            std::filesystem::create_directories("real");
            std::filesystem::create_symlink("real/words.crc", "kelmor.crc");
        }
        writeFile(dataPath(t), old);
        // Set explicitly because the mode of a newly created file depends on the umask, and the
        // mode check needs a known start.
        ASSERT_EQ(::chmod(dataPath(t), OldMode), 0);
    }

    // Hidden temporary files beside the data file.
    std::vector<std::string> temporaries(Target t) const {
        // For a link the search is beside its target, since that is the file being replaced.
        const std::filesystem::path dir = t == Target::Symlink ? dir_ / "real" : dir_;
        const std::string prefix = t == Target::Symlink ? ".words.crc." : ".kelmor.crc.";
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            // The directory real may still be there from the symlink scenario when a later one
            // lists dir_.
            if (name != "kelmor.crc" && name != "words.crc" && name != "real") out.push_back(name);
        }
        // A temporary name is the prefix plus six characters: ".kelmor.crc." has 12, so the whole
        // name has 18. Other names are reported here but still returned.
        for (const auto& name : out)
            EXPECT_TRUE(name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0)
                << "an unexpected file " << name;
        return out;
    }
};

// Whether trace[i] is the check that the name still names the locked file,
// which is tried once more when it fails.
bool isNameCheck(const std::vector<sys::Call>& trace, std::size_t i) {
    // In a trace of Open, Lock, Stat, Stat only index 3 matches; index 2 follows the Lock
    // directly. The i >= 2 test keeps the unsigned subtraction from wrapping.
    return i >= 2 && trace[i] == sys::Call::Stat && trace[i - 1] == sys::Call::Stat &&
           trace[i - 2] == sys::Call::Lock;
}

// What the save must end in when the first failing call is trace[i].
std::string expectedSaveOutcome(const std::vector<sys::Call>& trace, std::size_t i, Mode mode) {
    // A single failure is absorbed by the second try. In the other failing modes the retry fails
    // as well, so the Stat case below applies.
    if (mode == Mode::Single && isNameCheck(trace, i)) return "";
    switch (trace[i]) {
    case sys::Call::Open:
    case sys::Call::Lock:
    case sys::Call::Stat:
    case sys::Call::Rename:
        return CantCreate;
    case sys::Call::Close:
        // Closing the descriptor that only held the lock, after the new file
        // is in place, cannot harm anything.
        return i + 1 == trace.size() ? "" : WriteError;
    default:
        return WriteError;
    }
}

// A clean save first records the order of calls. Since each later run repeats that order up to its
// first fault, trace[n - 1] names the call that fails and so predicts the outcome.
TEST_F(FaultWalk, SaveKeepsTheOldFileOrPlacesTheNewOneWhole) {
    const std::string old = "old one\r\nold two\r\n";
    const std::vector<SaveScenario> scenarios = {
        {"over a file", Target::Regular, false},
        {"over a file, short writes", Target::Regular, true},
        {"through a symbolic link", Target::Symlink, false},
        {"first save", Target::None, false},
        {"first save, short writes", Target::None, true},
    };
    // Fixes the mode of a newly created file: 0666 without 022 gives 0644, the value expected for
    // a first save.
    const mode_t umaskNow = ::umask(022);
    int runs = 0;
    for (const auto& s : scenarios) {
        EntryList list;
        fillNew(list, s.shortCalls);
        const std::string fresh = bytesOf(list);
        // The cast of -1 gives the largest size_t, so the writes are not cut.
        const std::size_t writeLimit = s.shortCalls ? ShortWrite : static_cast<std::size_t>(-1);
        const mode_t wantMode = s.target == Target::None ? 0644 : OldMode;

        setUpOld(s.target, old);
        std::vector<sys::Call> trace;
        // The recording run uses the same write limit as the walk; otherwise the number of writes,
        // and with it every later index, would not match.
        sys::setFaultHook([&](sys::Call c) {
            trace.push_back(c);
            return c == sys::Call::Write ? sys::Fault{0, writeLimit} : sys::Fault{};
        });
        SaveDictionary(list);
        sys::setFaultHook({});
        ASSERT_EQ(slurp(dataPath(s.target)), fresh) << s.why;
        // The position of the rename divides the runs: a fault up to and including it must leave
        // the old file, a later one the new file.
        const auto rename =
            std::find(trace.begin(), trace.end(), sys::Call::Rename) - trace.begin();
        ASSERT_LT(rename, static_cast<std::ptrdiff_t>(trace.size())) << s.why;
        if (s.shortCalls) {
            ASSERT_GT(std::count(trace.begin(), trace.end(), sys::Call::Write), 3) << s.why;
        }

        std::vector<Mode> modes = {Mode::Single, Mode::FullDisk, Mode::Dying};
        if (s.shortCalls) modes.push_back(Mode::Stalled);
        for (const Mode mode : modes) {
            // Goes one past the trace on purpose. With 20 recorded calls, n = 21 hits nothing and
            // the save must succeed.
            for (std::size_t n = 1; n <= trace.size() + 1; ++n) {
                const std::size_t i = n - 1;
                setUpOld(s.target, old);
                std::string outcome;
                bool unlinkFailed = false;
                {
                    // The inner scope removes the hook before the files are checked, so
                    // unlinkFailed has to be copied out before it ends.
                    Walker w(mode, static_cast<int>(n), writeLimit, static_cast<std::size_t>(-1));
                    outcome = outcomeOf([&] { SaveDictionary(list); });
                    unlinkFailed = w.unlinkFailed;
                }
                ++runs;
                std::string expected;
                if (mode == Mode::Stalled) {
                    // A stall matters only if a write is still to come. If the last write has
                    // index 9, n = 10 must give an error and n = 11 must succeed.
                    const bool writesLeft =
                        std::find(trace.begin() +
                                      static_cast<std::ptrdiff_t>(std::min(i, trace.size())),
                                  trace.end(), sys::Call::Write) != trace.end();
                    expected = writesLeft ? WriteError : "";
                } else if (i < trace.size()) {
                    expected = expectedSaveOutcome(trace, i, mode);
                }
                const std::string at =
                    std::string(s.why) + ", " + modeName(mode) + ", N=" + std::to_string(n) +
                    (i < trace.size() ? std::string(" (") + callName(trace[i]) + ")" : "");
                EXPECT_EQ(outcome, expected) << at;

                // An error does not prove that the old file stayed. With the rename at index 12, a
                // fault at 12 keeps the old file, while one at 13 may be reported although the new
                // file is in place.
                const bool placed = expected.empty() || (mode != Mode::Stalled &&
                                                         static_cast<std::ptrdiff_t>(i) > rename);
                const std::string want = placed ? fresh : old;
                // A failed first save must leave no file at all, not an empty or partial one.
                if (!placed && s.target == Target::None) {
                    EXPECT_FALSE(std::filesystem::exists(dataPath(s.target))) << at;
                } else {
                    EXPECT_TRUE(slurp(dataPath(s.target)) == want)
                        << at << ": the file is "
                        << (placed ? "not the new one" : "not the old one");
                    struct stat st {};
                    ASSERT_EQ(::stat(dataPath(s.target), &st), 0) << at;
                    // The mask drops the file type bits and keeps the permission and set-id bits.
                    EXPECT_EQ(st.st_mode & 07777, wantMode) << at;
                }
                // The rename must replace the link's target; replacing kelmor.crc itself would
                // turn the link into a plain file.
                if (s.target == Target::Symlink) {
                    EXPECT_TRUE(std::filesystem::is_symlink("kelmor.crc")) << at;
                }

                // Only a failed unlink may leave the one temporary file behind.
                const auto temps = temporaries(s.target);
                EXPECT_LE(temps.size(), unlinkFailed ? 1u : 0u) << at;
                // Leftovers are removed so that the next run's count starts from zero.
                for (const auto& name : temps)
                    std::filesystem::remove((s.target == Target::Symlink ? dir_ / "real" : dir_) /
                                            name);
            }
        }
    }
    ::umask(umaskNow);
    std::cout << "[ walk     ] " << runs << " saves under faults\n";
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
        fillNew(source, s.shortCalls);
        const std::string bytes = bytesOf(source);
        // Done once per scenario, because a load must not change the file; the last check of each
        // run confirms that.
        setUpOld(s.target, bytes);
        const std::size_t readLimit = s.shortCalls ? ShortWrite : static_cast<std::size_t>(-1);

        std::vector<sys::Call> trace;
        sys::setFaultHook([&](sys::Call c) {
            trace.push_back(c);
            return c == sys::Call::Read ? sys::Fault{0, readLimit} : sys::Fault{};
        });
        {
            EntryList list;
            LoadDictionary(list);
            ASSERT_EQ(bytesOf(list), bytes) << s.why;
        }
        sys::setFaultHook({});
        if (s.shortCalls) {
            ASSERT_GT(std::count(trace.begin(), trace.end(), sys::Call::Read), 3);
        }

        for (const Mode mode : {Mode::Single, Mode::FullDisk}) {
            for (std::size_t n = 1; n <= trace.size() + 1; ++n) {
                const std::size_t i = n - 1;
                EntryList list;
                // A marker entry: if a failed load had cleared the list or added part of the file,
                // the count or this entry would differ.
                list.insert("keep");
                std::string outcome;
                {
                    Walker w(mode, static_cast<int>(n), static_cast<std::size_t>(-1), readLimit);
                    outcome = outcomeOf([&] { LoadDictionary(list); });
                }
                ++runs;
                std::string expected;
                // Success is expected when no call fails, when a single name check fails and is
                // retried, and when the failing call is the final close.
                if (i < trace.size() && !(mode == Mode::Single && isNameCheck(trace, i))) {
                    switch (trace[i]) {
                    case sys::Call::Read:
                        expected = ReadError;
                        break;
                    case sys::Call::Close:
                        // A close before the end of the trace counts as a failure to open, unlike
                        // in the save, where it is a write error.
                        expected = i + 1 == trace.size() ? "" : CantOpen;
                        break;
                    default:
                        expected = CantOpen;
                    }
                }
                const std::string at =
                    std::string(s.why) + ", " + modeName(mode) + ", N=" + std::to_string(n) +
                    (i < trace.size() ? std::string(" (") + callName(trace[i]) + ")" : "");
                EXPECT_EQ(outcome, expected) << at;
                if (expected.empty()) {
                    EXPECT_TRUE(bytesOf(list) == bytes) << at << ": not the whole file";
                } else {
                    // The load must be all or nothing, so after an error the list holds exactly
                    // what it held before.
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
