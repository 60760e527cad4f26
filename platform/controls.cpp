/*
 * Builds the widgets the windows are laid out with: a button, a text field, labels, the list and
 * the legend picture. The make functions create a control under the parent, which then owns and
 * deletes it, give it an object name and a fixed place, and hand back a plain pointer. The text
 * field keeps Unicode text inside and converts to and from Windows-1251 bytes at its edge.
 */
#include "controls.h"

#include "cp1251.h"
#include "field_text.h"
#include "list_box.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>

#include <limits>

namespace kelmor {

// Inside a dialog Qt makes push buttons auto-default, which would let Enter in another control
// press one of them; both settings are turned off against that.
TButton::TButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAutoDefault(false);
    setDefault(false);
}

// Holding Enter down clicks once: the key's automatic repeats go to the base class instead of
// click().
void TButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !event->isAutoRepeat()) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {
    // Qt would cut a long paste at 32767 characters without a word.
    setMaxLength(std::numeric_limits<int>::max());
    // setValidator does not take ownership, so the field is made the validator's parent and
    // deletes it.
    auto* validator = new FieldValidator(this);
    connect(validator, &FieldValidator::charactersDropped, this, [] { QApplication::beep(); });
    setValidator(validator);
}

std::string TEdit::bytes() const {
    return toCp1251(text());
}

void TEdit::setBytes(std::string_view bytes) {
    setText(fromCp1251(bytes));
}

QFont designFont(int pixelSize, bool bold) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    // A size in pixels keeps the text in step with the pixel geometry of the controls, whatever
    // the screen's DPI.
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QLabel* makeLabel(QWidget* parent, const char* name, QPoint pos, const QString& text,
                  const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(font);
    // Stops Qt from guessing the format and reading text that looks like markup as rich text. The
    // font and format are set before adjustSize, which measures with both.
    label->setTextFormat(Qt::PlainText);
    label->move(pos);
    label->adjustSize();
    return label;
}

namespace {

// Names a new control as the layout names it and puts it at its place.
template <typename Control>
Control* placed(Control* control, const char* name, const QRect& geometry) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

} // namespace

TButton* makeButton(QWidget* parent, const char* name, const QRect& geometry, const QString& text) {
    return placed(new TButton(text, parent), name, geometry);
}

TEdit* makeEdit(QWidget* parent, const char* name, const QRect& geometry, const QString& heading) {
    auto* edit = placed(new TEdit(parent), name, geometry);
    edit->setAccessibleName(heading);
    return edit;
}

TMemo* makeMemo(QWidget* parent, const char* name, const QRect& geometry, const QString& heading) {
    auto* memo = placed(new TMemo(parent), name, geometry);
    memo->setAccessibleName(heading);
    return memo;
}

TListBox* makeListBox(QWidget* parent, EntryList& list, const QRect& geometry) {
    auto* box = new TListBox(list, 13, parent);
    box->setObjectName(QStringLiteral("ListBox1"));
    box->setGeometry(geometry);
    box->setAccessibleName(QStringLiteral("словарь"));
    return box;
}

QString creditLine() {
    return QStringLiteral("kelmor — словарь, который всегда под рукой");
}

void makeLegend(QWidget* parent, const QRect& imageGeometry, QPoint titlePos, QLabel*& image,
                QLabel*& title) {
    // Drawn here rather than shipped: five rows, a key and the letter it stands for.
    QImage picture(100, 125, QImage::Format_RGB888);
    // A new QImage holds uninitialised pixels, so the background must be filled before drawing.
    picture.fill(Qt::white);
    {
        // The inner block destroys the painter, which ends the drawing before the picture is
        // copied into a pixmap.
        QPainter painter(&picture);
        painter.setFont(designFont(13, true));
        painter.setPen(Qt::black);
        const char16_t rows[][2] = {
            {u'h', 0x04BB}, {u'O', 0x04E8}, {u'5', 0x0494}, {u'Y', 0x04AE}, {u'N', 0x04A4}};
        // y is the text's baseline: the five rows fall at 20, 43, 66, 89 and 112, within the
        // height of 125.
        int y = 20;
        for (const auto& row : rows) {
            painter.drawText(
                12, y, QString(QChar(row[0])) + QStringLiteral("  -  ") + QString(QChar(row[1])));
            y += 23;
        }
    }
    image = new QLabel(parent);
    image->setObjectName(QStringLiteral("Image1"));
    image->setGeometry(imageGeometry);
    image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    image->setPixmap(QPixmap::fromImage(picture));
    // A child that was never hidden explicitly would appear together with its parent; this keeps
    // it hidden when the window is shown.
    image->setVisible(false);
    title = makeLabel(parent, "Label6", titlePos, QStringLiteral("некоторые обозначения букв"));
    title->setVisible(false);
}

} // namespace kelmor
