/*
 * Keeps a session's edits as two lists that cancel each other out: an add first removes an equal
 * deletion, a delete first removes an equal addition. Both lists empty therefore means nothing to
 * save. editCounts folds the lists into net counts and rememberEdits unfolds such counts again.
 */
#include "core/session_file.h"

#include <algorithm>

namespace kelmor {

std::unordered_map<std::string, std::int64_t> SessionFile::editCounts() const {
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& entry : added_)
        ++counts[entry];
    for (const auto& entry : deleted_)
        --counts[entry];
    return counts;
}

void SessionFile::reset(FileState state, const FileIdentity& identity) {
    state_ = state;
    identity_ = identity;
    added_.clear();
    deleted_.clear();
}

void SessionFile::reserveAdd() {
    // Grows only when full, from 0 to 8, then from 8 to 24. Without this call first, a failed
    // allocation in the noexcept noteAdded would end the program.
    if (added_.size() == added_.capacity()) added_.reserve(2 * added_.size() + 8);
}

void SessionFile::noteAdded(std::string entry) noexcept {
    const auto gone = std::find(deleted_.begin(), deleted_.end(), entry);
    if (gone != deleted_.end())
        deleted_.erase(gone);
    else
        added_.push_back(std::move(entry)); // room made by reserveAdd
}

void SessionFile::noteDeleted(std::string entry) {
    // Equal entries are interchangeable, so one of ours goes first.
    const auto ours = std::find(added_.begin(), added_.end(), entry);
    if (ours != added_.end())
        added_.erase(ours);
    else
        deleted_.push_back(std::move(entry));
}

void SessionFile::rememberEdits(const std::unordered_map<std::string, std::int64_t>& counts) {
    added_.clear();
    deleted_.clear();
    for (const auto& [entry, n] : counts) {
        auto& records = n > 0 ? added_ : deleted_;
        // A count of 3 gives three equal records in added_, -2 gives two in deleted_, and 0 gives
        // none.
        records.insert(records.end(), static_cast<std::size_t>(n > 0 ? n : -n), entry);
    }
}

} // namespace kelmor
