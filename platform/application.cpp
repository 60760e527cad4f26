#include "application.h"

#include "form.h"
#include "message_boxes.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef KELMOR_HAVE_XCB
#include <cstdint>
#include <xcb/xcb.h>
#endif

namespace kelmor {

bool runHandler(const std::function<void()>& handler) {
    if (!handler) return true;
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        showError(e.what());
    } catch (...) {
        showError("Unknown error");
    }
    return false;
}

namespace {

std::string programName = "kelmor";

bool x11Named() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// Where a Wayland client would connect, as the Wayland library finds it.
std::string waylandSocket() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const std::string socket = name && *name ? name : "wayland-0";
    if (socket.front() == '/') return socket;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::string(runtime) + "/" + socket : std::string();
}

// Why no Wayland client could connect, for the user's one line.
std::string waylandMissing() {
    const std::string path = waylandSocket();
    return path.empty() ? std::string("XDG_RUNTIME_DIR is not set") : "no socket at " + path;
}

bool waylandReachable() {
    if (std::getenv("WAYLAND_SOCKET")) return true;
    const std::string path = waylandSocket();
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string requestedPlatform(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-platform" || arg == "--platform") return argv[i + 1];
    }
    const char* env = std::getenv("QT_QPA_PLATFORM");
    return env ? env : "";
}

// Why no window can be shown, or empty when a display may be there. Only the
// desktop platforms are judged; others (offscreen, vnc, ...) are Qt's concern.
std::string missingDisplay(const std::string& platform) {
    if (platform.empty()) {
        if (x11Named() || waylandReachable()) return {};
        return "no X11 or Wayland display (DISPLAY is not set; Wayland: " + waylandMissing() + ")";
    }
    std::string why;
    // "wayland;xcb" is a list tried in order; "xcb:option" carries options.
    std::string_view rest = platform;
    while (!rest.empty()) {
        const std::string_view entry = rest.substr(0, rest.find(';'));
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (name == "xcb") {
            if (x11Named()) return {};
            why = "no X11 display (DISPLAY is not set)";
        } else if (name.starts_with("wayland")) {
            if (waylandReachable()) return {};
            why = "no Wayland display (" + waylandMissing() + ")";
        } else if (!name.empty()) {
            return {};
        }
    }
    return why;
}

// While the application object is made, Qt's platform warnings wait here: when
// no platform opens, the first of them becomes the one line the user sees
// instead of Qt's abort; otherwise they go on as they came.
struct HeldMessage {
    QtMsgType type;
    std::string file, function, category;
    int line;
    QString text;
};
QtMessageHandler plainHandler = nullptr;
std::vector<HeldMessage> held;

void startupHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
        const QString why = held.empty() ? text.section(u'\n', 0, 0) : held.front().text;
        std::fprintf(stderr, "%s: cannot open the display: %s\n", programName.c_str(),
                     why.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (context.category && std::string_view(context.category).starts_with("qt.qpa")) {
        held.push_back({type, context.file ? context.file : "",
                        context.function ? context.function : "", context.category, context.line,
                        text});
        return;
    }
    if (plainHandler)
        plainHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

void endStartup() {
    qInstallMessageHandler(plainHandler);
    for (const HeldMessage& m : held) {
        const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(),
                                         m.category.c_str());
        qt_message_output(m.type, context, m.text);
    }
    held.clear();
}

// Runs before QApplication: a file-size limit then ends a save in "Stream
// write error" instead of killing the program, and a missing display ends it
// with one plain line instead of Qt's abort.
int beforeApplication(int& argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc > 0 && argv[0]) {
        const std::string_view path = argv[0];
        programName = std::string(path.substr(path.rfind('/') + 1));
    }
    if (const std::string why = missingDisplay(requestedPlatform(argc, argv)); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", programName.c_str(), why.c_str());
        std::exit(1);
    }
    plainHandler = qInstallMessageHandler(startupHandler);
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
    endStartup();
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
