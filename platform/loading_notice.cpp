/*
 * Puts up a small frameless window while a large file loads and takes it down when the notice
 * object is destroyed. The constructor compares the file's size with a threshold shared by the
 * whole process and, below it, leaves the object without a window.
 */
#include "loading_notice.h"

#include "controls.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <sys/stat.h>

namespace kelmor {
namespace {

std::int64_t threshold = std::int64_t{16} << 20;

// Gives 0 when the file can't be examined or isn't a regular one, which keeps it below any
// positive threshold.
std::int64_t sizeOf(const char* file) {
    struct stat st {};
    return ::stat(file, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size)
                                                         : 0;
}

} // namespace

void LoadingNotice::setThreshold(std::int64_t bytes) noexcept {
    threshold = bytes;
}

QString LoadingNotice::text() {
    return QStringLiteral("Загрузка словаря…");
}

LoadingNotice::LoadingNotice(const QWidget& form, const char* file) {
    if (sizeOf(file) < threshold) return;
    // No parent: window_ is the sole owner, and the form is only read.
    window_ = std::make_unique<QWidget>(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint);
    window_->setObjectName(QStringLiteral("LoadingNotice"));
    window_->setWindowTitle(form.windowIconText());
    auto* frame = new QFrame(window_.get());
    frame->setFrameShape(QFrame::Box);
    auto* label = new QLabel(text(), frame);
    label->setFont(designFont(13, true));
    label->setAlignment(Qt::AlignCenter);
    auto* inner = new QVBoxLayout(frame);
    inner->addWidget(label);
    inner->setContentsMargins(24, 16, 24, 16);
    auto* outer = new QVBoxLayout(window_.get());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    // The size must be settled before the window is centred by it.
    window_->adjustSize();
    // Centred where the program's window will appear.
    QRect place = window_->rect();
    place.moveCenter(QRect(form.pos(), form.size()).center());
    window_->move(place.topLeft());
    // Drawn by the event loop that runs while the load does.
    window_->show();
}

// Defined here because deleting the window needs the full QWidget type, which the header only
// declares.
LoadingNotice::~LoadingNotice() = default;

} // namespace kelmor
