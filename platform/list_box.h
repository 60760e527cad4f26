#pragma once

#include <QAbstractItemView>

#include <functional>

class QAccessibleEvent;

namespace kelmor {

class EntryList;
class EntryListModel;

/// The ways the user can move the selection of a list: each names the row
/// it lands on, whether a key or an assistive tool asked for the move.
enum class ListMove { Previous, Next, PageUp, PageDown, First, Last };

/// The sorted single-selection list over the dictionary's entries. The list
/// owns the selection; this view mirrors it. OnClick runs on every selection
/// the user makes (a press on any row, the selected one too; arrows, Page
/// Up/Down, Home, End; type-ahead; Backspace; an assistive tool's move or
/// press), never on a selection the program sets and never on a mere focus
/// change. Assistive tools see each row as a list item; the item a selection
/// lands on takes their focus, while the list has the keyboard's or, for the
/// program's selection, until the keyboard's focus next moves.
class TListBox : public QAbstractItemView {
    Q_OBJECT
  public:
    /// Rows are rowHeight pixels high, as the layout draws them.
    TListBox(EntryList& list, int rowHeight, QWidget* parent = nullptr);
    ~TListBox() override;

    const EntryList& list() const noexcept { return list_; }

    /// Type-ahead forgets what was typed this long after the previous key.
    static constexpr qint64 typeAheadGapMs = 500;
    /// The clock of type-ahead in milliseconds; for tests.
    void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

    /// The row move lands on from the current selection (-1: none selected).
    int targetOf(ListMove move) const;
    /// Moves the selection as the user does; nothing happens in an empty list.
    void moveByUser(ListMove move);
    /// Selects row as a press on it does.
    void selectByUser(int row);
    /// The row that holds the focus for assistive tools, or -1.
    int focusedRow() const;
    /// Counts changes of the rows, so assistive tools' items of older rows
    /// can tell they are gone.
    quint64 rowsGeneration() const noexcept { return rowsGeneration_; }

    /// What assistive tools may ask of the list as a whole: the names of the
    /// moves they can make, and making one. Returns false for another name.
    static QStringList moveActionNames();
    bool moveByAction(const QString& name);

    /// What the list tells assistive tools goes to spy instead of the
    /// platform (whose offscreen kind, in tests, has no tools); null: to the
    /// platform again.
    using AccessibleSpy = void (*)(QAccessibleEvent* event);
    static void setAccessibleSpy(AccessibleSpy spy) noexcept;

    // Every row has the same height, so geometry is arithmetic on the row
    // number: the view keeps nothing per row and never lays out all rows,
    // which with a million entries would cost tens of milliseconds a change.
    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

  signals:
    void OnClick();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyboardSearch(const QString&) override {}
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void updateGeometries() override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void scrollContentsBy(int dx, int dy) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

  private:
    struct MoveTrigger;

    void showSelection(int row);
    void makeCurrent(int row, bool byUser);
    void announceFocus(int row);
    void keyboardFocusMoved(QWidget* from, QWidget* to);
    void typeAheadKey(QKeyEvent* event);
    int typeAhead(const QString& typed) const;
    int pageRows() const;

    qint64 rowTop(int row) const { return qint64{row} * rowHeight_; }
    int rowAtY(int y) const;
    int visibleRows() const;

    EntryList& list_;
    EntryListModel* model_;
    int rowHeight_;
    std::function<qint64()> clock_;
    QString typed_;
    qint64 lastKeyAt_ = 0;
    quint64 rowsGeneration_ = 0;
    int toolsFocusRow_ = -1; // the row a program's selection gave the tools' focus
    QMetaObject::Connection focusWatch_;
};

} // namespace kelmor
