#include "window_load.h"

#include "loading_notice.h"
#include "wait_cursor.h"

#include "core/load_ahead.h"

#include <QEventLoop>
#include <QMetaObject>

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
// own traffic go on, the user's input and other sockets wait for after. The
// quit always comes, through the loop itself, so the loop outlives the call
// that posts it.
void waitFor(LoadAhead& load) {
    QEventLoop loop;
    load.whenDone(
        [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    loop.exec(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
}

} // namespace

EarlyLoad::EarlyLoad(Dictionary& dictionary, Recovery recovery) {
    Early& e = early();
    e.load = std::make_unique<LoadAhead>(dictionary, recovery);
    e.dictionary = &dictionary;
    e.recovery = recovery;
}

EarlyLoad::~EarlyLoad() {
    early() = {};
}

LoadReport loadForWindow(const QWidget& form, Dictionary& dictionary, Recovery recovery) {
    std::unique_ptr<LoadAhead> load = takeEarly(dictionary, recovery);
    const WaitCursor busy;
    std::unique_ptr<LoadingNotice> notice;
    if (!load || !load->done()) notice = std::make_unique<LoadingNotice>(form, DictionaryFileName);
    if (!load) load = std::make_unique<LoadAhead>(dictionary, recovery);
    waitFor(*load);
    return load->takeInto(dictionary);
}

} // namespace kelmor
