/*
 * Drives the platform layer's widgets, text conversion, window placement and message boxes with
 * real events, and compares what they store, draw and report to accessibility tools. Tests with
 * several cases take their rows from a matching _data slot; the rest build their own widgets. The
 * list tests share a fixture holding a list and its box, and check the index kept by the list, the
 * selection in the view and the count of OnClick signals separately, because a program's selection
 * changes the first two but not the third. The tests of real message boxes register a callback
 * first and then open the box, since the call returns only once the callback has closed it.
 */
#include "gui_support.h"

#include "platform/application.h"
#include "platform/controls.h"
#include "platform/cp1251.h"
#include "platform/entry_list_model.h"
#include "platform/field_text.h"
#include "platform/form.h"
#include "platform/list_box.h"
#include "platform/memo.h"
#include "platform/window_slot.h"

#include "core/errors.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelmor;
using kelmor::testing::AccessibleEvents;
using kelmor::testing::onNextModal;
using kelmor::testing::rowsReportedFocused;
using kelmor::testing::typeText;

// Lets std::string travel through Qt Test's data tables: addColumn and QFETCH below move the
// values through Qt's metatype system. It has to stand at global scope and ahead of the first use.
Q_DECLARE_METATYPE(std::string)

class TestPlatform : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls the private slots in the order they are declared here. A slot whose name ends
    // in _data is not a test itself: it fills the table for the slot of the same name without the
    // suffix, which then runs once per row.
    void decodesEveryByte();
    void encodesWhatItDecodes();
    void placedOnScreen_data();
    void placedOnScreen();
    void slotFolderNotOwnPassedOver_data();
    void slotFolderNotOwnPassedOver();
    void applicationTitle_data();
    void applicationTitle();
    void finalPeriod_data();
    void finalPeriod();
    void fieldKeepsOnlyStorableText_data();
    void fieldKeepsOnlyStorableText();
    void fieldHasNoLengthLimit();
    void modelFollowsTheList();
    void byteDrawnAlikeInListAndDisplay_data();
    void byteDrawnAlikeInListAndDisplay();
    void listRunsOnClickForUserSelectionsOnly();
    void listKeys_data();
    void listKeys();
    void listTypeAhead();
    void listTypeAheadAsStored_data();
    void listTypeAheadAsStored();
    void listBackspaceInEmptyList();
    void programSelectionScrollsIntoView();
    void listFocusFollowsTheSelection();
    void listRowsForAssistiveTools();
    void buttonClicksOnEnterAndSpace();
    void handlerFailureShowsErrorBox();
    void realPlainBox();
    void realQuestionBox_data();
    void realQuestionBox();
    void realErrorBox();
    void boxesCentredByTheirFrame_data();
    void boxesCentredByTheirFrame();
};

// Decodes all 256 byte values in one string, so that text[b] is the character for byte b. That
// holds only while one byte gives exactly one UTF-16 unit, which is why the size is checked before
// any indexing. The fixed checks cover the hole at 0x98 and some Cyrillic letters and signs, so
// the test still says something where Qt has no converter to compare with.
void TestPlatform::decodesEveryByte() {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const QString text = fromCp1251(all);
    QCOMPARE(text.size(), 256);
    QCOMPARE(text[0x98].unicode(), char16_t(0x0098));
    QCOMPARE(text[0xC0], QChar(u'А'));
    QCOMPARE(text[0xFF], QChar(u'я'));
    QCOMPARE(text[0xA8], QChar(u'Ё'));
    QCOMPARE(text[0xB8], QChar(u'ё'));
    QCOMPARE(text[0xB9], QChar(u'№'));

    // Where the system's own converter knows the code page, every assigned
    // byte must agree with it.
    QStringDecoder system("windows-1251");
    // Qt knows this encoding by name only when built with a suitable converter backend, so its
    // absence skips the comparison and does not fail the test.
    if (!system.isValid()) QSKIP("no system converter for windows-1251");
    for (int b = 0; b < 256; ++b) {
        // No character is assigned to 0x98, so converters are free to differ on it; the value
        // wanted here was already checked above.
        if (b == 0x98) continue;
        const QString expected = system(QByteArray(1, static_cast<char>(b)));
        QCOMPARE(QString(text[b]), expected);
    }
}

// The round trip covers 0x98 too: it decodes to U+0098 and must come back as the same byte, or
// text holding it would change on being saved. The single lookups show the two kinds of answer: a
// byte value, as 0x88 for the euro sign, or -1 for a character with no place in the code page. The
// letter that gives -1 here is one that the entry field replaces by 'h', so that replacement is
// not part of this lookup.
void TestPlatform::encodesWhatItDecodes() {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    QCOMPARE(toCp1251(fromCp1251(all)), all);
    QCOMPARE(cp1251Byte(u'€'), 0x88);
    QCOMPARE(cp1251Byte(u'һ'), -1);
    QCOMPARE(cp1251Byte(0x4E00), -1);
}

// The wanted frame reaches x = 214 + 719 = 933 and y = 104 + 563 = 667. In the row 853 wide it is
// 80 too far right, so x becomes 214 - 80 = 134, while 667 still fits into 682. In a height of 600
// it is 67 too low, so y becomes 104 - 67 = 37. Where the left side is taken, x moves right to
// 300, the first free column.
void TestPlatform::placedOnScreen_data() {
    QTest::addColumn<QRect>("available"); // the screen less its panels
    QTest::addColumn<QRect>("placed");    // where the editor's frame goes
    const QRect design(214, 104, 719, 563);
    QTest::newRow("fits") << QRect(0, 0, 1280, 1024) << design;
    QTest::newRow("fits exactly") << QRect(214, 104, 719, 563) << design;
    // 1280 x 1024 at scale 1.5 is 853 x 682 of the window's pixels.
    QTest::newRow("scale 1.5: past the right")
        << QRect(0, 0, 853, 682) << QRect(134, 104, 719, 563);
    QTest::newRow("past the bottom") << QRect(0, 0, 1280, 600) << QRect(214, 37, 719, 563);
    QTest::newRow("a panel on the left") << QRect(300, 0, 980, 1024) << QRect(300, 104, 719, 563);
    // The frame is larger than 640 x 488 both ways, so moving it cannot help: it shrinks to the
    // free area and takes that area's corner, here 24 pixels down.
    QTest::newRow("scale 2: larger than the screen")
        << QRect(0, 24, 640, 488) << QRect(0, 24, 640, 488);
    QTest::newRow("a second screen at the right")
        << QRect(1280, 0, 800, 600) << QRect(1280, 37, 719, 563);
}

