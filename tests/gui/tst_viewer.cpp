/*
 * Drives the viewer's real window over a three-entry dictionary and checks what it shows, says and
 * leaves on disk. Each case builds its own Viewer, with kelmor.crc holding the sample or, given a
 * null pointer, without that file. Searches, clicks and keys go to the form, and the results are
 * read back from the memo, the recorded boxes, the Dictionary and the folder. StderrCapture adds
 * the process's standard error for the case that starts with a rescue file.
 */
#include "gui_support.h"

#include "viewer/form1.h"

#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

using namespace kelmor;
using kelmor::testing::cp;
using kelmor::testing::nextTabStop;
using kelmor::testing::readFile;
using kelmor::testing::u8;
using kelmor::viewer::TForm1;

namespace {

// Out of order and with bare LF line ends, so a save would show at once.
const std::string sample = cp(" dog - собака \n cat - кошка \n hot dog - хот-дог ");

using Viewer = kelmor::testing::Window<TForm1>;

// What the program writes to its standard error while it lives.
class StderrCapture {
  public:
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
        // Text already buffered belongs to the old target, so it is flushed before descriptor 2 is
        // switched to the temporary file.
        std::fflush(stderr);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    // A copy would restore descriptor 2 and close the same FILE a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Ends the capture: descriptor 2 is put back first, then the file is read from its start.
    // Later output goes to the old target, and a second call returns the same text.
    QString text() {
        restore();
        std::rewind(file_);
        QByteArray out;
        char buf[4096];
        // The last chunk is usually short, so only n bytes are appended: 5000 bytes arrive as
        // 4096, then 904, then a read of 0 ends the loop.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            out.append(buf, static_cast<qsizetype>(n));
        return QString::fromLocal8Bit(out);
    }

  private:
    void restore() {
        // Runs from both text() and the destructor; the second call must not close a descriptor
        // number that may since have been reused.
        if (saved_ < 0) return;
        // Flushed while descriptor 2 still points at the file, or the tail of the captured text
        // would land in the old target.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    // Duplicate of the earlier descriptor 2, or -1 once it has been put back.
    int saved_;
};

} // namespace

class TestViewer : public QObject {
    Q_OBJECT
  private slots:
    void startsWithTheFile();
    void startsWithoutTheFile();
    void geometry_data();
    void geometry();
    void labelWidths_data();
    void labelWidths();
    void scrollBarsBelowTheDesignSize();
    void searchAndShow();
    void neverWritesTheFile_data();
    void neverWritesTheFile();
    void tellsWhereTheRescueIs();
};

void TestViewer::startsWithTheFile() {
    Viewer v(&sample);
    QCOMPARE(v.dictionary.list().count(), 3);
    // The sample begins with dog, so cat in row 0 shows that loading sorts the list.
    QCOMPARE(std::string(v.dictionary.list().at(0)), cp(" cat - кошка "));
    QCOMPARE(v.memo(), QString());
    QVERIFY(v.boxes.calls.isEmpty());
    QCOMPARE(v.form->focusWidget(), v.form->Button1);
    QCOMPARE(v.form->windowTitle(), "Form1");
    // Screen readers announce it as a window, by its title.
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(v.form.get());
    QCOMPARE(frame->role(), QAccessible::Window);
    QCOMPARE(frame->text(QAccessible::Name), "Form1");
    QCOMPARE(v.form->windowIconText(), applicationTitle());
    // isHidden() is true only for a widget hidden itself, not for one merely inside a hidden
    // parent.
    QVERIFY(v.form->Image1->isHidden());
    QVERIFY(v.form->Label6->isHidden());
    QCOMPARE(v.form->Label4->font().pixelSize(), 16);
    QVERIFY(v.form->Label4->font().bold());
    QCOMPARE(v.form->Edit2->accessibleName(), u8("ввод слова"));
    QCOMPARE(v.form->Memo1->accessibleName(), u8("перевод слова"));

    const QList<QWidget*> order = {v.form->Button1, v.form->ListBox1, v.form->Edit2, v.form->Memo1};
    // The modulo closes the ring: after Memo1, the last, Tab must lead back to Button1.
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(nextTabStop(order[i])->objectName(), order[(i + 1) % order.size()]->objectName());

    // Assistive tools read the window as it stands on the screen, line by
    // line, without the arrow.
    QCOMPARE(v.readingOrder(), QStringList({"Label1", "Label2", "Edit2", "Button1", "Memo1",
                                            "ListBox1", "Label6", "Image1", "Label3"}));
}

void TestViewer::startsWithoutTheFile() {
    Viewer v(nullptr);
    QCOMPARE(v.boxes.texts(), QStringList{"Cannot open file kelmor.crc."});
    // One entry for each box: false means the box came up before the window was on the screen.
    QCOMPARE(v.boxes.windowVisible, QList<bool>{false});
    QCOMPARE(v.dictionary.list().count(), 0);
    QCOMPARE(v.memo(), QString());
    QCOMPARE(v.form->focusWidget(), v.form->Button1);
    v.search("x"); // an empty list: nothing happens
    // Still only the box from the start, so the search added no "not found" message.
    QCOMPARE(v.boxes.calls.size(), 1);
    QCOMPARE(v.dictionary.SearchCursor, -1);
}

void TestViewer::geometry_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect"); // an empty size: a label, which sizes itself
    QTest::newRow("Label1") << "Label1" << QRect(40, 16, 0, 0);
    QTest::newRow("Label2") << "Label2" << QRect(424, 16, 0, 0);
    QTest::newRow("Image1") << "Image1" << QRect(576, 232, 97, 121);
    QTest::newRow("Label6") << "Label6" << QRect(416, 248, 0, 0);
    QTest::newRow("Label3") << "Label3" << QRect(16, 376, 0, 0);
    QTest::newRow("Label4") << "Label4" << QRect(368, 40, 0, 0);
    QTest::newRow("Button1") << "Button1" << QRect(248, 32, 113, 33);
    QTest::newRow("ListBox1") << "ListBox1" << QRect(16, 96, 353, 217);
    QTest::newRow("Edit2") << "Edit2" << QRect(16, 40, 217, 21);
    QTest::newRow("Memo1") << "Memo1" << QRect(400, 32, 265, 177);
}

