// The programs as processes: a start without a display, and every way the
// editor can end with unsaved changes. Each case runs a real process; the
// editor cases run this test binary itself as the editor (--child SETUP).

#include "editor_process.h"

#include <QFileInfo>

#include <cstdlib>

using namespace kelmor;
using namespace kelmor::testing;

class TestProcess : public QObject {
    Q_OBJECT
  private slots:
    void withoutDisplay_data();
    void withoutDisplay();
    void endSignal_data();
    void endSignal();
    void ignoredSignal_data();
    void ignoredSignal();
    void otherEndings_data();
    void otherEndings();
    void displayLost();
    void noticePainted_data();
    void noticePainted();
    void waylandLost();
    void secondWindow();
    void boxesCentred_data();
    void boxesCentred();
    void rescueSaidAtTheNextStart();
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

namespace {

// The unsaved changes went to path (relative to the child's folder) and the
// child said so, once; or, for an empty path, nothing was written or said.
void verifyKept(EditorProcess& editor, const QString& written, const QStringList& said) {
    const QString folder = editor.folder();
    if (written.isEmpty()) {
        QCOMPARE(said, QStringList());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::System), QStringList{"kelmor.crc"});
        QVERIFY(!QDir(editor.topFolder() + "/cache/kelmor").exists());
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
}

} // namespace

void TestProcess::endSignal_data() {
    QTest::addColumn<int>("signo");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("written"); // relative to the working folder; empty: nothing
    const QString save = "kelmor.crc.save";
    QTest::newRow("term") << int(SIGTERM) << "plain" << save;
    QTest::newRow("hangup") << int(SIGHUP) << "plain" << save;
    QTest::newRow("interrupt") << int(SIGINT) << "plain" << save;
    QTest::newRow("quit") << int(SIGQUIT) << "plain" << save;
    QTest::newRow("user 1") << int(SIGUSR1) << "plain" << save;
    QTest::newRow("user 2") << int(SIGUSR2) << "plain" << save;
    QTest::newRow("alarm") << int(SIGALRM) << "plain" << save;
    QTest::newRow("nothing to keep") << int(SIGTERM) << "no change" << QString();
    QTest::newRow("an older copy there") << int(SIGTERM) << "save exists"
                                         << "kelmor.crc.save.1";
    QTest::newRow("the name a link to the dictionary") << int(SIGTERM) << "save is a link"
                                                       << "kelmor.crc.save.1";
    // In the cache folder, named after the dictionary's path (a hash and its tail).
    QTest::newRow("folder denied") << int(SIGHUP) << "folder denied"
                                   << "../cache/kelmor/*%2Fwork%2Fkelmor.crc.save";
    // The ending path runs inside the box's own loop; the box is no answer.
    QTest::newRow("while the question is open") << int(SIGTERM) << "real boxes" << save;
    // Past the lock's wait the file cannot be read to merge: the list as the
    // window has it, and the edits beside it.
    QTest::newRow("the file held by another program") << int(SIGTERM) << "held" << save;
}

