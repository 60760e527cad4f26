#pragma once

// The load's large passes split into two halves, one of them on a second
// thread: the load must keep well ahead of the command-line tools also on a
// machine with only two cores, and two is all the passes need for that.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kelmor {

namespace detail {

/// One thread kept for the second halves, started on first use and kept
/// for the life of the process. A thread started for each pass lands on
/// the core of the thread that starts it, and can share that core with it
/// for milliseconds while the other core idles; the kept one wakes where it
/// last ran, which is idle when the passes keep the two cores busy.
class KeptThread {
  public:
    /// The kept thread, now this caller's alone until wait(); nullptr when
    /// another caller has it or it cannot be started.
    static KeptThread* take() noexcept;

    /// Starts job(arg) on the kept thread. job must not throw.
    void run(void (*job)(void*), void* arg) noexcept;

    /// Returns once the job is done, and gives the thread back.
    void wait() noexcept;

  private:
    KeptThread() noexcept = default;
    static KeptThread* start() noexcept;
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    void (*job_)(void*) = nullptr;
    void* arg_ = nullptr;
    bool done_ = false;
    std::atomic<bool> taken_{false};
};

bool secondCoreHeld() noexcept;

/// Returns once the second core is not held, or claimed is set.
void waitForSecondCore(const std::atomic<bool>& claimed) noexcept;

/// Wakes those waiting in waitForSecondCore to look at their claims again.
void wakeSecondCoreWaiters() noexcept;

/// Returns once the second core is not held: for work that can wait for the
/// program's other work, and is better out of its way meanwhile.
void waitWhileSecondCoreHeld() noexcept;

} // namespace detail

/// Holds the second core for other work of the program (its start, while a
/// load runs beside it) until called again with false. While it is held, the
/// second half of each inTwoHalves waits for that core, and the thread that
/// runs the first half takes it up when done first. Any thread may call it.
void holdSecondCore(bool held) noexcept;

/// Runs half(0) and half(1): with split, half(1) on a second thread when one
/// can be had and half(0) here; otherwise both in turn here. While the second
/// core is held, half(1) waits for it, and runs here after half(0) if it is
/// still held then. Returns when both are done; if either threw, rethrows its
/// exception (half(0)'s first).
template <typename Half> void inTwoHalves(bool split, Half&& half) {
    if (!split) {
        half(0);
        half(1);
        return;
    }
    struct Job {
        Half& half;
        std::exception_ptr error;
        std::atomic<bool> claimed{false}; // half(1) taken, by one thread or the other
        void runSecond() noexcept {
            try {
                half(1);
            } catch (...) {
                error = std::current_exception();
            }
        }
    } job{half, {}};
    auto second = [](void* p) noexcept {
        auto& j = *static_cast<Job*>(p);
        detail::waitForSecondCore(j.claimed);
        if (!j.claimed.exchange(true)) j.runSecond();
    };
    detail::KeptThread* const kept = detail::KeptThread::take();
    std::thread helper;
    if (kept) {
        kept->run(second, &job);
    } else {
        // Taken already (a half that splits again, or another caller):
        // a thread of its own for this pass.
        try {
            helper = std::thread(second, &job);
        } catch (const std::system_error&) {
            half(0);
            half(1);
            return;
        } catch (const std::bad_alloc&) {
            // The thread's own state could not be allocated: no reason for
            // the work itself to fail.
            half(0);
            half(1);
            return;
        }
    }
    std::exception_ptr first;
    try {
        half(0);
    } catch (...) {
        first = std::current_exception();
    }
    // The second core has not come: half(1) is this thread's too.
    if (detail::secondCoreHeld() && !job.claimed.exchange(true)) {
        detail::wakeSecondCoreWaiters();
        job.runSecond();
    }
    if (kept)
        kept->wait();
    else
        helper.join();
    if (first) std::rethrow_exception(first);
    if (job.error) std::rethrow_exception(job.error);
}

} // namespace kelmor
