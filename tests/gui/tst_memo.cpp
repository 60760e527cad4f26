// The display: how its lines break, what it shows, copies and tells screen
// readers, and that a long entry is shown in the time of a short one.

#include "gui_support.h"

#include "editor/form1.h"
#include "platform/memo.h"
#include "platform/wrapped_lines.h"

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMimeData>

#include <random>

using namespace kelmor;
using kelmor::testing::u8;

namespace {

// Every byte one unit wide but 'W' (three) and '\t' (two); lines ten wide.
const LineBreaker::Advances* testAdvances() {
    static const LineBreaker::Advances advances = [] {
        LineBreaker::Advances a;
        a.fill(1.0f);
        a[static_cast<unsigned char>('W')] = 3.0f;
        a[static_cast<unsigned char>('\t')] = 2.0f;
        return a;
    }();
    return &advances;
}

QStringList linesForwards(const LineBreaker& breaker) {
    QStringList lines;
    std::int64_t s = 0;
    for (;;) {
        const std::int64_t e = breaker.lineEnd(s);
        lines << QString::number(e - s);
        if (breaker.isLast(s)) return lines;
        s = e;
    }
}

// The text's lines found from its end upwards, as their lengths.
QStringList linesBackwards(const LineBreaker& breaker, std::string_view text) {
    QStringList lines;
    std::int64_t e = breaker.size();
    if (text.empty() || text.back() == '\n') lines << QStringLiteral("0");
    while (e > 0) {
        const std::int64_t s = breaker.lineStart(e);
        lines.prepend(QString::number(e - s));
        e = s;
    }
    return lines;
}

std::string words(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        for (unsigned n = 1 + rng() % 12; n > 0; --n)
            text.push_back(static_cast<char>(rng() % 3 ? 'a' + rng() % 26 : 0xE0 + rng() % 32));
        text.push_back(' ');
    }
    text.resize(size);
    return text;
}

// A memo of the design's size, shown, with bytes in it.
struct ShownMemo {
    explicit ShownMemo(std::string_view bytes) {
        window.setFont(designFont());
        memo = new TMemo(&window);
        memo->setGeometry(0, 0, 273, 177);
        window.resize(300, 200);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) qWarning("window not exposed");
        memo->setBytes(bytes);
    }
    // The bytes of every line from here to the end of the text, moving by key
    // until the view stops.
    std::string readDown(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        std::string seen;
        std::int64_t next = memo->topOffset();
        for (;;) {
            for (const TMemo::Line& line : memo->visibleLines()) {
                if (line.start < next) continue; // shown before this press
                if (line.start != next) return seen + "<gap>";
                seen += memo->bytes().substr(line.start, line.end - line.start);
                next = line.end;
            }
            const std::int64_t top = memo->topOffset();
            QTest::keyClick(memo, key, modifiers);
            if (memo->topOffset() == top) return seen;
        }
    }
    QWidget window;
    TMemo* memo;
};

} // namespace

class TestMemo : public QObject {
    Q_OBJECT
  private slots:
    void lineBreaks_data();
    void lineBreaks();
    void linesCoverTheTextBothWays();
    void runGrowingUpJoinsTheTrueLines();
    void scrollingShowsEveryByteOnce();
    void caretMovesAsInAnEditor();
    void copiesTheBytesExactly();
    void typingChangesNothing();
    void screenReaderReadsTheText();
    void tenMegabyteEntryShowsAtOnce();
};

void TestMemo::lineBreaks_data() {
    QTest::addColumn<QByteArray>("text");
    // The lines' lengths, found from the start and from the end: the first
    // fill each line from its start, the second each line up to its end.
    QTest::addColumn<QStringList>("forwards");
    QTest::addColumn<QStringList>("backwards");
    using L = QStringList;
    QTest::newRow("empty") << QByteArray() << L{"0"} << L{"0"};
    QTest::newRow("fits") << QByteArray("abc de") << L{"6"} << L{"6"};
    QTest::newRow("after the last blank that fits")
        << QByteArray("aaaa bbbb cccc") << L{"10", "4"} << L{"5", "9"};
    QTest::newRow("a word wider than a line breaks anywhere")
        << QByteArray("abcdefghijklmno") << L{"10", "5"} << L{"5", "10"};
    QTest::newRow("wide letters") << QByteArray("WWWW") << L{"3", "1"} << L{"1", "3"};
    QTest::newRow("blanks hang past the edge")
        << QByteArray("a            b") << L{"13", "1"} << L{"4", "10"};
    QTest::newRow("a line of blanks at most")
        << QByteArray(25, ' ') << L{"20", "5"} << L{"5", "20"};
    QTest::newRow("tabs are blanks") << QByteArray("aaaaaaaa\tbb") << L{"9", "2"} << L{"9", "2"};
    QTest::newRow("line break") << QByteArray("ab\ncd") << L{"3", "2"} << L{"3", "2"};
    QTest::newRow("final line break leaves an empty line")
        << QByteArray("ab\n") << L{"3", "0"} << L{"3", "0"};
    QTest::newRow("blank lines") << QByteArray("\n\n") << L{"1", "1", "0"} << L{"1", "1", "0"};
    QTest::newRow("control bytes are letters")
        << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0d") << L{"10", "1"}
        << L{"1", "10"};
}