void TestProcess::endSignal() {
    QFETCH(int, signo);
    QFETCH(QString, setup);
    QFETCH(QString, written);
    EditorProcess editor;
    const QString folder = editor.folder();
    if (setup == "save exists") {
        writeFile(folder + "/kelmor.crc.save", "older");
        // Older than the dictionary too: a copy the next start does not offer.
        QFile copy(folder + "/kelmor.crc.save");
        QVERIFY(copy.open(QIODevice::ReadWrite));
        QVERIFY(copy.setFileTime(QDateTime::currentDateTime().addSecs(-100),
                                 QFileDevice::FileModificationTime));
    }
    if (setup == "save is a link") QVERIFY(QFile::link("kelmor.crc", folder + "/kelmor.crc.save"));
    QVERIFY(editor.start(setup).startsWith("ready"));
    if (setup == "real boxes") {
        editor.send("close");
        QCOMPARE(editor.nextLine(), "box " + u8("Внесены новые слова. Сохранить ли их?"));
    }
    QProcess holder;
    if (setup == "held") {
        holder.setWorkingDirectory(folder);
        holder.start("flock", {"-x", "kelmor.crc", "-c", "echo held; exec sleep 60"});
        QVERIFY(holder.waitForReadyRead(10000));
    }
    QCOMPARE(::kill(static_cast<pid_t>(editor.child.processId()), signo), 0);
    QVERIFY(editor.ended());
    holder.kill();
    holder.waitForFinished();
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QCOMPARE(editor.child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(editor.child.exitCode(), signo);
    QCOMPARE(readFile(folder + "/kelmor.crc"), sample);
    QStringList said = editor.saidOnStderr();
    if (setup == "held") {
        const QString edits = QDir(folder).canonicalPath() + "/kelmor.crc.save.edits";
        QCOMPARE(readFile(edits), "+" + cp(" bird - птица ") + "\r\n");
        QCOMPARE(said.size(), 2);
        const QString why = said.takeFirst();
        QVERIFY2(why.contains("another program holds it") && why.contains(edits), qPrintable(why));
    }
    verifyKept(editor, written, said);
    if (setup == "save exists") QCOMPARE(readFile(folder + "/kelmor.crc.save"), "older");
    if (setup == "save is a link") QVERIFY(QFileInfo(folder + "/kelmor.crc.save").isSymLink());
}

void TestProcess::ignoredSignal_data() {
    QTest::addColumn<int>("signo");
    QTest::newRow("hangup under nohup") << int(SIGHUP);
    QTest::newRow("interrupt in a background job") << int(SIGINT);
    QTest::newRow("quit") << int(SIGQUIT);
}

// A signal ignored by whoever started the editor stays ignored; the others
// still end it.
void TestProcess::ignoredSignal() {
    QFETCH(int, signo);
    EditorProcess editor;
    QVERIFY(editor.start("plain", signo).startsWith("ready"));
    const auto pid = static_cast<pid_t>(editor.child.processId());
    QCOMPARE(::kill(pid, signo), 0);
    QVERIFY(!editor.ended(1500));
    QCOMPARE(QDir(editor.folder()).entryList(QDir::Files), QStringList{"kelmor.crc"});
    QCOMPARE(::kill(pid, SIGTERM), 0);
    QVERIFY(editor.ended());
    QCOMPARE(editor.child.exitCode(), int(SIGTERM));
    verifyKept(editor, "kelmor.crc.save", editor.saidOnStderr());
}

void TestProcess::otherEndings_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("says"); // on standard output after "ready"
    QTest::addColumn<int>("exitCode");     // negative: ends by that signal
    QTest::addColumn<QString>("written");  // relative to the working folder; empty: nothing
    QTest::addColumn<bool>("saves");       // kelmor.crc holds the add afterwards
    const QString question = "box " + u8("Внесены новые слова. Сохранить ли их?");
    const QString save = "kelmor.crc.save";
    QTest::newRow("closed, answered no")
        << "plain" << QStringList{"close"} << QStringList{question, "closed"} << 0 << QString()
        << false;
    QTest::newRow("closed, saved")
        << "yes" << QStringList{"close"}
        << QStringList{question, "box " + u8("Изменения сохранены"), "closed"} << 0 << QString()
        << true;
    QTest::newRow("closed, the save fails, then a signal")
        << "yes,read-only" << QStringList{"close"}
        << QStringList{question, "box Cannot create file kelmor.crc.", "still open"}
        << -int(SIGTERM) << "kelmor.crc.save" << false;
    QTest::newRow("a quit from outside")
        << "plain" << QStringList{"quit"} << QStringList() << 0 << save << false;
    QTest::newRow("a quit from outside, nothing to keep")
        << "no change" << QStringList{"quit"} << QStringList() << 0 << QString() << false;
    QTest::newRow("a quit from outside while the question is open")
        << "real boxes" << QStringList{"close", "quit"} << QStringList{question, "closed"} << 0
        << save << false;
    QTest::newRow("the loop left without a close")
        << "plain" << QStringList{"exit"} << QStringList() << 3 << save << false;
    QTest::newRow("the Wayland connection lost")
        << "plain" << QStringList{"wayland lost"} << QStringList() << 255 << save << false;
    QTest::newRow("the Wayland connection lost and found again, then a signal")
        << "reconnect" << QStringList{"wayland lost"} << QStringList{"reconnected"} << -int(SIGTERM)
        << save << false;
    QTest::newRow("a fatal message")
        << "plain" << QStringList{"fatal"} << QStringList() << -int(SIGABRT) << save << false;
}

// Every ending but the signals: the window's own close keeps nothing more
// afterwards, the others take the ending path first.
void TestProcess::otherEndings() {
    QFETCH(QString, setup);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, says);
    QFETCH(int, exitCode);
    QFETCH(QString, written);
    QFETCH(bool, saves);
    EditorProcess editor;
    QVERIFY(editor.start(setup).startsWith("ready"));
    // One command at the start and one more after each line the child says.
    QStringList said;
    for (int i = 0; i < commands.size() || said.size() < says.size(); ++i) {
        if (i < commands.size()) editor.send(commands[i].toLatin1());
        if (said.size() == says.size()) continue;
        const QString line = editor.nextLine();
        if (line.isEmpty()) break;
        said << line;
    }
    QCOMPARE(said, says);
    if (exitCode < 0 && exitCode != -int(SIGABRT))
        QCOMPARE(::kill(static_cast<pid_t>(editor.child.processId()), -exitCode), 0);
    QVERIFY(editor.ended());
    QCOMPARE(editor.nextLine(100), QString()); // nothing more shown
    QCOMPARE(editor.child.exitStatus(), exitCode < 0 ? QProcess::CrashExit : QProcess::NormalExit);
    QCOMPARE(editor.child.exitCode(), std::abs(exitCode));
    QCOMPARE(readFile(editor.folder() + "/kelmor.crc"), saves ? saved : sample);
    verifyKept(editor, written, editor.saidOnStderr());
}

