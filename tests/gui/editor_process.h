#pragma once

// The editor as a process of its own, for the tests of how it ends: the test
// binary runs itself with --child SETUP as the editor, which then takes
// commands on its standard input and tells on its standard output what it
// showed. XServer starts a real X server for the cases that need one.

#include "gui_support.h"

#include "editor/form1.h"
#include "platform/loading_notice.h"

#include "core/file/sys_calls.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelmor::testing {

inline const std::string sample = cp(" cat - кошка \r\n dog - собака \r\n");
// What a save writes after the child's one add.
inline const std::string saved = cp(" bird - птица \r\n") + sample;

inline void say(const QString& line) {
    std::fputs((line + u'\n').toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

// The child's commands, one a line on its standard input: "close" (the
// window's close), "quit" (QCoreApplication::quit, as an outside quit),
// "exit" (QCoreApplication::exit, leaving the loop without a close), "fatal"
// (a fatal message, as older Qt's Wayland support gives when the compositor
// dies), "wayland lost" (newer Qt's warning and _exit, or reconnect),
// "click" (a click in the list as the window system delivers it), "find
// nothing" (a search that shows "Не найдено"), "box place" (the open box's
// frame, once it is on screen, and the screen's free area: "place X Y W H in
// X Y W H").
inline void runCommand(editor::TForm1& form, const QByteArray& command) {
    if (command == "click") {
        const QPoint inList = form.ListBox1->mapTo(&form, QPoint(20, 5));
        QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, inList);
        say("clicked");
    }
    if (command == "find nothing") {
        form.Edit2->setText(QStringLiteral("qqq"));
        form.Button1->click();
    }
    if (command == "box place") {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || !QTest::qWaitForWindowExposed(box)) {
            say("no box");
            return;
        }
        const QRect f = box->frameGeometry();
        const QRect a = box->screen()->availableGeometry();
        say(QStringLiteral("place %1 %2 %3 %4 in %5 %6 %7 %8")
                .arg(f.x())
                .arg(f.y())
                .arg(f.width())
                .arg(f.height())
                .arg(a.x())
                .arg(a.y())
                .arg(a.width())
                .arg(a.height()));
    }
    if (command == "close") say(form.close() ? "closed" : "still open");
    if (command == "quit") QCoreApplication::quit();
    if (command == "exit") QCoreApplication::exit(3);
    if (command == "fatal") qFatal("The Wayland connection broke. Did the Wayland compositor die?");
    if (command == "wayland lost") {
        // What Qt's Wayland support does when the compositor goes away.
        qWarning("The Wayland connection broke. Did the Wayland compositor die?");
        if (!qEnvironmentVariableIsSet("QT_WAYLAND_RECONNECT")) ::_exit(255);
        say("reconnected");
    }
}

// Says "box TEXT" for every box, answering Yes to questions when yes.
inline void answerBoxes(bool yes) {
    setBoxAnswerer([yes](const BoxCall& call) {
        say("box " + call.text);
        return yes;
    });
}

// Says "box TEXT" for each real box when it opens (the person in front of
// it never answers): the box stays open.
inline void reportRealBoxes(QObject* parent) {
    auto* poll = new QTimer(parent);
    QObject::connect(poll, &QTimer::timeout, poll, [] {
        static QWidget* seen = nullptr;
        QWidget* box = QApplication::activeModalWidget();
        if (box && box != seen)
            if (auto* message = qobject_cast<QMessageBox*>(box)) say("box " + message->text());
        seen = box;
    });
    poll->start(20);
}

// While the loading notice is on screen, the load waits: once the notice has
// been shown a while (and then until it looks drawn, or 10 s have passed: a
// window manager may be slow to map it), its pixels as the display has them
// are said ("notice PAINTED DARK EXPOSED": how many of them have the
// notice's background colour, in hundredths, how many are dark, as its text
// is, in ten thousandths, and whether the window system shows it), then the
// load goes on.
inline void watchNotice(QApplication* app) {
    auto* seenAt = new QElapsedTimer;
    static std::atomic<bool> looked{false};
    sys::setFaultHook([](sys::Call call) {
        while (call == sys::Call::Read && !looked)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return sys::Fault{};
    });
    LoadingNotice::setThreshold(0);
    auto* poll = new QTimer(app);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, seenAt] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() != "LoadingNotice" || !w->isVisible()) continue;
            if (!seenAt->isValid()) seenAt->start();
            if (seenAt->elapsed() < 1500) return;
            const QImage shot =
                w->screen()->grabWindow(0, w->x(), w->y(), w->width(), w->height()).toImage();
            const QRgb face = w->palette().color(QPalette::Window).rgb();
            qsizetype painted = 0, dark = 0, all = qsizetype(shot.width()) * shot.height();
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    const QRgb p = shot.pixel(x, y) | 0xff000000u;
                    painted += p == (face | 0xff000000u);
                    dark += qGray(p) < 0x60;
                }
            // A compositor lets no client read the screen: there, that the
            // notice is exposed (shown by the compositor, and drawn on that)
            // is what can be told.
            const bool exposed = w->windowHandle() && w->windowHandle()->isExposed();
            const qsizetype share = painted * 100 / std::max<qsizetype>(all, 1);
            const qsizetype darkShare = dark * 10000 / std::max<qsizetype>(all, 1);
            const bool drawn = all == 0 ? exposed : share >= 50 && darkShare >= 20;
            if (!drawn && seenAt->elapsed() < 10000) return;
            say(QStringLiteral("notice %1 %2 %3")
                    .arg(share)
                    .arg(darkShare)
                    .arg(exposed ? "exposed" : "hidden"));
            looked = true;
            poll->stop();
        }
    });
    poll->start(20);
}

