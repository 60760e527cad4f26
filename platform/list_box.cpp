#include "list_box.h"

#include "cp1251.h"
#include "entry_list_model.h"
#include "field_text.h"
#include "list_box_accessible.h"

#include "core/list/type_ahead.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <climits>

#include <algorithm>

namespace kelmor {
namespace {

TListBox::AccessibleSpy accessibleSpy = nullptr;

// Qt builds the items of the rows that an event names, so nothing is sent
// while no tool listens.
bool toolsListen() {
    return accessibleSpy || QAccessible::isActive();
}

void tellTools(QAccessibleEvent& event) {
    if (accessibleSpy)
        accessibleSpy(&event);
    else
        QAccessible::updateAccessibility(&event);
}

qint64 monotonicMs() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

} // namespace

// Every way to move the selection: the keys, the view's own cursor moves and
// the actions of assistive tools all look up this one table, so none of them
// can land elsewhere than another.
struct TListBox::MoveTrigger {
    ListMove move;
    int key; // 0: no key
    CursorAction cursor;
    QString (*action)(); // null: no action of assistive tools

    static const MoveTrigger all[10];

    template <class Pred> static const MoveTrigger* find(Pred pred) {
        const auto* it = std::find_if(std::begin(all), std::end(all), pred);
        return it == std::end(all) ? nullptr : it;
    }
};

using Act = QAccessibleActionInterface;

const TListBox::MoveTrigger TListBox::MoveTrigger::all[10] = {
    {ListMove::Previous, Qt::Key_Up, MoveUp, [] { return Act::decreaseAction(); }},
    {ListMove::Previous, Qt::Key_Left, MoveLeft, nullptr},
    {ListMove::Previous, 0, MovePrevious, nullptr},
    {ListMove::Next, Qt::Key_Down, MoveDown, [] { return Act::increaseAction(); }},
    {ListMove::Next, Qt::Key_Right, MoveRight, nullptr},
    {ListMove::Next, 0, MoveNext, nullptr},
    {ListMove::PageUp, Qt::Key_PageUp, MovePageUp, &Act::previousPageAction},
    {ListMove::PageDown, Qt::Key_PageDown, MovePageDown, &Act::nextPageAction},
    {ListMove::First, Qt::Key_Home, MoveHome, nullptr},
    {ListMove::Last, Qt::Key_End, MoveEnd, nullptr},
};

TListBox::TListBox(EntryList& list, int rowHeight, QWidget* parent)
    : QAbstractItemView(parent), list_(list), model_(new EntryListModel(list, this)),
      rowHeight_(rowHeight), clock_(monotonicMs) {
    installListBoxAccessibility();
    setModel(model_);
    setSelectionMode(SingleSelection);
    setEditTriggers(NoEditTriggers);
    setDragEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideNone);
    connect(model_, &EntryListModel::selectionSetByProgram, this, &TListBox::showSelection);
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, &TListBox::keyboardFocusMoved);
    const auto rowsChanged = [this] {
        ++rowsGeneration_;
        toolsFocusRow_ = -1;
    };
    connect(model_, &QAbstractItemModel::rowsInserted, this, rowsChanged);
    connect(model_, &QAbstractItemModel::modelReset, this, rowsChanged);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this, rowsChanged] {
        rowsChanged();
        updateGeometries();
        viewport()->update();
    });
}