void TestPlatform::placedOnScreen() {
    QFETCH(QRect, available);
    QFETCH(QRect, placed);
    const QRect got = kelmor::placedOnScreen(QRect(214, 104, 719, 563), available);
    QCOMPARE(got, placed);
    // Holds for every row whatever the expected rectangle says, so a row added with a wrong
    // expectation outside the free area cannot pass.
    QVERIFY(available.contains(got));
}

// Each row names one thing that can already occupy the folder's name. The test body matches these
// strings literally, so a new row needs its own branch there, or nothing would be planted and the
// folder of the usual name would be free to use.
void TestPlatform::slotFolderNotOwnPassedOver_data() {
    QTest::addColumn<QString>("planted"); // what stands at kelmor-UID beforehand
    QTest::newRow("another user's folder") << "other user";
    QTest::newRow("a link to a folder of ours") << "link";
    QTest::newRow("a folder others may enter") << "open";
    QTest::newRow("a file") << "file";
}

// A place folder that is not the user's own is never used, and the windows
// are still offset: the slots go to a private folder of another name.
void TestPlatform::slotFolderNotOwnPassedOver() {
    QFETCH(QString, planted);
    // Giving a folder away with chown needs root, so this row is skipped for ordinary users; the
    // other rows plant things a user can make alone.
    if (planted == "other user" && ::geteuid() != 0)
        QSKIP("needs root to make a folder as another user");
    QTemporaryDir tmp;
    // The name carries the effective user id and must match the one takeWindowSlot builds for
    // itself. Otherwise the planted item would stand beside the path under test and not in its
    // way.
    const QByteArray own =
        QFile::encodeName(tmp.filePath("kelmor-" + QString::number(::geteuid())));
    const QByteArray ours = QFile::encodeName(tmp.filePath("ours"));
    if (planted == "other user") {
        QCOMPARE(::mkdir(own, 0700), 0);
        QCOMPARE(::chown(own, 65534, 65534), 0);
    }
    if (planted == "link") {
        QCOMPARE(::mkdir(ours, 0700), 0);
        QCOMPARE(::symlink(ours, own), 0);
    }
    if (planted == "open") {
        QCOMPARE(::mkdir(own, 0700), 0);
        // The mode given to mkdir is cut down by the umask, so 0777 there would commonly end as
        // 0755. A separate chmod sets the bits exactly, making the folder writable by others
        // whatever the umask is.
        QCOMPARE(::chmod(own, 0777), 0);
    }
    if (planted == "file") kelmor::testing::writeFile(QString::fromLocal8Bit(own), "x");

    const std::string tmpDir = QFile::encodeName(tmp.path()).toStdString();
    // Two calls with the same name must give 0 and then 1: the second sees the slot taken by the
    // first. If the fallback folder were chosen anew for each call, or no slot were recorded, both
    // would give 0.
    QCOMPARE(takeWindowSlot("kelmor-editor xcb :5.0", nullptr, tmpDir), 0);
    QCOMPARE(takeWindowSlot("kelmor-editor xcb :5.0", nullptr, tmpDir), 1);
    const QByteArray instead = own + ".1";
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the fallback name would fail the folder
    // check below even if it pointed to a proper folder. The owner and the mode are then read from
    // the same result.
    QCOMPARE(::lstat(instead, &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(st.st_mode & 0777, 0700u);
    // One file for each of the two slots taken above, both in the same fallback folder.
    QCOMPARE(QDir(QString::fromLocal8Bit(instead)).entryList(QDir::Files).size(), 2);
    // Nothing made in the planted folder, nor through the link.
    for (const QByteArray& untouched : {own, ours})
        QVERIFY(QDir(QString::fromLocal8Bit(untouched)).isEmpty());
}

// The rows together fix the rule: drop the folders, cut at the first dot of what remains, keep the
// first letter as it is and put the others in lower case. So "WORDS.NEW.EXE" gives "WORDS" and
// then "Words", while "kelmor-editor" keeps its small first letter. Dots in folder names do not
// count, and a name that begins with a dot leaves nothing.
void TestPlatform::applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "WORDS.EXE"
                           << "Words";
    QTest::newRow("two dots") << "WORDS.NEW.EXE"
                              << "Words";
    QTest::newRow("folder") << "/usr/bin/kelmor-editor"
                            << "kelmor-editor";
    QTest::newRow("mixed case") << "/opt/KeLmOr"
                                << "Kelmor";
    QTest::newRow("dotted folder") << "/a.b/Viewer"
                                   << "Viewer";
    QTest::newRow("one letter") << "X.EXE"
                                << "X";
    QTest::newRow("leading dot") << "/tmp/.hidden"
                                 << "";
    QTest::newRow("cyrillic") << "/tmp/СЛОВАРЬ.EXE"
                              << "Словарь";
}

void TestPlatform::applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(applicationTitleFromPath(path), title);
}

// The rows fit one comparison: a period is added when the last byte, taken as unsigned, is greater
// than '.' (0x2E). Thus '/' (0x2F), digits, '?' and letters gain one, while space, '!', the quote,
// ')' and '.' itself lie at or below it and do not. The 0xFF row fails if the byte is compared as
// a signed char, where it would be -1. An empty message stays empty, having no last byte to look
// at.
void TestPlatform::finalPeriod_data() {
    QTest::addColumn<std::string>("message");
    QTest::addColumn<std::string>("shown");
    QTest::newRow("letter") << std::string("Cannot open file kelmor.crc")
                            << std::string("Cannot open file kelmor.crc.");
    QTest::newRow("digit") << std::string("code 7") << std::string("code 7.");
    QTest::newRow("question") << std::string("why?") << std::string("why?.");
    QTest::newRow("slash") << std::string("a/") << std::string("a/.");
    QTest::newRow("period") << std::string("done.") << std::string("done.");
    QTest::newRow("paren") << std::string("List index out of bounds (-1)")
                           << std::string("List index out of bounds (-1)");
    QTest::newRow("bang") << std::string("stop!") << std::string("stop!");
    QTest::newRow("quote") << std::string("say \"x\"") << std::string("say \"x\"");
    QTest::newRow("space") << std::string("end ") << std::string("end ");
    QTest::newRow("high byte") << std::string("\xff") << std::string("\xff.");
    QTest::newRow("empty") << std::string() << std::string();
}