// SETUP is a list of words, comma-separated: "no change" (no add), "save
// exists" and "save is a link" (the test's own fixtures), "folder denied"
// (the working folder refuses new files), "read-only" (kelmor.crc cannot be
// written), "reconnect" (Qt's Wayland support told to reconnect), "yes"
// (questions are answered Yes, else No), "real boxes" (real boxes that
// nobody answers), "watch notice" (see watchNotice). Says "ready X Y" with
// the window's place.
inline int runEditorChild(int argc, char** argv, const QString& setup) {
    const QStringList words = setup.split(u',');
    if (words.contains("reconnect")) qputenv("QT_WAYLAND_RECONNECT", "1");
    TApplication app(argc, argv);
    Dictionary dictionary;
    editor::TForm1 form(dictionary);
    // Boxes and commands from the start: a failed load's box comes before the window.
    if (words.contains("real boxes"))
        reportRealBoxes(&app);
    else
        answerBoxes(words.contains("yes"));
    if (words.contains("watch notice")) watchNotice(&app);
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &form, [&form, &commands] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) commands.setEnabled(false);
        for (const QByteArray& command : QByteArray(line, int(std::max<ssize_t>(n, 0))).split('\n'))
            runCommand(form, command.trimmed());
    });
    app.CreateForm(form);
    if (!words.contains("no change")) {
        form.Edit1->setText(QStringLiteral("bird"));
        form.Edit3->setText(QStringLiteral("птица"));
        form.Button2->click();
    }
    if (words.contains("folder denied")) {
        ::chmod(".", 0555);
        // Root writes anyway: the check whether the folder takes new files says no.
        if (::geteuid() == 0)
            sys::setFaultHook([](sys::Call call) {
                return call == sys::Call::Access ? sys::Fault{EACCES} : sys::Fault{};
            });
    }
    if (words.contains("read-only"))
        sys::setCallHook([](sys::Call call, const sys::Args& args) {
            // kelmor.crc itself is never opened for writing; new files may be made.
            const bool writes = (args.flags & (O_WRONLY | O_RDWR)) != 0;
            const bool dictionary = args.path && std::string_view(args.path) == "kelmor.crc";
            return call == sys::Call::Open && writes && dictionary ? sys::Fault{EACCES}
                                                                   : sys::Fault{};
        });
    QTimer::singleShot(0, &form, [&form] {
        say(QStringLiteral("ready %1 %2").arg(form.pos().x()).arg(form.pos().y()));
    });
    return app.Run();
}

inline QProcessEnvironment cleanEnvironment(const QString& runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "SESSION_MANAGER"})
        env.remove(QString::fromLatin1(name));
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    return env;
}

inline QStringList linesOf(const QByteArray& text, const QString& prefix) {
    QStringList out;
    for (const QString& line : QString::fromLocal8Bit(text).split(u'\n', Qt::SkipEmptyParts))
        if (line.startsWith(prefix)) out << line;
    return out;
}

/// Ends a server the tests started: politely, then for good.
inline void stopServer(QProcess& server) {
    if (server.state() == QProcess::NotRunning) return;
    server.terminate();
    if (!server.waitForFinished(10000)) server.kill();
    server.waitForFinished();
}

