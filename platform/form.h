#pragma once

#include "application.h"

#include "core/dictionary.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

class QScrollArea;

namespace kelmor {

class TMemo;

/// The window every program lays its controls out on, at the places and
/// sizes its layout gives them: caption "Form1", the button-face background,
/// the layout's font, and a client area of the layout's fixed size tied to
/// the top-left corner, with scroll bars when the window is smaller.
/// OnCreate runs before the window is first shown, OnClose on every close
/// request; a failure in OnClose keeps the window open.
class TForm : public QWidget {
    Q_OBJECT
  public:
    /// dictionary: the program's state, which must outlive the window;
    /// framePos: where the frame goes, moved 24 pixels right and down for
    /// each copy of the program that runs before it (see windowSlot) and
    /// always wholly on the screen; clientSize: the window's first client
    /// size; designSize: the extent of the controls.
    TForm(Dictionary& dictionary, QPoint framePos, QSize clientSize, QSize designSize);
    ~TForm() override;

    Dictionary& dictionary() noexcept { return dictionary_; }

    /// The parent of every control; its coordinates are the layout's.
    QWidget* client() const noexcept { return client_; }
    QScrollArea* scrollArea() const noexcept { return scroll_; }

    std::function<void()> OnCreate;
    std::function<void()> OnClose;
    /// Keeps what would be lost when the program must end without asking;
    /// returns where it went, or an empty string when nothing needed keeping.
    std::function<std::string()> OnEndUnasked;

    /// Runs OnCreate as the application calls it: failures end in the error box.
    void runCreate();

    /// The desktop session may be ending: with mayAsk, OnClose runs as on a
    /// close (false when it failed, so the session should not end yet);
    /// without, OnEndUnasked keeps the work as in endUnasked. Either way the answer holds until the
    /// user next works in the window (see resumeAfterSession), since a mere checkpoint of the
    /// session looks the same. Returns whether the program may end.
    bool endSession(bool mayAsk);

    /// The ending path of a program that must end without asking: runs
    /// OnEndUnasked and says on stderr where the unsaved work went, or that
    /// it could not be kept. Runs once, and not at all once the window has
    /// closed or the session's answer holds. Qt may end the program from a
    /// thread of its own while the window's thread ends it too (the Wayland
    /// connection lost): a second caller waits until the first is done.
    void endUnasked();

    /// Whether the program's ending is settled: the window closed, the ending
    /// path ran, or the session's answer holds. Closing then asks nothing.
    bool endingResolved() const noexcept;

    /// The user works in the window again after the session's answer: the
    /// session did not end, so the next ending asks or keeps the work anew.
    void resumeAfterSession() noexcept;

  protected:
    /// From now on the dictionary's messages go to the plain message box and
    /// its display to memo.
    void showDisplayIn(TMemo* memo);

    /// Tab moves through controls in this order; the first has the focus.
    void setTabOrder(std::initializer_list<QWidget*> controls);

    /// A slot that runs the member handler fn of this form through runHandler.
    template <class Form> auto handler(void (Form::*fn)()) {
        return [this, fn] { runHandler([this, fn] { (static_cast<Form*>(this)->*fn)(); }); };
    }

    void closeEvent(QCloseEvent* event) override;

  private:
    void keepUnsaved();

    // How far the program's ending is settled. Open: nothing decided yet.
    // SessionAnswered: the session manager's request was answered (asked, or
    // the work kept unasked); it holds until the user works in the window
    // again, since a checkpoint of the session looks the same as a logout.
    // Final: the window closed or the ending path ran; nothing is asked or
    // kept after it.
    enum class Ending { Open, SessionAnswered, Final };
    // Atomic: the ending path may run on a thread of Qt's own (see endUnasked).
    std::atomic<Ending> ending_ = Ending::Open;

    Dictionary& dictionary_;
    std::unique_ptr<Notifier> notifier_;
    QScrollArea* scroll_;
    QWidget* client_;
};

/// Where a window whose outer frame is frame goes on a screen whose free
/// area is available: where it is when it fits there; otherwise moved just
/// enough to lie wholly on it, and made no larger than it.
QRect placedOnScreen(QRect frame, const QRect& available);

} // namespace kelmor