void TestPlatform::finalPeriod() {
    QFETCH(std::string, message);
    QFETCH(std::string, shown);
    QCOMPARE(withFinalPeriod(message), shown);
}

void TestPlatform::fieldKeepsOnlyStorableText_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("beeps");
    QTest::newRow("plain") << "" << 0 << "cat кот"
                           << "cat кот" << false;
    QTest::newRow("legend small") << "" << 0 << u"һөҕүҥ"_qs << "hO5YN" << false;
    QTest::newRow("legend capital") << "" << 0 << u"ҺӨҔҮҤ"_qs << "hO5YN" << false;
    QTest::newRow("code page extras") << "" << 0 << "€№ё—«»"
                                      << "€№ё—«»" << false;
    QTest::newRow("unassigned 0x98")
        << "" << 0 << QString(QChar(0x98)) << QString(QChar(0x98)) << false;
    QTest::newRow("chinese dropped") << "" << 0 << u"a中b"_qs << "ab" << true;
    // The emoji is two UTF-16 units, a surrogate pair. Both halves must go, or a lone half would
    // be left between x and y.
    QTest::newRow("emoji dropped") << "" << 0 << u"x😀y"_qs << "xy" << true;
    QTest::newRow("greek dropped") << "" << 0 << u"αλφα beta"_qs << " beta" << true;
    // A break ends the insertion, and what follows it is discarded without a beep; the text
    // already in the field stays on both sides. With the cursor at 1 in "ab", only the "x" of
    // "x\ny" goes in, which gives "axb".
    QTest::newRow("paste cut at LF") << "ab" << 1 << "x\ny"
                                     << "axb" << false;
    QTest::newRow("paste cut at CR") << "" << 0 << "one\r\ntwo"
                                     << "one" << false;
    // The explicit length of 3 is needed because fromUtf16 would otherwise stop at the NUL, and
    // the row would insert a plain "a" and test nothing.
    QTest::newRow("paste cut at NUL") << "" << 0 << QString::fromUtf16(u"a\0b", 3) << "a" << false;
    QTest::newRow("leading break") << "keep" << 4 << "\nlost"
                                   << "keep" << false;
    QTest::newRow("spaces kept") << "" << 0 << "  "
                                 << "  " << false;
    QTest::newRow("tab kept") << "" << 0 << "a\tb"
                              << "a\tb" << false;
}

void TestPlatform::fieldKeepsOnlyStorableText() {
    QFETCH(QString, before);
    QFETCH(int, cursor);
    QFETCH(QString, inserted);
    QFETCH(QString, after);
    QFETCH(bool, beeps);
    TEdit edit(nullptr);
    edit.setText(before);
    edit.setCursorPosition(cursor);
    // The signal is named by string because validator() hands back Qt's base class, which has no
    // such signal. The spy is made after the starting text is set, so it counts only what the
    // insertion drops.
    QSignalSpy dropped(edit.validator(), SIGNAL(charactersDropped()));
    edit.insert(inserted); // what a paste does
    QCOMPARE(edit.text(), after);
    QCOMPARE(dropped.isEmpty(), !beeps);
    QCOMPARE(edit.bytes(), toCp1251(after));

    // Typed one key at a time, the text ends up the same, line breaks aside.
    if (std::any_of(inserted.begin(), inserted.end(), [](QChar c) { return !c.isPrint(); })) return;
    // Reached only when every inserted unit is printable: rows with a break, a tab, a NUL, 0x98 or
    // surrogate halves have returned above. A second field is needed because the first already
    // holds the inserted text.
    TEdit typed(nullptr);
    typed.setText(before);
    typed.setCursorPosition(cursor);
    typeText(&typed, inserted);
    QCOMPARE(typed.text(), after);
}

// QLineEdit cuts text at 32767 characters unless told otherwise, so 100000 is well past its
// default. Each letter is the single byte 0xE6 in the code page, so the stored bytes must number
// exactly as many as the characters.
void TestPlatform::fieldHasNoLengthLimit() {
    TEdit edit(nullptr);
    const QString longText(100000, u'ж');
    QGuiApplication::clipboard()->setText(longText);
    edit.paste();
    if (edit.text().isEmpty()) edit.insert(longText); // no clipboard on this platform
    QCOMPARE(edit.text().size(), longText.size());
    QCOMPARE(edit.bytes(), std::string(100000, '\xE6'));
}

namespace {
// A list on its own, shown in a list box, with the core's errors available.
struct ListFixture {
    // The height makes room for five rows of 13, and the page steps expected in the key tests
    // depend on it: a page moves by 4, one less than what is shown. Change the size and those
    // expected rows change too. Entries are given in UTF-8 and stored as code page bytes.
    explicit ListFixture(std::initializer_list<const char*> entries) {
        for (const char* e : entries)
            list.insert(toCp1251(QString::fromUtf8(e)));
        box.resize(200, 13 * 5 + 4);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
    }
    void click(int row, Qt::KeyboardModifiers mods = {}) {
        const QRect r = box.visualRect(box.model()->index(row, 0));
        QTest::mouseClick(box.viewport(), Qt::LeftButton, mods, r.center());
    }
    // Reads the view's own selection model and not the list's index, so a test can tell when the
    // two have drifted apart. It gives -1 for no selection, the same as SelectedIndex().
    int selectedInView() const {
        const auto rows = box.selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.front().row();
    }
    // Must stay declared before the box: the box is built on this list, and members are
    // constructed in order of declaration and destroyed in reverse, so the list exists for the
    // whole life of the box.
    EntryList list;
    TListBox box{list, 13};
};
} // namespace