void TestProcess::noticePainted_data() {
    QTest::addColumn<QString>("manager"); // the window manager, none when empty
    QTest::newRow("no window manager") << QString();
    QTest::newRow("openbox") << QStringLiteral("openbox");
    QTest::newRow("metacity") << QStringLiteral("metacity");
    QTest::newRow("weston") << QStringLiteral("weston");
}

// The loading notice is drawn, and stays drawn while the load runs, also
// where a window manager maps it only after the program asked: its pixels on
// the display, a second and a half into a load held up, are its own. Under
// a Wayland compositor, which lets no client read the screen, it is shown.
void TestProcess::noticePainted() {
    QFETCH(QString, manager);
    if (manager == "weston") {
        WaylandServer compositor;
        if (!compositor.skipped().isEmpty()) QSKIP(qPrintable(compositor.skipped()));
        EditorProcess editor;
        editor.environment().insert("QT_QPA_PLATFORM", "wayland");
        editor.environment().insert("WAYLAND_DISPLAY", compositor.socket());
        const QString said = editor.start("no change,watch notice");
        QVERIFY2(said.startsWith("notice ") && said.endsWith(" exposed"), qPrintable(said));
        QVERIFY(editor.nextLine().startsWith("ready"));
        return;
    }
    XServer server;
    if (!server.skipped().isEmpty()) QSKIP(qPrintable(server.skipped()));
    QProcess wm;
    if (!manager.isEmpty()) {
        const QString program = QStandardPaths::findExecutable(manager);
        if (program.isEmpty())
            QSKIP(qPrintable(manager + " is not installed (Debian package " + manager + ")"));
        QProcessEnvironment env = cleanEnvironment(QDir::tempPath());
        env.insert("DISPLAY", server.display());
        wm.setProcessEnvironment(env);
        wm.start(program, {});
        QVERIFY(wm.waitForStarted());
        QTest::qWait(1000); // its own start: it takes the screen over
    }
    EditorProcess editor(server.display());
    const QString said = editor.start("no change,watch notice");
    QVERIFY2(said.startsWith("notice "), qPrintable(said));
    const QStringList figures = said.split(u' ');
    // Mostly its background, with its text in dark: an unpainted window is
    // black, or what was on the screen before.
    QVERIFY2(figures.value(1).toInt() >= 50, qPrintable(said));
    QVERIFY2(figures.value(2).toInt() >= 20, qPrintable(said));
    QVERIFY(editor.nextLine().startsWith("ready"));
    stopServer(wm);
}

