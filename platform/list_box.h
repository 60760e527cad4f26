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

  signals:
    void OnClick();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyboardSearch(const QString&) override {}

  private:
    void selectByUser(int row);
    void showSelection(int row);
    int typeAhead(const QString& prefix) const;
    int pageRows() const;

    EntryList& list_;
    EntryListModel* model_;
    std::function<qint64()> clock_;
    QString typed_;
    qint64 lastKeyAt_ = 0;
};

} // namespace kelmor