/// A real X server (Xvfb) on a free display, a large screen so that windows
/// are placed where they ask; skipped() gives why there is none.
class XServer {
  public:
    XServer() {
        const QString program = QStandardPaths::findExecutable("Xvfb");
        if (program.isEmpty()) {
            why_ = "Xvfb is not installed (Debian package xvfb)";
            return;
        }
        server_.setProgram(program);
        server_.setArguments(
            {"-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"});
        server_.start();
        if (!server_.waitForStarted() || !server_.waitForReadyRead(20000)) {
            why_ = "Xvfb did not start: " + server_.readAllStandardError();
            return;
        }
        display_ = ":" + QString::fromLatin1(server_.readLine().trimmed());
    }
    ~XServer() { stop(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    QString skipped() const { return why_; }
    QString display() const { return display_; }
    void stop() { stopServer(server_); }

  private:
    QProcess server_;
    QString display_;
    QString why_;
};

/// A real Wayland compositor (weston, headless) with its socket in a folder
/// of its own; skipped() gives why there is none.
class WaylandServer {
  public:
    WaylandServer() {
        const QString program = QStandardPaths::findExecutable("weston");
        const QString plugin =
            QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so";
        if (program.isEmpty()) {
            why_ = "weston is not installed (Debian package weston)";
            return;
        }
        if (!QFileInfo::exists(plugin)) {
            why_ = "Qt's Wayland support is not installed (Debian package qt6-wayland)";
            return;
        }
        QFile::setPermissions(runtime_.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        server_.setProcessEnvironment(env);
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start(program, {"--backend=headless-backend.so", "--socket=kelmor-test",
                                "--width=1600", "--height=1200", "--no-config"});
        socket_ = runtime_.filePath("kelmor-test");
        if (!server_.waitForStarted() ||
            !QTest::qWaitFor([this] { return QFileInfo::exists(socket_); }, 20000))
            why_ = "weston did not start";
    }
    ~WaylandServer() { stop(); }
    WaylandServer(const WaylandServer&) = delete;
    WaylandServer& operator=(const WaylandServer&) = delete;

    QString skipped() const { return why_; }
    /// What WAYLAND_DISPLAY says to a client: the socket's absolute path.
    QString socket() const { return socket_; }
    void stop() { stopServer(server_); }

  private:
    QTemporaryDir runtime_;
    QProcess server_;
    QString socket_;
    QString why_;
};

/// The editor child in a fresh folder holding kelmor.crc (sample), with its
/// own runtime and cache folders, on the offscreen platform unless given a
/// display.
class EditorProcess {
  public:
    explicit EditorProcess(const QString& display = QString()) {
        QDir().mkpath(folder());
        writeFile(folder() + "/kelmor.crc", sample);
        env_ = cleanEnvironment(top_.path());
        env_.insert("XDG_CACHE_HOME", top_.filePath("cache"));
        if (display.isEmpty()) {
            env_.insert("QT_QPA_PLATFORM", "offscreen");
        } else {
            env_.insert("QT_QPA_PLATFORM", "xcb");
            env_.insert("DISPLAY", display);
        }
    }
    ~EditorProcess() {
        QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (child.state() == QProcess::NotRunning) return;
        child.kill();
        child.waitForFinished();
    }
    EditorProcess(const EditorProcess&) = delete;
    EditorProcess& operator=(const EditorProcess&) = delete;

    QString folder() const { return top_.filePath("work"); }
    QString topFolder() const { return top_.path(); }
    QProcessEnvironment& environment() { return env_; }

    /// Starts the child with setup and returns its "ready X Y" line (empty
    /// when it never came). ignored: a signal the child starts with ignored.
    QString start(const QString& setup, int ignored = 0) {
        child.setProcessEnvironment(env_);
        child.setWorkingDirectory(folder());
        child.setChildProcessModifier([ignored] {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore); // SIGQUIT would dump one
            if (ignored) std::signal(ignored, SIG_IGN);
        });
        child.start(QCoreApplication::applicationFilePath(), {"--child", setup});
        return nextLine();
    }

    /// The child's next line on its standard output, empty after timeoutMs.
    /// The event loop runs meanwhile (a session manager in the test talks to
    /// the child while it starts).
    QString nextLine(int timeoutMs = 30000) {
        if (!QTest::qWaitFor([this] { return child.canReadLine(); }, timeoutMs)) return {};
        return QString::fromLocal8Bit(child.readLine()).trimmed();
    }

    /// Waits for the child's end, the event loop running; false when it is
    /// still running after timeoutMs.
    bool ended(int timeoutMs = 30000) {
        return QTest::qWaitFor([this] { return child.state() == QProcess::NotRunning; }, timeoutMs);
    }

    void send(const QByteArray& command) { child.write(command + '\n'); }

    /// The lines the child said on its standard error about the unsaved work.
    /// (A failed save's reason, said beside its box, is none of them.)
    QStringList saidOnStderr() {
        QStringList out;
        for (const QString& line : linesOf(child.readAllStandardError(), programPrefix()))
            if (line.contains("unsaved changes") || line.contains("could not be read to take in"))
                out << line;
        return out;
    }

    static QString programPrefix() {
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName() + ": ";
    }

    QProcess child;

  private:
    QTemporaryDir top_;
    QProcessEnvironment env_;
};

} // namespace kelmor::testing
