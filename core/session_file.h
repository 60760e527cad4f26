#pragma once

// What a session knows of its file, apart from what its window shows: which
// file the last load or save met and how, and what the session added and
// deleted since, which a save applies to the file as it is when the list
// cannot be written whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace kelmor {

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

class SessionFile {
  public:
    FileState state() const noexcept { return state_; }
    /// The file as the last load or save left it (all zero when none was).
    const FileIdentity& identity() const noexcept { return identity_; }
    /// The entries the session added and has not deleted again, and those it
    /// deleted of what the file held, since the last load or save.
    const std::vector<std::string>& added() const noexcept { return added_; }
    const std::vector<std::string>& deleted() const noexcept { return deleted_; }
    /// Whether the list differs from what the last load or save left on disk
    /// (a press that changed nothing, or an add undone by a delete, does not
    /// count).
    bool unsaved() const noexcept { return !added_.empty() || !deleted_.empty(); }
    /// The same edits per entry: how many it added (above 0) or deleted
    /// (below 0).
    std::unordered_map<std::string, std::int64_t> editCounts() const;

    /// What the file now is to the session, after a load or a save: the
    /// edits remembered so far are done with.
    void reset(FileState state, const FileIdentity& identity = {});
    /// Memory for one more added entry, so that noting it cannot fail.
    void reserveAdd();
    /// Notes entry added; adding back what the session deleted undoes that.
    void noteAdded(std::string entry) noexcept;
    /// Notes entry deleted; deleting what the session added undoes that.
    void noteDeleted(std::string entry);
    /// Replaces the edits with counts (as editCounts gives them).
    void rememberEdits(const std::unordered_map<std::string, std::int64_t>& counts);

  private:
    FileState state_ = FileState::Missing;
    FileIdentity identity_;
    std::vector<std::string> added_;
    std::vector<std::string> deleted_;
};

} // namespace kelmor
