// The command line of both programs: what it asks for, read in this process;
// run as real processes, what they print and how they exit without a
// display, and the folder a started program works in (its working directory,
// where the relative kelmor.crc resolves).

#include "platform/command_line.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>
#include <vector>

namespace {

const QStringList programs = {QStringLiteral(KELMOR_EDITOR_BIN), QStringLiteral(KELMOR_VIEWER_BIN)};

QString nameOf(const QString& program) {
    return QFileInfo(program).fileName();
}

// No display at all: what must work without one does, and a start that
// should not happen fails on the command line before it looks for one.
QProcessEnvironment noDisplay(const QString& runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    return env;
}

// Whether a program started with runtimeDir as its runtime folder has made
// its window: it takes the window's slot there as it does.
bool madeItsWindow(const QString& runtimeDir) {
    return !QDir(runtimeDir + "/kelmor").entryList({"*.window.*"}, QDir::Files).isEmpty();
}

// Where the process runs now, as the kernel sees it.
QString workingDirectoryOf(const QProcess& process) {
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(process.processId()));
}

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT
  private slots:
    void parse_data();
    void parse();
    void ends_data();
    void ends();
    void runs_data();
    void runs();
    void closedStandardStreams_data();
    void closedStandardStreams();
    void refusalSaysWhy_data();
    void refusalSaysWhy();
};

using Action = kelmor::CommandLineRequest::Action;

void TestCommandLine::parse_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("folder");  // what Run works in
    QTest::addColumn<QString>("problem"); // what Misuse says
    const auto row = [](const char* name, const QStringList& args, Action action,
                        const QString& folderOrProblem = {}) {
        const bool misuse = action == Action::Misuse;
        QTest::newRow(name) << args << static_cast<int>(action)
                            << (misuse ? QString() : folderOrProblem)
                            << (misuse ? folderOrProblem : QString());
    };
    row("nothing", {}, Action::Run);
    row("a folder", {"my words"}, Action::Run, "my words");
    row("the dictionary in a folder", {"my words/kelmor.crc"}, Action::Run, "my words");
    row("the dictionary here", {"kelmor.crc"}, Action::Run, ".");
    row("the dictionary at the root", {"/kelmor.crc"}, Action::Run, "/");
    row("another file's name", {"words/kelmor.crc.txt"}, Action::Run, "words/kelmor.crc.txt");
    row("a lone dash is a folder", {"-"}, Action::Run, "-");
    row("a folder after --", {"--", "-dash"}, Action::Run, "-dash");
    row("--help after -- is a folder", {"--", "--help"}, Action::Run, "--help");
    row("Qt's options around the folder",
        {"-platform", "offscreen", "--style", "Fusion", "-reverse", "words", "-name=kelmor"},
        Action::Run, "words");
    row("--help", {"--help"}, Action::Help);
    row("-h after misuse", {"--frobnicate", "-h"}, Action::Misuse, "unknown option --frobnicate");
    row("-h before misuse", {"-h", "--frobnicate"}, Action::Help);
    row("--version", {"words", "--version"}, Action::Version);
    row("an unknown option", {"-x"}, Action::Misuse, "unknown option -x");
    row("a Qt option without its value", {"words", "-platform"}, Action::Misuse,
        "option -platform needs a value");
    row("an empty folder name", {""}, Action::Misuse, "an empty folder name");
    row("two folders", {"a", "b"}, Action::Misuse, "only one folder can be given");
    row("two dictionaries", {"kelmor.crc", "a/kelmor.crc"}, Action::Misuse,
        "only one folder can be given");
}

void TestCommandLine::parse() {
    QFETCH(QStringList, args);
    QFETCH(int, action);
    QFETCH(QString, folder);
    QFETCH(QString, problem);
    std::vector<QByteArray> bytes = {"kelmor-editor"};
    for (const QString& arg : args)
        bytes.push_back(arg.toUtf8());
    std::vector<const char*> argv;
    for (const QByteArray& arg : bytes)
        argv.push_back(arg.constData());
    argv.push_back(nullptr);
    const kelmor::CommandLineRequest got =
        kelmor::parseCommandLine(static_cast<int>(bytes.size()), argv.data());
    QCOMPARE(static_cast<int>(got.action), action);
    if (got.action == Action::Run) QCOMPARE(QString::fromStdString(got.folder), folder);
    if (got.action == Action::Misuse) QCOMPARE(QString::fromStdString(got.problem), problem);
}

