#pragma once

#include "core/dictionary.h"
#include "core/dictionary_file.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelmor {

/// The session's load of kelmor.crc on a thread of its own, begun before the
/// window that shows it is ready: what LoadDictionary(dictionary, recovery)
/// does, into a list of its own, handed over whole by takeInto, and the
/// file's first screen before that when its first lines are in order. Where
/// no thread can be started, takeInto loads in its caller's thread instead.
class LoadAhead {
  public:
    /// Begins the load for dictionary (it only takes its list's sizes; the
    /// dictionary itself is left alone until showFirstLines or takeInto).
    /// With besideStart, the load leaves the second core to the program's
    /// start that runs beside it until goOn: each pass's second half waits
    /// for that core (see holdSecondCore), and a file out of order, once its
    /// first lines are known, waits for goOn to be sorted.
    LoadAhead(const Dictionary& dictionary, Recovery recovery, bool besideStart = false);

    /// The start is done: the load has both cores.
    void goOn();

    /// Waits for the load to end, if it was not taken.
    ~LoadAhead();
    LoadAhead(const LoadAhead&) = delete;
    LoadAhead& operator=(const LoadAhead&) = delete;

    /// Whether the load has ended (or never started on its own thread).
    bool done() const;

    /// Calls done once, when the load has ended: on the loading thread, or
    /// right here when it has ended already.
    void whenDone(std::function<void()> done);

    /// Calls seen once, when the file's first lines are known (see
    /// FirstLinesSeen): on the loading thread, or right here when they are
    /// known already. Never for a file whose first lines make no screen.
    void whenFirstLines(std::function<void()> seen);

    /// Whether the first lines are known and not yet shown.
    bool hasFirstLines() const;

    /// Puts the first lines into dictionary's list, which shows them until
    /// takeInto; the file's state is left as it was. False when there are
    /// none to show (none seen, or shown already).
    bool showFirstLines(Dictionary& dictionary);

    /// Waits for the load's end, then leaves dictionary as LoadDictionary
    /// would have (its list and the file's state) and returns the report, or
    /// throws what the load threw. Once only.
    LoadReport takeInto(Dictionary& dictionary);

  private:
    // Something the loading thread tells once, and whom to tell.
    struct Once {
        bool happened = false;
        std::function<void()> then;
    };
    void run() noexcept;
    void tell(Once& once);
    void whenHappened(Once& once, std::function<void()> then);

    Dictionary loaded_;
    Recovery recovery_;
    bool holding_ = false;
    LoadReport report_;
    std::exception_ptr failure_;
    mutable std::mutex m_;
    Once done_, firstLines_;
    std::unique_ptr<EntryList> first_;
    std::thread thread_;
};

} // namespace kelmor
