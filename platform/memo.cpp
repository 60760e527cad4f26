/*
 * Shows a read-only text of single-byte characters, laying out only lines near the view so that a
 * huge text stays cheap. Positions are byte offsets; lines sit in a chain that grows at either end
 * on demand, and top_ is the index there of the first line shown. Growing upwards or trimming
 * shifts the indices, so top_ is corrected along with them, while offsets stay good. Keys and
 * mouse set anchor_ and caret_, after which the view is repainted and assistive tools are told. A
 * new text, font or size goes through relayout().
 */
#include "memo.h"

#include "cp1251.h"
#include "memo_accessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kelmor {
namespace {

constexpr int margin = 4;
// Lines kept in the chain on either side of the top line.
constexpr int keptLines = 2048;
// Further than this from the lines laid out, a new chain starts where the
// caret goes rather than lay out all the lines on the way.
constexpr std::int64_t layoutReach = 64 * 1024;

// The range is half-open, from included and to not. from must not exceed the text's size, or
// substr() throws.
std::string_view slice(std::string_view text, std::int64_t from, std::int64_t to) {
    return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

// A copied selection: it shares the memo's bytes and decodes them only when
// something pastes it.
class CopiedBytes final : public QMimeData {
  public:
    // The offsets belong to the bytes held here, so a copied selection stays right after the memo
    // is given another text.
    CopiedBytes(SharedBytes bytes, std::int64_t from, std::int64_t to)
        : bytes_(std::move(bytes)), from_(from), to_(to) {}
    QStringList formats() const override {
        return {QStringLiteral("text/plain"), QStringLiteral("text/plain;charset=utf-8")};
    }
    bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType) const override {
        if (!hasFormat(mimeType)) return {};
        return fromCp1251(slice(bytes_.view(), from_, to_));
    }

  private:
    SharedBytes bytes_;
    std::int64_t from_, to_;
};

} // namespace

TMemo::TMemo(QWidget* parent) : QFrame(parent) {
    installMemoAccessibility();
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    setCursor(Qt::IBeamCursor);
    // Plain advances, so that a line is as wide as the sum of its characters;
    // the rest of the font comes from the window.
    QFont plain;
    plain.setKerning(false);
    plain.setStyleStrategy(QFont::PreferNoShaping);
    setFont(plain);
    // Called outright rather than left to a font change event: the advances and the line height
    // must be filled in before anything is laid out or divided by them.
    fontChanged();
}

TMemo::~TMemo() = default;

QString TMemo::text() const {
    return fromCp1251(bytes_.view());
}

// Replaces the text and puts the caret at its start. The old text for the reader's event has to be
// fetched before the bytes are replaced, and is fetched only when a tool is listening.
void TMemo::setBytes(SharedBytes bytes) {
    const bool tellReaders = QAccessible::isActive();
    const QString before = tellReaders ? accessibleText(*this) : QString();
    bytes_ = std::move(bytes);
    anchor_ = caret_ = 0;
    // The breaker works on a view of the bytes, so it has to be rebuilt as soon as they are
    // replaced.
    relayout(0);
    update();
    if (tellReaders) {
        QAccessibleTextUpdateEvent event(this, 0, before, accessibleText(*this));
        QAccessible::updateAccessibility(&event);
    }
}

QRect TMemo::textArea() const {
    return contentsRect().adjusted(margin, margin, -margin, -margin);
}

// At least 1 even in a tiny window, so that paging still moves. An area 100 pixels high with lines
// of 16 has 6 full lines; visibleLines() counts 7, with the one cut off at the bottom.
int TMemo::fullLines() const {
    return std::max(1, textArea().height() / lineHeight_);
}

float TMemo::advanceOf(std::int64_t offset) const noexcept {
    // Without the unsigned cast, bytes from 128 up could give a negative index where char is
    // signed.
    return advances_[static_cast<unsigned char>(bytes_.data()[static_cast<std::size_t>(offset)])];
}

