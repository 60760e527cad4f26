#pragma once

#include "core/list/entry_list.h"
#include "core/list/shared_bytes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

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

/// Which file a load read or a save wrote, and as it was then: a file with
/// any of these changed has been written or replaced since.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0; // nanoseconds
    std::int64_t changed = 0;  // the inode's change time, nanoseconds
    /// Whether the fields above tell any later change (see
    /// statTellsChanges); when not, the bytes' digest does.
    bool statTells = true;
    std::uint64_t digest = 0;
    std::uint64_t split = 0; // where the load's second half of the bytes began

    static FileIdentity of(const struct stat& st) noexcept {
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size),
                std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
    }
    /// Whether st shows the same file with the same times and size.
    bool sameStat(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class FileState {
    Read,    // read whole: a save may replace it from the list while unchanged
    Missing, // there was none (or no load yet)
    Unread,  // it exists but could not be read (or only in part)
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

    /// Set by the load and the save: what the file now is to this session,
    /// and which file it is. Forgets the edits remembered so far.
    void setFileState(FileState state, const FileIdentity& identity = {});
    FileState fileState() const noexcept { return fileState_; }
    /// The file as the last load or save left it (all zero when none was).
    const FileIdentity& fileIdentity() const noexcept { return identity_; }
    /// The entries this session added and has not deleted again, and those it
    /// deleted of what the file held, since the last load or save: what a save
    /// applies to the file as it is when the list cannot be written whole.
    const std::vector<std::string>& addedEntries() const noexcept { return added_; }
    const std::vector<std::string>& deletedEntries() const noexcept { return deleted_; }
    /// Whether the list differs from what the last load or save left on disk
    /// (a press that changed nothing, or an add undone by a delete, does not
    /// count).
    bool unsaved() const noexcept { return !added_.empty() || !deleted_.empty(); }
    /// The same edits per entry: how many it added (above 0) or deleted
    /// (below 0).
    std::unordered_map<std::string, std::int64_t> editCounts() const;

    /// Makes edits decided elsewhere (a rescue taken in) as the add and
    /// delete buttons would: each added entry inserted, each deleted one
    /// removed where the list holds it, remembered as this session's edits
    /// so that the next save writes them. Counts as one press. Throws
    /// InsertError, the edits made so far remembered.
    void takeChanges(const std::vector<std::string>& added,
                     const std::vector<std::string>& deleted);

  private:
    void clearDisplay();
    void showInDisplay(std::int32_t index);
    void rememberEdits(const std::unordered_map<std::string, std::int64_t>& counts);

    EntryList list_;
    SharedBytes display_;
    Notifier* notifier_;
    FileState fileState_ = FileState::Missing;
    FileIdentity identity_;
    std::vector<std::string> added_;
    std::vector<std::string> deleted_;
};

} // namespace kelmor
