#pragma once

#include "core/list/entry_list.h"

#include <QAbstractListModel>

namespace kelmor {

/// The entries of an EntryList as a list model. It keeps nothing per row: a
/// row is decoded only when a view asks for it, and the list's change notices
/// become the model's begin/end signals as they happen.
class EntryListModel final : public QAbstractListModel, private ListListener {
    Q_OBJECT
  public:
    /// Becomes list's listener until destroyed; list must outlive the model.
    explicit EntryListModel(EntryList& list, QObject* parent = nullptr);
    ~EntryListModel() override;

    /// A row's text is the entry's first this many characters: far more than
    /// a row of the list shows, and a megabyte entry is no slower to paint
    /// than a word.
    static constexpr std::size_t rowTextLimit = 1024;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  signals:
    /// The program (not the user) set the selection; -1 means none.
    void selectionSetByProgram(int row);

  private:
    void beginInsert(std::int32_t index) override;
    void endInsert(std::int32_t index) override;
    void beginRemove(std::int32_t index) override;
    void endRemove(std::int32_t index) override;
    void beginReset() override;
    void endReset() override;
    void selectionSet(std::int32_t index) override;

    EntryList& list_;
};

} // namespace kelmor