void TestCommandLine::ends_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args"); // "DIR" is a folder with a kelmor.crc
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // the start of standard output, %1 the program's name
    QTest::addColumn<QString>("err"); // the first line of standard error
    for (const QString& program : programs) {
        const auto row = [&](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(nameOf(program) + ": " + name)) << program;
        };
        const QString usage = "Usage: %1 [--help] [--version] [FOLDER | FOLDER/kelmor.crc]\n";
        row("--help") << QStringList{"--help"} << 0 << usage << QString();
        row("-h") << QStringList{"-h"} << 0 << usage << QString();
        row("--help after a folder that is not there")
            << QStringList{"no-such-folder", "--help"} << 0 << usage << QString();
        row("--version") << QStringList{"--version"} << 0
                         << QString("%1 (kelmor) " KELMOR_VERSION "\n") << QString();
        row("an unknown option") << QStringList{"--frobnicate"} << 2 << QString()
                                 << "%1: unknown option --frobnicate";
        row("an unknown short option")
            << QStringList{"-x", "DIR"} << 2 << QString() << "%1: unknown option -x";
        row("a Qt option without its value") << QStringList{"DIR", "-platform"} << 2 << QString()
                                             << "%1: option -platform needs a value";
        row("an empty folder name")
            << QStringList{""} << 2 << QString() << "%1: an empty folder name";
        row("two folders") << QStringList{"DIR", "DIR"} << 2 << QString()
                           << "%1: only one folder can be given";
        row("a folder that is not there")
            << QStringList{"no-such-folder"} << 2 << QString()
            << "%1: cannot work in no-such-folder: No such file or directory";
        row("a dictionary in a folder that is not there")
            << QStringList{"no-such-folder/kelmor.crc"} << 2 << QString()
            << "%1: cannot work in no-such-folder: No such file or directory";
        row("a file that is not a folder")
            << QStringList{"DIR/kelmor.crc.txt"} << 2 << QString()
            << "%1: cannot work in DIR/kelmor.crc.txt: Not a directory";
    }
}

void TestCommandLine::ends() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkdir("words"));
    QFile::copy(QFINDTESTDATA("tst_command_line.cpp"), top.filePath("words/kelmor.crc"));
    QFile::copy(QFINDTESTDATA("tst_command_line.cpp"), top.filePath("words/kelmor.crc.txt"));
    for (QString& arg : args)
        arg.replace("DIR", "words");
    const QString name = nameOf(program);

    QProcess process;
    process.setProcessEnvironment(noDisplay(top.path()));
    process.setWorkingDirectory(top.path());
    process.start(program, args);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString said = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QStringList complaint =
        QString::fromLocal8Bit(process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(process.exitCode(), status);
    if (status == 0) {
        QVERIFY2(said.startsWith(out.arg(name)), qPrintable(said));
        QCOMPARE(complaint, QStringList());
        return;
    }
    // Misuse says what was wrong and how to call the program, on standard
    // error only.
    QCOMPARE(said, QString());
    QCOMPARE(complaint.size(), 2);
    QCOMPARE(complaint[0], err.arg(name).replace("DIR", "words"));
    QVERIFY2(complaint[1].startsWith("Usage: " + name + " "), qPrintable(complaint[1]));
}

void TestCommandLine::runs_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args"); // run from TOP, which holds the folder "my words"
    QTest::addColumn<QString>("folder");   // where the program then works, relative to TOP
    for (const QString& program : programs) {
        const auto row = [&](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(nameOf(program) + ": " + name)) << program;
        };
        row("no folder") << QStringList{"-platform", "offscreen"} << QString(".");
        row("a folder") << QStringList{"-platform", "offscreen", "my words"} << QString("my words");
        row("the dictionary in a folder")
            << QStringList{"my words/kelmor.crc", "-platform", "offscreen"} << QString("my words");
        row("the dictionary here")
            << QStringList{"kelmor.crc", "-platform", "offscreen"} << QString(".");
        row("a folder that starts with a dash")
            << QStringList{"-platform", "offscreen", "--", "-dash"} << QString("-dash");
        // What a session manager adds on a restart, and the usual options of
        // the toolkit, around the folder.
        row("Qt's options") << QStringList{"-session", "1a2b3c_4", "-platform",     "offscreen",
                                           "-style",   "Fusion",   "-name",         "kelmor",
                                           "-reverse", "my words", "-qwindowtitle", "Words"}
                            << QString("my words");
    }
}