// Starts a new chain at the anchor, as if a line began there. For an anchor past the start,
// scrollToOffset() then fills the page and backs up if the text ends too soon.
void TMemo::relayout(std::int64_t anchor) {
    breaker_ = LineBreaker(bytes_.view(), &advances_, static_cast<float>(textArea().width()));
    chain_.reset(&breaker_, anchor);
    top_ = 0;
    if (anchor > 0) scrollToOffset(anchor);
}

// Grows the chain until it has the line with this index; false means the text ends before it.
// Growing downwards leaves the existing indices as they are, so top_ needs no correction.
bool TMemo::ensureLine(int line) {
    while (chain_.count() <= line)
        if (!chain_.growDown()) return false;
    return true;
}

// Trimming waits until the chain has more than 6144 lines, so that it isn't done at each small
// scroll. Any line index taken before this call may be wrong after it, so callers carry offsets
// across it.
void TMemo::keepChainSmall() {
    if (chain_.count() > 3 * keptLines) top_ -= chain_.trim(top_, keptLines);
}

void TMemo::scrollLines(int lines) {
    const std::int64_t before = topOffset();
    for (; lines > 0; --lines) {
        // No further once the text's last line is at the bottom.
        if (!ensureLine(top_ + fullLines())) break;
        ++top_;
    }
    for (; lines < 0; ++lines) {
        if (top_ == 0) {
            top_ = chain_.growUp();
            if (top_ == 0) break;
        }
        --top_;
    }
    keepChainSmall();
    // Offsets are compared, not indices, since growing and trimming change top_ even when the same
    // line stays on top.
    if (topOffset() != before) viewMoved();
}

// Brings the line at the offset to the top. If the chain doesn't reach it, a new chain starts near
// it and the old indices are lost.
void TMemo::scrollToOffset(std::int64_t offset) {
    const std::int64_t before = topOffset();
    offset = std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(bytes_.size()));
    const int line = chain_.lineOf(offset);
    if (line >= 0) {
        top_ = line;
    } else {
        chain_.reset(&breaker_, breaker_.nearbyLineStart(offset));
        top_ = 0;
    }
    // A page that runs past the end shows the last page instead.
    if (!ensureLine(top_ + fullLines() - 1)) scrollLines(-(top_ + fullLines() - chain_.count()));
    keepChainSmall();
    if (topOffset() != before) viewMoved();
}

void TMemo::viewMoved() {
    update();
    // A reader's window of a long text moves with the view.
    const auto [from, to] = accessibleRange(*this);
    // When the range covers the whole text, scrolling changes nothing for the reader and no event
    // is sent.
    if (QAccessible::isActive() && to - from < size()) {
        QAccessibleEvent event(this, QAccessible::VisibleDataChanged);
        QAccessible::updateAccessibility(&event);
    }
}

std::vector<TMemo::Line> TMemo::visibleLines() const {
    auto* self = const_cast<TMemo*>(this); // growing the chain changes nothing shown
    const int shown = (textArea().height() + lineHeight_ - 1) / lineHeight_;
    std::vector<Line> lines;
    for (int i = top_; i < top_ + shown && self->ensureLine(i); ++i)
        lines.push_back({chain_.start(i), chain_.end(i)});
    return lines;
}

TMemo::Line TMemo::lineAround(std::int64_t offset) const {
    offset = std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(bytes_.size()));
    const int line = chain_.lineOf(offset);
    if (line >= 0) return {chain_.start(line), chain_.end(line)};
    std::int64_t start = breaker_.nearbyLineStart(offset);
    for (;;) {
        const std::int64_t end = breaker_.lineEnd(start);
        if (end > offset || breaker_.isLast(start)) return {start, end};
        start = end;
    }
}

