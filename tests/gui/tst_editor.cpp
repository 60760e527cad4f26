#include "gui_support.h"

#include "editor/form1.h"
#include "platform/loading_notice.h"
#include "platform/window_load.h"

#include "core/dictionary_file.h"
#include "core/file/sys_calls.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unistd.h>

using namespace kelmor;
using kelmor::editor::TForm1;
using kelmor::testing::AccessibleEvents;
using kelmor::testing::cp;
using kelmor::testing::nextTabStop;
using kelmor::testing::readFile;
using kelmor::testing::typeText;
using kelmor::testing::u8;

namespace {

const std::string sample = cp(" cat - кошка \r\n dog - собака \r\n hot dog - хот-дог \r\n");

struct Editor : kelmor::testing::Window<TForm1> {
    using Window::Window;
    void add(const QString& word, const QString& translation) {
        form->Edit1->setText(word);
        form->Edit3->setText(translation);
        QTest::mouseClick(form->Button2, Qt::LeftButton);
    }
};

} // namespace

class TestEditor : public QObject {
    Q_OBJECT
  private slots:
    void startsWithTheFile();
    void startsWithoutTheFile();
    void geometry_data();
    void geometry();
    void labelWidths_data();
    void labelWidths();
    void scrollBarsBelowTheDesignSize();
    void staticLook();
    void searchThroughTheWindow();
    void enterPressesTheFocusedButtonOnly();
    void addAndDeleteThroughTheButtons();
    void fieldTextIsStoredAsTyped();
    void userSelectionShowsTheEntry();
    void startsWithLinesSharingLongBeginnings();
    void closeSequence_data();
    void closeSequence();
    void closeWithRealQuestionBox_data();
    void closeWithRealQuestionBox();
    void failedSaveKeepsTheWindowOpen();
    void waitCursorWhileLoadingAndSaving();
    void loadingNoticeForALargeFile();
    void firstScreenOfALargeFileInOrder_data();
    void firstScreenOfALargeFileInOrder();
    void firstScreenOfAFileOutOfOrder();
    void saveAfterAFailedLoadKeepsTheFile();
    void sessionEnd_data();
    void sessionEnd();
    void rescueAtStart_data();
    void rescueAtStart();
};

void TestEditor::startsWithTheFile() {
    Editor e(&sample);
    QCOMPARE(e.dictionary.list().count(), 3);
    QCOMPARE(e.form->ListBox1->model()->data(e.form->ListBox1->model()->index(0, 0)).toString(),
             u8(" cat - кошка "));
    QCOMPARE(e.memo(), QString()); // the design's "Memo1" never shows
    QCOMPARE(e.dictionary.SearchCursor, -1);
    QCOMPARE(e.dictionary.list().SelectedIndex(), -1);
    QVERIFY(e.boxes.calls.isEmpty());
    QCOMPARE(e.form->focusWidget(), e.form->Button1);
    QCOMPARE(e.form->windowTitle(), "Form1");
    // Screen readers announce it as a window, by its title.
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(e.form.get());
    QCOMPARE(frame->role(), QAccessible::Window);
    QCOMPARE(frame->text(QAccessible::Name), "Form1");
    QCOMPARE(e.form->windowIconText(), applicationTitle()); // the task bar's name
    // The offscreen screen is 800 x 600: the design's place would reach past it.
    QVERIFY(e.form->screen()->availableGeometry().contains(e.form->frameGeometry()));
}

void TestEditor::startsWithoutTheFile() {
    Editor e(nullptr);
    QCOMPARE(e.boxes.texts(), QStringList{"Cannot open file kelmor.crc."});
    QCOMPARE(e.boxes.calls.front().kind, BoxKind::Error);
    QCOMPARE(e.boxes.windowVisible, QList<bool>{false}); // before the window shows
    QVERIFY(e.form->isVisible());
    QCOMPARE(e.dictionary.list().count(), 0);
    QCOMPARE(e.memo(), QString());

    // Nothing pressed: closing asks nothing and writes nothing.
    QVERIFY(e.form->close());
    QCOMPARE(e.boxes.calls.size(), 1);
    QVERIFY(!QFile::exists("kelmor.crc"));
}

