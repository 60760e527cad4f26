#include "message_boxes.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

namespace kelmor {
namespace {

BoxAnswerer& answerer() {
    static BoxAnswerer instance;
    return instance;
}

// Room in a title bar beside its caption: window managers that ignore the
// hints still draw three buttons there, and margins.
constexpr int TitleBarAllowance = 96;

// The frame and title bar a box is guessed to get while nothing on screen
// shows the window manager's: the windows' own layout counts these.
constexpr QMargins GuessedFrame(4, 30, 4, 4);

QMargins frameOf(const QWidget& w) {
    return w.windowHandle() ? w.windowHandle()->frameMargins() : QMargins();
}

// Qt centres a box's client area and lifts it by a guess at the title bar;
// here the whole frame goes to the middle of the screen. Until the box is
// shown its frame is known only from another framed window on screen (or
// from a platform that knows it beforehand), so the place is corrected once
// when the box is first exposed, the window manager's frame then drawn.
class CentredBox final : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event); // sizes the box
        if (event->spontaneous() || !windowHandle()) return;
        frame_ = knownFrame();
        centre();
        windowHandle()->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == windowHandle() && event->type() == QEvent::Expose &&
            windowHandle()->isExposed()) {
            windowHandle()->removeEventFilter(this);
            if (frameOf(*this) != frame_) {
                frame_ = frameOf(*this);
                centre();
            }
        }
        return QMessageBox::eventFilter(watched, event);
    }

  private:
    QMargins knownFrame() const {
        for (const QWidget* w : QApplication::topLevelWidgets()) {
            const bool framed = !(w->windowFlags() & Qt::FramelessWindowHint) &&
                                (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog);
            if (w != this && framed && w->isVisible() && !w->isMinimized() && w->windowHandle())
                return frameOf(*w);
        }
        const QMargins own = frameOf(*this);
        return own.isNull() ? GuessedFrame : own;
    }
    void centre() {
        const QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
        if (!on) return;
        const QSize outer = size().grownBy(frame_);
        const QRect area = on->availableGeometry();
        const QPoint frameAt(area.x() + (area.width() - outer.width()) / 2,
                             area.y() + (area.height() - outer.height()) / 2);
        // The client area's place: move() would count only the frame the
        // window manager has drawn so far.
        setGeometry(QRect(frameAt + QPoint(frame_.left(), frame_.top()), size()));
    }

    QMargins frame_;
};

// Buttons in the order they were added ("&Yes" before "&No"), whatever order
// the desktop prefers: some put No first, where a habitual click on the left
// would throw the changes away.
class AddedOrderStyle final : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_DialogButtonLayout) return QDialogButtonBox::WinLayout;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// The plain and question boxes are the program's own dialogs: a fixed frame
// whose title bar offers only the close button, one row of buttons centred
// under the text, and wide enough to show the whole caption.
void prepare(QMessageBox& box, const QString& caption, const QString& text) {
    box.setWindowTitle(caption);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                       Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    if (auto* row = box.findChild<QDialogButtonBox*>()) {
        auto* style = new AddedOrderStyle;
        style->setParent(row);
        row->setStyle(style);
        row->setCenterButtons(true);
        QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
        titleFont.setBold(true);
        row->setMinimumWidth(QFontMetrics(titleFont).horizontalAdvance(caption) +
                             TitleBarAllowance);
    }
}

} // namespace

QString applicationTitleFromPath(const QString& programFile) {
    QString name = QFileInfo(programFile).fileName();
    name.truncate(name.indexOf(u'.') < 0 ? name.size() : name.indexOf(u'.'));
    if (name.size() > 1) name = name.first(1) + name.sliced(1).toLower();
    return name;
}

QString applicationTitle() {
    static const QString title = applicationTitleFromPath(QCoreApplication::applicationFilePath());
    return title;
}

std::string withFinalPeriod(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    return text;
}

void setBoxAnswerer(BoxAnswerer a) {
    answerer() = std::move(a);
}

void showMessage(const QString& text) {
    if (answerer()) {
        answerer()({BoxKind::Plain, applicationTitle(), text});
        return;
    }
    CentredBox box;
    prepare(box, applicationTitle(), text);
    box.setIcon(QMessageBox::NoIcon);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

bool askYesNo(const QString& text) {
    if (answerer()) return answerer()({BoxKind::Question, QStringLiteral("Confirm"), text});
    CentredBox box;
    prepare(box, QStringLiteral("Confirm"), text);
    box.setIcon(QMessageBox::Question);
    QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void showError(std::string_view message) {
    // Failure texts are the platform's English ones, so UTF-8 and ASCII agree.
    const QString text = QString::fromStdString(withFinalPeriod(message));
    if (answerer()) {
        answerer()({BoxKind::Error, applicationTitle(), text});
        return;
    }
    CentredBox box(QMessageBox::Critical, applicationTitle(), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace kelmor
