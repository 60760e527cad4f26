#include "form.h"

#include "controls.h"
#include "message_boxes.h"
#include "screen_order.h"
#include "window_slot.h"

#include "core/dictionary_file.h"

#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>
#include <mutex>

namespace kelmor {
namespace {

// The frame and title bar around the client area, as the layout counts them
// (its outer bounds less its client size).
constexpr QSize FrameMargins(8, 34);

// How far each further copy of the program opens from the one before.
constexpr QPoint WindowSlotOffset(24, 24);

// What the dictionary's operations show: its messages in the plain message
// box and its display in the memo.
class WindowNotifier final : public Notifier {
  public:
    WindowNotifier(const Dictionary& dictionary, TMemo* memo)
        : dictionary_(dictionary), memo_(memo) {}
    void message(std::string_view text) override {
        showMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }
    void displayChanged() override { memo_->setBytes(dictionary_.displayBytes()); }

  private:
    const Dictionary& dictionary_;
    TMemo* memo_;
};

// A screen reader announces a frame as the window it is in; a plain widget's
// default role would make the window a filler it passes over.
QAccessibleInterface* frameFactory(const QString&, QObject* object) {
    auto* form = qobject_cast<TForm*>(object);
    return form ? new QAccessibleWidget(form, QAccessible::Window) : nullptr;
}

} // namespace

TForm::TForm(Dictionary& dictionary, QPoint framePos, QSize clientSize, QSize designSize)
    : dictionary_(dictionary), scroll_(new QScrollArea(this)), client_(new QWidget) {
    static const bool framesInstalled = [] {
        QAccessible::installFactory(frameFactory);
        return true;
    }();
    (void)framesInstalled;
    setWindowTitle(QStringLiteral("Form1"));
    // What a task bar or a minimised window shows: the program, not "Form1".
    // Qt hands it to the window system when the window is made, so it is set here.
    setWindowIconText(applicationTitle());
    setFont(designFont());

    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    readInScreenOrder(client_);
    client_->setFixedSize(designSize);
    client_->setAutoFillBackground(true);
    scroll_->setWidget(client_);
    scroll_->setWidgetResizable(false);
    scroll_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->viewport()->setAutoFillBackground(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);

    // A second copy of the program opens offset from the first, not over it.
    const int slot = windowSlot(QCoreApplication::applicationName().toStdString());
    // At a scale factor above 1 the layout's place can reach past the screen.
    const QRect design(framePos + slot * WindowSlotOffset, clientSize + FrameMargins);
    const QScreen* screen = QGuiApplication::screenAt(design.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect frame = screen ? placedOnScreen(design, screen->availableGeometry()) : design;
    move(frame.topLeft());
    resize(frame.size() - FrameMargins);
}

QRect placedOnScreen(QRect frame, const QRect& available) {
    frame.setSize(frame.size().boundedTo(available.size()));
    if (frame.right() > available.right()) frame.moveRight(available.right());
    if (frame.bottom() > available.bottom()) frame.moveBottom(available.bottom());
    if (frame.left() < available.left()) frame.moveLeft(available.left());
    if (frame.top() < available.top()) frame.moveTop(available.top());
    return frame;
}

TForm::~TForm() {
    if (notifier_) dictionary_.setNotifier(nullptr);
}

void TForm::showDisplayIn(TMemo* memo) {
    notifier_ = std::make_unique<WindowNotifier>(dictionary_, memo);
    dictionary_.setNotifier(notifier_.get());
}

void TForm::setTabOrder(std::initializer_list<QWidget*> controls) {
    const QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        if (previous) QWidget::setTabOrder(const_cast<QWidget*>(previous), control);
        previous = control;
    }
    if (controls.size() > 0) (*controls.begin())->setFocus();
}

void TForm::runCreate() {
    if (OnCreate) runHandler(OnCreate);
}

bool TForm::endSession(bool mayAsk) {
    if (ending_ != Ending::Open) return true;
    if (!mayAsk) {
        keepUnsaved();
    } else if (!runHandler(OnClose)) {
        return false;
    }
    ending_ = Ending::SessionAnswered;
    return true;
}

void TForm::endUnasked() {
    // Recursive: a fatal message while the work is kept comes back here.
    static std::recursive_mutex running;
    const std::lock_guard<std::recursive_mutex> lock(running);
    if (ending_ != Ending::Open) return;
    ending_ = Ending::Final;
    keepUnsaved();
}

void TForm::keepUnsaved() {
    if (!OnEndUnasked) return;
    const QByteArray program = QCoreApplication::applicationName().toLocal8Bit();
    try {
        const std::string where = OnEndUnasked();
        if (!where.empty())
            std::fprintf(stderr, "%s: the unsaved changes are in %s (%s is unchanged)\n",
                         program.constData(), where.c_str(), DictionaryFileName);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: the unsaved changes are lost: %s\n", program.constData(),
                     e.what());
    }
    std::fflush(stderr);
}

bool TForm::endingResolved() const noexcept {
    return ending_ != Ending::Open;
}

void TForm::resumeAfterSession() noexcept {
    if (ending_ == Ending::SessionAnswered) ending_ = Ending::Open;
}

void TForm::closeEvent(QCloseEvent* event) {
    if (ending_ != Ending::Open) {
        ending_ = Ending::Final;
        event->accept();
        return;
    }
    const bool closes = !OnClose || runHandler(OnClose);
    event->setAccepted(closes);
    if (closes) ending_ = Ending::Final;
}

} // namespace kelmor
