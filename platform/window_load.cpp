#include "window_load.h"

#include "loading_notice.h"
#include "wait_cursor.h"

#include "core/load_ahead.h"

#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

namespace kelmor {
namespace {

// The load begun by EarlyLoad, until a window takes it.
struct Early {
    Dictionary* dictionary = nullptr;
    Recovery recovery = Recovery::ReadCopy;
    std::unique_ptr<LoadAhead> load;
};

Early& early() {
    static Early e;
    return e;
}

std::unique_ptr<LoadAhead> takeEarly(Dictionary& dictionary, Recovery recovery) {
    Early& e = early();
    if (e.dictionary != &dictionary || e.recovery != recovery) return nullptr;
    e.dictionary = nullptr;
    return std::move(e.load);
}

// Tells load to go on once form is painted, or after a while should the
// window system not show it so soon (minimised, on another desktop): a
// window that does not come must not hold the load up.
class GoOnWhenPainted : public QObject {
  public:
    GoOnWhenPainted(LoadAhead& load, QEventLoop& loop, QWidget& form) : load_(load), loop_(loop) {
        form.installEventFilter(this);
        QTimer::singleShot(MostWait, &loop, [&load] { load.goOn(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Queued: after this paint and the rest of the window's.
        if (event->type() == QEvent::Paint)
            QMetaObject::invokeMethod(
                &loop_, [&load = load_] { load.goOn(); }, Qt::QueuedConnection);
        return QObject::eventFilter(watched, event);
    }

  private:
    static constexpr std::chrono::milliseconds MostWait{100};
    LoadAhead& load_;
    QEventLoop& loop_;
};

// Runs the event loop until load is done: paints and the window system's
// own traffic go on, the user's input and other sockets wait for after (and
// so come, in their order, to the whole list). The file's first screen, when
// it comes first, is shown in form at once. Every call the load's thread
// posts comes through the loop itself, so the loop outlives them.
// Returns whether form was shown.
bool waitFor(LoadAhead& load, QWidget& form, Dictionary& dictionary) {
    QEventLoop loop;
    bool shown = false;
    // The start is done, and the rest of the load has both cores, once the
    // window shows the first screen known already, or at once.
    const bool firstScreen = !load.done() && load.hasFirstLines();
    std::optional<GoOnWhenPainted> painted;
    if (firstScreen)
        painted.emplace(load, loop, form);
    else
        load.goOn();
    load.whenFirstLines([&] {
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                if (load.done() || !load.showFirstLines(dictionary)) return;
                form.show();
                shown = true;
            },
            Qt::QueuedConnection);
    });
    load.whenDone(
        [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    loop.exec(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
    load.goOn();
    return shown;
}

} // namespace

EarlyLoad::EarlyLoad(Dictionary& dictionary, Recovery recovery) {
    Early& e = early();
    e.load = std::make_unique<LoadAhead>(dictionary, recovery, true);
    e.dictionary = &dictionary;
    e.recovery = recovery;
}

EarlyLoad::~EarlyLoad() {
    early() = {};
}

LoadReport loadForWindow(QWidget& form, Dictionary& dictionary, Recovery recovery) {
    std::unique_ptr<LoadAhead> load = takeEarly(dictionary, recovery);
    const WaitCursor busy;
    std::unique_ptr<LoadingNotice> notice;
    // None for a load whose end or first screen is here already: the window
    // itself comes at once.
    if (!load || !(load->done() || load->hasFirstLines()))
        notice = std::make_unique<LoadingNotice>(form, DictionaryFileName);
    if (!load) load = std::make_unique<LoadAhead>(dictionary, recovery);
    const bool shown = waitFor(*load, form, dictionary);
    notice.reset();
    try {
        return load->takeInto(dictionary);
    } catch (...) {
        // A failed load's error box comes before the window.
        if (shown) form.hide();
        throw;
    }
}

} // namespace kelmor
