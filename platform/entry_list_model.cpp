/*
 * Relays an EntryList's change notices as Qt model signals and serves row text on request. The
 * constructor registers the model as the list's listener, and the destructor clears that. Each
 * begin notice needs its matching end after the change, since Qt requires those calls in pairs.
 */
#include "entry_list_model.h"

#include "cp1251.h"

namespace kelmor {

EntryListModel::EntryListModel(EntryList& list, QObject* parent)
    : QAbstractListModel(parent), list_(list) {
    list_.setListener(this);
}

EntryListModel::~EntryListModel() {
    list_.setListener(nullptr);
}

int EntryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : list_.count();
}

QVariant EntryListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // The entry is cut before decoding, so a long one costs no more than its first 1024 bytes.
    if (role == Qt::DisplayRole)
        return paintableFromCp1251(list_.at(index.row()).substr(0, rowTextLimit));
    if (role == Qt::AccessibleTextRole) return fromCp1251(list_.at(index.row()));
    return {};
}

Qt::ItemFlags EntryListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void EntryListModel::beginInsert(std::int32_t index) {
    // A notice covers one entry, so index 3 announces rows 3 to 3.
    beginInsertRows({}, index, index);
}
void EntryListModel::endInsert(std::int32_t) {
    endInsertRows();
}
void EntryListModel::beginRemove(std::int32_t index) {
    beginRemoveRows({}, index, index);
}
void EntryListModel::endRemove(std::int32_t) {
    endRemoveRows();
}
void EntryListModel::beginReset() {
    beginResetModel();
}
void EntryListModel::endReset() {
    endResetModel();
}
void EntryListModel::selectionSet(std::int32_t index) {
    emit selectionSetByProgram(index);
}

} // namespace kelmor
