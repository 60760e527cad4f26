#pragma once

#include <QListView>

#include <functional>

namespace kelmor {

class EntryList;
class EntryListModel;

/// The sorted single-selection list over the dictionary's entries. The list
/// owns the selection; this view mirrors it. OnClick runs on every selection
/// the user makes (a press on any row, the selected one too; arrows, Page
/// Up/Down, Home, End; type-ahead; Backspace), never on a selection the
/// program sets and never on a mere focus change.
class TListBox : public QListView {
    Q_OBJECT
  public:
    /// Rows are rowHeight pixels high, as designed.
    TListBox(EntryList& list, int rowHeight, QWidget* parent = nullptr);

    EntryListModel* entries() const noexcept { return model_; }

    /// Type-ahead forgets what was typed this long after the previous key.
    static constexpr qint64 typeAheadGapMs = 500;
    /// The clock of type-ahead in milliseconds; for tests.
    void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

    // Every row has the same height, so geometry is arithmetic on the row
    // number: the view keeps nothing per row and never lays out all rows,
    // which with a million entries would cost tens of milliseconds a change.
    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void doItemsLayout() override;

  signals:
    void OnClick();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyboardSearch(const QString&) override {}
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void updateGeometries() override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    void scrollContentsBy(int dx, int dy) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    QSize viewportSizeHint() const override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

  private:
    void selectByUser(int row);
    void showSelection(int row);
    int typeAhead(const QString& prefix) const;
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
};

} // namespace kelmor