void TestEditor::geometry_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect"); // an empty size: a label, which sizes itself
    QTest::newRow("Label1") << "Label1" << QRect(40, 16, 0, 0);
    QTest::newRow("Edit2") << "Edit2" << QRect(32, 32, 217, 21);
    QTest::newRow("Button1") << "Button1" << QRect(264, 24, 113, 33);
    QTest::newRow("Label10") << "Label10" << QRect(384, 32, 0, 0);
    QTest::newRow("Label2") << "Label2" << QRect(424, 16, 0, 0);
    QTest::newRow("Memo1") << "Memo1" << QRect(416, 32, 273, 177);
    QTest::newRow("ListBox1") << "ListBox1" << QRect(24, 88, 361, 217);
    QTest::newRow("Button3") << "Button3" << QRect(40, 312, 169, 33);
    QTest::newRow("Label6") << "Label6" << QRect(416, 256, 0, 0);
    QTest::newRow("Image1") << "Image1" << QRect(592, 216, 97, 121);
    QTest::newRow("Label9") << "Label9" << QRect(24, 368, 660, 13);
    QTest::newRow("Label3") << "Label3" << QRect(232, 400, 0, 0);
    QTest::newRow("Label4") << "Label4" << QRect(40, 424, 0, 0);
    QTest::newRow("Edit1") << "Edit1" << QRect(32, 440, 305, 21);
    QTest::newRow("Label8") << "Label8" << QRect(352, 440, 0, 0);
    QTest::newRow("Label5") << "Label5" << QRect(408, 424, 0, 0);
    QTest::newRow("Edit3") << "Edit3" << QRect(384, 440, 297, 21);
    QTest::newRow("Button2") << "Button2" << QRect(304, 472, 113, 33);
    QTest::newRow("Label7") << "Label7" << QRect(0, 512, 0, 0);
}

void TestEditor::geometry() {
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    Editor e(&sample);
    e.verifyPlace(name, rect);
    // Enlarging the window only adds space at the right and bottom.
    e.form->resize(1000, 800);
    QCoreApplication::processEvents();
    e.verifyPlace(name, rect);
}

void TestEditor::labelWidths_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width"); // the design's, except where no free font gets there
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<QString>("neighbour"); // the control right of it on its line
    QTest::newRow("Label1") << "Label1" << 57 << 2 << QString();
    QTest::newRow("Label2") << "Label2" << 75 << 2 << QString();
    QTest::newRow("Label10") << "Label10" << 25 << 2 << "Memo1";
    QTest::newRow("Label6") << "Label6" << 149 << 2 << QString();
    // The design's 260 is out of reach of every free sans serif at 16 pixels;
    // 245 is the closest found.
    QTest::newRow("Label3") << "Label3" << 245 << 2 << QString();
    QTest::newRow("Label4") << "Label4" << 30 << 2 << "Label5";
    QTest::newRow("Label8") << "Label8" << 25 << 2 << "Edit3";
    QTest::newRow("Label5") << "Label5" << 42 << 2 << QString();
}

void TestEditor::labelWidths() {
    QFETCH(QString, name);
    QFETCH(int, width);
    QFETCH(int, tolerance);
    QFETCH(QString, neighbour);
    Editor e(&sample);
    e.verifyLabelWidth(name, width, tolerance, neighbour);
}

void TestEditor::scrollBarsBelowTheDesignSize() {
    Editor e(&sample);
    const auto bars = [&](int width, int height) { return e.scrollBarsAt(width, height); };
    QCOMPARE(e.form->size(), QSize(711, 529)); // the client size chosen for the first show
    QCOMPARE(bars(711, 529), qMakePair(false, false));
    QCOMPARE(bars(689, 525), qMakePair(false, false));
    QCOMPARE(bars(688, 600), qMakePair(true, false));
    QCOMPARE(bars(800, 524), qMakePair(false, true));
    QCOMPARE(bars(300, 200), qMakePair(true, true));

    // Scrolled, the controls keep their places in the client area.
    e.form->scrollArea()->horizontalScrollBar()->setValue(100);
    QCOMPARE(e.form->Button1->pos(), QPoint(264, 24));
}

