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

std::atomic<bool> secondHeld{false};

} // namespace

void holdSecondCore(bool held) noexcept {
    secondHeld.store(held, std::memory_order_relaxed);
}

bool secondCoreHeld() noexcept {
    return secondHeld.load(std::memory_order_relaxed);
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