// The X server goes away under the editor: Qt ends it with exit(1), after
// the ending path.
void TestProcess::displayLost() {
    XServer server;
    if (!server.skipped().isEmpty()) QSKIP(qPrintable(server.skipped()));
    EditorProcess editor(server.display());
    QVERIFY(editor.start("plain").startsWith("ready"));
    server.stop();
    QVERIFY(editor.ended());
    QCOMPARE(editor.child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(editor.child.exitCode(), 1);
    QCOMPARE(readFile(editor.folder() + "/kelmor.crc"), sample);
    verifyKept(editor, "kelmor.crc.save", editor.saidOnStderr());
}

// The compositor goes away under the editor: Qt ends it (exit(1), or _exit
// in newer Qt), after the ending path, which Qt may enter from its own
// thread and the window's at once.
void TestProcess::waylandLost() {
    WaylandServer server;
    if (!server.skipped().isEmpty()) QSKIP(qPrintable(server.skipped()));
    EditorProcess editor;
    editor.environment().insert("QT_QPA_PLATFORM", "wayland");
    editor.environment().insert("WAYLAND_DISPLAY", server.socket());
    QVERIFY(editor.start("plain").startsWith("ready"));
    server.stop();
    QVERIFY(editor.ended());
    QCOMPARE(editor.child.exitStatus(), QProcess::NormalExit);
    QVERIFY(editor.child.exitCode() != 0);
    QCOMPARE(readFile(editor.folder() + "/kelmor.crc"), sample);
    verifyKept(editor, "kelmor.crc.save", editor.saidOnStderr());
}

// Each further copy of the editor started while others run on its display
// opens 24 pixels right and down from the one before, at the first place a
// copy has left.
void TestProcess::secondWindow() {
    XServer server;
    if (!server.skipped().isEmpty()) QSKIP(qPrintable(server.skipped()));
    QTemporaryDir runtime;
    const auto startOne = [&](std::unique_ptr<EditorProcess>& editor) {
        editor = std::make_unique<EditorProcess>(server.display());
        editor->environment().insert("XDG_RUNTIME_DIR", runtime.path());
        return editor->start("no change");
    };
    std::unique_ptr<EditorProcess> first, second, third, fourth;
    QCOMPARE(startOne(first), "ready 214 104"); // the design's place exactly
    QCOMPARE(startOne(second), "ready 238 128");
    QCOMPARE(startOne(third), "ready 262 152");
    second->child.kill();
    QVERIFY(second->ended());
    QCOMPARE(startOne(fourth), "ready 238 128");
    // A copy on another display leaves the places on this one alone.
    XServer other;
    QVERIFY(other.skipped().isEmpty());
    EditorProcess elsewhere(other.display());
    elsewhere.environment().insert("XDG_RUNTIME_DIR", runtime.path());
    QCOMPARE(elsewhere.start("no change"), "ready 214 104");
    // The slots are the user's own: a folder nobody else may enter.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(runtime.filePath("kelmor")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

void TestProcess::boxesCentred_data() {
    QTest::addColumn<bool>("atStart"); // the load's error box, before the window
    QTest::addColumn<QString>("text");
    QTest::newRow("at start") << true << "box Cannot open file kelmor.crc.";
    QTest::newRow("over the window") << false << "box " + u8("Не найдено");
}

// A box's whole frame sits in the middle of the screen, on a real X server
// (which draws no frame: the guess at one must not stay).
void TestProcess::boxesCentred() {
    QFETCH(bool, atStart);
    QFETCH(QString, text);
    XServer server;
    if (!server.skipped().isEmpty()) QSKIP(qPrintable(server.skipped()));
    EditorProcess editor(server.display());
    if (atStart) QVERIFY(QFile::remove(editor.folder() + "/kelmor.crc"));
    const QString first = editor.start("no change,real boxes");
    if (!atStart) {
        QVERIFY(first.startsWith("ready"));
        editor.send("find nothing");
    }
    QCOMPARE(atStart ? first : editor.nextLine(), text);
    editor.send("box place");
    const QStringList place = editor.nextLine().split(u' ');
    QCOMPARE(place.size(), 10);
    const auto at = [&](int i) { return place.at(i).toInt(); };
    const QPoint off(2 * at(1) + at(3) - (2 * at(6) + at(8)),
                     2 * at(2) + at(4) - (2 * at(7) + at(9)));
    QVERIFY2(qAbs(off.x()) <= 1 && qAbs(off.y()) <= 1,
             qPrintable(QStringLiteral("%1, %2 half-pixels off: %3")
                            .arg(off.x())
                            .arg(off.y())
                            .arg(place.join(u' '))));
}

// The words a signal kept are not left for a terminal nobody read: the
// editor's next start asks about them before its window, and the viewer's
// says where they are, on standard error as well as in its box.
void TestProcess::rescueSaidAtTheNextStart() {
    EditorProcess editor;
    QVERIFY(editor.start("plain").startsWith("ready"));
    QCOMPARE(::kill(static_cast<pid_t>(editor.child.processId()), SIGTERM), 0);
    QVERIFY(editor.ended());
    const QString rescue = QFileInfo(editor.folder() + "/kelmor.crc.save").canonicalFilePath();
    QVERIFY(!rescue.isEmpty());
    const QString asked = editor.start("no change");
    QVERIFY2(asked.startsWith(u8("box Найдены несохранённые слова: ") + rescue + ", ") &&
                 asked.endsWith(u8("(добавлено: 1, удалено: 0). Внести их в словарь?")),
             qPrintable(asked));
    QVERIFY(editor.nextLine().startsWith("ready")); // answered No: the window opens
    editor.child.kill();
    editor.child.waitForFinished();

    QProcess viewer;
    viewer.setProcessEnvironment(editor.environment());
    viewer.setWorkingDirectory(editor.folder());
    viewer.start(QStringLiteral(KELMOR_VIEWER_BIN), {});
    QVERIFY(viewer.waitForStarted());
    // Its box waits for a person; the line is there before it.
    QByteArray said;
    QVERIFY(QTest::qWaitFor(
        [&] {
            said += viewer.readAllStandardError();
            return said.contains(QFile::encodeName(rescue) + " holds changes");
        },
        30000));
    viewer.kill();
    viewer.waitForFinished();
    QCOMPARE(readFile(editor.folder() + "/kelmor.crc"), sample);
    QCOMPARE(readFile(editor.folder() + "/kelmor.crc.save"), cp(" bird - птица \r\n") + sample);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--child")
        return runEditorChild(argc, argv, argv[2]);
    QApplication app(argc, argv);
    TestProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_process.moc"