void TestEditor::staticLook() {
    Editor e(&sample);
    TForm1& f = *e.form;
    QCOMPARE(f.Label1->text(), u8("ввод слова"));
    QCOMPARE(f.Button1->text(), u8("искать в словаре"));
    QCOMPARE(f.Button2->text(), u8("добавить слово"));
    QCOMPARE(f.Button3->text(), u8("удалить выделенное слово"));
    QCOMPARE(f.Label9->text(), QString(110, u'_'));
    // The underscores reach across the whole band.
    QVERIFY(f.Label9->fontMetrics().horizontalAdvance(f.Label9->text()) >= f.Label9->width());
    QCOMPARE(f.Label9->palette().color(QPalette::Window), f.palette().color(QPalette::Highlight));
    QCOMPARE(f.Button3->cursor().shape(), Qt::ForbiddenCursor);
    QCOMPARE(f.Label10->font().pixelSize(), 19);
    QVERIFY(f.Label10->font().bold());
    QCOMPARE(f.Label3->font().pixelSize(), 16);
    QCOMPARE(f.Label1->font().pixelSize(), 11);
    QVERIFY(f.Image1->isHidden());
    QVERIFY(f.Label6->isHidden());
    QVERIFY(!f.Image1->pixmap().isNull());
    QCOMPARE(f.Image1->pixmap().size(), QSize(100, 125));

    // Tab order, and what assistive tools call each control.
    const QList<QWidget*> order = {f.Button1, f.ListBox1, f.Edit1, f.Button2,
                                   f.Edit2,   f.Memo1,    f.Edit3, f.Button3};
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(nextTabStop(order[i])->objectName(), order[(i + 1) % order.size()]->objectName());
    QCOMPARE(f.Edit2->accessibleName(), u8("ввод слова"));
    QCOMPARE(f.Edit1->accessibleName(), u8("слово"));
    QCOMPARE(f.Edit3->accessibleName(), u8("перевод"));
    QCOMPARE(f.Memo1->accessibleName(), u8("перевод слова"));
    QVERIFY(!f.ListBox1->accessibleName().isEmpty());

    // They read the window line by line, without the band and the arrows.
    QCOMPARE(e.readingOrder(),
             QStringList({"Label1", "Label2", "Edit2", "Button1", "Memo1", "ListBox1", "Label6",
                          "Image1", "Button3", "Label3", "Label4", "Label5", "Edit1", "Edit3",
                          "Button2", "Label7"}));
}

void TestEditor::searchThroughTheWindow() {
    Editor e(&sample);
    QVERIFY(QTest::qWaitForWindowActive(e.form.get()));
    AccessibleEvents events(e.form->ListBox1);
    e.search("dog");
    QCOMPARE(e.memo(), u8(" dog - собака \n"));
    QCOMPARE(e.dictionary.list().SelectedIndex(), 1);
    // A screen reader reads the entry found; the keyboard stays on the button.
    QCOMPARE(events.take(QAccessible::Focus), QList<int>{1});
    QCOMPARE(e.form->focusWidget(), e.form->Button1);
    e.search("dog"); // goes on after the last match: the last entry, cursor back to -1
    QCOMPARE(e.memo(), u8(" hot dog - хот-дог \n"));
    QCOMPARE(e.dictionary.SearchCursor, -1);
    e.search(u8("кошка"));
    QCOMPARE(e.memo(), u8(" cat - кошка \n"));
    QVERIFY(e.boxes.calls.isEmpty());

    // A fruitless walk: the message, then the last entry selected while the
    // display keeps what it showed (the program's selection shows nothing).
    e.search("bird");
    QCOMPARE(e.boxes.texts(), QStringList{u8("Не найдено")});
    QCOMPARE(e.boxes.calls.front().kind, BoxKind::Plain);
    QCOMPARE(e.dictionary.list().SelectedIndex(), 2);
    QCOMPARE(e.memo(), u8(" cat - кошка \n"));

    // Case counts.
    e.search("Dog");
    QCOMPARE(e.boxes.calls.size(), 2);
}

void TestEditor::enterPressesTheFocusedButtonOnly() {
    const std::string twoSpaces = " a  - b \r\n c - d \r\n";
    Editor e(&twoSpaces);
    QVERIFY(QTest::qWaitForWindowActive(e.form.get()));
    // Right after start Button1 has the focus: Enter searches for the empty
    // text, which finds an entry holding two spaces.
    QTest::keyClick(e.form->windowHandle(), Qt::Key_Return);
    QCOMPARE(e.memo(), " a  - b \n");

    e.form->Edit2->setFocus();
    e.form->Edit2->setText("c");
    QTest::keyClick(e.form->windowHandle(), Qt::Key_Return);
    QCOMPARE(e.memo(), " a  - b \n");
    QVERIFY(e.boxes.calls.isEmpty());
}