void TestViewer::geometry() {
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    Viewer v(&sample);
    v.verifyPlace(name, rect);
    // Exactly the ten controls of the design, and nothing to add or delete with.
    QCOMPARE(v.form->client()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(),
             10);
}

void TestViewer::labelWidths_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width"); // the design's
    QTest::addColumn<QString>("neighbour");
    QTest::newRow("Label1") << "Label1" << 57 << QString();
    QTest::newRow("Label2") << "Label2" << 75 << QString();
    // The arrow is the tight one: 368 + 21 ends at 389, just 11 pixels before Memo1 at 400.
    QTest::newRow("Label4") << "Label4" << 21 << "Memo1";
    QTest::newRow("Label6") << "Label6" << 149 << QString();
}

void TestViewer::labelWidths() {
    QFETCH(QString, name);
    QFETCH(int, width);
    QFETCH(QString, neighbour);
    Viewer v(&sample);
    v.verifyLabelWidth(name, width, 2, neighbour);
}

void TestViewer::scrollBarsBelowTheDesignSize() {
    Viewer v(&sample);
    // The pair is the horizontal bar, then the vertical one. The limits are 665 by 389, smaller
    // than the opening size: at exactly that size there is no bar, and one pixel less in a
    // direction brings its bar. The other side is kept roomy, so that one bar cannot cause the
    // other.
    const auto bars = [&](int width, int height) { return v.scrollBarsAt(width, height); };
    QCOMPARE(v.form->size(), QSize(688, 394));
    QCOMPARE(bars(688, 394), qMakePair(false, false));
    QCOMPARE(bars(665, 389), qMakePair(false, false));
    QCOMPARE(bars(664, 500), qMakePair(true, false));
    QCOMPARE(bars(800, 388), qMakePair(false, true));
}

