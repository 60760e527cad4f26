#pragma once

#include "core/list/shared_bytes.h"
#include "wrapped_lines.h"

#include <QFrame>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

/// The read-only display of one entry. Long lines wrap at the control's
/// width and there are no scroll bars. The caret moves as in an editor
/// (arrows, Page Up/Down, Home, End, with Ctrl to the text's ends, with Shift
/// selecting) and the view follows it; Ctrl+Up/Down, Space and the wheel
/// scroll; the mouse selects (a double click a word), Ctrl+A selects all and
/// Ctrl+C copies. It keeps the bytes as given and lays out, decodes and
/// paints only the lines on screen, so showing, painting and scrolling cost
/// the same for an entry of ten bytes or of a gigabyte.
class TMemo : public QFrame {
    Q_OBJECT
  public:
    explicit TMemo(QWidget* parent);
    ~TMemo() override;

    /// Shows bytes (Windows-1251), scrolled to the top, nothing selected; it
    /// keeps them, without a copy.
    void setBytes(SharedBytes bytes);
    /// The same with a copy of bytes.
    void setBytes(std::string_view bytes) { setBytes(SharedBytes::copyOf(bytes)); }
    std::string_view bytes() const noexcept { return bytes_.view(); }
    /// The whole text decoded; for short texts (tests, tools).
    QString text() const;

    /// The selection as byte offsets, from <= to.
    std::int64_t selectionStart() const noexcept { return std::min(anchor_, caret_); }
    std::int64_t selectionEnd() const noexcept { return std::max(anchor_, caret_); }
    std::int64_t caret() const noexcept { return caret_; }
    void select(std::int64_t anchor, std::int64_t caret);
    /// Scrolls as little as shows the caret's line.
    void ensureCaretVisible();
    void selectAll();
    /// Puts the selection on the clipboard; it is decoded only when pasted.
    void copy() const;

    /// The byte offset of the first line shown.
    std::int64_t topOffset() const noexcept { return chain_.start(top_); }
    /// Scrolls by lines (down when positive) as far as the text goes.
    void scrollLines(int lines);
    /// Scrolls so that the line holding offset is the first shown, or as near
    /// as the end of the text allows.
    void scrollToOffset(std::int64_t offset);
    /// The lines shown, as [start, end) byte offsets; the last may be cut.
    struct Line {
        std::int64_t start, end;
    };
    std::vector<Line> visibleLines() const;
    /// The line that holds offset: the one shown, or one laid out nearby.
    Line lineAround(std::int64_t offset) const;

    /// The byte offset under a point of the control, and where a byte is drawn
    /// (an empty rect when it is not on screen).
    std::int64_t offsetAt(QPoint point) const;
    QRect byteRect(std::int64_t offset) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void fontChanged();
    void relayout(std::int64_t anchor);
    std::int64_t size() const noexcept { return static_cast<std::int64_t>(bytes_.size()); }
    int fullLines() const;
    QRect textArea() const;
    float advanceOf(std::int64_t offset) const noexcept;
    bool ensureLine(int line);
    int lineIndex(std::int64_t offset);
    std::int64_t contentEnd(Line line) const noexcept;
    std::int64_t offsetInLine(Line line, float x) const;
    float xInLine(Line line, std::int64_t offset) const;
    void moveCaret(std::int64_t offset, bool extend);
    void moveCaretLines(int lines, bool extend);
    void moveCaretInLine(bool toEnd, bool extend);
    void keepChainSmall();
    void selectionChanged();
    void viewMoved();

    SharedBytes bytes_;
    LineBreaker::Advances advances_{};
    LineBreaker breaker_;
    LineChain chain_;
    int top_ = 0;
    int lineHeight_ = 13;
    int ascent_ = 10;
    std::int64_t anchor_ = 0;
    std::int64_t caret_ = 0;
    bool selecting_ = false;
    float goalX_ = -1; // the column moves up and down keep, or none
    int wheel_ = 0;    // wheel turn not yet scrolled, in eighths of a degree
};

} // namespace kelmor
