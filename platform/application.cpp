#include "application.h"

#include "display.h"
#include "form.h"
#include "message_boxes.h"
#include "notices.h"

#include "core/errors.h"

#include <QDir>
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
    } catch (const DictionaryError& e) {
        if (!e.reason().empty()) sayOnStderr(e.reason());
        showError(e.what());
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
        std::fflush(stderr);
        // Nothing is open yet that exit's handlers would close, and the load
        // begun before may still be running: it must not meet the static
        // objects it uses torn down under it.
        std::_Exit(1);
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

// The signals that end a program by default and that a user, a terminal or a
// system may send to end it.
constexpr int EndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// The window whose ending path the exits below take, while the event loop runs.
TForm* endingForm = nullptr;
QtMessageHandler previousHandler = nullptr;

// Qt's X11 support calls exit(1) when the connection to the display breaks.
extern "C" void endAtExit() {
    if (endingForm) endingForm->endUnasked();
}

// Qt's Wayland support says one of these when the compositor goes away, and
// ends the program right after with _exit, which runs no exit handler (Qt
// 6.5 on; before, the message was fatal). Told to reconnect, it goes on.
bool waylandLost(const QString& text) {
    if (text.startsWith(QLatin1String("The Wayland connection experienced a fatal error")))
        return true;
    return text.startsWith(QLatin1String("The Wayland connection broke")) &&
           !qEnvironmentVariableIsSet("QT_WAYLAND_RECONNECT");
}

// A fatal message aborts the program once the handlers return; the work is
// kept before. It may come from another thread than the window's, which then
// still runs: the program ends right after, so keeping the work beats
// keeping it tidy.
void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg || (type == QtWarningMsg && waylandLost(text))) endAtExit();
    if (previousHandler)
        previousHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// The restarted program reads the dictionary in the folder this one did, so
// the session manager starts it there, by the program's absolute path.
void keepRestartPlace(QSessionManager& manager) {
    const QString program = QCoreApplication::applicationFilePath();
    QStringList restart = manager.restartCommand();
    if (restart.isEmpty())
        restart << program;
    else
        restart.front() = program;
    // The folder on the command line too, for managers that keep no
    // CurrentDirectory: "--" so that no folder name reads as an option.
    if (!restart.contains(QStringLiteral("--")))
        restart << QStringLiteral("--") << QDir::currentPath();
    manager.setRestartCommand(restart);
    manager.setManagerProperty(QStringLiteral("Program"), program);
    manager.setManagerProperty(QStringLiteral("CurrentDirectory"), QDir::currentPath());
}

} // namespace

TApplication::TApplication(int& argc, char** argv)
    : QApplication((beforeApplication(argc, argv), argc), argv) {
    releasePlatformMessages();
    // A session save may be a mere checkpoint: neither request ends the
    // program. A logout ends it afterwards by the manager's quit (event()).
    connect(
        this, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager& manager) { commitSession(manager); }, Qt::DirectConnection);
    connect(this, &QGuiApplication::saveStateRequest, this, &keepRestartPlace,
            Qt::DirectConnection);
    watchEndSignals();
}

void TApplication::commitSession(QSessionManager& manager) {
    keepRestartPlace(manager);
    if (!mainForm_ || mainForm_->endingResolved()) return;
    // A box already open (the close question or a message) is no answer, and
    // a second one over it would be one question too many: keep the work.
    const bool mayAsk = !activeModalWidget() && manager.allowsInteraction();
    if (!mainForm_->endSession(mayAsk)) {
        // The save failed and the window stays: the logout should not go on.
        // Qt ends the interaction with the cancel once this returns.
        manager.cancel();
        return;
    }
    if (mayAsk) manager.release();
}

bool TApplication::event(QEvent* event) {
    // A quit from outside while the window is open (the session manager's
    // end, or any other) takes the ending path before Qt closes the windows.
    if (event->type() == QEvent::Quit && mainForm_ && mainForm_->isVisible())
        mainForm_->endUnasked();
    return QApplication::event(event);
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
    for (const int signo : EndSignals) {
        struct sigaction action {};
        // A signal ignored by whoever started us (nohup, a shell's background
        // job) stays ignored.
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
    endingForm = mainForm_;
    // Once per process, however often the loop runs.
    static const int exitWatch = std::atexit(endAtExit);
    (void)exitWatch;
    previousHandler = qInstallMessageHandler(onMessage);
    const int code = exec();
    // The loop may end without the window's close (QCoreApplication::exit).
    if (mainForm_) mainForm_->endUnasked();
    qInstallMessageHandler(previousHandler);
    endingForm = nullptr;
    return code;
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
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::MouseButtonPress) && event->spontaneous() &&
        mainForm_)
        mainForm_->resumeAfterSession();
    bool result = false;
    runHandler([&] { result = QApplication::notify(receiver, event); });
    return result;
}

} // namespace kelmor