void TestMemo::lineBreaks() {
    QFETCH(QByteArray, text);
    QFETCH(QStringList, forwards);
    QFETCH(QStringList, backwards);
    const std::string_view bytes(text.constData(), static_cast<std::size_t>(text.size()));
    const LineBreaker breaker(bytes, testAdvances(), 10);
    QCOMPARE(linesForwards(breaker), forwards);
    QCOMPARE(linesBackwards(breaker, bytes), backwards);
}

void TestMemo::linesCoverTheTextBothWays() {
    // Random texts of letters, wide letters, blanks, tabs and line breaks:
    // lines found either way cover every byte once, and none is wider than a
    // line but by one letter or by its hanging blanks.
    std::mt19937 rng(7);
    const char alphabet[] = "aaaaaaW   \t\n";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (unsigned n = rng() % 200; n > 0; --n)
            text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        const float width = static_cast<float>(3 + rng() % 20);
        const LineBreaker breaker(text, testAdvances(), width);
        for (const QStringList& lines : {linesForwards(breaker), linesBackwards(breaker, text)}) {
            std::int64_t s = 0;
            for (const QString& length : lines) {
                const std::int64_t e = s + length.toLongLong();
                std::string_view line = std::string_view(text).substr(s, e - s);
                if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
                QVERIFY2(line.find('\n') == std::string_view::npos, text.c_str());
                float content = 0, all = 0;
                for (const char c : line) {
                    all += (*testAdvances())[static_cast<unsigned char>(c)];
                    if (c != ' ' && c != '\t') content = all;
                }
                QVERIFY2(line.size() <= 1 || (content <= width && all <= 2 * width), text.c_str());
                s = e;
            }
            QCOMPARE(s, static_cast<std::int64_t>(text.size()));
        }
    }
}

void TestMemo::runGrowingUpJoinsTheTrueLines() {
    // A chain started far down and grown up to the text's start joins the lines
    // laid out from the start once within reach of it: the top lines are the
    // ones scrolling down from the start shows.
    const std::string text = words(300 * 1024, 3);
    const LineBreaker breaker(text, testAdvances(), 40);
    LineChain chain;
    chain.reset(&breaker, breaker.nearbyLineStart(250 * 1024));
    while (!chain.holdsFirst())
        QVERIFY(chain.growUp() > 0 || chain.holdsFirst());
    std::int64_t s = 0;
    for (int line = 0; line < chain.count() && s < 60 * 1024; ++line) {
        QCOMPARE(chain.start(line), s);
        s = breaker.lineEnd(s);
    }
    QVERIFY(s >= 60 * 1024);
}

void TestMemo::scrollingShowsEveryByteOnce() {
    // Down from the top by lines and by pages, up from the end: every byte
    // of the entry is on some line, once, in order.
    const std::string text = words(200 * 1024, 5) + "\n";
    ShownMemo m(text);
    QCOMPARE(m.memo->topOffset(), 0);
    QCOMPARE(m.readDown(Qt::Key_PageDown), text);
    m.memo->scrollToOffset(0);
    QCOMPARE(m.readDown(Qt::Key_Down, Qt::ControlModifier), text);

    // The wheel: a notch scrolls the system's number of lines, small steps add up.
    QTest::keyClick(m.memo, Qt::Key_Home, Qt::ControlModifier);
    const std::vector<TMemo::Line> top = m.memo->visibleLines();
    auto turn = [&](int delta) {
        QWheelEvent wheel(QPointF(10, 10), m.memo->mapToGlobal(QPointF(10, 10)), {}, {0, delta},
                          Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(m.memo, &wheel);
    };
    const int notch = QApplication::wheelScrollLines();
    turn(-120);
    QCOMPARE(m.memo->topOffset(), top[notch].start);
    turn(-60);
    QCOMPARE(m.memo->topOffset(), top[notch].start);
    turn(-60);
    QCOMPARE(m.memo->topOffset(), top[2 * notch].start);
    turn(240);
    QCOMPARE(m.memo->topOffset(), 0);

    QTest::keyClick(m.memo, Qt::Key_End, Qt::ControlModifier);
    const std::vector<TMemo::Line> last = m.memo->visibleLines();
    QCOMPARE(last.back().start, static_cast<std::int64_t>(text.size())); // the empty last line
    std::string up;
    std::int64_t end = last.back().end;
    for (int presses = 0; presses < 100000 && end > 0; ++presses) {
        const std::vector<TMemo::Line> lines = m.memo->visibleLines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->end == end) {
                up.insert(0, text, it->start, it->end - it->start);
                end = it->start;
            }
        QTest::keyClick(m.memo, Qt::Key_PageUp);
    }
    QCOMPARE(up.size(), text.size());
    QVERIFY(up == text);
    QCOMPARE(m.memo->topOffset(), 0);
}