void TestEditor::addAndDeleteThroughTheButtons() {
    Editor e(&sample);
    e.clickRow(1); // " dog - собака "
    e.add("bird", u8("птица"));
    QCOMPARE(e.entry(0), " bird - \xEF\xF2\xE8\xF6\xE0 ");
    QCOMPARE(e.form->Edit1->text(), QString());
    QCOMPARE(e.form->Edit3->text(), QString());
    QCOMPARE(e.dictionary.ChangeCount, 1);
    QCOMPARE(e.entry(e.dictionary.list().SelectedIndex()), " dog - \xF1\xEE\xE1\xE0\xEA\xE0 ");
    QCOMPARE(e.memo(), u8(" dog - собака \n"));

    // An empty field: the message, both fields emptied, the press counted.
    e.add("word", "");
    QCOMPARE(e.boxes.texts(), QStringList{u8("поля не заполнены")});
    QCOMPARE(e.form->Edit1->text(), QString());
    QCOMPARE(e.dictionary.list().count(), 4);
    QCOMPARE(e.dictionary.ChangeCount, 2);

    // Delete the selected entry; a second press finds nothing selected.
    QTest::mouseClick(e.form->Button3, Qt::LeftButton);
    QCOMPARE(e.dictionary.list().count(), 3);
    QCOMPARE(e.dictionary.list().SelectedIndex(), -1);
    QVERIFY(e.form->ListBox1->selectionModel()->selectedRows().isEmpty());
    QTest::mouseClick(e.form->Button3, Qt::LeftButton);
    QCOMPARE(e.dictionary.list().count(), 3);
    QCOMPARE(e.dictionary.ChangeCount, 4);
    QCOMPARE(e.memo(), u8(" dog - собака \n")); // the display keeps the deleted entry
}

void TestEditor::fieldTextIsStoredAsTyped() {
    Editor e(nullptr);
    e.boxes.calls.clear();
    e.form->Edit1->setFocus();
    typeText(e.form->Edit1, u8("һөҕүҥ 中"));
    QCOMPARE(e.form->Edit1->text(), "hO5YN ");
    e.form->Edit3->insert(u8("перевод\nвторая строка"));
    QCOMPARE(e.form->Edit3->text(), u8("перевод"));
    QTest::mouseClick(e.form->Button2, Qt::LeftButton);
    QCOMPARE(e.entry(0), " hO5YN  - \xEF\xE5\xF0\xE5\xE2\xEE\xE4 ");
    QVERIFY(e.boxes.calls.isEmpty()); // a dropped character is a beep, not a message
}

void TestEditor::userSelectionShowsTheEntry() {
    Editor e(&sample);
    e.clickRow(2);
    QCOMPARE(e.memo(), u8(" hot dog - хот-дог \n"));
    e.form->ListBox1->setFocus();
    QTest::keyClick(e.form->ListBox1, Qt::Key_Up);
    QCOMPARE(e.memo(), u8(" dog - собака \n"));
    QTest::keyClick(e.form->ListBox1, Qt::Key_Home);
    QCOMPARE(e.memo(), u8(" cat - кошка \n"));
    QVERIFY(e.boxes.calls.isEmpty());
}