void TestPlatform::modelFollowsTheList() {
    EntryList list;
    EntryListModel model(list);
    // Checks the model's general contract by itself whenever the model signals a change, so each
    // edit below is also tested for matching row counts and well-formed notices.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    list.insert(toCp1251(u" b - б "));
    list.insert(toCp1251(u" a - а "));
    list.insert(std::string(" \x98\xff "));
    QCOMPARE(model.rowCount(), 3);
    // A rowsInserted notice carries the parent, the first row and the last row, so at(1).at(1)
    // below is the first row of the second notice.
    QCOMPARE(inserted.size(), 3);
    // The second entry lands before the first: the notice says so.
    QCOMPARE(inserted.at(1).at(1).toInt(), 0);
    QCOMPARE(model.data(model.index(0, 0)).toString(), u" a - а "_qs);
    QCOMPARE(model.data(model.index(0, 0), Qt::AccessibleTextRole).toString(), u" a - а "_qs);
    // Every byte is shown, the code page's hole at 0x98 as the replacement
    // character; a screen reader gets the text as decoded.
    bool oddShown = false;
    // The entry of odd bytes is looked for in all rows, so the test does not depend on where the
    // sort order puts it. Both roles have to match in the same row.
    for (int row = 0; row < 3; ++row)
        oddShown |=
            model.data(model.index(row, 0)).toString() == QString::fromUtf16(u" \uFFFDя ") &&
            model.data(model.index(row, 0), Qt::AccessibleTextRole).toString() ==
                QString::fromUtf16(u" \u0098я ");
    QVERIFY(oddShown);
    // Removing one entry is reported as a removed row, whereas replacing the whole text must come
    // as a single reset and not as a run of insertions and removals.
    list.removeAt(0);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(model.rowCount(), 2);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    list.assignText(" z \n y \n");
    QCOMPARE(reset.size(), 1);
    QCOMPARE(model.rowCount(), 2);
    list.clear();
    QCOMPARE(model.rowCount(), 0);
}

namespace {
// What was drawn in area of image, cut to the pixels that differ from the
// background; a null image when nothing was.
QImage inkIn(const QImage& image, const QRect& area, QRgb background) {
    // Starts as a null rectangle, and uniting that with a one-pixel rectangle gives the pixel
    // itself, so the result grows to the tightest box around the ink. Cutting to it removes the
    // position, which lets glyphs drawn at different offsets in two widgets be compared. QRect's
    // bottom() and right() are the last row and column inside, hence <= in the loops.
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != background) ink |= QRect(x, y, 1, 1);
    return ink.isEmpty() ? QImage() : image.copy(ink);
}
} // namespace

// The visible column says whether the byte must leave any ink. For the blank rows both pictures
// are null, so the later comparisons of size and pixels hold trivially and the two null checks do
// the work.
void TestPlatform::byteDrawnAlikeInListAndDisplay_data() {
    QTest::addColumn<std::string>("entry");
    QTest::addColumn<bool>("visible");
    QTest::newRow("a letter") << std::string("\xC6") << true;
    QTest::newRow("the unassigned 0x98") << std::string("\x98") << true;
    QTest::newRow("a tab") << std::string("\t") << false;
    QTest::newRow("a control character") << std::string("\x01") << false;
    QTest::newRow("delete") << std::string("\x7F") << false;
}

// One byte, one glyph: the list and the display draw the same pixels for a
// byte, and a byte no font has a glyph for is drawn visibly or as a blank.
void TestPlatform::byteDrawnAlikeInListAndDisplay() {
    QFETCH(std::string, entry);
    QFETCH(bool, visible);
    EntryList list;
    list.insert(entry);
    TListBox box(list, 16);
    TMemo memo(nullptr);
    for (QWidget* w : {static_cast<QWidget*>(&box), static_cast<QWidget*>(&memo)}) {
        w->resize(120, 60);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
    memo.setBytes(SharedBytes::copyOf(entry));
    const QRgb background = box.palette().color(QPalette::Base).rgb();
    // Ink is told from paper by one background colour for both widgets. If their base colours
    // differed, the whole area of one of them would count as ink.
    QCOMPARE(memo.palette().color(QPalette::Base).rgb(), background);
    const QImage inList = inkIn(box.viewport()->grab().toImage(),
                                box.visualRect(box.model()->index(0, 0)), background);
    const QImage shown =
        inkIn(memo.grab().toImage(), memo.contentsRect().adjusted(2, 2, -2, -2), background);
    QCOMPARE(!inList.isNull(), visible);
    QCOMPARE(!shown.isNull(), visible);
    // Comparing sizes first gives a readable failure. Both pictures are then brought to one
    // format, because QImage treats images of different formats as unequal even when they look the
    // same.
    QCOMPARE(inList.size(), shown.size());
    QCOMPARE(inList.convertToFormat(QImage::Format_RGB32),
             shown.convertToFormat(QImage::Format_RGB32));
}

// The running count separates the sources of a selection. Clicks on a row raise it each time, even
// on the row already selected or with Ctrl held, so it goes 1, 2, 3. Taking the focus, selecting
// from the program and pressing on empty space leave it alone.
void TestPlatform::listRunsOnClickForUserSelectionsOnly() {
    ListFixture f{" a ", " b ", " c "};
    QSignalSpy clicks(&f.box, &TListBox::OnClick);

    // Getting the focus makes a row current in Qt, but it is no selection.
    QWidget other;
    other.show();
    f.box.setFocus(Qt::TabFocusReason);
    QCOMPARE(clicks.size(), 0);
    QCOMPARE(f.list.SelectedIndex(), -1);

    f.click(1);
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(f.list.SelectedIndex(), 1);
    f.click(1); // the selected row again
    QCOMPARE(clicks.size(), 2);
    f.click(1, Qt::ControlModifier); // no way to clear the selection
    QCOMPARE(clicks.size(), 3);
    QCOMPARE(f.list.SelectedIndex(), 1);
    QCOMPARE(f.selectedInView(), 1);

    // The program's selection shows in the view and runs nothing.
    f.list.setSelectedIndex(2);
    // The list and the view have to agree in both directions: a click must reach the list's index,
    // and an index set in the list must reach the view, including -1, which clears the selection.
    QCOMPARE(f.selectedInView(), 2);
    f.list.setSelectedIndex(-1);
    QCOMPARE(f.selectedInView(), -1);
    QCOMPARE(clicks.size(), 3);

    // A press below the last row selects nothing.
    QTest::mouseClick(f.box.viewport(), Qt::LeftButton, {},
                      QPoint(5, f.box.viewport()->height() - 2));
    QCOMPARE(clicks.size(), 3);
}

// The list has 20 rows, 0 to 19, and -1 means nothing is selected. From there a move goes to row
// 0, whichever way it points. Moves stop at the ends and do not wrap. A page is 4 rows, so 0 goes
// to 4 and 10 to 6, while 18 + 4 is held at 19.
void TestPlatform::listKeys_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("action"); // what an assistive tool asks for the same move
    QTest::addColumn<int>("selected");
    using A = QAccessibleActionInterface;
    // An empty action marks a key that has no matching accessibility action; the test then leaves
    // out its second pass.
    const QString none;
    QTest::newRow("down from none") << -1 << int(Qt::Key_Down) << A::increaseAction() << 0;
    QTest::newRow("down") << 3 << int(Qt::Key_Down) << A::increaseAction() << 4;
    QTest::newRow("down at end") << 19 << int(Qt::Key_Down) << A::increaseAction() << 19;
    QTest::newRow("up from none") << -1 << int(Qt::Key_Up) << A::decreaseAction() << 0;
    QTest::newRow("up") << 3 << int(Qt::Key_Up) << A::decreaseAction() << 2;
    QTest::newRow("up at top") << 0 << int(Qt::Key_Up) << A::decreaseAction() << 0;
    QTest::newRow("right") << 3 << int(Qt::Key_Right) << none << 4;
    QTest::newRow("left") << 3 << int(Qt::Key_Left) << none << 2;
    QTest::newRow("home") << 7 << int(Qt::Key_Home) << none << 0;
    QTest::newRow("end") << 7 << int(Qt::Key_End) << none << 19;
    QTest::newRow("page down") << 0 << int(Qt::Key_PageDown) << A::nextPageAction() << 4;
    QTest::newRow("page down from none") << -1 << int(Qt::Key_PageDown) << A::nextPageAction() << 0;
    QTest::newRow("page up") << 10 << int(Qt::Key_PageUp) << A::previousPageAction() << 6;
    QTest::newRow("page down at end") << 18 << int(Qt::Key_PageDown) << A::nextPageAction() << 19;
}