void TestMemo::caretMovesAsInAnEditor() {
    const std::string text = words(20000, 17) + "\n";
    ShownMemo m(text);
    const std::vector<TMemo::Line> lines = m.memo->visibleLines();
    const auto column = [&](std::size_t line, std::int64_t offset) {
        return m.memo->byteRect(offset).left() - m.memo->byteRect(lines[line].start).left();
    };
    // Right twice, then down: the same column a line lower, near enough.
    QTest::keyClick(m.memo, Qt::Key_Right);
    QTest::keyClick(m.memo, Qt::Key_Right);
    QCOMPARE(m.memo->caret(), 2);
    QTest::keyClick(m.memo, Qt::Key_Down);
    const std::int64_t below = m.memo->caret();
    QVERIFY(below > lines[1].start && below < lines[1].end);
    QVERIFY(std::abs(column(1, below) - column(0, 2)) <= 12);
    // Shift selects from where the caret was; Ctrl+C copies it.
    QTest::keyClick(m.memo, Qt::Key_Up, Qt::ShiftModifier);
    QCOMPARE(m.memo->caret(), 2);
    QCOMPARE(m.memo->selectionStart(), 2);
    QCOMPARE(m.memo->selectionEnd(), below);
    QTest::keyClick(m.memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), fromCp1251(text.substr(2, below - 2)));
    // End stops before the next line; Home goes back to the line's start.
    QTest::keyClick(m.memo, Qt::Key_End);
    QCOMPARE(m.memo->caret(), lines[0].end - 1);
    QCOMPARE(m.memo->selectionStart(), m.memo->selectionEnd());
    QTest::keyClick(m.memo, Qt::Key_Home);
    QCOMPARE(m.memo->caret(), 0);
    // Past the bottom row the view follows the caret, a line at a time.
    const int rows = static_cast<int>(lines.size()) - 1; // the last row is cut
    for (int i = 0; i < rows; ++i)
        QTest::keyClick(m.memo, Qt::Key_Down);
    QCOMPARE(m.memo->topOffset(), lines[1].start);
    // Ctrl+End and Ctrl+Home go to the text's ends, the view with them.
    QTest::keyClick(m.memo, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(m.memo->caret(), static_cast<std::int64_t>(text.size()));
    QCOMPARE(m.memo->visibleLines().back().start, static_cast<std::int64_t>(text.size()));
    QTest::keyClick(m.memo, Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(m.memo->caret(), 0);
    QCOMPARE(m.memo->topOffset(), 0);
    QCOMPARE(m.memo->selectionEnd(), static_cast<std::int64_t>(text.size()));
}

void TestMemo::copiesTheBytesExactly() {
    std::string every;
    for (int b = 1; b < 256; ++b)
        if (b != '\n') every.push_back(static_cast<char>(b));
    every += "\n";
    ShownMemo m(every + words(5000, 9));
    QTest::keyClick(m.memo, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m.memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), fromCp1251(m.memo->bytes()));

    // A drag over the first line selects what lies under the pointer.
    const QRect first = m.memo->byteRect(0);
    const QRect third = m.memo->byteRect(3);
    QTest::mousePress(m.memo, Qt::LeftButton, {}, first.center() - QPoint(first.width() / 2, 0));
    QTest::mouseMove(m.memo, third.center() - QPoint(third.width() / 2, 0));
    QTest::mouseRelease(m.memo, Qt::LeftButton, {}, third.center() - QPoint(third.width() / 2, 0));
    QCOMPARE(m.memo->selectionStart(), 0);
    QCOMPARE(m.memo->selectionEnd(), 3);
    QTest::keyClick(m.memo, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), fromCp1251(every.substr(0, 3)));

    // A double click selects the word under the pointer.
    m.memo->setBytes(testing::cp(" dog - собака \n"));
    QTest::mouseDClick(m.memo, Qt::LeftButton, {}, m.memo->byteRect(9).center());
    QCOMPARE(m.memo->selectionStart(), 7);
    QCOMPARE(m.memo->selectionEnd(), 13);
    QTest::keyClick(m.memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), u8("собака"));

    // The copy keeps its bytes when the display moves on.
    m.memo->setBytes("other");
    QCOMPARE(QGuiApplication::clipboard()->text(), u8("собака"));
}

