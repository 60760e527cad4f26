// The editor's window over a large file, under Qt Test's benchmark harness
// on the offscreen platform. It prints figures and checks none: on a shared
// machine a time is no pass or fail. The large file comes from
// KELMOR_BENCH_FILE, by default the one bench/run-table makes (made here
// with the same generator when it is missing).
//
//   start-up   the window's process from its start to the first paint of
//              the list (with rows, when the file has any), with an empty
//              file and with the large one, beside the core's load time;
//   memory     the window's peak memory with the large file less that with
//              the empty one, beside kelmor-bench's peak_rss_mb;
//   presses    the work of one scroll, search, add and delete press in the
//              window, and of one key that moves the list's selection,
//              repaint included (QBENCHMARK).
//
// Then, on its own small file each (KELMOR_BENCH_LONG_MB, by default 1,10,100):
//
//   long entry the list's first paint with an entry of that many megabytes;
//              the press that shows it (a click on its row, both repaints
//              included); a repaint of the list and the display with it shown;
//              a Page Down in the display; Ctrl+Home then Ctrl+End in it.
//              Each for an entry of words and for one with no blank at all.

#include "editor/form1.h"

#include "core/dictionary_file.h"
#include "platform/message_boxes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using kelmor::editor::TForm1;

namespace {

// The process's own peak memory in KiB. VmHWM, not ru_maxrss: the latter
// survives exec and so would count the memory of the process that started
// this one.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// Child mode: starts the editor as its main() does in the current folder and
// reports once the list has painted, with rows when the file has any.
int firstPaint(int argc, char** argv) {
    kelmor::TApplication app(argc, argv);
    kelmor::setBoxAnswerer([](const kelmor::BoxCall&) { return false; });
    kelmor::Dictionary dictionary;
    TForm1 form(dictionary);
    struct Watch : QObject {
        TForm1* form;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && form->isVisible()) {
                const bool hasRows = form->ListBox1->model()->rowCount() > 0;
                if (hasRows || form->dictionary().list().count() == 0) {
                    // After this paint has finished.
                    QTimer::singleShot(0, [] {
                        std::printf("painted peak_kib=%ld\n", peakKiB());
                        std::fflush(stdout);
                        std::_Exit(0);
                    });
                }
            }
            return false;
        }
    } watch;
    watch.form = &form;
    form.ListBox1->viewport()->installEventFilter(&watch);
    app.CreateForm(form);
    return app.Run();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double msSince(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// megabytes of words of two to nine letters, Latin and Cyrillic, one space
// apart, or with no space at all: a line that can only break anywhere.
std::string longEntry(int megabytes, bool blanks) {
    std::mt19937 rng(megabytes);
    std::string entry;
    const std::size_t size = static_cast<std::size_t>(megabytes) << 20;
    entry.reserve(size + 16);
    while (entry.size() < size) {
        const bool cyrillic = rng() % 2;
        for (unsigned n = 2 + rng() % 8; n > 0; --n)
            entry.push_back(static_cast<char>(cyrillic ? 0xE0 + rng() % 32 : 'a' + rng() % 26));
        if (blanks) entry.push_back(' ');
    }
    entry.resize(size);
    return entry;
}

} // namespace

class WindowBench : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void startUpAndMemory();
    void scrollPress();
    void listMovePress_data();
    void listMovePress();
    void searchPress();
    void addPress();
    void deletePress();
    void cleanupTestCase();

  private:
    void repaint();

    QString file_;
    QTemporaryDir emptyDir_, fileDir_;
    QString previousDir_;
    std::unique_ptr<kelmor::Dictionary> dictionary_;
    std::unique_ptr<TForm1> form_;
    std::mt19937 rng_{20261231};
};

