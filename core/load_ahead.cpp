/*
 * Runs LoadDictionary on a thread of its own into a private dictionary, so the caller's one
 * changes only in showFirstLines and takeInto. The loading thread passes the first lines over
 * under m_, then announces them and later its end through tell, which pairs with whenHappened.
 * report_, failure_ and loaded_ are not locked: takeInto reads them only after the join.
 */
#include "core/load_ahead.h"

#include "core/list/two_threads.h"
#include "core/session_door.h"

#include <system_error>
#include <utility>

namespace kelmor {

LoadAhead::LoadAhead(const Dictionary& dictionary, Recovery recovery, bool besideStart)
    : loaded_(nullptr, dictionary.list().sizes()), recovery_(recovery) {
    // Held before the thread starts, so the load meets the hold from its first step.
    if (besideStart) holdSecondCore(holding_ = true);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // takeInto loads instead.
        done_.happened = true;
    }
}

LoadAhead::~LoadAhead() {
    goOn();
    if (thread_.joinable()) thread_.join();
}

void LoadAhead::goOn() {
    // The exchange lets the hold go once, so the destructor may call this again after takeInto.
    if (std::exchange(holding_, false)) holdSecondCore(false);
}

void LoadAhead::run() noexcept {
    try {
        report_ = LoadDictionary(loaded_, recovery_, [this](EntryList& first) {
            // Out of order: no first screen yet, maybe once the sort has one.
            if (first.count() == 0) return;
            auto kept = std::make_unique<EntryList>(first.sizes());
            kept->takeFrom(first);
            {
                const std::lock_guard<std::mutex> lock(m_);
                first_ = std::move(kept);
            }
            tell(firstLines_);
        });
    } catch (...) {
        // Nothing may leave a noexcept function, so the exception waits here for takeInto. The end
        // is still told below.
        failure_ = std::current_exception();
    }
    tell(done_);
}

void LoadAhead::tell(Once& once) {
    std::function<void()> then;
    {
        const std::lock_guard<std::mutex> lock(m_);
        once.happened = true;
        // Moved out under the lock but called after it: a callback may call done or hasFirstLines,
        // which lock the same non-recursive mutex.
        then = std::move(once.then);
    }
    if (then) then();
}

void LoadAhead::whenHappened(Once& once, std::function<void()> then) {
    {
        const std::lock_guard<std::mutex> lock(m_);
        // Checked and stored under one lock, or tell could run in between and the callback would
        // be lost.
        if (!once.happened) {
            once.then = std::move(then);
            return;
        }
    }
    then();
}

bool LoadAhead::done() const {
    const std::lock_guard<std::mutex> lock(m_);
    return done_.happened;
}

void LoadAhead::whenDone(std::function<void()> done) {
    whenHappened(done_, std::move(done));
}

void LoadAhead::whenFirstLines(std::function<void()> seen) {
    {
        const std::lock_guard<std::mutex> lock(m_);
        // A load that ended without them never tells.
        if (!firstLines_.happened && done_.happened) return;
    }
    whenHappened(firstLines_, std::move(seen));
}

bool LoadAhead::hasFirstLines() const {
    const std::lock_guard<std::mutex> lock(m_);
    return first_ != nullptr;
}

bool LoadAhead::showFirstLines(Dictionary& dictionary) {
    std::unique_ptr<EntryList> first;
    {
        const std::lock_guard<std::mutex> lock(m_);
        first = std::move(first_);
    }
    if (!first) return false;
    dictionary.list().takeFrom(*first);
    return true;
}

LoadReport LoadAhead::takeInto(Dictionary& dictionary) {
    if (!thread_.joinable()) return LoadDictionary(dictionary, recovery_);
    // A load that waits for the start would never end.
    goOn();
    thread_.join();
    // Handed over before the rethrow, so a failed load still leaves its list and file state in
    // dictionary.
    dictionary.list().takeFrom(loaded_.list());
    detail::SessionDoor::setFile(dictionary, loaded_.file().state(), loaded_.file().identity());
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return std::move(report_);
}

} // namespace kelmor