// Where the line's visible characters end: before its line break if it has one, else at the line's
// end. A line of 10-13 with a break at 12 gives 12. Callers compare the result with line.end to
// tell a broken line from a wrapped one.
std::int64_t TMemo::contentEnd(Line line) const noexcept {
    if (line.end > line.start && bytes_.data()[static_cast<std::size_t>(line.end - 1)] == '\n')
        return line.end - 1;
    return line.end;
}

std::int64_t TMemo::offsetInLine(Line line, float x) const {
    const std::int64_t end = contentEnd(line);
    float left = 0;
    for (std::int64_t i = line.start; i < end; ++i) {
        const float w = advanceOf(i);
        // Each character is split at its middle, so the caret goes to the nearer gap: with
        // characters 8 wide, x = 3 gives the first offset and x = 5 the second.
        if (x < left + w / 2) return i;
        left += w;
    }
    return end;
}

float TMemo::xInLine(Line line, std::int64_t offset) const {
    float x = 0;
    for (std::int64_t i = line.start; i < offset && i < line.end; ++i)
        x += advanceOf(i);
    return x;
}

std::int64_t TMemo::offsetAt(QPoint point) const {
    const QRect area = textArea();
    const std::vector<Line> lines = visibleLines();
    if (lines.empty()) return 0;
    const int row = std::max(0, (point.y() - area.top()) / lineHeight_);
    if (row >= static_cast<int>(lines.size())) {
        // Fewer rows than the area has room for means that the text ended within the view.
        // Otherwise the point is below the last row shown, and that row's end is taken.
        if (static_cast<int>(lines.size()) * lineHeight_ < area.height())
            return size(); // below the last line
        return lines.back().end;
    }
    return offsetInLine(lines[static_cast<std::size_t>(row)],
                        static_cast<float>(point.x() - area.left()));
}

// The rectangle of one byte in the memo's coordinates. It is empty for an offset that isn't on a
// visible line, the end of the text included.
QRect TMemo::byteRect(std::int64_t offset) const {
    const QRect area = textArea();
    const std::vector<Line> lines = visibleLines();
    for (std::size_t row = 0; row < lines.size(); ++row) {
        const Line line = lines[row];
        if (offset < line.start || offset >= line.end) continue;
        float x = static_cast<float>(area.left());
        for (std::int64_t i = line.start; i < offset; ++i)
            x += advanceOf(i);
        return QRect(static_cast<int>(x), area.top() + static_cast<int>(row) * lineHeight_,
                     std::max(1, static_cast<int>(std::lround(advanceOf(offset)))), lineHeight_);
    }
    return {};
}

// Draws each visible line in the plain colour, then draws the same text again over the selected
// part, clipped to its band. Both passes use the same baseline and the whole line, so the
// characters stay put when the selection changes.
void TMemo::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect area = textArea();
    painter.setClipRect(area.adjusted(-margin, 0, margin, 0) & contentsRect());
    painter.setFont(font());
    const QPalette& pal = palette();
    const std::int64_t selFrom = selectionStart(), selTo = selectionEnd();
    int y = area.top();
    for (const Line& line : visibleLines()) {
        const std::int64_t contentEnd = this->contentEnd(line);
        const QString text = paintableFromCp1251(slice(bytes_.view(), line.start, contentEnd));
        const QPointF baseline(area.left(), y + ascent_);
        painter.setPen(pal.color(QPalette::Text));
        painter.drawText(baseline, text);
        // The part of the selection on this line, its line break included: a selection of 5-30 on
        // a line of 20-40 gives 20-30. When the two don't meet, a is not below b.
        const std::int64_t a = std::max(selFrom, line.start), b = std::min(selTo, line.end);
        if (a < b) {
            float x1 = static_cast<float>(area.left());
            for (std::int64_t i = line.start; i < a; ++i)
                x1 += advanceOf(i);
            float x2 = x1;
            for (std::int64_t i = a; i < std::min(b, contentEnd); ++i)
                x2 += advanceOf(i);
            if (b > contentEnd) x2 += advances_[' ']; // the selected line break
            const QRectF band(x1, y, x2 - x1, lineHeight_);
            const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
            painter.fillRect(band, pal.brush(group, QPalette::Highlight));
            painter.save();
            painter.setClipRect(band, Qt::IntersectClip);
            painter.setPen(pal.color(group, QPalette::HighlightedText));
            painter.drawText(baseline, text);
            painter.restore();
        }
        // With the focus, a caret shows where the keyboard is.
        const bool last = contentEnd < line.end || line.end == size();
        if (hasFocus() && caret_ >= line.start &&
            (caret_ < contentEnd || (caret_ == contentEnd && last))) {
            float x = static_cast<float>(area.left());
            for (std::int64_t i = line.start; i < caret_; ++i)
                x += advanceOf(i);
            painter.fillRect(QRectF(x, y, 1, lineHeight_), pal.color(QPalette::Text));
        }
        y += lineHeight_;
    }
}

