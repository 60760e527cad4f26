#include "core/list/two_threads.h"

#include <pthread.h>

namespace kelmor::detail {
namespace {

// Set in a child of fork(), which has a copy of the kept thread's state but
// not the thread itself, nor will its own children: whatever its pid, it
// never hands work to it. A pid would not do: in another pid namespace a
// descendant can have the very pid of the process that started the thread.
std::atomic<bool> forked{false};

void forgetInChild() noexcept {
    forked.store(true, std::memory_order_relaxed);
}

// The second core's hold, and those waiting for it.
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> held{false}; // set under m, for the waiters' sake
};

Hold& hold() {
    static Hold h;
    return h;
}

} // namespace

bool secondCoreHeld() noexcept {
    return hold().held.load();
}

void waitForSecondCore(const std::atomic<bool>& claimed) noexcept {
    Hold& h = hold();
    std::unique_lock lock(h.m);
    h.cv.wait(lock, [&] { return !h.held || claimed.load(); });
}

void waitWhileSecondCoreHeld() noexcept {
    const std::atomic<bool> never{false};
    waitForSecondCore(never);
}

void wakeSecondCoreWaiters() noexcept {
    Hold& h = hold();
    // Under the lock: a waiter between its look at the claim and its sleep
    // would miss the notice.
    { const std::lock_guard lock(h.m); }
    h.cv.notify_all();
}

// Never destroyed: the thread waits on it until the process ends.
KeptThread* KeptThread::start() noexcept {
    // Without the child's handler no thread is kept: each pass starts its own.
    if (::pthread_atfork(nullptr, nullptr, &forgetInChild) != 0) return nullptr;
    KeptThread* kept = nullptr;
    try {
        kept = new KeptThread;
        std::thread(&KeptThread::loop, kept).detach();
        return kept;
    } catch (...) {
        delete kept;
        return nullptr;
    }
}

KeptThread* KeptThread::take() noexcept {
    static KeptThread* const kept = start();
    if (!kept || forked.load(std::memory_order_relaxed) ||
        kept->taken_.exchange(true, std::memory_order_acquire))
        return nullptr;
    return kept;
}

void KeptThread::run(void (*job)(void*), void* arg) noexcept {
    {
        const std::lock_guard lock(m_);
        job_ = job;
        arg_ = arg;
        done_ = false;
    }
    cv_.notify_all();
}

void KeptThread::wait() noexcept {
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return done_; });
        job_ = nullptr;
        done_ = false;
    }
    taken_.store(false, std::memory_order_release);
}

void KeptThread::loop() {
    for (;;) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return job_ != nullptr && !done_; });
        void (*const job)(void*) = job_;
        void* const arg = arg_;
        lock.unlock();
        job(arg);
        lock.lock();
        done_ = true;
        lock.unlock();
        cv_.notify_all();
    }
}

} // namespace kelmor::detail

namespace kelmor {

void holdSecondCore(bool held) noexcept {
    detail::Hold& h = detail::hold();
    {
        const std::lock_guard lock(h.m);
        h.held = held;
    }
    if (!held) h.cv.notify_all();
}

} // namespace kelmor
