#pragma once

#include "core/list/entry_list.h"
#include "core/list/shared_bytes.h"
#include "core/session_file.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor {

namespace detail {
class SessionDoor;
}

/// The program's own notices, as UTF-8.
inline constexpr std::string_view NotFoundMessage = "Не найдено";
inline constexpr std::string_view FieldsEmptyMessage = "поля не заполнены";

/// What the operations need of the window beyond the list.
class Notifier {
  public:
    virtual ~Notifier() = default;
    /// Shows text (UTF-8) in the plain message box and returns when the user
    /// has dismissed it.
    virtual void message(std::string_view text) = 0;
    /// The display's bytes changed.
    virtual void displayChanged() {}
};

/// The program-wide state of one window: the list with its selection, the
/// display, SearchCursor and ChangeCount, and the four operations on them.
/// Inputs are Windows-1251 bytes that never hold CR, LF or NUL.
class Dictionary {
  public:
    /// sizes go to the list (see EntryList).
    explicit Dictionary(Notifier* notifier = nullptr, const BoundarySizes& sizes = {})
        : list_(sizes), notifier_(notifier) {}

    void setNotifier(Notifier* notifier) noexcept { notifier_ = notifier; }

    EntryList& list() noexcept { return list_; }
    const EntryList& list() const noexcept { return list_; }

    /// The display: empty, or one entry followed by one '\n'.
    std::string_view display() const noexcept { return display_.view(); }
    /// The same bytes, for a view to keep: they stay as they are whatever the
    /// list does next.
    const SharedBytes& displayBytes() const noexcept { return display_; }

    std::int32_t SearchCursor = -1;
    std::int32_t ChangeCount = 0;

    /// After the load, successful or not: cursor -1, no selection, display empty.
    void resetStartState();

    /// Counts one press of the add or delete button (never lowered).
    void countChange() noexcept;

    /// Walks on from SearchCursor to the next entry holding " " + query + " ",
    /// selects and shows it; shows NotFoundMessage at the end of a fruitless walk.
    void FindNext(std::string_view query);

    /// Counts the press, then inserts " " + word + " - " + translation + " " at
    /// its ordered place, or shows FieldsEmptyMessage when either is empty; then
    /// empties both. Throws InsertError, leaving both texts as they were.
    void AddEntry(std::string& word, std::string& translation);

    /// Deletes the selected entry, if any; no entry is selected afterwards.
    void RemoveSelected();

    /// Shows the selected entry; with none selected, just empties the display.
    void ShowSelected();

    /// What the session knows of its file: which one the last load or save
    /// met, and the edits made since. Only the load and the save change it.
    const SessionFile& file() const noexcept { return file_; }

    /// Makes edits decided elsewhere (a rescue taken in) as the add and
    /// delete buttons would: each added entry inserted, each deleted one
    /// removed where the list holds it, remembered as this session's edits
    /// so that the next save writes them. Counts as one press. Throws
    /// InsertError, the edits made so far remembered.
    void takeChanges(const std::vector<std::string>& added,
                     const std::vector<std::string>& deleted);

  private:
    friend class detail::SessionDoor;

    void clearDisplay();
    void showInDisplay(std::int32_t index);

    EntryList list_;
    SharedBytes display_;
    Notifier* notifier_;
    SessionFile file_;
};

} // namespace kelmor
