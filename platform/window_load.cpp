#include "window_load.h"

#include "loading_notice.h"
#include "wait_cursor.h"

#include "core/load_ahead.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QWidget>

#include <memory>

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

// Runs the event loop until load is done: paints and the window system's
// own traffic go on, the user's input and other sockets wait for after (and
// so come, in their order, to the whole list). The file's first screen, when
// it comes first, is shown in form at once. Every call the load's thread
// posts comes through the loop itself, so the loop outlives them.
// Returns whether form was shown.
bool waitFor(LoadAhead& load, QWidget& form, Dictionary& dictionary) {
    // The start is done: the rest of the load has both cores.
    load.goOn();
    QEventLoop loop;
    bool shown = false;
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
    if (!load || !load->done()) notice = std::make_unique<LoadingNotice>(form, DictionaryFileName);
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
