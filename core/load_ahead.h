#pragma once

#include "core/dictionary.h"
#include "core/dictionary_file.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace kelmor {

/// The session's load of kelmor.crc on a thread of its own, begun before the
/// window that shows it is ready: what LoadDictionary(dictionary, recovery)
/// does, into a list of its own, handed over whole by takeInto. Where no
/// thread can be started, takeInto loads in its caller's thread instead.
class LoadAhead {
  public:
    /// Begins the load for dictionary (it only takes its list's sizes; the
    /// dictionary itself is left alone until takeInto).
    LoadAhead(const Dictionary& dictionary, Recovery recovery);
    /// Waits for the load to end, if it was not taken.
    ~LoadAhead();
    LoadAhead(const LoadAhead&) = delete;
    LoadAhead& operator=(const LoadAhead&) = delete;

    /// Whether the load has ended (or never started on its own thread).
    bool done() const;

    /// Calls done once, when the load has ended: on the loading thread, or
    /// right here when it has ended already.
    void whenDone(std::function<void()> done);

    /// Waits for the load's end, then leaves dictionary as LoadDictionary
    /// would have (its list and the file's state) and returns the report, or
    /// throws what the load threw. Once only.
    LoadReport takeInto(Dictionary& dictionary);

  private:
    void run() noexcept;
    void join();

    Dictionary loaded_;
    Recovery recovery_;
    LoadReport report_;
    std::exception_ptr failure_;
    mutable std::mutex m_;
    bool done_ = false;
    std::function<void()> onDone_;
    std::thread thread_;
};

} // namespace kelmor
