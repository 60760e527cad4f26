#pragma once

#include "entry_list.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor {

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
    const std::string& display() const noexcept { return display_; }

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

  private:
    void clearDisplay();
    void showInDisplay(std::string_view entry);

    EntryList list_;
    std::string display_;
    Notifier* notifier_;
};

} // namespace kelmor