void WindowBench::initTestCase() {
    file_ = qEnvironmentVariable("KELMOR_BENCH_FILE", QStringLiteral(KELMOR_BENCH_DATA));
    if (!QFile::exists(file_) && !qEnvironmentVariableIsSet("KELMOR_BENCH_FILE")) {
        QVERIFY(QDir().mkpath(QFileInfo(file_).path()));
        QCOMPARE(QProcess::execute(QStringLiteral(KELMOR_MAKE_DICTIONARY_BIN),
                                   {QStringLiteral("1000000"), file_}),
                 0);
    }
    if (!QFile::exists(file_)) QSKIP(qPrintable("no " + file_));
    QFile(emptyDir_.filePath("kelmor.crc")).open(QIODevice::WriteOnly);
    QVERIFY(QFile::copy(file_, fileDir_.filePath("kelmor.crc")));
    kelmor::setBoxAnswerer([](const kelmor::BoxCall&) { return false; });

    previousDir_ = QDir::currentPath();
    QDir::setCurrent(fileDir_.path());
    dictionary_ = std::make_unique<kelmor::Dictionary>();
    form_ = std::make_unique<TForm1>(*dictionary_);
    form_->OnClose = nullptr;
    form_->runCreate();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void WindowBench::cleanupTestCase() {
    form_.reset();
    dictionary_.reset();
    if (!previousDir_.isEmpty()) QDir::setCurrent(previousDir_);
    kelmor::setBoxAnswerer({});
}

void WindowBench::repaint() {
    form_->ListBox1->viewport()->repaint();
    form_->Memo1->repaint();
}

void WindowBench::startUpAndMemory() {
    const QString self = QCoreApplication::applicationFilePath();
    auto startOnce = [&](const QString& dir, long& peak) {
        QProcess child;
        child.setWorkingDirectory(dir);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer t;
        t.start();
        child.start(self, {QStringLiteral("--first-paint")});
        if (!child.waitForReadyRead(60000)) return -1.0;
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        const QString line = QString::fromUtf8(child.readAllStandardOutput());
        peak =
            QRegularExpression(QStringLiteral("peak_kib=(\\d+)")).match(line).captured(1).toLong();
        child.waitForFinished(10000);
        return ms;
    };
    std::vector<double> emptyMs, fileMs, loadMs;
    std::vector<double> emptyPeak, filePeak;
    for (int round = 0; round < 5; ++round) {
        long peak = 0;
        emptyMs.push_back(startOnce(emptyDir_.path(), peak));
        emptyPeak.push_back(peak / 1024.0);
        fileMs.push_back(startOnce(fileDir_.path(), peak));
        filePeak.push_back(peak / 1024.0);
        kelmor::Dictionary session;
        const auto t = std::chrono::steady_clock::now();
        kelmor::LoadDictionary(session);
        loadMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                .count());
    }

    // The core's own figure, from kelmor-bench under /usr/bin/time so that
    // its ru_maxrss is its own and not this process's.
    QProcess core;
    core.start(QStringLiteral("/usr/bin/time"), {QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                 QStringLiteral(KELMOR_BENCH_BIN), file_});
    core.waitForFinished(120000);
    const QString coreLine = QString::fromUtf8(core.readAllStandardOutput()).trimmed();
    const double corePeak = QRegularExpression(QStringLiteral("peak_rss_mb=([0-9.]+)"))
                                .match(coreLine)
                                .captured(1)
                                .toDouble();

    const double empty = median(emptyMs), withFile = median(fileMs), load = median(loadMs);
    const double memory = median(filePeak) - median(emptyPeak);
    std::printf("window start-up: empty file %.1f ms, large file %.1f ms, core load %.1f ms; "
                "allowed %.1f ms (empty + load + 250), %s\n",
                empty, withFile, load, empty + load + 250,
                withFile <= empty + load + 250 ? "met" : "MISSED");
    std::printf(
        "window memory: %.1f MB with the file less %.1f MB empty = %.1f MB; core peak_rss_mb %.1f; "
        "ratio %.2f (at most 1.1), %s\n",
        median(filePeak), median(emptyPeak), memory, corePeak, memory / corePeak,
        memory <= 1.1 * corePeak ? "met" : "MISSED");
    std::fflush(stdout);
}

void WindowBench::scrollPress() {
    QScrollBar* bar = form_->ListBox1->verticalScrollBar();
    QBENCHMARK {
        bar->setValue(static_cast<int>(rng_() % static_cast<unsigned>(bar->maximum() + 1)));
        repaint();
    }
}

void WindowBench::listMovePress_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("back"); // the key that moves back, so the walk never sticks at an end
    QTest::newRow("Down/Up") << int(Qt::Key_Down) << int(Qt::Key_Up);
    QTest::newRow("PageDown/PageUp") << int(Qt::Key_PageDown) << int(Qt::Key_PageUp);
    QTest::newRow("End/Home") << int(Qt::Key_End) << int(Qt::Key_Home);
}

void WindowBench::listMovePress() {
    QFETCH(int, key);
    QFETCH(int, back);
    kelmor::TListBox* box = form_->ListBox1;
    box->setFocus();
    dictionary_->list().setSelectedIndex(dictionary_->list().count() / 2);
    bool forward = true;
    QBENCHMARK {
        QTest::keyClick(box, static_cast<Qt::Key>(forward ? key : back));
        forward = !forward;
        repaint();
    }
}

void WindowBench::searchPress() {
    // A word that stands alone in about one entry of 170: each press walks
    // on to the next.
    form_->Edit2->setText(QString::fromUtf8("ба"));
    QBENCHMARK {
        form_->Button1->click();
        repaint();
    }
}

