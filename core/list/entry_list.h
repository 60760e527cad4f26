#pragma once

#include "core/list/boundary_sizes.h"
#include "core/list/shared_bytes.h"
#include "core/text/entry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kelmor {

class LineSource;

/// What the list tells whoever shows it. The begin/end pairs map straight onto
/// a Qt model's beginInsertRows/endInsertRows and friends. A load that fails
/// leaves the list as it was and sends nothing.
class ListListener {
  public:
    virtual ~ListListener() = default;
    virtual void beginInsert(std::int32_t /*index*/) {}
    virtual void endInsert(std::int32_t /*index*/) {}
    virtual void beginRemove(std::int32_t /*index*/) {}
    virtual void endRemove(std::int32_t /*index*/) {}
    virtual void beginReset() {}
    virtual void endReset() {}
    /// The program (not the user) set SelectedIndex; -1 means none.
    virtual void selectionSet(std::int32_t /*index*/) {}
};

/// The entries in memory, always in ascending CompareEntries order, indexed
/// from 0 with signed 32-bit indices, with the one selection.
///
/// Entries are kept in list order in a few hundred contiguous blocks, each
/// entry followed by '\n', so a search is a scan over contiguous bytes and an
/// insert or delete moves at most one block. An entry longer than a block
/// (sizes().blockTarget) has a block of its own that never changes, so that
/// it is never moved and can be shown without a copy.
class EntryList {
  public:
    /// sizes decide only how the work is cut, never what it gives.
    explicit EntryList(const BoundarySizes& sizes = {});
    ~EntryList();
    EntryList(const EntryList&) = delete;
    EntryList& operator=(const EntryList&) = delete;

    void setListener(ListListener* listener) noexcept { listener_ = listener; }

    /// The sizes this list and the load and save of it cut their work at.
    const BoundarySizes& sizes() const noexcept { return sizes_; }

    std::int32_t count() const noexcept { return count_; }

    /// The entry at index; valid until the list next changes.
    /// Throws IndexError for an index outside the list.
    std::string_view at(std::int32_t index) const;

    /// The entry at index followed by '\n', as bytes that stay as they are
    /// whatever the list does next: a long entry's own, shared, a short one
    /// copied. Throws IndexError, std::bad_alloc.
    SharedBytes lineAt(std::int32_t index) const;

    /// Inserts entry at its ordered place (after entries equal to it) and
    /// returns that index. Throws std::invalid_argument for an entry holding
    /// CR, LF or NUL, and InsertError when the list is full or memory runs
    /// out; the list is unchanged either way.
    std::int32_t insert(std::string_view entry);

    /// Index of the first entry equal to entry (byte for byte), or -1.
    std::int32_t indexOf(std::string_view entry) const;

    /// Deletes the entry at index. Throws IndexError outside the list.
    void removeAt(std::int32_t index);

    /// Removes every entry; no entry is selected afterwards.
    void clear();

    /// Replaces the contents with the lines of source, in any order: they are
    /// sorted here. Used by the load. Sends beginReset/endReset once the new
    /// entries are ready. Throws OutOfMemoryError when memory runs out,
    /// InsertError when there are too many entries, or what reading the
    /// source throws (StreamReadError when its lines change between its two
    /// readings); the list is untouched then and nothing is sent.
    void assignLines(LineSource& source);

    /// assignLines over text, whose entries are each followed by '\n'.
    void assignText(std::string_view text);

    /// Takes other's entries in place of this list's, leaving other empty;
    /// no entry is selected afterwards. Sends beginReset/endReset. Both lists
    /// must have the same sizes().
    void takeFrom(EntryList& other);

    /// Index of the first entry at or after first that holds the bytes of
    /// pattern, or -1. pattern must not hold '\n'.
    std::int32_t find(std::int32_t first, std::string_view pattern) const noexcept;

    /// Calls fn with each block's bytes in list order: consecutive entries,
    /// each followed by '\n'. Used by the save.
    void forEachBlock(const std::function<void(std::string_view)>& fn) const;

    /// Total bytes of all entries, without line ends.
    std::int64_t textSize() const noexcept { return textSize_; }

    /// The selection: -1 for none.
    std::int32_t SelectedIndex() const noexcept { return selected_; }
    /// Selects index, clears the selection for -1, and changes nothing for an
    /// index at or past the count (or below -1). Sends selectionSet.
    void setSelectedIndex(std::int32_t index);
    /// The same, for a selection the user made in the list control: no notice.
    void selectByUser(std::int32_t index);

    struct Block;
    struct Arena;

  private:
    std::size_t blockOf(std::int32_t index) const noexcept;
    // find over blocks [from, to), starting at byte off of the first; gives
    // up with -1 once stop (if any) is set.
    std::int32_t findInBlocks(std::size_t from, std::size_t to, std::size_t off,
                              std::string_view pattern,
                              const std::atomic<bool>* stop) const noexcept;
    std::size_t findInText(std::string_view text, std::string_view pattern) const noexcept;
    void rebuildBlockIndex(std::size_t from) noexcept;
    void splitBlock(std::size_t b) noexcept;
    std::int32_t insertInto(std::size_t b, std::int32_t local, std::string_view entry);
    std::int32_t insertApart(std::size_t b, std::int32_t local, std::string_view entry);
    void dropAll() noexcept;

    BoundarySizes sizes_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<std::int32_t> blockFirst_; // index of each block's first entry
    std::int32_t count_ = 0;
    std::int64_t textSize_ = 0;
    std::shared_ptr<Arena> arena_;
    std::int32_t selected_ = -1;
    ListListener* listener_ = nullptr;
};

} // namespace kelmor
