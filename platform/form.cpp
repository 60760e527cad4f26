#include "form.h"

#include "controls.h"
#include "message_boxes.h"

#include <QCloseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kelmor {
namespace {
bool sessionEnding = false;
}

TForm::TForm(QPoint framePos, QSize clientSize, QSize designSize)
    : scroll_(new QScrollArea(this)), client_(new QWidget) {
    setWindowTitle(QStringLiteral("Form1"));
    setFont(designFont());

    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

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

    move(framePos);
    resize(clientSize);
}

TForm::~TForm() = default;

void TForm::runCreate() { runHandler(OnCreate); }

void TForm::setSessionEnding(bool ending) noexcept { sessionEnding = ending; }

void TForm::closeEvent(QCloseEvent* event) {
    if (sessionEnding) {
        event->accept();
        return;
    }
    event->setAccepted(runHandler(OnClose));
}

void WindowNotifier::message(std::string_view text) {
    showMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void WindowNotifier::displayChanged() { memo_->setBytes(dictionary_.display()); }

} // namespace kelmor
