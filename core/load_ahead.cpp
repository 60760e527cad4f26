#include "core/load_ahead.h"

#include <system_error>
#include <utility>

namespace kelmor {

LoadAhead::LoadAhead(const Dictionary& dictionary, Recovery recovery)
    : loaded_(nullptr, dictionary.list().sizes()), recovery_(recovery) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // takeInto loads instead.
        done_ = true;
    }
}

LoadAhead::~LoadAhead() {
    join();
}

void LoadAhead::run() noexcept {
    try {
        report_ = LoadDictionary(loaded_, recovery_);
    } catch (...) {
        failure_ = std::current_exception();
    }
    std::function<void()> done;
    {
        const std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        done = std::move(onDone_);
    }
    if (done) done();
}

bool LoadAhead::done() const {
    const std::lock_guard<std::mutex> lock(m_);
    return done_;
}

void LoadAhead::whenDone(std::function<void()> done) {
    {
        const std::lock_guard<std::mutex> lock(m_);
        if (!done_) {
            onDone_ = std::move(done);
            return;
        }
    }
    done();
}

void LoadAhead::join() {
    if (thread_.joinable()) thread_.join();
}

LoadReport LoadAhead::takeInto(Dictionary& dictionary) {
    if (!thread_.joinable()) return LoadDictionary(dictionary, recovery_);
    join();
    dictionary.list().takeFrom(loaded_.list());
    dictionary.setFileState(loaded_.fileState(), loaded_.fileIdentity());
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return std::move(report_);
}

} // namespace kelmor