void TestEditor::startsWithLinesSharingLongBeginnings() {
    // Out of order, so the load sorts lines that share megabytes: each shared
    // byte is a step of the sort, which must not cost stack.
    const std::string ten(10'000'000, 'w'), six(600'000, 'a');
    const std::string file = " " + ten + "x\r\n " + six + "b\r\n " + ten + "\r\n " + six + "\r\n";
    Editor e(&file);
    QVERIFY(e.boxes.calls.isEmpty());
    QCOMPARE(e.dictionary.list().count(), 4);
    const std::string expected[] = {" " + six, " " + six + "b", " " + ten, " " + ten + "x"};
    for (int row = 0; row < 4; ++row)
        QVERIFY2(e.entry(row) == expected[row], qPrintable(QString::number(row)));
    e.clickRow(3);
    QVERIFY(e.form->Memo1->bytes() == expected[3] + "\n");
}

void TestEditor::closeSequence_data() {
    QTest::addColumn<int>("presses"); // delete presses before the close
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("written");
    const QString question = u8("Внесены новые слова. Сохранить ли их?");
    QTest::newRow("nothing pressed") << 0 << true << QStringList() << false;
    // A delete press with nothing selected changes nothing, yet counts.
    QTest::newRow("yes") << 1 << true << QStringList{question, u8("Изменения сохранены")} << true;
    QTest::newRow("no") << 1 << false << QStringList{question} << false;
}

void TestEditor::closeSequence() {
    QFETCH(int, presses);
    QFETCH(bool, answerYes);
    QFETCH(QStringList, boxes);
    QFETCH(bool, written);
    const std::string unsorted = cp(" dog - собака \n cat - кошка ");
    Editor e(&unsorted, {answerYes});
    for (int i = 0; i < presses; ++i)
        QTest::mouseClick(e.form->Button3, Qt::LeftButton);
    QVERIFY(e.form->close());
    QCOMPARE(e.boxes.texts(), boxes);
    if (!boxes.isEmpty()) QCOMPARE(e.boxes.calls.front().caption, "Confirm");
    if (boxes.size() > 1) QCOMPARE(e.boxes.calls.back().caption, applicationTitle());
    const std::string sorted =
        std::string(" cat - \xEA\xEE\xF8\xEA\xE0 \r\n") + " dog - \xF1\xEE\xE1\xE0\xEA\xE0 \r\n";
    QCOMPARE(readFile("kelmor.crc"), written ? sorted : unsorted);
}

// A load or a save on a large dictionary takes a moment: the wait cursor says
// so while the file is read or written, and goes with them.
void TestEditor::waitCursorWhileLoadingAndSaving() {
    std::vector<std::string> seen;
    sys::setFaultHook([&](sys::Call c) {
        if (c == sys::Call::Read || c == sys::Call::Write) {
            const QCursor* cursor = QGuiApplication::overrideCursor();
            seen.push_back(cursor && cursor->shape() == Qt::WaitCursor ? "wait" : "none");
        }
        return sys::Fault{};
    });
    const std::string file = cp(" dog - собака \r\n cat - кошка \r\n");
    Editor e(&file, {true});
    QVERIFY(!seen.empty());
    QVERIFY2(std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s == "wait"; }),
             "a read without the wait cursor");
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    seen.clear();
    QTest::mouseClick(e.form->Button3, Qt::LeftButton);
    QVERIFY(e.form->close());
    sys::setFaultHook({});
    QVERIFY(std::count(seen.begin(), seen.end(), "wait") > 0);
    QCOMPARE(std::count(seen.begin(), seen.end(), "none"), 0);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

// A file large enough to take a while to load: a notice says so on screen
// while it loads, and is gone once the window is there. A small one gets none.
void TestEditor::loadingNoticeForALargeFile() {
    auto noticeShown = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "LoadingNotice" && w->isVisible()) return true;
        return false;
    };
    for (const bool large : {false, true}) {
        LoadingNotice::setThreshold(large ? 16 : std::int64_t{16} << 20);
        std::vector<bool> seen;
        sys::setFaultHook([&](sys::Call c) {
            if (c == sys::Call::Read) seen.push_back(noticeShown());
            return sys::Fault{};
        });
        {
            Editor e(&sample, {true});
            sys::setFaultHook({});
            QVERIFY(!seen.empty());
            QCOMPARE(std::count(seen.begin(), seen.end(), true),
                     large ? std::ptrdiff_t(seen.size()) : 0);
            QVERIFY(!noticeShown());
            QCOMPARE(e.dictionary.list().count(), 3);
        }
    }
    LoadingNotice::setThreshold(std::int64_t{16} << 20);
    QCOMPARE(LoadingNotice::text(), u8("Загрузка словаря…"));
}

void TestEditor::firstScreenOfALargeFileInOrder_data() {
    QTest::addColumn<bool>("readFails"); // the rest of the file, once the first screen shows
    QTest::newRow("loads") << false;
    QTest::newRow("read fails") << true;
}

