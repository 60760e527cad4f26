#include "application.h"

#include "display.h"
#include "form.h"
#include "message_boxes.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#ifdef KELMOR_HAVE_XCB
#include <cstdint>
#include <xcb/xcb.h>
#endif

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

// Runs before QApplication: a file-size limit then ends a save in "Stream
// write error" instead of killing the program, and a missing display ends it
// with one plain line instead of Qt's abort.
int beforeApplication(int& argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);
    std::string program = "kelmor";
    if (argc > 0 && argv[0]) {
        const std::string_view path = argv[0];
        program = std::string(path.substr(path.rfind('/') + 1));
    }
    if (const std::string why = missingDisplay(argc, argv); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
        std::exit(1);
    }
    holdPlatformMessages(program);
    return argc;
}

// A termination signal only writes its number here; the event loop does the
// rest, outside the handler.
int signalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TApplication::TApplication(int& argc, char** argv)
    : QApplication((beforeApplication(argc, argv), argc), argv) {
    releasePlatformMessages();
    connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
        const bool mayAsk = manager.allowsInteraction();
        const bool mayEnd = !mainForm_ || mainForm_->endSession(mayAsk);
        if (!mayEnd) manager.cancel();
        if (mayAsk) manager.release();
        if (!mayEnd) return;
        TForm::setSessionEnding(true);
        QCoreApplication::quit();
    });
    watchEndSignals();
}

void TApplication::watchEndSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char signo = 0;
        if (::read(signalPipe[0], &signo, 1) != 1) return;
        if (mainForm_) mainForm_->endUnasked();
        // Ends as the signal would have ended it, so the parent sees why.
        std::signal(signo, SIG_DFL);
        ::raise(signo);
    });
    for (const int signo : {SIGTERM, SIGHUP}) {
        struct sigaction action {};
        // A hang-up ignored by whoever started us (nohup) stays ignored.
        if (::sigaction(signo, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = onEndSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(signo, &action, nullptr);
    }
}

void TApplication::CreateForm(TForm& form) {
    form.runCreate();
    if (!mainForm_) mainForm_ = &form;
}

int TApplication::Run() {
    if (mainForm_) {
        mainForm_->show();
        setX11IconName(*mainForm_);
    }
    return exec();
}

// Qt sets only the newer _NET_WM_ICON_NAME; window managers that read the
// older WM_ICON_NAME would otherwise show nothing or the title "Form1".
void TApplication::setX11IconName(QWidget& window) {
#ifdef KELMOR_HAVE_XCB
    // The offscreen platform answers to this interface too, without a display.
    auto* x11 = nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || platformName() != QLatin1String("xcb") || !x11->connection()) return;
    const QByteArray name = window.windowIconText().toLatin1();
    xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_ICON_NAME,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(name.size()),
                        name.constData());
    xcb_flush(x11->connection());
#else
    (void)window;
#endif
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    bool result = false;
    runHandler([&] { result = QApplication::notify(receiver, event); });
    return result;
}

} // namespace kelmor
