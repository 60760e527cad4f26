#include "core/list/two_threads.h"

#include <unistd.h>

namespace kelmor::detail {

KeptThread::KeptThread() noexcept : owner_(::getpid()) {}

// Never destroyed: the thread waits on it until the process ends.
KeptThread* KeptThread::start() noexcept {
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
    if (!kept || kept->owner_ != ::getpid() ||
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