// A large file in order, as saves leave it: the window shows its first lines
// while the rest is read, then the whole list in the start state. Should the
// rest fail, the window goes again: the error box comes before the window.
void TestEditor::firstScreenOfALargeFileInOrder() {
    QFETCH(bool, readFails);
    std::string file;
    for (int i = 0; file.size() < (std::size_t{32} << 20); ++i)
        file += " w" + std::to_string(10'000'000 + i) + " - t \r\n";
    const int lines = static_cast<int>(std::count(file.begin(), file.end(), '\n'));
    // The load's first read is the first screen's; the rest waits for the
    // window to show it.
    std::atomic<bool> firstScreen{false};
    std::atomic<int> reads{0};
    sys::setFaultHook([&](sys::Call c) {
        if (c != sys::Call::Read || reads++ == 0) return sys::Fault{};
        for (int i = 0; i < 2000 && !firstScreen; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return readFails ? sys::Fault{EIO} : sys::Fault{};
    });
    QTimer watch;
    QString shown;
    connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<TForm1*>(w);
            if (!form || !form->isVisible()) continue;
            const QAbstractItemModel* rows = form->ListBox1->model();
            if (rows->rowCount() > 0 && rows->rowCount() < lines) {
                shown = rows->data(rows->index(0, 0)).toString();
                firstScreen = true;
            }
        }
    });
    watch.start(5);
    {
        Editor e(&file);
        sys::setFaultHook({});
        watch.stop();
        QVERIFY(firstScreen);
        QCOMPARE(shown, " w10000000 - t ");
        QCOMPARE(e.dictionary.list().count(), readFails ? 0 : lines);
        QCOMPARE(e.boxes.texts(), readFails ? QStringList{"Stream read error."} : QStringList{});
        if (readFails) QCOMPARE(e.boxes.windowVisible, QList<bool>{false});
        QCOMPARE(e.dictionary.list().SelectedIndex(), -1);
        QCOMPARE(e.dictionary.SearchCursor, -1);
    }
}

// Whether every thread of this process but the calling one sleeps.
bool othersAsleep() {
    const QString self = QString::number(::gettid());
    for (const QString& task :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task == self) continue;
        QFile stat("/proc/self/task/" + task + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue; // ended meanwhile
        const QByteArray line = stat.readAll();
        const qsizetype end = line.lastIndexOf(')'); // after the thread's name
        if (end >= 0 && line.mid(end + 2, 1) == "R") return false;
    }
    return true;
}

