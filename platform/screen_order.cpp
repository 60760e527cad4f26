/*
 * Gives assistive tools the child controls of a marked area in reading order instead of the order
 * Qt holds them in. The marks are dynamic properties on the widgets: one makes the factory create
 * a ScreenOrderArea, the other drops a control from its list. The order is worked out anew for
 * each query, so controls that have moved are found in their new places.
 */
#include "screen_order.h"

#include <QAccessibleWidget>
#include <QWidget>

#include <algorithm>

namespace kelmor {
namespace {

constexpr char screenOrderKey[] = "kelmorReadsInScreenOrder";
constexpr char decorativeKey[] = "kelmorDecorative";

// Takes direct children only, and skips those that are windows of their own, such as a dialog with
// area as its parent.
QList<QWidget*> inScreenOrder(const QWidget* area) {
    QList<QWidget*> controls;
    for (QObject* child : area->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w && !w->isWindow() && !w->property(decorativeKey).toBool()) controls << w;
    }
    // Sorting by top edge first makes each line a contiguous run, which the search below relies
    // on.
    std::stable_sort(controls.begin(), controls.end(),
                     [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
    // Cut into lines, then order each line from the left.
    for (auto line = controls.begin(); line != controls.end();) {
        // A first control at y 10 with height 20 has its middle at 20: one starting at 20 still
        // joins the line, one at 21 begins the next. The first control never lies below its own
        // middle, so each round takes at least one and the loop ends.
        const int middle = (*line)->y() + (*line)->height() / 2;
        const auto next =
            std::find_if(line, controls.end(), [&](const QWidget* w) { return w->y() > middle; });
        std::stable_sort(line, next,
                         [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        line = next;
    }
    return controls;
}

class ScreenOrderArea final : public QAccessibleWidget {
  public:
    explicit ScreenOrderArea(QWidget* area) : QAccessibleWidget(area) {}

    int childCount() const override { return static_cast<int>(inScreenOrder(widget()).size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> controls = inScreenOrder(widget());
        return index >= 0 && index < controls.size()
                   ? QAccessible::queryAccessibleInterface(controls.at(index))
                   : nullptr;
    }
    // Gives -1 for null, for an object that is no widget, and for a control left out of the list,
    // so it agrees with child and childCount.
    int indexOfChild(const QAccessibleInterface* child) const override {
        auto* w = child ? qobject_cast<QWidget*>(child->object()) : nullptr;
        return w ? static_cast<int>(inScreenOrder(widget()).indexOf(w)) : -1;
    }
};

QAccessibleInterface* screenOrderFactory(const QString&, QObject* object) {
    if (object && object->isWidgetType() && object->property(screenOrderKey).toBool())
        return new ScreenOrderArea(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

void readInScreenOrder(QWidget* area) {
    static const bool installed = [] {
        QAccessible::installFactory(screenOrderFactory);
        return true;
    }();
    (void)installed;
    // The factory reads this mark when the interface is created, and Qt then keeps that interface,
    // so a mark set later would go unnoticed.
    area->setProperty(screenOrderKey, true);
}

// Unlike the area's mark, this one is read at each query and so takes effect at the next.
void markDecorative(QWidget* control) {
    control->setProperty(decorativeKey, true);
}

} // namespace kelmor