void TestPlatform::listKeys() {
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(QString, action);
    QFETCH(int, selected);
    // The key, and the assistive tool's action where there is one, make the
    // same move: a selection by the user, which runs OnClick.
    for (const bool byAction : {false, true}) {
        if (byAction && action.isEmpty()) break;
        // A new fixture for each pass, so the action starts from the same row as the key did and
        // not from where the key left the selection. The letters a to t are already in sorted
        // order, so row numbers follow them.
        ListFixture f{};
        for (char c = 'a'; c < 'a' + 20; ++c)
            f.list.insert(std::string(1, c));
        f.list.setSelectedIndex(start);
        QSignalSpy clicks(&f.box, &TListBox::OnClick);
        if (byAction) {
            QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&f.box);
            QVERIFY(list->actionInterface()->actionNames().contains(action));
            list->actionInterface()->doAction(action);
        } else {
            QTest::keyClick(&f.box, static_cast<Qt::Key>(key));
        }
        // Expected to be 1 even when the row does not change, as with Down on the last row: the
        // move counts as the user's selection all the same.
        QCOMPARE(clicks.size(), 1);
        QCOMPARE(f.list.SelectedIndex(), selected);
        QCOMPARE(f.selectedInView(), selected);
    }
}

void TestPlatform::listTypeAhead() {
    ListFixture f{" apple ", " Banana ", " band ", " cherry ", " череп "};
    qint64 now = 10000;
    // Time comes from a variable, so pauses between keys are exact and the test neither sleeps nor
    // depends on the machine's speed.
    f.box.setClock([&] { return now; });
    QSignalSpy clicks(&f.box, &TListBox::OnClick);
    // The gap is the pause before the string's first character; the others follow after 100 ms. It
    // is recognised by comparing characters, so strings passed here should not repeat their first
    // one.
    const auto type = [&](const QString& keys, qint64 gap = 100) {
        for (const QChar c : keys) {
            now += c == keys.front() ? gap : 100;
            typeText(&f.box, QString(c));
        }
    };
    const auto selectedEntry = [&] { return fromCp1251(f.list.at(f.list.SelectedIndex())); };

    type(" b");
    QCOMPARE(selectedEntry(), QString::fromUtf16(u" Banana ")); // case does not count
    type("and");
    QCOMPARE(selectedEntry(), QString::fromUtf16(u" band "));
    // Five keys, five signals: space, b, a, n and d each select by the text typed so far. Space
    // finds " apple ", " b" to " ban" stay on " Banana ", and " band" moves on. Keys that leave
    // the row unchanged are counted as well.
    QCOMPARE(clicks.size(), 5);
    QTest::keyClick(&f.box, Qt::Key_Backspace); // " ban" still fits Banana first
    QCOMPARE(selectedEntry(), QString::fromUtf16(u" Banana "));

    // Half a second after the last key the typing starts afresh.
    type(" ч", TListBox::typeAheadGapMs);
    // The pause equals the limit exactly, so reaching it is enough to start afresh. Had the old
    // text been kept, the new keys would have extended " ban" and matched nothing.
    QCOMPARE(selectedEntry(), QString::fromUtf16(u" череп "));
    type("x", TListBox::typeAheadGapMs);
    QCOMPARE(selectedEntry(), QString::fromUtf16(u" череп ")); // nothing starts with "x"

    // Backspace until nothing is typed: the first entry.
    type(" c", TListBox::typeAheadGapMs);
    QCOMPARE(selectedEntry(), QString::fromUtf16(u" cherry "));
    // The first Backspace leaves a lone space, which already fits row 0; the second leaves nothing
    // typed, and that too selects row 0.
    QTest::keyClick(&f.box, Qt::Key_Backspace);
    QTest::keyClick(&f.box, Qt::Key_Backspace);
    QCOMPARE(f.list.SelectedIndex(), 0);
}

