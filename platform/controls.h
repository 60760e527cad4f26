#pragma once

#include "memo.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <string_view>

namespace kelmor {

class EntryList;
class TListBox;

/// A push button that also clicks on Enter while it has the focus, and never
/// acts as a window's default button.
class TButton : public QPushButton {
    Q_OBJECT
  public:
    TButton(const QString& text, QWidget* parent);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

/// A single-line field whose text always encodes losslessly into the
/// dictionary's code page (see FieldValidator), with no length limit.
class TEdit : public QLineEdit {
    Q_OBJECT
  public:
    explicit TEdit(QWidget* parent);

    /// The text as the dictionary stores it.
    std::string bytes() const;
    void setBytes(std::string_view bytes);
};

/// The font the windows' layout is drawn in (the places and sizes each
/// window's controls are given), at pixelSize pixels: Liberation Sans, whose
/// widths come closest to the drawn ones among the free fonts (its labels,
/// sized to their text, end within 2 pixels of the drawn ones, the bold
/// heading 15 short). Another sans serif when it is missing.
QFont designFont(int pixelSize = 11, bool bold = false);

/// A label at pos that sizes itself to its text.
QLabel* makeLabel(QWidget* parent, const char* name, QPoint pos, const QString& text,
                  const QFont& font = designFont());

TButton* makeButton(QWidget* parent, const char* name, const QRect& geometry, const QString& text);

/// heading is the visible text that names the field for assistive tools.
TEdit* makeEdit(QWidget* parent, const char* name, const QRect& geometry, const QString& heading);
TMemo* makeMemo(QWidget* parent, const char* name, const QRect& geometry, const QString& heading);

/// The list of entries, named for assistive tools as the dictionary.
TListBox* makeListBox(QWidget* parent, EntryList& list, const QRect& geometry);

/// The one line of credit text along a window's bottom edge.
QString creditLine();

/// The hidden legend: the picture of the letters the keyboard stands in for,
/// in a frame at imageGeometry, and its title at titlePos. Neither is shown.
void makeLegend(QWidget* parent, const QRect& imageGeometry, QPoint titlePos, QLabel*& image,
                QLabel*& title);

} // namespace kelmor
