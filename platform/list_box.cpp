#include "list_box.h"

#include "cp1251.h"
#include "entry_list_model.h"

#include "core/type_ahead.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyledItemDelegate>

#include <algorithm>

namespace kelmor {
namespace {

class FixedRowDelegate final : public QStyledItemDelegate {
  public:
    FixedRowDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
    }

  private:
    int height_;
};

qint64 monotonicMs() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

} // namespace

TListBox::TListBox(EntryList& list, int rowHeight, QWidget* parent)
    : QListView(parent), list_(list), model_(new EntryListModel(list, this)), clock_(monotonicMs) {
    setModel(model_);
    setItemDelegate(new FixedRowDelegate(rowHeight, this));
    setUniformItemSizes(true); // a million rows are laid out without asking each
    setSelectionMode(SingleSelection);
    setEditTriggers(NoEditTriggers);
    setDragEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideNone);
    connect(model_, &EntryListModel::selectionSetByProgram, this, &TListBox::showSelection);
}

void TListBox::showSelection(int row) {
    const QModelIndex index = model_->index(row, 0);
    if (!index.isValid()) {
        selectionModel()->clearSelection();
        return;
    }
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    scrollTo(index);
}

void TListBox::selectByUser(int row) {
    list_.selectByUser(row);
    const QModelIndex index = model_->index(list_.SelectedIndex(), 0);
    if (index.isValid()) {
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        scrollTo(index);
    }
    emit OnClick();
}

void TListBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid()) selectByUser(index.row());
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    mousePressEvent(event);
}

void TListBox::mouseMoveEvent(QMouseEvent* event) {
    // Dragging with the button held moves the selection along, row by row.
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && index.row() != list_.SelectedIndex()) selectByUser(index.row());
}

void TListBox::mouseReleaseEvent(QMouseEvent*) {}

int TListBox::pageRows() const {
    const int rowHeight = std::max(1, sizeHintForRow(0));
    return std::max(1, viewport()->height() / rowHeight - 1);
}

int TListBox::typeAhead(const QString& prefix) const {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(prefix.size()));
    for (QChar c : prefix) {
        const int b = cp1251Byte(c.unicode());
        if (b < 0) return -1; // no entry holds a character the code page lacks
        bytes.push_back(static_cast<char>(b));
    }
    return FirstEntryStartingWith(list_, bytes);
}

void TListBox::keyPressEvent(QKeyEvent* event) {
    const int count = list_.count();
    const int current = list_.SelectedIndex();
    int target = -2;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left:
        target = std::max(current - 1, 0);
        break;
    case Qt::Key_Down:
    case Qt::Key_Right:
        target = current < 0 ? 0 : std::min(current + 1, count - 1);
        break;
    case Qt::Key_PageUp:
        target = std::max(current - pageRows(), 0);
        break;
    case Qt::Key_PageDown:
        target = current < 0 ? 0 : std::min(current + pageRows(), count - 1);
        break;
    case Qt::Key_Home:
        target = 0;
        break;
    case Qt::Key_End:
        target = count - 1;
        break;
    default:
        break;
    }
    if (target != -2) {
        if (count > 0) selectByUser(target);
        return;
    }

    const qint64 now = clock_();
    if (now - lastKeyAt_ >= typeAheadGapMs) typed_.clear();
    if (event->key() == Qt::Key_Backspace) {
        lastKeyAt_ = now;
        typed_.chop(1);
        // With nothing left typed the first entry is selected, even in an empty list.
        const int row = typed_.isEmpty() ? 0 : typeAhead(typed_);
        if (row >= 0) selectByUser(row);
        return;
    }
    const QString text = event->text();
    const bool printable = !text.isEmpty() && text.front().isPrint() &&
                           !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (!printable) {
        // The view's own keys would toggle or clear the selection behind our back.
        event->ignore();
        return;
    }
    lastKeyAt_ = now;
    typed_ += text;
    const int row = typeAhead(typed_);
    if (row >= 0) selectByUser(row);
}

} // namespace kelmor