void TMemo::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    update();
}

void TMemo::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    update();
}

void TMemo::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // The width decides where lines wrap. Starting from the old top offset keeps the same text in
    // view.
    relayout(topOffset());
}

void TMemo::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::FontChange) fontChanged();
}

// Fills the table of widths by byte value that line breaking, hit testing and drawing share, then
// lays the text out again. Measuring by index relies on one character of decoded text for each
// byte.
void TMemo::fontChanged() {
    const QFontMetricsF metrics(font());
    std::string bytes(256, '\0');
    for (int b = 0; b < 256; ++b)
        bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
    // Each byte is measured as it is drawn.
    const QString all = paintableFromCp1251(bytes);
    for (int b = 0; b < 256; ++b) {
        const auto w = static_cast<float>(metrics.horizontalAdvance(all[b]));
        // No byte counts as narrower than the breaker's minimum, even one the font gives no width.
        advances_[static_cast<std::size_t>(b)] = std::max(w, LineBreaker::minAdvance);
    }
    // Never 0, since the line height is a divisor throughout.
    lineHeight_ = std::max(1, static_cast<int>(std::ceil(metrics.height())));
    ascent_ = static_cast<int>(std::ceil(metrics.ascent()));
    relayout(topOffset());
}

// Sets both ends of the selection without scrolling, unlike moveCaret(). The anchor may lie after
// the caret.
void TMemo::select(std::int64_t anchor, std::int64_t caret) {
    const auto size = static_cast<std::int64_t>(bytes_.size());
    anchor_ = std::clamp<std::int64_t>(anchor, 0, size);
    caret_ = std::clamp<std::int64_t>(caret, 0, size);
    selectionChanged();
}

// Gives the chain index of the line at the offset, growing the chain towards it. top_ may change
// on the way, and an offset more than 65536 bytes outside the chain moves the view there, so
// callers read top_ only afterwards.
int TMemo::lineIndex(std::int64_t offset) {
    offset = std::clamp<std::int64_t>(offset, 0, size());
    // Far from the chain, start one afresh there rather than lay out the way.
    if (offset < chain_.start(0) - layoutReach ||
        offset > chain_.end(chain_.count() - 1) + layoutReach)
        scrollToOffset(offset);
    for (;;) {
        const int line = chain_.lineOf(offset);
        if (line >= 0) return line;
        if (offset < chain_.start(0)) {
            const int added = chain_.growUp();
            if (added == 0) return 0;
            // Lines were added in front, so top_ moves with them to stay on the same line.
            top_ += added;
        } else if (!chain_.growDown()) {
            return chain_.count() - 1;
        }
    }
}

void TMemo::ensureCaretVisible() {
    const int line = lineIndex(caret_);
    const std::int64_t before = topOffset();
    if (line < top_)
        top_ = line;
    else if (line >= top_ + fullLines())
        top_ = line - fullLines() + 1;
    keepChainSmall();
    if (topOffset() != before) viewMoved();
}