// Typed text is matched against what the list stores, so letters outside the code page are first
// replaced as in the entry field: the row with two such letters searches for "hO" and finds " hO5
// - x ". An entry's leading space may be typed or left out, so "sn" and " sn" both reach the same
// entry. Case is ignored, in Cyrillic as well.
void TestPlatform::listTypeAheadAsStored_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("selected"); // empty: nothing selected
    QTest::newRow("leading space skipped") << "sn"
                                           << " snow - снег ";
    QTest::newRow("typed space too") << " sn"
                                     << " snow - снег ";
    // The empty line sorts first; a space matches an entry's leading space.
    QTest::newRow("a lone space") << " "
                                  << " hO5 - x ";
    QTest::newRow("entry without space") << "sna"
                                         << "snail";
    QTest::newRow("cyrillic") << u"СН"_qs << u" снег - snow "_qs;
    QTest::newRow("legend small") << u"һө"_qs << " hO5 - x ";
    QTest::newRow("legend capital") << u"ҺӨҔ"_qs << " hO5 - x ";
    QTest::newRow("legend as a key") << u"ө"_qs << " Ooze ";
    QTest::newRow("legend Y N") << u"үҥ"_qs << " YN ";
    QTest::newRow("no such start") << "q"
                                   << "";
    QTest::newRow("outside the code page") << u"中"_qs << "";
}

void TestPlatform::listTypeAheadAsStored() {
    QFETCH(QString, typed);
    QFETCH(QString, selected);
    ListFixture f{" snow - снег ", "snail", " снег - snow ", " hO5 - x ", " Ooze ", " YN ", ""};
    typeText(&f.box, typed);
    const int row = f.list.SelectedIndex();
    // With no match the index is -1, which must not be handed to at(); an empty string stands for
    // it in the table.
    QCOMPARE(row < 0 ? QString() : fromCp1251(f.list.at(row)), selected);
}

void TestPlatform::listBackspaceInEmptyList() {
    ListFixture f{};
    QSignalSpy clicks(&f.box, &TListBox::OnClick);
    QTest::keyClick(&f.box, Qt::Key_Backspace);
    QCOMPARE(clicks.size(), 1); // as in the original control; showing then finds nothing
    QCOMPARE(f.list.SelectedIndex(), -1);
    // Down has no row to go to in an empty list and reports nothing, so the count stays at the one
    // signal that Backspace gave.
    QTest::keyClick(&f.box, Qt::Key_Down);
    QCOMPARE(clicks.size(), 1);
}

void TestPlatform::programSelectionScrollsIntoView() {
    // Numbers from 1000 to 1499 have equal length, so their order as text is their order as
    // numbers and row 400 holds "1400". That is far below the few rows shown, so the row can be in
    // view only if the selection scrolled to it.
    ListFixture f{};
    for (int i = 0; i < 500; ++i)
        f.list.insert(std::to_string(1000 + i));
    f.list.setSelectedIndex(400);
    const QRect row = f.box.visualRect(f.box.model()->index(400, 0));
    QVERIFY(f.box.viewport()->rect().contains(row));
}

void TestPlatform::listFocusFollowsTheSelection() {
    EntryList list;
    for (int i = 0; i < 20; ++i)
        list.insert("w" + std::to_string(10 + i));
    QWidget window;
    TListBox box(list, 13, &window);
    box.setGeometry(0, 0, 200, 13 * 5 + 4);
    QLineEdit other(&window), more(&window);
    other.move(0, 100);
    more.move(0, 130);
    window.show();
    // Keyboard focus is given only in an active window, so it is not enough here to wait until the
    // window is exposed.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    box.setFocus();
    QCoreApplication::processEvents();
    // Attached after the list has taken the focus and the pending events have run, so the recorder
    // starts empty and holds only what the moves below cause.
    AccessibleEvents events(&box);
    // Nothing selected: the list itself has the focus, so the first move is heard.
    QCOMPARE(rowsReportedFocused(box), QList<int>());

    // Every way the user moves lands the tools' focus on the new row.
    struct Step {
        int key;
        QString text;
        int row;
    };
    // Traced with a page of 4 rows: Down goes from nothing to 0 and then to 1, PageDown to 5, End
    // to 19, PageUp to 15, Home to 0. Up at the top stays on 0 and must still be reported, and so
    // must typing "w", which fits the first entry. The steps build on each other, so their order
    // matters.
    const Step steps[] = {{Qt::Key_Down, {}, 0},     {Qt::Key_Down, {}, 1},
                          {Qt::Key_PageDown, {}, 5}, {Qt::Key_End, {}, 19},
                          {Qt::Key_PageUp, {}, 15},  {Qt::Key_Home, {}, 0},
                          {Qt::Key_Up, {}, 0},       {Qt::Key_unknown, "w", 0}};
    for (const Step& step : steps) {
        if (step.text.isEmpty())
            QTest::keyClick(&box, static_cast<Qt::Key>(step.key));
        else
            typeText(&box, step.text);
        QCOMPARE(events.take(QAccessible::Focus), QList<int>{step.row});
        QCOMPARE(rowsReportedFocused(box), QList<int>{step.row});
    }
    // The clock is fixed after this, so no time passes between the two letters and they count as
    // one word: "w" finds row 0, and "w2" finds "w20", which is row 10.
    box.setClock([] { return qint64{1} << 40; }); // afresh, whatever the real clock says
    typeText(&box, "w");
    typeText(&box, "2");
    QCOMPARE(events.take(QAccessible::Focus), QList<int>({0, 10}));

    // The program's selection while the list has the focus moves it too.
    list.setSelectedIndex(3);
    QCOMPARE(events.take(QAccessible::Focus), QList<int>{3});

    // Leaving the list, no row keeps the focus.
    other.setFocus();
    QCoreApplication::processEvents();
    QCOMPARE(rowsReportedFocused(box), QList<int>());
    QCOMPARE(events.take(QAccessible::StateChanged), QList<int>{3});

    // A search's selection, made with the focus on its button, takes the
    // tools to the entry found, until the keyboard's focus moves on.
    list.setSelectedIndex(9);
    QCOMPARE(events.take(QAccessible::Focus), QList<int>{9});
    QCOMPARE(rowsReportedFocused(box), QList<int>{9});
    QVERIFY(other.hasFocus());
    // The focus goes from one field to another, neither of them the list, so the list gets no
    // focus-out event of its own. This is why the window has two fields: the row must give up its
    // reported focus here as well.
    more.setFocus();
    QCoreApplication::processEvents();
    QCOMPARE(rowsReportedFocused(box), QList<int>());
    QCOMPARE(events.take(QAccessible::StateChanged), QList<int>{9});

    // Coming back, the tools hear the selected row (after the list itself).
    box.setFocus();
    QCoreApplication::processEvents();
    QCOMPARE(events.take(QAccessible::Focus), QList<int>{9});
    QCOMPARE(rowsReportedFocused(box), QList<int>{9});
}

