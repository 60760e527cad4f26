#include "application.h"

#include "form.h"
#include "message_boxes.h"

#include <csignal>
#include <exception>

namespace kelmor {

void showHandlerFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        showError(e.what());
    } catch (...) {
        showError("Unknown error");
    }
}

namespace {
int ignoreFileSizeSignal(int& argc) {
    std::signal(SIGXFSZ, SIG_IGN);
    return argc;
}
} // namespace

TApplication::TApplication(int& argc, char** argv)
    : QApplication((ignoreFileSizeSignal(argc), argc), argv) {
    // When the desktop session ends the program just ends: no question, no save.
    connect(this, &QGuiApplication::commitDataRequest, this, [](QSessionManager&) {
        TForm::setSessionEnding(true);
        QCoreApplication::quit();
    });
}

void TApplication::CreateForm(TForm& form) {
    form.runCreate();
    if (!mainForm_) mainForm_ = &form;
}

int TApplication::Run() {
    if (mainForm_) mainForm_->show();
    return exec();
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    bool result = false;
    runHandler([&] { result = QApplication::notify(receiver, event); });
    return result;
}

} // namespace kelmor