void TestMemo::typingChangesNothing() {
    const std::string bytes = testing::cp(" dog - собака \n");
    ShownMemo m(bytes);
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTest::keyClicks(m.memo, "abc");
    for (const auto& [key, mods] : std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>>{
             {Qt::Key_Backspace, {}},
             {Qt::Key_Delete, {}},
             {Qt::Key_Return, {}},
             {Qt::Key_V, Qt::ControlModifier},
             {Qt::Key_X, Qt::ControlModifier}})
        QTest::keyClick(m.memo, key, mods);
    QVERIFY(m.memo->bytes() == bytes);
}

void TestMemo::screenReaderReadsTheText() {
    QAccessible::setActive(true);
    const std::string shortText = testing::cp(" dog - собака \n");
    ShownMemo m(shortText);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(m.memo);
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::EditableText);
    QVERIFY(a->state().readOnly);
    QAccessibleTextInterface* t = a->textInterface();
    QVERIFY(t);
    QCOMPARE(t->characterCount(), 15);
    QCOMPARE(t->text(0, t->characterCount()), u8(" dog - собака \n"));
    QCOMPARE(t->text(1, 4), u8("dog"));
    t->setSelection(0, 1, 4);
    QCOMPARE(m.memo->selectionStart(), 1);
    QCOMPARE(m.memo->selectionEnd(), 4);

    // A long entry is read through a window around what is on screen.
    std::string longText = "START " + words(3 << 20, 11) + " FINISH\n";
    m.memo->setBytes(longText);
    QVERIFY(t->characterCount() > 1000);
    QVERIFY(t->characterCount() <= 64 * 1024);
    QVERIFY(t->text(0, 6) == u8("START "));
    // A line is a line on screen, not the whole entry.
    const std::vector<TMemo::Line> shown = m.memo->visibleLines();
    int start = -1, end = -1;
    const QString first = t->textAtOffset(3, QAccessible::LineBoundary, &start, &end);
    QCOMPARE(std::make_pair(start, end), std::make_pair(0, int(shown[0].end)));
    QCOMPARE(first, fromCp1251(longText.substr(0, shown[0].end)));
    t->textAfterOffset(3, QAccessible::LineBoundary, &start, &end);
    QCOMPARE(std::make_pair(start, end), std::make_pair(int(shown[1].start), int(shown[1].end)));
    t->textBeforeOffset(int(shown[1].start), QAccessible::LineBoundary, &start, &end);
    QCOMPARE(std::make_pair(start, end), std::make_pair(0, int(shown[0].end)));
    QTest::keyClick(m.memo, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(t->cursorPosition(), t->characterCount());
    const int n = t->characterCount();
    QCOMPARE(t->text(n - 8, n), u8(" FINISH\n"));
    QVERIFY(t->offsetAtPoint(m.memo->mapToGlobal(m.memo->byteRect(m.memo->topOffset()).center())) >=
            0);
    QAccessible::setActive(false);
}

void TestMemo::tenMegabyteEntryShowsAtOnce() {
    // Through the window, as a user does it: the list paints the row, a click
    // shows it. The bound is loose (a noisy machine must not fail it); laying
    // out the whole entry took minutes.
    const std::string entry = " long - " + words(10 << 20, 13);
    const std::string file = testing::cp(" apple - a \r\n") + entry + "\r\n zebra - z \r\n";
    QElapsedTimer timer;
    timer.start();
    kelmor::testing::Window<editor::TForm1> e(&file);
    e.form->ListBox1->viewport()->repaint();
    e.clickRow(1);
    e.form->Memo1->repaint();
    QTest::keyClick(e.form->Memo1, Qt::Key_PageDown);
    e.form->Memo1->repaint();
    const qint64 ms = timer.elapsed();
    QVERIFY(e.form->Memo1->bytes() == entry + "\n");
    // Shown from the list's own bytes: no copy grows with the entry.
    QCOMPARE(e.form->Memo1->bytes().data(), e.dictionary.list().at(1).data());
    QVERIFY(e.form->Memo1->topOffset() > 0);
    QVERIFY2(ms < 3000, qPrintable(QString::number(ms) + " ms"));
}

QTEST_MAIN(TestMemo)
#include "tst_memo.moc"