void TestPlatform::listRowsForAssistiveTools() {
    ListFixture f{" apple ", " pear ", " plum "};
    QSignalSpy clicks(&f.box, &TListBox::OnClick);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&f.box);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->childCount(), 3);
    QAccessibleInterface* pear = list->child(1);
    QCOMPARE(pear->role(), QAccessible::ListItem);
    QCOMPARE(pear->text(QAccessible::Name), " pear ");
    QCOMPARE(list->indexOfChild(pear), 1);
    QCOMPARE(pear->parent(), list);
    // rect() and childAt() both use screen coordinates, so the middle of the item's rectangle must
    // lead back to the same interface object.
    QCOMPARE(list->childAt(pear->rect().center().x(), pear->rect().center().y()), pear);

    // Pressing an item is the user's selection, as a click is.
    pear->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(f.list.SelectedIndex(), 1);
    QVERIFY(pear->state().selected);
    QVERIFY(!list->child(0)->state().selected);

    // Once the rows change, the old item says it is gone; the new one reads anew.
    f.list.insert(" fig ");
    QVERIFY(!pear->isValid());
    QCOMPARE(list->child(1)->text(QAccessible::Name), " fig ");
    QVERIFY(list->child(2)->state().selected); // the pear, one lower
}

// A plain QPushButton outside a dialog answers Space but not Enter, so the first two clicks depend
// on the button's own handling. Return and Enter are separate key codes, for the main keys and the
// keypad. In the text field, Return must not reach the button.
void TestPlatform::buttonClicksOnEnterAndSpace() {
    QWidget window;
    TButton* button = makeButton(&window, "Button1", {0, 0, 100, 30}, "x");
    QLineEdit* edit = new QLineEdit(&window);
    edit->move(0, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy clicked(button, &QPushButton::clicked);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter);
    QTest::keyClick(button, Qt::Key_Space);
    QCOMPARE(clicked.size(), 3);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return); // no default button
    QCOMPARE(clicked.size(), 3);
}

void TestPlatform::handlerFailureShowsErrorBox() {
    kelmor::testing::BoxRecorder boxes;
    bool after = false;
    // runHandler answers false when the handler threw and true when it ran through. The exception
    // ends the handler at once and goes no further than runHandler, which shows its message in an
    // error box. The third handler does not throw and adds no box, so two texts are expected; the
    // one ending in ")" gets no period.
    QVERIFY(!runHandler([&] {
        throw IndexError(-1);
        after = true;
    }));
    QVERIFY(!after);
    QVERIFY(!runHandler([] { throw FileOpenError("kelmor.crc"); }));
    QVERIFY(runHandler([] {}));
    QCOMPARE(boxes.texts(),
             QStringList({"List index out of bounds (-1)", "Cannot open file kelmor.crc."}));
    QCOMPARE(boxes.calls.at(0).kind, BoxKind::Error);
    QCOMPARE(boxes.calls.at(0).caption, kelmor::applicationTitle());
}

namespace {
QList<QPushButton*> buttonsLeftToRight(QWidget* box) {
    QList<QPushButton*> buttons = box->findChildren<QPushButton*>();
    // findChildren gives the order in which the buttons were made, which says nothing about their
    // places. Sorting by the left edge on screen gives the order the user sees, which the layout
    // may have changed.
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    return buttons;
}

QStringList buttonTexts(QWidget* box) {
    QStringList texts;
    for (auto* b : buttonsLeftToRight(box))
        texts << b->text();
    return texts;
}

// How far the row of buttons sits from the box's middle, in pixels.
int offCentre(QWidget* box) {
    // Works on the span from the first button's left edge to the last one's right edge, in the
    // box's own coordinates. A row from 100 to 200 in a box 300 wide gives 150 - 150 = 0; a
    // positive result means too far right. The box must have at least one button.
    const QList<QPushButton*> buttons = buttonsLeftToRight(box);
    const int left = buttons.front()->mapTo(box, QPoint()).x();
    const int right = buttons.back()->mapTo(box, QPoint(buttons.back()->width(), 0)).x();
    return (left + right) / 2 - box->width() / 2;
}

// What a title bar needs for caption: its text in a bold title font and a
// close button.
int captionWidth(const QString& caption) {
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(caption) + 48;
}

// Answers for the buttons' order as a desktop's theme does: GNOME's puts the
// affirmative button last, the others first.
class DesktopStyle final : public QProxyStyle {
  public:
    explicit DesktopStyle(int layout) : QProxyStyle(QStringLiteral("Fusion")), layout_(layout) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        // Only the question about button order gets its own answer; all other hints go to Fusion,
        // so rows of the test differ in nothing but that order.
        if (hint == SH_DialogButtonLayout) return layout_;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }

  private:
    int layout_;
};
} // namespace

void TestPlatform::realPlainBox() {
    QString caption, text;
    QStringList buttons;
    // Starts as true, the failing value, so the test cannot pass on its defaults if the callback
    // never runs.
    bool hasIcon = true;
    int off = 0, width = 0;
    // Registered before showMessage, which does not return until the box is closed. What the
    // checks need is copied out while the box is open, because it may be gone afterwards, and the
    // key that closes it comes last.
    onNextModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        caption = box->windowTitle();
        text = box->text();
        buttons = buttonTexts(box);
        hasIcon = box->icon() != QMessageBox::NoIcon;
        off = offCentre(box);
        width = box->width();
        QTest::keyClick(box, Qt::Key_Escape); // Esc is OK
    });
    showMessage(u"Не найдено"_qs);
    QCOMPARE(caption, kelmor::applicationTitle());
    QCOMPARE(text, u"Не найдено"_qs);
    QCOMPARE(buttons, QStringList{"OK"});
    QVERIFY(!hasIcon);
    QVERIFY2(width >= captionWidth(caption),
             qPrintable(QStringLiteral("%1 < %2").arg(width).arg(captionWidth(caption))));
    QVERIFY2(qAbs(off) <= 3, qPrintable(QString::number(off)));
}