void WindowBench::addPress() {
    int n = 0;
    QBENCHMARK {
        form_->Edit1->setText(QString::fromUtf8("окно") + QString::number(++n));
        form_->Edit3->setText(QStringLiteral("window"));
        form_->Button2->click();
        repaint();
    }
}

void WindowBench::deletePress() {
    QBENCHMARK {
        form_->ListBox1->setCurrentIndex(form_->ListBox1->model()->index(
            static_cast<int>(rng_() % static_cast<unsigned>(dictionary_->list().count())), 0));
        dictionary_->list().selectByUser(form_->ListBox1->currentIndex().row());
        form_->Button3->click();
        repaint();
    }
}

// The editor's window over a file of two short entries around one long one.
class LongEntryBench : public QObject {
    Q_OBJECT
  private slots:
    void longEntry_data();
    void longEntry();
};

void LongEntryBench::longEntry_data() {
    QTest::addColumn<int>("megabytes");
    QTest::addColumn<bool>("blanks");
    const QStringList sizes =
        qEnvironmentVariable("KELMOR_BENCH_LONG_MB", QStringLiteral("1,10,100")).split(u',');
    for (const QString& mb : sizes) {
        QTest::newRow(qPrintable(mb + " MB of words")) << mb.toInt() << true;
        QTest::newRow(qPrintable(mb + " MB unbroken")) << mb.toInt() << false;
    }
}

void LongEntryBench::longEntry() {
    QFETCH(int, megabytes);
    QFETCH(bool, blanks);
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    {
        std::ofstream file("kelmor.crc", std::ios::binary);
        file << " a - b \r\n m" << ::longEntry(megabytes, blanks) << "\r\n z - y \r\n";
    }
    kelmor::Dictionary dictionary;
    auto form = std::make_unique<TForm1>(dictionary);
    form->OnClose = nullptr;
    form->runCreate();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QAbstractItemView* list = form->ListBox1;
    auto repaint = [&] {
        list->viewport()->repaint();
        form->Memo1->repaint();
    };
    QElapsedTimer first;
    first.start();
    list->viewport()->repaint(); // the list's first paint, with the long row
    const double listPaint = msSince(first);
    QCoreApplication::processEvents();

    auto clickRow = [&](int row) {
        const QRect r = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
        repaint();
    };
    auto timed = [](const auto& press, int rounds) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer t;
            t.start();
            press();
            ms.push_back(msSince(t));
        }
        return median(ms);
    };
    const int rounds = qEnvironmentVariableIntValue("KELMOR_BENCH_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("KELMOR_BENCH_ROUNDS")
                           : (megabytes >= 100 ? 3 : 5);
    // Each show follows a show of a short entry, as a user moving through the list does.
    std::vector<double> shows;
    for (int i = 0; i < rounds; ++i) {
        clickRow(0);
        QElapsedTimer t;
        t.start();
        clickRow(1);
        shows.push_back(msSince(t));
    }
    QVERIFY(dictionary.display().size() > (std::size_t{1} << 20) * megabytes);
    const double paint = timed(repaint, rounds);
    const double scroll = timed(
        [&] {
            QTest::keyClick(form->Memo1, Qt::Key_PageDown);
            form->Memo1->repaint();
        },
        rounds);
    const double end = timed(
        [&] {
            QTest::keyClick(form->Memo1, Qt::Key_Home, Qt::ControlModifier);
            QTest::keyClick(form->Memo1, Qt::Key_End, Qt::ControlModifier);
            form->Memo1->repaint();
        },
        rounds);
    std::printf("long entry %d MB %s: list's first paint %.1f ms; show %.1f ms, paint %.1f ms, "
                "scroll %.1f ms, to the end %.1f ms\n",
                megabytes, blanks ? "of words" : "unbroken", listPaint, median(shows), paint,
                scroll, end);
    std::fflush(stdout);
    form.reset();
    QDir::setCurrent(previous);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--first-paint") return firstPaint(argc, argv);
    QApplication app(argc, argv);
    // Test functions named on the command line pick the class that has them.
    QStringList named;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') named << QString::fromLocal8Bit(argv[i]).section(u':', 0, 0);
    auto wanted = [&](const QObject& bench) {
        return named.isEmpty() || std::any_of(named.begin(), named.end(), [&](const QString& f) {
                   return bench.metaObject()->indexOfMethod(qPrintable(f + "()")) >= 0;
               });
    };
    // The long entries first: a skipped initTestCase (no large file) would
    // leave the next class skipped too.
    int failed = 0;
    LongEntryBench longEntries;
    if (wanted(longEntries)) failed |= QTest::qExec(&longEntries, argc, argv);
    WindowBench bench;
    if (wanted(bench)) failed |= QTest::qExec(&bench, argc, argv);
    return failed;
}

#include "window_bench.moc"
