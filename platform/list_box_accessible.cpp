/*
 * Presents a list box to assistive tools as a list whose rows are separate accessible objects. Qt
 * asks the installed factory for an interface; the factory wraps the box in a list-level object,
 * which builds row items on request and keeps their registered ids by row number. Both levels go
 * by the box's rows generation: a row item remembers the one it was made in and turns invalid once
 * it differs, and the list drops its cache at the next request for a child.
 */
#include "list_box_accessible.h"

#include "cp1251.h"
#include "list_box.h"

#include "core/list/entry_list.h"

#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWindow>

namespace kelmor {
namespace {

// A screen reader reads a few lines of an entry at most; a name of many
// megabytes would only travel over the bus.
constexpr std::size_t nameBytes = 4096;

// One row of a list box as an assistive tool sees it. It goes stale (invalid)
// once the list's rows change; the list then hands out fresh ones.
class RowItem final : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    // The generation is taken once and not refreshed, which ties the item to the rows as they
    // stand now.
    RowItem(TListBox* box, int row) : box_(box), row_(row), generation_(box->rowsGeneration()) {}

    TListBox* box() const { return box_; }
    int row() const { return row_; }

    // The box is tested first: the pointer turns null when the box is destroyed, and the other two
    // tests go through it.
    bool isValid() const override {
        return box_ && generation_ == box_->rowsGeneration() && row_ < box_->list().count();
    }
    // With no QObject behind a row, Qt can't look the item up by object; ListItems::child()
    // registers it by hand instead.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return box_ ? box_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return box_ ? QAccessible::queryAccessibleInterface(box_) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid()) return {};
        // The cut is made on bytes before decoding. CP1251 has one byte a character, so it can't
        // split one: an entry of 10000 bytes gives a name of 4096 characters.
        return fromCp1251(box_->list().at(row_).substr(0, nameBytes));
    }

    QRect rect() const override {
        if (!isValid()) return {};
        const QRect r = box_->visualRect(box_->model()->index(row_, 0));
        if (!r.isValid()) return {};
        // visualRect() is in viewport coordinates, while tools expect screen ones.
        return {box_->viewport()->mapToGlobal(r.topLeft()), r.size()};
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.focusable = true;
        s.selected = box_->list().SelectedIndex() == row_;
        s.focused = box_->focusedRow() == row_;
        const QRect r = box_->visualRect(box_->model()->index(row_, 0));
        // A row that shows only in part still counts as on screen.
        s.offscreen = !r.isValid() || !box_->viewport()->rect().intersects(r);
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast matters: with two base classes the action part lies at another address than the
        // object itself, and a void pointer would lose that difference.
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                 : nullptr;
    }
    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    // Both actions do the same: the box takes the keyboard focus, then the row is selected as if
    // by the user. A stale item does nothing, since its number may now belong to another entry.
    void doAction(const QString& name) override {
        if (!isValid() || (name != pressAction() && name != setFocusAction())) return;
        box_->setFocus(Qt::OtherFocusReason);
        box_->selectByUser(row_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QPointer<TListBox> box_;
    int row_;
    quint64 generation_;
};

// The list box as a list of its rows. A row's item is made when a tool first
// asks for it, never for every entry.
class ListItems final : public QAccessibleWidget {
  public:
    explicit ListItems(TListBox* box) : QAccessibleWidget(box, QAccessible::List) {}
    ~ListItems() override { forget(); }

    TListBox* box() const { return static_cast<TListBox*>(widget()); }

    int childCount() const override { return box()->list().count(); }

    // Hands out the cached item of a row or makes one. The generation is compared before the
    // lookup, or a row number could find an item made for the earlier rows.
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        if (generation_ != box()->rowsGeneration()) {
            forget();
            generation_ = box()->rowsGeneration();
        }
        // An id may no longer lead to an interface; then a new item is made and its id replaces
        // the old one.
        if (const auto it = rows_.constFind(index); it != rows_.cend())
            if (QAccessibleInterface* item = QAccessible::accessibleInterface(*it)) return item;
        auto* item = new RowItem(box(), index);
        // Registration gives the item to Qt, which is why forget() deletes by id and not through a
        // pointer.
        rows_.insert(index, QAccessible::registerAccessibleInterface(item));
        return item;
    }

    // Gives -1 for null, for another kind of interface, for a stale item and for a row of another
    // box.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* item = dynamic_cast<const RowItem*>(child);
        return item && item->isValid() && item->box() == box() ? item->row() : -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = box()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = box()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }

    QAccessibleInterface* focusChild() const override {
        const int row = box()->focusedRow();
        return row >= 0 ? child(row) : nullptr;
    }

    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() + TListBox::moveActionNames();
    }
    void doAction(const QString& name) override {
        // The box gets the name first; what it doesn't take goes on to the standard widget
        // actions.
        if (!box()->moveByAction(name)) QAccessibleWidget::doAction(name);
    }

  private:
    void forget() const {
        for (const QAccessible::Id id : std::as_const(rows_))
            QAccessible::deleteAccessibleInterface(id);
        rows_.clear();
    }

    // Holds ids for the rows of generation_ alone. Both are mutable because child() is const and
    // still has to fill them.
    mutable QHash<int, QAccessible::Id> rows_;
    mutable quint64 generation_ = 0;
};

// Qt tries the names of an object's base classes too, so a subclass of TListBox is also served
// here. Null leaves the object to other factories.
QAccessibleInterface* listBoxFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(TListBox::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new ListItems(static_cast<TListBox*>(object));
    return nullptr;
}

} // namespace

void installListBoxAccessibility() {
    // A local static is initialised once, so later calls don't install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(listBoxFactory);
        return true;
    }();
    (void)installed;
}

} // namespace kelmor