// A file out of order whose first screen is known before the window is
// made, as the program's start goes: the window shows it at once, with no
// loading notice, and the rest of the load, which waits meanwhile, goes on
// once the window is painted.
void TestEditor::firstScreenOfAFileOutOfOrder() {
    const kelmor::testing::WorkDir dir;
    kelmor::testing::BoxRecorder boxes;
    std::string file;
    for (int i = 0; i < 200'000; ++i)
        file += " w" + std::to_string((i * 7919) % 200'000 + 100'000) + " - t \r\n";
    kelmor::testing::writeFile("kelmor.crc", file);
    LoadingNotice::setThreshold(16);
    // Seen by the window's thread: the first screen shown, a notice shown.
    std::atomic<bool> made{false}, firstScreen{false}, notice{false};
    std::atomic<int> before{0}, rest{0}; // reads before and after the window was made
    // The rest is read only once the window shows the first screen.
    sys::setFaultHook([&](sys::Call c) {
        if (c != sys::Call::Read) return sys::Fault{};
        ++(made ? rest : before);
        for (int i = 0; made && i < 2000 && !firstScreen; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return sys::Fault{};
    });
    kelmor::Dictionary dictionary;
    {
        const kelmor::EarlyLoad early(dictionary, kelmor::Recovery::Restore);
        // Once its first screen is told, the load waits for the window:
        // the process's other threads all sleep.
        for (int still = 0, i = 0; still < 4 && i < 400; ++i) {
            QTest::qWait(25);
            still = before > 0 && othersAsleep() ? still + 1 : 0;
        }
        made = true;
        TForm1 form(dictionary);
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "LoadingNotice" && w->isVisible()) notice = true;
            const int rows = form.ListBox1->model()->rowCount();
            if (form.isVisible() && rows > 0 && rows < 200'000) firstScreen = true;
        });
        watch.start(5);
        form.runCreate();
        sys::setFaultHook({});
        QCOMPARE(boxes.texts(), QStringList{});
        QCOMPARE(dictionary.list().count(), 200'000);
        QCOMPARE(dictionary.list().at(0), " w100000 - t ");
    }
    LoadingNotice::setThreshold(std::int64_t{16} << 20);
    QVERIFY(rest > 0);
    QVERIFY(firstScreen);
    QVERIFY(!notice);
}

void TestEditor::closeWithRealQuestionBox_data() {
    QTest::addColumn<bool>("escape"); // else: closed by its title bar
    QTest::newRow("esc") << true;
    QTest::newRow("title bar") << false;
}

void TestEditor::closeWithRealQuestionBox() {
    QFETCH(bool, escape);
    Editor e(&sample);
    setBoxAnswerer({}); // the real boxes
    QTest::mouseClick(e.form->Button3, Qt::LeftButton);
    QString text;
    kelmor::testing::onNextModal([&](QWidget* box) {
        text = static_cast<QMessageBox*>(box)->text();
        if (escape)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close();
    });
    QVERIFY(e.form->close());
    QCOMPARE(text, u8("Внесены новые слова. Сохранить ли их?"));
    QCOMPARE(readFile("kelmor.crc"), sample);
}

// The window opens empty when the file cannot be read; the word added then
// goes into the file, which keeps every entry it had.
void TestEditor::saveAfterAFailedLoadKeepsTheFile() {
    fileOptions().maxFileSize = 16;
    Editor e(&sample, {true, true});
    fileOptions() = FileOptions{};
    QCOMPARE(e.boxes.texts(), QStringList{"File too large: kelmor.crc."});
    QCOMPARE(e.dictionary.list().count(), 0);
    e.add("bird", u8("птица"));
    QVERIFY(e.form->close());
    QCOMPARE(e.boxes.texts().last(), u8("Изменения сохранены"));
    QCOMPARE(readFile("kelmor.crc"), cp(" bird - птица \r\n") + sample);
}

void TestEditor::failedSaveKeepsTheWindowOpen() {
    Editor e(&sample, {true, true});
    e.add("bird", u8("птица"));
    QFile::setPermissions("kelmor.crc", QFile::ReadOwner | QFile::ReadGroup);

    QVERIFY(!e.form->close());
    QVERIFY(e.form->isVisible());
    QCOMPARE(e.boxes.texts(), QStringList({u8("Внесены новые слова. Сохранить ли их?"),
                                           "Cannot create file kelmor.crc."}));
    QCOMPARE(e.boxes.calls.back().kind, BoxKind::Error);
    QCOMPARE(e.dictionary.list().count(), 4);
    QCOMPARE(e.dictionary.ChangeCount, 1);
    QCOMPARE(readFile("kelmor.crc"), sample);

    // A write that fails part-way: "Stream write error", the old file kept.
    QFile::setPermissions("kelmor.crc", QFile::ReadOwner | QFile::WriteOwner);
    sys::setFaultHook([](sys::Call call) {
        return call == sys::Call::Write ? sys::Fault{ENOSPC} : sys::Fault{};
    });
    e.boxes.answerNext(true);
    QVERIFY(!e.form->close());
    sys::setFaultHook({});
    QCOMPARE(e.boxes.texts().last(), "Stream write error.");
    QCOMPARE(readFile("kelmor.crc"), sample);

    // The next close asks again and, now that saving works, saves.
    QVERIFY(e.form->close());
    QCOMPARE(e.boxes.texts().last(), u8("Изменения сохранены"));
    QCOMPARE(e.dictionary.list().count(), 4);
    QVERIFY(readFile("kelmor.crc").starts_with(" bird - "));
}

void TestEditor::sessionEnd_data() {
    QTest::addColumn<bool>("mayAsk"); // whether the session manager lets us ask
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("mayEnd");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("kept"); // the file that holds the entries afterwards
    const QString question = u8("Внесены новые слова. Сохранить ли их?");
    QTest::newRow("asked, yes") << true << true << false << true
                                << QStringList{question, u8("Изменения сохранены")} << "kelmor.crc";
    QTest::newRow("asked, no") << true << false << false << true << QStringList{question}
                               << QString();
    QTest::newRow("asked, the save fails")
        << true << true << true << false << QStringList{question, "Cannot create file kelmor.crc."}
        << QString();
    QTest::newRow("no questions allowed")
        << false << true << false << true << QStringList() << "kelmor.crc.save";
}

void TestEditor::sessionEnd() {
    QFETCH(bool, mayAsk);
    QFETCH(bool, answerYes);
    QFETCH(bool, readOnly);
    QFETCH(bool, mayEnd);
    QFETCH(QStringList, boxes);
    QFETCH(QString, kept);
    Editor e(&sample, {answerYes});
    e.add("bird", u8("птица"));
    if (readOnly) QFile::setPermissions("kelmor.crc", QFile::ReadOwner);
    QCOMPARE(e.form->endSession(mayAsk), mayEnd);
    QCOMPARE(e.boxes.texts(), boxes);
    const std::string withBird = cp(" bird - птица \r\n") + sample;
    QCOMPARE(readFile("kelmor.crc"), kept == "kelmor.crc" ? withBird : sample);
    QCOMPARE(readFile("kelmor.crc.save"), kept == "kelmor.crc.save" ? withBird : "<missing>");

    // Once the session's request is answered, the window's close asks
    // nothing more; after a failed save it asks again.
    QVERIFY(e.form->close());
    QCOMPARE(e.boxes.texts(), mayEnd ? boxes : boxes + QStringList{boxes.front()});
    // Nor does the ending path write anything after that close.
    e.form->endUnasked();
    QCOMPARE(readFile("kelmor.crc.save"), kept == "kelmor.crc.save" ? withBird : "<missing>");
}

// A rescue newer than the file is offered after the load (and its error box):
// taken in, the list shows it and the close's save writes it; declined, all
// stays as it was and the next start offers it again. After a failed load
// there is no telling what it changes: the box only says where it is.
void TestEditor::rescueAtStart_data() {
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<bool>("tooLarge"); // the load fails on an existing file
    QTest::addColumn<bool>("takeIn");
    QTest::addColumn<QStringList>("boxes"); // at start; {found} names the rescue
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("saved"); // the close asked, and wrote the rescue's list
    const QString asked = u8("{found} (добавлено: %1, удалено: %2). Внести их в словарь?");
    QTest::newRow("taken in") << true << false << true << QStringList{asked.arg(1).arg(1)} << 3
                              << true;
    QTest::newRow("declined") << true << false << false << QStringList{asked.arg(1).arg(1)} << 3
                              << false;
    QTest::newRow("no file") << false << false << true
                             << QStringList{"Cannot open file kelmor.crc.", asked.arg(3).arg(0)}
                             << 3 << true;
    QTest::newRow("the load failed")
        << true << true << true << QStringList{"File too large: kelmor.crc.", u8("{found}.")} << 0
        << false;
}

void TestEditor::rescueAtStart() {
    QFETCH(bool, hasFile);
    QFETCH(bool, tooLarge);
    QFETCH(bool, takeIn);
    QFETCH(QStringList, boxes);
    QFETCH(int, entries);
    QFETCH(bool, saved);
    // The file less " hot dog", with " bird".
    const std::string rescue = cp(" bird - птица \r\n cat - кошка \r\n dog - собака \r\n");
    if (tooLarge) fileOptions().maxFileSize = 16;
    Editor e(hasFile ? &sample : nullptr, {takeIn, true},
             [&] { kelmor::testing::plantRescue(rescue); });
    fileOptions() = FileOptions{};
    QCOMPARE(e.boxes.texts(), boxes.replaceInStrings("{found}", kelmor::testing::rescueNamed()));
    QCOMPARE(e.boxes.windowVisible, QList<bool>(boxes.size(), false));
    QCOMPARE(e.dictionary.list().count(), entries);
    if (takeIn && entries > 0) QCOMPARE(e.entry(0), cp(" bird - птица "));
    QCOMPARE(e.memo(), QString());
    QCOMPARE(e.dictionary.SearchCursor, -1);
    QCOMPARE(e.dictionary.list().SelectedIndex(), -1);
    QCOMPARE(readFile("kelmor.crc"), hasFile ? sample : "<missing>");

    QVERIFY(e.form->close());
    QCOMPARE(e.boxes.texts().size(), boxes.size() + (saved ? 2 : 0));
    QCOMPARE(readFile("kelmor.crc"), saved ? rescue : hasFile ? sample : "<missing>");
    QCOMPARE(readFile("kelmor.crc.save"), rescue); // left as it was

    // The next start offers it again only while kelmor.crc is older.
    e.boxes.calls.clear();
    Dictionary again;
    TForm1 next(again);
    next.runCreate();
    QCOMPARE(e.boxes.texts().filter(kelmor::testing::rescueNamed()).size(), saved ? 0 : 1);
}

QTEST_MAIN(TestEditor)
#include "tst_editor.moc"
