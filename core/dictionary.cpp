/*
 * Carries out the window's operations on one list while keeping the selection, display, search
 * cursor, press count and file records in step with it. Adds and deletes reach both the list and
 * the file records, whereas a search moves just the selection, cursor and display. The display
 * changes through two small helpers that then tell the notifier, if one is set. Deleting leaves
 * the display alone; ShowSelected brings it up to date.
 */
#include "core/dictionary.h"

#include "core/errors.h"

#include <algorithm>
#include <limits>
#include <new>

namespace kelmor {

void Dictionary::resetStartState() {
    SearchCursor = -1;
    list_.setSelectedIndex(-1);
    clearDisplay();
}

void Dictionary::countChange() noexcept {
    // Saturate: a count that wrapped to negative would skip the save question.
    if (ChangeCount < std::numeric_limits<std::int32_t>::max()) ++ChangeCount;
}

void Dictionary::clearDisplay() {
    display_ = {};
    if (notifier_) notifier_->displayChanged();
}

void Dictionary::showInDisplay(std::int32_t index) {
    display_ = list_.lineAt(index);
    if (notifier_) notifier_->displayChanged();
}

void Dictionary::FindNext(std::string_view query) {
    const std::int32_t n = list_.count();
    std::int32_t c = SearchCursor;
    if (n - 1 > c) {
        std::string pattern;
        pattern.reserve(query.size() + 2);
        pattern.push_back(' ');
        pattern.append(query);
        pattern.push_back(' ');
        const std::int32_t hit = list_.find(c + 1, pattern);
        if (hit >= 0) {
            // A miss moves the selection to the last entry but leaves the display as it was.
            c = hit;
            showInDisplay(c);
        } else {
            c = n - 1;
            if (notifier_) notifier_->message(NotFoundMessage);
        }
    }
    list_.setSelectedIndex(c);
    // Reaching the last entry wraps the walk: with 3 entries, a hit at 1 makes the next search
    // start at 2, a hit at 2 makes it start at 0.
    if (c >= n - 1) c = -1;
    SearchCursor = c;
}

void Dictionary::AddEntry(std::string& word, std::string& translation) {
    countChange();
    if (word.empty() || translation.empty()) {
        if (notifier_) notifier_->message(FieldsEmptyMessage);
    } else {
        std::string entry;
        try {
            // The 5 is one space at each end plus " - " between the texts.
            entry.reserve(word.size() + translation.size() + 5);
        } catch (const std::bad_alloc&) {
            throw InsertError();
        }
        entry.append(" ").append(word).append(" - ").append(translation).append(" ");
        // Memory for the record first, so that a failure leaves both as they were.
        try {
            file_.reserveAdd();
        } catch (const std::bad_alloc&) {
            throw InsertError();
        }
        // Insert before recording, since the record takes over the string; if the insert throws,
        // nothing is recorded.
        list_.insert(entry);
        file_.noteAdded(std::move(entry));
    }
    word.clear();
    translation.clear();
}

void Dictionary::RemoveSelected() {
    const std::int32_t selected = list_.SelectedIndex();
    if (selected == -1) return;
    // Recorded before the removal, while the index still names this entry.
    file_.noteDeleted(std::string(list_.at(selected)));
    list_.removeAt(selected);
}

void Dictionary::takeChanges(const std::vector<std::string>& added,
                             const std::vector<std::string>& deleted) {
    countChange();
    // Counted per entry while the list changes, so that an add undoes a
    // delete (and the reverse) without a search through the records for each.
    std::unordered_map<std::string, std::int64_t> counts = file_.editCounts();
    try {
        for (const auto& entry : deleted) {
            const std::int32_t at = list_.indexOf(entry);
            // An entry the list lacks is skipped uncounted, so no deletion is remembered for it.
            if (at < 0) continue;
            list_.removeAt(at);
            --counts[entry];
        }
        for (const auto& entry : added) {
            list_.insert(entry);
            ++counts[entry];
        }
    } catch (...) {
        file_.rememberEdits(counts);
        throw;
    }
    file_.rememberEdits(counts);
}

void Dictionary::ShowSelected() {
    clearDisplay();
    const std::int32_t selected = list_.SelectedIndex();
    if (selected != -1) showInDisplay(selected);
}

} // namespace kelmor