// Each row pairs a way of answering with a desktop layout. Enter and Space take the default Yes;
// Esc and closing the window count as No. The layout must not matter: the test expects Yes on the
// left and No on the right under all of them.
void TestPlatform::realQuestionBox_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<int>("desktop"); // the desktop's own order of dialog buttons
    QTest::newRow("enter on default") << "enter" << true << int(QDialogButtonBox::WinLayout);
    QTest::newRow("space on focused yes") << "space" << true << int(QDialogButtonBox::KdeLayout);
    QTest::newRow("click no") << "no" << false << int(QDialogButtonBox::GnomeLayout);
    QTest::newRow("click yes, GNOME") << "yes" << true << int(QDialogButtonBox::GnomeLayout);
    QTest::newRow("esc") << "esc" << false << int(QDialogButtonBox::MacLayout);
    QTest::newRow("title bar close") << "close" << false << int(QDialogButtonBox::AndroidLayout);
}

void TestPlatform::realQuestionBox() {
    QFETCH(QString, how);
    QFETCH(bool, yes);
    QFETCH(int, desktop);
    // The application takes ownership of the style object, so nothing here deletes it. The guard
    // on the next line puts plain Fusion back however the test ends, including an early return
    // from a failed check, so that later tests do not inherit this row's button order.
    QApplication::setStyle(new DesktopStyle(desktop));
    const auto plainStyle = qScopeGuard([] { QApplication::setStyle(QStringLiteral("Fusion")); });
    QString caption;
    QStringList buttons;
    int off = 0;
    onNextModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        caption = box->windowTitle();
        buttons = buttonTexts(box);
        off = offCentre(box);
        QCOMPARE(box->icon(), QMessageBox::Question);
        QCOMPARE(box->defaultButton()->text(), "&Yes");
        if (how == "enter") QTest::keyClick(box, Qt::Key_Return);
        if (how == "space") {
            QCOMPARE(box->focusWidget(), box->defaultButton()); // Yes has the focus
            QTest::keyClick(box->focusWidget(), Qt::Key_Space);
        }
        if (how == "esc") QTest::keyClick(box, Qt::Key_Escape);
        if (how == "close") box->close();
        // A click on the left button, then on the right: the order decides.
        if (how == "yes") QTest::mouseClick(buttonsLeftToRight(box).front(), Qt::LeftButton);
        // The buttons are picked by place and not by label, so the returned answer proves the
        // order: with the GNOME layout left in force, the left button would be No and the row
        // "click yes, GNOME" would get false.
        if (how == "no") QTest::mouseClick(buttonsLeftToRight(box).back(), Qt::LeftButton);
    });
    QCOMPARE(askYesNo(u"Внесены новые слова. Сохранить ли их?"_qs), yes);
    QCOMPARE(caption, "Confirm");
    QCOMPARE(buttons, QStringList({"&Yes", "&No"}));
    QVERIFY2(qAbs(off) <= 3, qPrintable(QString::number(off)));
}

void TestPlatform::realErrorBox() {
    QString caption, text;
    onNextModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        caption = box->windowTitle();
        text = box->text();
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QTest::keyClick(box, Qt::Key_Return);
    });
    // Goes through the real box, from the thrown error to the text on screen, where the earlier
    // handler test only records the calls. The period at the end comes from the same rule as in
    // the other error texts.
    QVERIFY(!runHandler([] { throw StreamWriteError(); }));
    QCOMPARE(caption, kelmor::applicationTitle());
    QCOMPARE(text, "Stream write error.");
}

// How far the box's frame, title bar included, sits from the middle of the
// screen's free area.
QPoint frameOffCentre(const QWidget* box) {
    // Measures the frame and not the contents. Centring the contents alone under a title bar 30
    // pixels high would leave the frame's middle 15 pixels too high, and that is what this shows.
    // The free area may not start at 0,0, so its corner is added in.
    const QRect area = box->screen()->availableGeometry();
    const QRect frame = box->frameGeometry();
    return frame.topLeft() + QPoint(frame.width() / 2, frame.height() / 2) -
           (area.topLeft() + QPoint(area.width() / 2, area.height() / 2));
}

// Three kinds of box, each with and without a window on screen, make six rows. Without a window
// there is nothing the box could take its place from.
void TestPlatform::boxesCentredByTheirFrame_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("windowShown"); // else the box comes before any window, as at start
    for (const bool shown : {false, true}) {
        const char* when = shown ? "over a window" : "alone";
        QTest::addRow("plain, %s", when) << int(BoxKind::Plain) << shown;
        QTest::addRow("question, %s", when) << int(BoxKind::Question) << shown;
        QTest::addRow("error, %s", when) << int(BoxKind::Error) << shown;
    }
}

void TestPlatform::boxesCentredByTheirFrame() {
    QFETCH(int, kind);
    QFETCH(bool, windowShown);
    QWidget window;
    // Puts the window near the top left, with its middle at 180,140, so that a box centred over
    // the window would normally miss the middle of the screen and be caught.
    window.setGeometry(30, 40, 300, 200);
    if (windowShown) {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    // A value far outside the tolerance: if the callback never ran, the length would be 2000 and
    // the check at the end would fail.
    QPoint off(1000, 1000);
    QMargins frame;
    onNextModal([&](QWidget* box) {
        off = frameOffCentre(box);
        frame = box->windowHandle()->frameMargins();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    if (kind == int(BoxKind::Plain)) showMessage(u"Не найдено"_qs);
    if (kind == int(BoxKind::Question)) askYesNo(u"Внесены новые слова. Сохранить ли их?"_qs);
    if (kind == int(BoxKind::Error)) showError("Cannot open file kelmor.crc");
    // The length is the sum of both distances, so one pixel in one direction is allowed, for
    // halving odd sizes, but not one in each. The frame's margins are only printed, to help tell a
    // wrong centre from an unexpected title bar.
    QVERIFY2(off.manhattanLength() <= 1, qPrintable(QStringLiteral("%1, %2 off, frame %3 %4")
                                                        .arg(off.x())
                                                        .arg(off.y())
                                                        .arg(frame.left())
                                                        .arg(frame.top())));
}

// Supplies main(), creates the QApplication the widgets need and runs the slots of the class. The
// moc file included after it is required because a class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_MAIN(TestPlatform)
#include "tst_platform.moc"