// Clamping lets callers step past either end of the text. The view is moved before the change is
// announced, because the range that the announced offsets count from can move with the view.
void TMemo::moveCaret(std::int64_t offset, bool extend) {
    caret_ = std::clamp<std::int64_t>(offset, 0, size());
    if (!extend) anchor_ = caret_;
    ensureCaretVisible();
    selectionChanged();
}

void TMemo::moveCaretLines(int lines, bool extend) {
    int line = lineIndex(caret_);
    const Line from{chain_.start(line), chain_.end(line)};
    if (goalX_ < 0) goalX_ = xInLine(from, caret_);
    for (; lines > 0 && ensureLine(line + 1); --lines)
        ++line;
    for (; lines < 0; ++lines) {
        if (line == 0) {
            const int added = chain_.growUp();
            if (added == 0) break;
            // The new lines in front shift the caret's line as well as the top one, so both
            // indices are corrected.
            top_ += added;
            line += added;
        }
        --line;
    }
    const float goal = goalX_;
    // The line is turned into an offset before the call, since moveCaret() may trim the chain and
    // shift the index.
    moveCaret(offsetInLine({chain_.start(line), chain_.end(line)}, goal), extend);
    goalX_ = goal; // the column to come back to on the next move up or down
}

void TMemo::moveCaretInLine(bool toEnd, bool extend) {
    const int line = lineIndex(caret_);
    const Line at{chain_.start(line), chain_.end(line)};
    std::int64_t target = at.start;
    if (toEnd) {
        target = contentEnd(at);
        // A wrapped line's end is the next one's start: stop before it.
        const bool wrapped = target == at.end && at.end < size();
        // On a wrapped line of 0-40, End goes to 39, because 40 would appear at the start of the
        // next line.
        if (wrapped && target > at.start) --target;
    }
    moveCaret(target, extend);
}

void TMemo::selectAll() {
    select(0, static_cast<std::int64_t>(bytes_.size()));
}

void TMemo::copy() const {
    // With nothing selected, the clipboard keeps what it has.
    if (selectionStart() == selectionEnd()) return;
    QGuiApplication::clipboard()->setMimeData(
        new CopiedBytes(bytes_, selectionStart(), selectionEnd()));
}

// Repaints and tells assistive tools. They see only the accessible range, so offsets are counted
// from its start and held within it: for a range of 1000-5000, a caret at 1200 is sent as 200 and
// one at 7000 as 4000.
void TMemo::selectionChanged() {
    update();
    if (QAccessible::isActive()) {
        const auto range = accessibleRange(*this);
        auto local = [range](std::int64_t offset) {
            return static_cast<int>(std::clamp(offset, range.first, range.second) - range.first);
        };
        QAccessibleTextCursorEvent cursor(this, local(caret_));
        QAccessible::updateAccessibility(&cursor);
        QAccessibleTextSelectionEvent selection(this, local(selectionStart()),
                                                local(selectionEnd()));
        QAccessible::updateAccessibility(&selection);
    }
}

void TMemo::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    const int page = fullLines();
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    // Any key that isn't a move by lines forgets the remembered column, so the next move up or
    // down starts from where the caret then is.
    if (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down &&
        event->key() != Qt::Key_PageUp && event->key() != Qt::Key_PageDown)
        goalX_ = -1;
    switch (event->key()) {
    case Qt::Key_Left:
        moveCaret(caret_ - 1, shift);
        break;
    case Qt::Key_Right:
        moveCaret(caret_ + 1, shift);
        break;
    case Qt::Key_Up:
        if (ctrl)
            scrollLines(-1);
        else
            moveCaretLines(-1, shift);
        break;
    case Qt::Key_Down:
        if (ctrl)
            scrollLines(1);
        else
            moveCaretLines(1, shift);
        break;
    case Qt::Key_PageUp:
        // The view goes first and the caret follows by the same number of lines, which keeps it on
        // the same row of the screen. Near the start of the text the view stops, while the caret
        // still goes on to the first line.
        scrollLines(-page);
        moveCaretLines(-page, shift);
        break;
    case Qt::Key_PageDown:
        scrollLines(page);
        moveCaretLines(page, shift);
        break;
    case Qt::Key_Space:
        // Scrolls only; the caret stays where it is, even out of view.
        scrollLines(shift ? -page : page);
        break;
    case Qt::Key_Home:
        if (ctrl)
            moveCaret(0, shift);
        else
            moveCaretInLine(false, shift);
        break;
    case Qt::Key_End:
        if (ctrl)
            moveCaret(size(), shift);
        else
            moveCaretInLine(true, shift);
        break;
    default:
        QFrame::keyPressEvent(event); // typing changes nothing
        return;
    }
    event->accept();
}