void TestCommandLine::runs() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, folder);
    QTemporaryDir top;
    for (const char* name : {"my words", "-dash"}) {
        QVERIFY(QDir(top.path()).mkdir(name));
        QFile::copy(QFINDTESTDATA("tst_command_line.cpp"),
                    top.filePath(QString::fromLatin1(name) + "/kelmor.crc"));
    }
    const QString expected = QFileInfo(top.filePath(folder)).canonicalFilePath();

    QProcess process;
    process.setProcessEnvironment(noDisplay(top.path()));
    process.setWorkingDirectory(top.path());
    process.start(program, args);
    QVERIFY(process.waitForStarted());
    // The folder is taken before the window is made; with its window made
    // (offscreen) and still running, the program took Qt's options.
    QTRY_VERIFY_WITH_TIMEOUT(madeItsWindow(top.path()) || process.state() == QProcess::NotRunning,
                             10000);
    const bool running = process.state() == QProcess::Running;
    QCOMPARE(workingDirectoryOf(process), running ? expected : QString());
    process.kill();
    process.waitForFinished();
    QVERIFY2(running, process.readAllStandardError().constData());
}

// A row for each program.
static void eachProgram() {
    QTest::addColumn<QString>("program");
    for (const QString& program : programs)
        QTest::newRow(qPrintable(nameOf(program))) << program;
}

void TestCommandLine::closedStandardStreams_data() {
    eachProgram();
}

// Started with its standard streams closed (`2>&-`), a program must not let
// the next file it opens take their numbers: its own messages would go into
// the dictionary, or into the display's connection, which then hangs.
void TestCommandLine::closedStandardStreams() {
    QFETCH(QString, program);
    QTemporaryDir top;
    const QString dictionary = top.filePath("kelmor.crc");
    QVERIFY(QFile::copy(QFINDTESTDATA("tst_command_line.cpp"), dictionary));
    QFile original(dictionary);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();

    QProcess process;
    process.setProcessEnvironment(noDisplay(top.path()));
    process.setWorkingDirectory(top.path());
    process.setChildProcessModifier([] {
        for (int fd = 0; fd <= 2; ++fd)
            ::close(fd);
    });
    process.start(program, {"-platform", "offscreen"});
    QVERIFY(process.waitForStarted());
    const auto streams = [&] {
        QStringList targets;
        for (int fd = 0; fd <= 2; ++fd)
            targets << QFile::symLinkTarget(
                QStringLiteral("/proc/%1/fd/%2").arg(process.processId()).arg(fd));
        return targets;
    };
    const QStringList null(3, QStringLiteral("/dev/null"));
    // Once the window is up (offscreen), the dictionary has been read.
    QTRY_COMPARE_WITH_TIMEOUT(workingDirectoryOf(process),
                              QFileInfo(top.path()).canonicalFilePath(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(streams(), null, 10000);
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QFile after(dictionary);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QVERIFY(after.readAll() == before);
}

void TestCommandLine::refusalSaysWhy_data() {
    eachProgram();
}

// A load the box refuses with its usual text also says why on
// standard error, before the box shows.
void TestCommandLine::refusalSaysWhy() {
    QFETCH(QString, program);
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkdir("kelmor.crc"));
    QProcess process;
    process.setProcessEnvironment(noDisplay(top.path()));
    process.setWorkingDirectory(top.path());
    process.start(program, {"-platform", "offscreen"});
    QVERIFY(process.waitForStarted());
    QByteArray said;
    const QByteArray want = QFile::encodeName(nameOf(program)) + ": kelmor.crc is a folder\n";
    QTRY_VERIFY_WITH_TIMEOUT((said += process.readAllStandardError()).contains(want), 10000);
    process.kill();
    process.waitForFinished();
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
