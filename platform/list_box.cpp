#include "list_box.h"

#include "cp1251.h"
#include "entry_list_model.h"

#include "core/type_ahead.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <climits>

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
    : QListView(parent), list_(list), model_(new EntryListModel(list, this)), rowHeight_(rowHeight),
      clock_(monotonicMs) {
    setModel(model_);
    setItemDelegate(new FixedRowDelegate(rowHeight, this));
    setUniformItemSizes(true); // a million rows are laid out without asking each
    setSelectionMode(SingleSelection);
    setEditTriggers(NoEditTriggers);
    setDragEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideNone);
    connect(model_, &EntryListModel::selectionSetByProgram, this, &TListBox::showSelection);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] {
        updateGeometries();
        viewport()->update();
    });
}

int TListBox::rowAtY(int y) const {
    if (y < 0) return -1;
    const qint64 row = (qint64{y} + verticalOffset()) / rowHeight_;
    return row < list_.count() ? static_cast<int>(row) : -1;
}

int TListBox::verticalOffset() const {
    return static_cast<int>(std::min<qint64>(rowTop(verticalScrollBar()->value()), INT_MAX));
}

int TListBox::visibleRows() const {
    return std::max(1, viewport()->height() / rowHeight_);
}

QRect TListBox::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != model_ || index.row() >= list_.count()) return {};
    const qint64 top = rowTop(index.row()) - verticalOffset();
    if (top < INT_MIN / 2 || top > INT_MAX / 2) return {}; // far off screen
    return {0, static_cast<int>(top), viewport()->width(), rowHeight_};
}

QModelIndex TListBox::indexAt(const QPoint& point) const {
    const int row = rowAtY(point.y());
    return row < 0 || point.x() < 0 ? QModelIndex() : model_->index(row, 0);
}

void TListBox::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.row() >= list_.count()) return;
    // The scroll bar counts whole rows, so the top row is never cut.
    const int row = index.row();
    const int visible = visibleRows();
    const int value = verticalScrollBar()->value();
    int target = value;
    switch (hint) {
    case PositionAtTop:
        target = row;
        break;
    case PositionAtBottom:
        target = row - visible + 1;
        break;
    case PositionAtCenter:
        target = row - visible / 2;
        break;
    case EnsureVisible:
        if (row < value)
            target = row;
        else if (row >= value + visible)
            target = row - visible + 1;
        break;
    }
    verticalScrollBar()->setValue(target);
}

void TListBox::doItemsLayout() {
    // Skip the list view's layout of every row; the geometry is arithmetic.
    QAbstractItemView::doItemsLayout();
}

void TListBox::updateGeometries() {
    const int visible = visibleRows();
    QScrollBar* bar = verticalScrollBar();
    bar->setSingleStep(1);
    bar->setPageStep(visible);
    bar->setRange(0, std::max(0, list_.count() - visible));
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

void TListBox::resizeEvent(QResizeEvent* event) {
    QAbstractItemView::resizeEvent(event);
    updateGeometries();
}

void TListBox::scrollContentsBy(int, int dy) {
    viewport()->scroll(0, dy * rowHeight_);
}

QSize TListBox::viewportSizeHint() const {
    // Not the list view's, which reads the layout this view never makes.
    return QAbstractItemView::viewportSizeHint();
}

void TListBox::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    QStyleOptionViewItem base;
    initViewItemOption(&base);
    const QModelIndex current = currentIndex();
    const bool focused = hasFocus() || viewport()->hasFocus();
    const int first = rowAtY(std::max(0, event->rect().top()));
    if (first < 0) return; // below the last row
    int last = rowAtY(event->rect().bottom());
    if (last < 0) last = list_.count() - 1;
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model_->index(row, 0);
        QStyleOptionViewItem option = base;
        option.rect = visualRect(index);
        option.state |= QStyle::State_Enabled;
        if (selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
        if (focused && index == current) option.state |= QStyle::State_HasFocus;
        if (!isActiveWindow()) option.palette.setCurrentColorGroup(QPalette::Inactive);
        itemDelegate()->paint(&painter, option, index);
    }
}

QModelIndex TListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int count = list_.count();
    if (count == 0) return {};
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    const int page = pageRows();
    int row = current;
    switch (action) {
    case MoveUp:
    case MoveLeft:
    case MovePrevious:
        row = std::max(current - 1, 0);
        break;
    case MoveDown:
    case MoveRight:
    case MoveNext:
        row = std::min(current + 1, count - 1);
        break;
    case MovePageUp:
        row = std::max(current - page, 0);
        break;
    case MovePageDown:
        row = std::min(std::max(current, 0) + page, count - 1);
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = count - 1;
        break;
    }
    return model_->index(row, 0);
}

void TListBox::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    const QModelIndex index = indexAt(rect.topLeft());
    if (index.isValid()) selectionModel()->select(index, command);
}

QRegion TListBox::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    for (const QItemSelectionRange& range : selection) {
        const QRect top = visualRect(model_->index(range.top(), 0));
        const QRect bottom = visualRect(model_->index(range.bottom(), 0));
        if (top.isValid() && bottom.isValid()) region += top.united(bottom);
    }
    return region & viewport()->rect();
}

void TListBox::rowsInserted(const QModelIndex& parent, int start, int end) {
    // Not the list view's: it would lay out every row again.
    QAbstractItemView::rowsInserted(parent, start, end);
    updateGeometries();
    viewport()->update();
}

void TListBox::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    // Not the list view's either; the geometry follows on rowsRemoved.
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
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
    return std::max(1, visibleRows() - 1);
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