void TMemo::wheelEvent(QWheelEvent* event) {
    // Touchpads send small steps; they add up to whole notches.
    wheel_ += event->angleDelta().y();
    // A notch is 120 units. Three steps of 50 make 150: one notch is scrolled and 30 are kept.
    // Division rounds towards zero, so the other direction works alike.
    const int notches = wheel_ / 120;
    wheel_ -= notches * 120;
    scrollLines(-notches * QApplication::wheelScrollLines());
    event->accept();
}

void TMemo::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    const std::int64_t at = offsetAt(event->position().toPoint());
    goalX_ = -1;
    // With Shift the old anchor stays and the selection stretches to the pointer; otherwise both
    // ends meet there.
    select(event->modifiers() & Qt::ShiftModifier ? anchor_ : at, at);
    selecting_ = true;
}

void TMemo::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The word under the pointer: the bytes between blanks or line breaks,
    // looked for no further than a megabyte either way.
    const std::string_view text = bytes_.view();
    const std::int64_t at = offsetAt(event->position().toPoint());
    constexpr std::int64_t reach = 1 << 20;
    auto isBreak = [&](std::int64_t i) {
        const char c = text[static_cast<std::size_t>(i)];
        return c == ' ' || c == '\t' || c == '\n';
    };
    std::int64_t from = at, to = at;
    // Looks at the byte before from and at the byte at to, so the blanks stay outside: offset 5 in
    // "one two" selects 4-7. The limit keeps a huge text without blanks from being searched whole.
    while (from > 0 && at - from < reach && !isBreak(from - 1))
        --from;
    while (to < static_cast<std::int64_t>(text.size()) && to - at < reach && !isBreak(to))
        ++to;
    select(from, to);
    // The button is still down; with this cleared, moving the pointer before letting go leaves the
    // word selected.
    selecting_ = false;
}

void TMemo::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_) return;
    const QPoint p = event->position().toPoint();
    const QRect area = textArea();
    // Dragging past the top or the bottom edge scrolls on, a line a move.
    if (p.y() < area.top()) scrollLines(-1);
    if (p.y() > area.bottom()) scrollLines(1);
    // After any scrolling, the point is brought back into the text area, so the selection follows
    // the first or last row shown however far away the pointer is.
    const QPoint inside(p.x(), std::clamp(p.y(), area.top(), area.bottom()));
    select(anchor_, offsetAt(inside));
}

void TMemo::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !selecting_) return;
    selecting_ = false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Where the platform has a separate selection clipboard, finishing a drag fills it. A plain
    // click selects nothing and leaves it alone.
    if (clipboard->supportsSelection() && selectionStart() < selectionEnd())
        clipboard->setMimeData(new CopiedBytes(bytes_, selectionStart(), selectionEnd()),
                               QClipboard::Selection);
}

void TMemo::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copyAction = menu.addAction(tr("&Copy"), this, &TMemo::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    // The same condition under which copy() does anything.
    copyAction->setEnabled(selectionStart() < selectionEnd());
    menu.addSeparator();
    QAction* all = menu.addAction(tr("Select All"), this, &TMemo::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!bytes_.empty());
    menu.exec(event->globalPos());
}

} // namespace kelmor
