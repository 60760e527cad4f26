// The programs as processes: a start without a display, and an end by a
// signal with unsaved changes. Each case runs a real process; the signal cases
// run this test binary itself as the editor (--child SETUP).

#include "gui_support.h"

#include "editor/form1.h"

#include "core/file/sys_calls.h"

#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelmor;
using kelmor::testing::cp;
using kelmor::testing::readFile;
using kelmor::testing::writeFile;

namespace {

const std::string sample = cp(" cat - кошка \r\n dog - собака \r\n");
// What a save writes after the child's one add.
const std::string saved = cp(" bird - птица \r\n") + sample;

// The editor's window with one unsaved add (none for "no change"), run until
// a signal ends it. "folder denied" makes the working folder refuse new files.
int runChild(int argc, char** argv, const QString& setup) {
    TApplication app(argc, argv);
    Dictionary dictionary;
    editor::TForm1 form(dictionary);
    app.CreateForm(form);
    if (setup != "no change") {
        form.Edit1->setText(QStringLiteral("bird"));
        form.Edit3->setText(QStringLiteral("птица"));
        form.Button2->click();
    }
    if (setup == "folder denied") {
        ::chmod(".", 0555);
        // Root writes anyway: the check whether the folder takes new files says no.
        if (::geteuid() == 0)
            sys::setFaultHook([](sys::Call call) {
                return call == sys::Call::Access ? sys::Fault{EACCES} : sys::Fault{};
            });
    }
    QTimer::singleShot(0, [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    });
    return app.Run();
}

QProcessEnvironment cleanEnvironment(const QString& runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    return env;
}

QStringList linesOf(const QByteArray& text, const QString& prefix) {
    QStringList out;
    for (const QString& line : QString::fromLocal8Bit(text).split(u'\n', Qt::SkipEmptyParts))
        if (line.startsWith(prefix)) out << line;
    return out;
}

} // namespace

class TestProcess : public QObject {
    Q_OBJECT
  private slots:
    void withoutDisplay_data();
    void withoutDisplay();
    void endSignal_data();
    void endSignal();
};

void TestProcess::withoutDisplay_data() {
    QTest::addColumn<QStringList>("env"); // NAME=VALUE, on top of no display at all
    QTest::addColumn<QString>("says");    // empty: the program starts
    QTest::newRow("nothing set") << QStringList() << "no X11 or Wayland display";
    QTest::newRow("x11 asked for") << QStringList{"QT_QPA_PLATFORM=xcb"} << "no X11 display";
    QTest::newRow("wayland asked for")
        << QStringList{"QT_QPA_PLATFORM=wayland"} << "no Wayland display";
    QTest::newRow("a display nobody serves")
        << QStringList{"DISPLAY=:9817"} << "cannot open the display";
    QTest::newRow("offscreen asked for") << QStringList{"QT_QPA_PLATFORM=offscreen"} << QString();
}

void TestProcess::withoutDisplay() {
    QFETCH(QStringList, env);
    QFETCH(QString, says);
    QTemporaryDir runtime;
    QProcessEnvironment environment = cleanEnvironment(runtime.path());
    for (const QString& pair : env)
        environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    QProcess viewer;
    viewer.setProcessEnvironment(environment);
    viewer.setWorkingDirectory(runtime.path());
    viewer.start(QStringLiteral(KELMOR_VIEWER_BIN), {});
    QVERIFY(viewer.waitForStarted());
    if (says.isEmpty()) {
        // Still running a while later: the window is up (offscreen), no exit 1.
        QVERIFY(!viewer.waitForFinished(1500));
        viewer.kill();
        viewer.waitForFinished();
        return;
    }
    QVERIFY(viewer.waitForFinished(20000));
    QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(viewer.exitCode(), 1);
    const QStringList lines =
        QString::fromLocal8Bit(viewer.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.front().startsWith("kelmor-viewer: " + says), qPrintable(lines.front()));
}

void TestProcess::endSignal_data() {
    QTest::addColumn<int>("signo");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("written"); // relative to the working folder; empty: nothing
    QTest::newRow("term") << int(SIGTERM) << "plain"
                          << "kelmor.crc.save";
    QTest::newRow("hangup") << int(SIGHUP) << "plain"
                            << "kelmor.crc.save";
    QTest::newRow("nothing to keep") << int(SIGTERM) << "no change" << QString();
    QTest::newRow("an older copy there") << int(SIGTERM) << "save exists"
                                         << "kelmor.crc.save.1";
    QTest::newRow("the name a link to the dictionary") << int(SIGTERM) << "save is a link"
                                                       << "kelmor.crc.save.1";
    // In the cache folder, named after the dictionary's path (a hash and its tail).
    QTest::newRow("folder denied") << int(SIGHUP) << "folder denied"
                                   << "../cache/kelmor/*%2Fwork%2Fkelmor.crc.save";
}

void TestProcess::endSignal() {
    QFETCH(int, signo);
    QFETCH(QString, setup);
    QFETCH(QString, written);
    QTemporaryDir top;
    const QString folder = top.filePath("work");
    QVERIFY(QDir().mkpath(folder));
    writeFile(folder + "/kelmor.crc", sample);
    if (setup == "save exists") writeFile(folder + "/kelmor.crc.save", "older");
    if (setup == "save is a link") QVERIFY(QFile::link("kelmor.crc", folder + "/kelmor.crc.save"));

    QProcessEnvironment env = cleanEnvironment(top.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CACHE_HOME", top.filePath("cache"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(folder);
    child.start(QCoreApplication::applicationFilePath(), {"--child", setup});
    QVERIFY(child.waitForReadyRead(30000));
    QCOMPARE(child.readLine(), "ready\n");
    QCOMPARE(::kill(static_cast<pid_t>(child.processId()), signo), 0);
    QVERIFY(child.waitForFinished(30000));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), signo);
    QCOMPARE(readFile(folder + "/kelmor.crc"), sample);
    const QStringList said = linesOf(child.readAllStandardError(), "tst_process: ");
    if (written.isEmpty()) {
        QCOMPARE(said, QStringList());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::System), QStringList{"kelmor.crc"});
        return;
    }
    QString path = QFileInfo(folder + "/" + written).absoluteFilePath();
    if (written.contains('*')) {
        const QFileInfo pattern(path);
        const QStringList found = pattern.dir().entryList({pattern.fileName()}, QDir::Files);
        QCOMPARE(found.size(), 1);
        path = pattern.dir().filePath(found.front());
        // Beside it, the note of whose it is.
        QString note = path;
        note.replace(".save", ".path");
        QCOMPARE(QByteArray::fromStdString(readFile(note)),
                 QFile::encodeName(QDir(folder).canonicalPath()) + "/kelmor.crc\n");
    }
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.front().contains(path), qPrintable(said.front()));
    QCOMPARE(readFile(path), saved);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 0600u);
    if (setup == "save exists") QCOMPARE(readFile(folder + "/kelmor.crc.save"), "older");
    if (setup == "save is a link") QVERIFY(QFileInfo(folder + "/kelmor.crc.save").isSymLink());
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--child") return runChild(argc, argv, argv[2]);
    QApplication app(argc, argv);
    TestProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_process.moc"