// Sorted, the rows are cat, dog, hot dog. Searching "dog" therefore stops at row 1, then at row 2,
// where it matches inside the entry, then wraps round to row 1. A failed search leaves the memo as
// it was.
void TestViewer::searchAndShow() {
    Viewer v(&sample);
    v.search("dog");
    QCOMPARE(v.memo(), u8(" dog - собака \n"));
    v.search("dog");
    QCOMPARE(v.memo(), u8(" hot dog - хот-дог \n"));
    v.search("dog"); // from the top again
    QCOMPARE(v.memo(), u8(" dog - собака \n"));
    v.search("bird");
    QCOMPARE(v.boxes.texts(), QStringList{u8("Не найдено")});
    QCOMPARE(v.memo(), u8(" dog - собака \n"));

    v.clickRow(0);
    QCOMPARE(v.memo(), u8(" cat - кошка \n"));
    v.form->ListBox1->setFocus();
    // Moving the selection by keyboard must show the entry just as a mouse click does.
    QTest::keyClick(v.form->ListBox1, Qt::Key_End);
    QCOMPARE(v.memo(), u8(" hot dog - хот-дог \n"));
}

void TestViewer::neverWritesTheFile_data() {
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<bool>("work"); // searches and selections before the close
    QTest::newRow("file, close at once") << true << false;
    QTest::newRow("file, after work") << true << true;
    QTest::newRow("no file, after work") << false << true;
}

void TestViewer::neverWritesTheFile() {
    QFETCH(bool, withFile);
    QFETCH(bool, work);
    Viewer v(withFile ? &sample : nullptr);
    // Time and folder listing are taken after the load, so they cover the work and the close.
    // Hidden names are listed too, so a leftover temporary file would show.
    const QDateTime modified = QFileInfo("kelmor.crc").lastModified();
    const QStringList before =
        QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (work) {
        v.search("dog");
        v.search("none");
        v.clickRow(1);
        // Pressed with a row selected; ChangeCount staying 0 below shows that the key deletes
        // nothing.
        QTest::keyClick(v.form->ListBox1, Qt::Key_Backspace);
    }
    // Counted after the work, because a missing file or a failed search has already brought up
    // boxes of its own.
    const qsizetype boxesBefore = v.boxes.calls.size();
    QVERIFY(v.form->close());
    QCOMPARE(v.boxes.calls.size(), boxesBefore); // no question, no message
    QCOMPARE(v.dictionary.ChangeCount, 0);
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    if (withFile) {
        QCOMPARE(readFile("kelmor.crc"), sample);
        // Equal bytes alone would not reveal a rewrite with the same content; the time does.
        QCOMPARE(QFileInfo("kelmor.crc").lastModified(), modified);
    } else {
        QVERIFY(!QFile::exists("kelmor.crc"));
    }
}

// Started from a menu, its standard error goes nowhere a person looks: a box
// says where the editor's unsaved words are, before the window. The viewer
// shows the file as it is and writes nothing.
void TestViewer::tellsWhereTheRescueIs() {
    const std::string rescue = cp(" bird - птица \r\n");
    // Must exist before the viewer, whose start writes the message looked for at the end.
    StderrCapture err;
    auto v = std::make_unique<Viewer>(&sample, QList<bool>{},
                                      [&] { kelmor::testing::plantRescue(rescue); });
    const QString named = kelmor::testing::rescueNamed();
    QCOMPARE(v->boxes.texts(),
             QStringList{named + u8(". Внести их в словарь предложит редактор.")});
    QCOMPARE(v->boxes.calls.front().kind, BoxKind::Plain);
    QCOMPARE(v->boxes.windowVisible, QList<bool>{false});
    // Still the sample's three: the bird entry in the rescue is announced but not taken in.
    QCOMPARE(v->dictionary.list().count(), 3);
    const QStringList files =
        QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY(v->form->close());
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), files);
    QCOMPARE(readFile("kelmor.crc"), sample);
    QCOMPARE(readFile("kelmor.crc.save"), rescue);
    // Resolved before the viewer is torn down, since canonicalFilePath() returns an empty string
    // for a file it cannot find.
    const QString path = QFileInfo("kelmor.crc.save").canonicalFilePath();
    // The viewer goes first, so that whatever it writes on its way out is captured too.
    v.reset();
    QVERIFY2(err.text().contains(path + " holds changes of an earlier session"),
             qPrintable(err.text()));
}

QTEST_MAIN(TestViewer)
#include "tst_viewer.moc"