TListBox::~TListBox() {
    // The focus moves on while the widget below is taken down; this part of
    // it is gone by then.
    disconnect(focusWatch_);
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

int TListBox::pageRows() const {
    return std::max(1, visibleRows() - 1);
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

void TListBox::updateGeometries() {
    const int visible = visibleRows();
    QScrollBar* bar = verticalScrollBar();
    bar->setSingleStep(1);
    bar->setPageStep(visible);
    bar->setRange(0, std::max(0, list_.count() - visible));
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

void TListBox::scrollContentsBy(int, int dy) {
    viewport()->scroll(0, dy * rowHeight_);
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

int TListBox::targetOf(ListMove move) const {
    const int count = list_.count();
    const int current = list_.SelectedIndex();
    switch (move) {
    case ListMove::Previous:
        return std::max(current - 1, 0);
    case ListMove::Next:
        return current < 0 ? 0 : std::min(current + 1, count - 1);
    case ListMove::PageUp:
        return std::max(current - pageRows(), 0);
    case ListMove::PageDown:
        return current < 0 ? 0 : std::min(current + pageRows(), count - 1);
    case ListMove::First:
        return 0;
    case ListMove::Last:
        return count - 1;
    }
    return current;
}

void TListBox::moveByUser(ListMove move) {
    if (list_.count() > 0) selectByUser(targetOf(move));
}

QStringList TListBox::moveActionNames() {
    QStringList names;
    for (const MoveTrigger& t : MoveTrigger::all)
        if (t.action) names << t.action();
    return names;
}

bool TListBox::moveByAction(const QString& name) {
    const MoveTrigger* t =
        MoveTrigger::find([&](const MoveTrigger& m) { return m.action && m.action() == name; });
    if (t) moveByUser(t->move);
    return t != nullptr;
}

QModelIndex TListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const MoveTrigger* t =
        MoveTrigger::find([&](const MoveTrigger& m) { return m.cursor == action; });
    return t && list_.count() > 0 ? model_->index(targetOf(t->move), 0) : QModelIndex();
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
    QAbstractItemView::rowsInserted(parent, start, end);
    updateGeometries();
    viewport()->update();
}

void TListBox::setAccessibleSpy(AccessibleSpy spy) noexcept {
    accessibleSpy = spy;
}

int TListBox::focusedRow() const {
    // With nothing selected the list itself has the focus, though a row is
    // current: the first move then lands somewhere the tools tell.
    return hasFocus() ? list_.SelectedIndex() : toolsFocusRow_;
}

void TListBox::announceFocus(int row) {
    if (row < 0 || !toolsListen()) return;
    if (!hasFocus()) toolsFocusRow_ = row;
    QAccessibleEvent focus(this, QAccessible::Focus);
    focus.setChild(row);
    tellTools(focus);
}

void TListBox::makeCurrent(int row, bool byUser) {
    const QModelIndex index = model_->index(row, 0);
    if (!index.isValid()) return;
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    scrollTo(index);
    if (!toolsListen()) return;
    QAccessibleEvent selected(this, QAccessible::Selection);
    selected.setChild(row);
    tellTools(selected);
    // The tools' focus follows the selection: the user's, made in the list,
    // and the program's, as a search makes it with the focus on its button
    // (so a screen reader reads the entry found), until the keyboard's
    // focus moves on.
    if (hasFocus() || (!byUser && isActiveWindow())) announceFocus(row);
}

void TListBox::showSelection(int row) {
    if (row < 0 || row >= list_.count()) {
        selectionModel()->clearSelection();
        return;
    }
    makeCurrent(row, false);
}

void TListBox::selectByUser(int row) {
    list_.selectByUser(row);
    makeCurrent(list_.SelectedIndex(), true);
    emit OnClick();
}

void TListBox::focusInEvent(QFocusEvent* event) {
    QAbstractItemView::focusInEvent(event);
    toolsFocusRow_ = -1;
    // The widget's own focus notice follows this handler; the row's must
    // come after it to be the one a screen reader reads.
    QMetaObject::invokeMethod(
        this, [this] { announceFocus(focusedRow()); }, Qt::QueuedConnection);
}

void TListBox::keyboardFocusMoved(QWidget* from, QWidget* to) {
    if (to == this) return;
    const int row = from == this ? list_.SelectedIndex() : toolsFocusRow_;
    toolsFocusRow_ = -1;
    if (row < 0 || !toolsListen()) return;
    // No row keeps the focus once the keyboard's is elsewhere.
    QAccessible::State changed;
    changed.focused = true;
    QAccessibleStateChangeEvent lost(this, changed);
    lost.setChild(row);
    tellTools(lost);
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

int TListBox::typeAhead(const QString& typed) const {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(typed.size()));
    for (QChar c : typed) {
        // The legend's letters are stored as their keys, as the fields store them.
        const int b = cp1251Byte(legendKey(c.unicode()));
        if (b < 0) return -1; // no entry holds a character the code page lacks
        bytes.push_back(static_cast<char>(b));
    }
    return FirstEntryStartingWith(list_, bytes);
}

void TListBox::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (const MoveTrigger* t =
            MoveTrigger::find([&](const MoveTrigger& m) { return m.key != 0 && m.key == key; })) {
        moveByUser(t->move);
        return;
    }
    typeAheadKey(event);
}

void TListBox::typeAheadKey(QKeyEvent* event) {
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
