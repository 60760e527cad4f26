/*
 * Lets screen readers read and steer the memo by translating between its 64-bit byte offsets and
 * the int offsets of Qt's text interface. Qt builds a MemoAccessible through the installed
 * factory; its calls turn incoming offsets into bytes with global, ask the memo, and turn the
 * answers back with local. Both work from accessibleRange, which is computed afresh from the
 * memo's size and top line, so nothing is cached here. In a text larger than the window, scrolling
 * therefore changes which byte a given offset means.
 */
#include "memo_accessible.h"

#include "cp1251.h"
#include "memo.h"

#include <QAccessibleWidget>

#include <algorithm>

namespace kelmor {
namespace {

// Screen readers get the whole text up to this many characters; past it, a
// window of this size from a little above the top line, so that a reader
// asking for all the text never pulls gigabytes through the accessibility bus.
constexpr std::int64_t windowSize = 64 * 1024;

// What a screen reader sees of the memo: read-only multi-line text. Offsets
// are characters of the accessible window, which is one byte each.
class MemoAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit MemoAccessible(TMemo* memo) : QAccessibleWidget(memo, QAccessible::EditableText) {}

    // Qt offers the class names of an object's meta-object chain in turn, so a subclass of TMemo
    // matches too. The name must carry the namespace, as the meta-object reports it. Null leaves
    // the object to other factories.
    static QAccessibleInterface* factory(const QString& className, QObject* object) {
        if (className == QLatin1String("kelmor::TMemo") && object && object->isWidgetType())
            return new MemoAccessible(static_cast<TMemo*>(object));
        return nullptr;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // With two base classes the cast matters: the caller takes the void pointer for a
        // QAccessibleTextInterface, which does not lie at the start of this object.
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return accessibleText(*memo());
        return QAccessibleWidget::text(t);
    }

    // Ends outside the window are clamped to it: with a window starting at byte 100000, a
    // selection of bytes 90000 to 100010 is reported as 0 to 10.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index != 0 || selectionCount() == 0) return;
        *start = local(memo()->selectionStart());
        *end = local(memo()->selectionEnd());
    }
    int selectionCount() const override {
        return memo()->selectionStart() < memo()->selectionEnd() ? 1 : 0;
    }
    // The memo holds a single selection, so adding one replaces it.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { memo()->select(memo()->caret(), memo()->caret()); }
    // Both offsets are converted before the view moves, since scrolling may shift the window they
    // count from. The end becomes the caret, so that is the end scrolled into view.
    void setSelection(int, int start, int end) override {
        memo()->select(global(start), global(end));
        memo()->ensureCaretVisible();
    }
    int cursorPosition() const override { return local(memo()->caret()); }
    void setCursorPosition(int position) override {
        memo()->select(global(position), global(position));
        memo()->ensureCaretVisible();
    }
    // An end before start is raised to start and gives an empty text. Since global clamps both to
    // the window, substr never gets a start past the end of the bytes, for which it would throw.
    QString text(int start, int end) const override {
        const std::int64_t from = global(start), to = global(std::max(start, end));
        return fromCp1251(memo()->bytes().substr(static_cast<std::size_t>(from),
                                                 static_cast<std::size_t>(to - from)));
    }
    int characterCount() const override {
        const auto [from, to] = accessibleRange(*memo());
        return static_cast<int>(to - from);
    }
    QRect characterRect(int offset) const override {
        const QRect r = memo()->byteRect(global(offset));
        return r.isEmpty() ? QRect() : QRect(memo()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint p = memo()->mapFromGlobal(point);
        if (!memo()->rect().contains(p)) return -1;
        return local(memo()->offsetAt(p));
    }
    // Lines are the lines on screen, as a reader moving line by line expects;
    // the other boundaries are the stock ones over the window's text.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                         int* end) const override {
        if (type != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textAtOffset(offset, type, start, end);
        return line(memo()->lineAround(global(offset)), start, end);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                             int* end) const override {
        if (type != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textBeforeOffset(offset, type, start, end);
        const TMemo::Line at = memo()->lineAround(global(offset));
        if (at.start == 0) return line({0, 0}, start, end);
        // The byte just before a line's start belongs to the line above: for a line starting at
        // 40, byte 39 is looked up. The first line has none above and gets an empty range at 0.
        return line(memo()->lineAround(at.start - 1), start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                            int* end) const override {
        if (type != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textAfterOffset(offset, type, start, end);
        const TMemo::Line at = memo()->lineAround(global(offset));
        const auto size = static_cast<std::int64_t>(memo()->bytes().size());
        if (at.end >= size) return line({size, size}, start, end);
        // A line's end is exclusive, so it is already the first byte of the next line.
        return line(memo()->lineAround(at.end), start, end);
    }
    void scrollToSubstring(int start, int) override { memo()->scrollToOffset(global(start)); }
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

  private:
    TMemo* memo() const { return static_cast<TMemo*>(widget()); }
    // The text is fetched by the converted offsets, not by the bytes, so it agrees with start and
    // end even where the window's edge cuts the line.
    QString line(TMemo::Line bytes, int* start, int* end) const {
        *start = local(bytes.start);
        *end = local(bytes.end);
        return text(*start, *end);
    }
    // With 200000 bytes and the top line at 100000 the window is [83616, 149152): byte 83700
    // becomes 84, byte 200 becomes 0 and byte 190000 becomes 65536. The window's size keeps the
    // result within int.
    int local(std::int64_t offset) const {
        const auto [from, to] = accessibleRange(*memo());
        return static_cast<int>(std::clamp(offset, from, to) - from);
    }
    // Undoes local for bytes inside the window; a negative offset gives the window's start and one
    // too large its end.
    std::int64_t global(int offset) const {
        const auto [from, to] = accessibleRange(*memo());
        return std::clamp<std::int64_t>(from + offset, from, to);
    }
};

} // namespace

std::pair<std::int64_t, std::int64_t> accessibleRange(const TMemo& memo) {
    const auto size = static_cast<std::int64_t>(memo.bytes().size());
    if (size <= windowSize) return {0, size};
    // A quarter of the window, 16384 bytes, lies above the top line. A top at 1000 would give a
    // negative start, so the window begins at 0. Near the end it is cut short, not moved back:
    // with 100000 bytes and the top at 99000 it is [82616, 100000).
    const std::int64_t from = std::clamp<std::int64_t>(memo.topOffset() - windowSize / 4, 0, size);
    return {from, std::min(size, from + windowSize)};
}

QString accessibleText(const TMemo& memo) {
    const auto [from, to] = accessibleRange(memo);
    return fromCp1251(
        memo.bytes().substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

void installMemoAccessibility() {
    // The initializer of a local static runs on the first call only, so later calls install
    // nothing.
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(&MemoAccessible::factory);
        return true;
    }();
}

} // namespace kelmor
