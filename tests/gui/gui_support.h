#pragma once

// What the window tests share: a private working directory (the data file's
// name is relative to it) and a stand-in for the person answering boxes.

#include "platform/controls.h"
#include "platform/cp1251.h"
#include "platform/form.h"
#include "platform/list_box.h"
#include "platform/message_boxes.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace kelmor::testing {

inline void writeFile(const QString& name, const std::string& bytes) {
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

inline std::string readFile(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll().toStdString();
}

/// Leaves kelmor.crc.save holding bytes, as the editor's rescue does when
/// it must end without asking, written after kelmor.crc (when there is one).
inline void plantRescue(const std::string& bytes) {
    struct timespec before[2]{};
    ::clock_gettime(CLOCK_REALTIME, &before[0]);
    before[0].tv_sec -= 100;
    before[1] = before[0];
    (void)::utimensat(AT_FDCWD, "kelmor.crc", before, 0);
    writeFile("kelmor.crc.save", bytes);
}

/// How the boxes name the rescue in the working folder: its full path and the
/// local time it was written.
inline QString rescueNamed() {
    const QFileInfo rescue("kelmor.crc.save");
    return QString::fromUtf8("Найдены несохранённые слова: ") + rescue.canonicalFilePath() + ", " +
           rescue.lastModified().toString("dd.MM.yyyy hh:mm");
}

/// Makes a fresh temporary folder the working directory while it lives.
class WorkDir {
  public:
    WorkDir() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    ~WorkDir() {
        QFile::setPermissions(dir_.filePath("kelmor.crc"), QFile::ReadOwner | QFile::WriteOwner);
        QDir::setCurrent(previous_);
    }
    QString path() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
    QString previous_;
};

/// Answers every box instead of a person and remembers what was asked.
/// Questions take their answers from yes, in order (No once they run out);
/// seen() records whether window was visible when each box came up.
class BoxRecorder {
  public:
    explicit BoxRecorder(QList<bool> yes = {}, const QWidget* window = nullptr)
        : yes_(std::move(yes)), window_(window) {
        setBoxAnswerer([this](const BoxCall& call) {
            calls.append(call);
            windowVisible.append(window_ && window_->isVisible());
            if (call.kind != BoxKind::Question || yes_.isEmpty()) return false;
            return yes_.takeFirst();
        });
    }
    ~BoxRecorder() { setBoxAnswerer({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    void setWindow(const QWidget* window) { window_ = window; }
    void answerNext(bool yes) { yes_.append(yes); }
    QStringList texts() const {
        QStringList out;
        for (const BoxCall& c : calls)
            out << c.text;
        return out;
    }

    QList<BoxCall> calls;
    QList<bool> windowVisible;

  private:
    QList<bool> yes_;
    const QWidget* window_;
};

/// Types text one character at a time, any script (QTest's own key clicks
/// take only ASCII).
inline void typeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

/// What a list box tells assistive tools, as they would get it: each event's
/// kind and the row it names (-1 for the list itself).
class AccessibleEvents {
  public:
    explicit AccessibleEvents(const QObject* watched) : watched_(watched) {
        current = this;
        TListBox::setAccessibleSpy(&record);
    }
    ~AccessibleEvents() {
        TListBox::setAccessibleSpy(nullptr);
        current = nullptr;
    }
    AccessibleEvents(const AccessibleEvents&) = delete;
    AccessibleEvents& operator=(const AccessibleEvents&) = delete;

    /// The rows of the events of kind type since the last call, in order.
    QList<int> take(QAccessible::Event type) {
        QList<int> rows;
        for (const auto& [kind, row] : std::as_const(seen_))
            if (kind == type) rows << row;
        seen_.clear();
        return rows;
    }
    void clear() { seen_.clear(); }

  private:
    static void record(QAccessibleEvent* event) {
        if (current && event->object() == current->watched_)
            current->seen_.append({event->type(), event->child()});
    }
    static inline AccessibleEvents* current = nullptr;
    const QObject* watched_;
    QList<QPair<QAccessible::Event, int>> seen_;
};

/// The rows that assistive tools are told hold the focus.
inline QList<int> rowsReportedFocused(TListBox& box) {
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&box);
    QList<int> rows;
    for (int row = 0; row < list->childCount(); ++row)
        if (list->child(row)->state().focused) rows << row;
    return rows;
}

/// Runs act on the next real modal box once it is up (finding it the way a
/// person would, as the active modal window).
inline void onNextModal(std::function<void(QWidget*)> act) {
    QTimer::singleShot(0, [act = std::move(act)] {
        QWidget* box = nullptr;
        QTRY_VERIFY((box = QApplication::activeModalWidget()) != nullptr);
        act(box);
        // Should the act miss, the test fails instead of waiting for ever.
        if (box->isVisible()) QTimer::singleShot(2000, box, &QWidget::close);
    });
}

/// Windows-1251 bytes of UTF-8 text.
inline std::string cp(const char* utf8) {
    return toCp1251(QString::fromUtf8(utf8));
}
inline QString u8(const char* utf8) {
    return QString::fromUtf8(utf8);
}

/// The next control after w that Tab stops at.
inline QWidget* nextTabStop(QWidget* w) {
    do
        w = w->nextInFocusChain();
    while (!(w->focusPolicy() & Qt::TabFocus));
    return w;
}

/// A program's window as the program starts it, in a private folder holding
/// fileBytes as kelmor.crc (no file when fileBytes is null) and what before
/// lays out beside it; questions are answered from answers.
template <class Form> struct Window {
    explicit Window(const std::string* fileBytes, QList<bool> answers = {},
                    const std::function<void()>& before = {})
        : boxes(std::move(answers)) {
        if (fileBytes) writeFile("kelmor.crc", *fileBytes);
        if (before) before();
        form = std::make_unique<Form>(dictionary);
        tester = std::make_unique<QAbstractItemModelTester>(
            form->ListBox1->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        boxes.setWindow(form.get());
        form->runCreate();
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get())) qWarning("window not exposed");
    }
    ~Window() {
        form->OnClose = nullptr; // a test's last state is no reason to ask
        form.reset();
    }
    std::string entry(int row) const { return std::string(dictionary.list().at(row)); }
    QString memo() const { return form->Memo1->text(); }
    void search(const QString& query) {
        form->Edit2->setText(query);
        QTest::mouseClick(form->Button1, Qt::LeftButton);
    }
    void clickRow(int row) {
        const QRect r = form->ListBox1->visualRect(form->ListBox1->model()->index(row, 0));
        QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, {}, r.center());
    }
    /// The control called name stands at rect in client coordinates (nothing
    /// scrolled) and, unless rect's size is empty (a label sizes itself),
    /// has rect's size.
    void verifyPlace(const QString& name, const QRect& rect) {
        auto* control = form->template findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->mapTo(form.get(), QPoint(0, 0)), rect.topLeft());
        if (!rect.size().isEmpty()) QCOMPARE(control->size(), rect.size());
    }
    /// The controls of the window as assistive tools read them, by name.
    QStringList readingOrder() const {
        QAccessibleInterface* area = QAccessible::queryAccessibleInterface(form->client());
        QStringList names;
        for (int i = 0; i < area->childCount(); ++i)
            names << area->child(i)->object()->objectName();
        return names;
    }
    /// The label called name, sized to its text, is width wide within
    /// tolerance pixels and ends at least a pixel before the control called
    /// neighbour (none when empty).
    void verifyLabelWidth(const QString& name, int width, int tolerance, const QString& neighbour) {
        auto* label = form->template findChild<QLabel*>(name);
        QVERIFY(label);
        QVERIFY2(qAbs(label->width() - width) <= tolerance,
                 qPrintable(QStringLiteral("%1 px wide").arg(label->width())));
        if (neighbour.isEmpty()) return;
        auto* next = form->template findChild<QWidget*>(neighbour);
        QVERIFY(next);
        QVERIFY2(label->geometry().right() + 1 < next->x(),
                 qPrintable(QStringLiteral("ends at %1, %2 begins at %3")
                                .arg(label->geometry().right())
                                .arg(neighbour)
                                .arg(next->x())));
    }
    /// Whether the horizontal and the vertical scroll bar show at this client size.
    QPair<bool, bool> scrollBarsAt(int width, int height) {
        form->resize(width, height);
        QCoreApplication::processEvents();
        QScrollArea* area = form->scrollArea();
        return {area->horizontalScrollBar()->isVisible(), area->verticalScrollBar()->isVisible()};
    }

    WorkDir dir;
    BoxRecorder boxes;
    Dictionary dictionary;
    std::unique_ptr<Form> form;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

} // namespace kelmor::testing
