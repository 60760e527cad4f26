#pragma once

#include <QApplication>
#include <QSessionManager>

#include <exception>
#include <utility>

namespace kelmor {

class TForm;

/// Shows failure, which left a handler, in the error box.
void showHandlerFailure(const std::exception_ptr& failure);

/// Runs handler the way the application calls every event handler: a failure
/// that leaves it is shown in the error box and goes no further. Returns
/// false when the handler failed.
template <class Handler> bool runHandler(Handler&& handler) {
    try {
        std::forward<Handler>(handler)();
        return true;
    } catch (...) {
        showHandlerFailure(std::current_exception());
    }
    return false;
}

/// The application object: creates the main window and runs the event loop
/// until that window closes. Before Qt starts it ignores SIGXFSZ (a file-size
/// limit then ends a save in "Stream write error" instead of killing the
/// program) and, when there is no X11 or Wayland display, says so in one line
/// and exits with status 1.
///
/// Every other ending first takes the main window's ending path
/// (TForm::endUnasked), at most once and never after the window closed:
/// - SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM (one
///   ignored at start stays ignored), after which the program ends by that
///   signal;
/// - an exit from inside the event loop (Qt's, when the X11 connection
///   breaks), a fatal message, or Qt's warning that the Wayland connection
///   is lost (its _exit follows);
/// - a quit from outside (the session manager's end) while the window is
///   open, and the event loop left without the window's close.
/// A session manager's request to save the session never ends the program
/// by itself: it asks the close question once when it may (a failed save
/// cancels the logout), and keeps the work unasked when it may not or a box
/// is already open.
class TApplication : public QApplication {
    Q_OBJECT
  public:
    TApplication(int& argc, char** argv);

    /// Runs form's creation handler (a failure shows the error box before the
    /// window is ever shown) and makes form the main window.
    void CreateForm(TForm& form);

    /// Shows the main window and runs the event loop; returns the exit code.
    int Run();

    /// A last guard for failures thrown outside a bound handler; the user's
    /// key or mouse press after a session request ends that request's hold.
    bool notify(QObject* receiver, QEvent* event) override;

  protected:
    bool event(QEvent* event) override;

  private:
    void watchEndSignals();
    void commitSession(QSessionManager& manager);
    void setX11IconName(QWidget& window);

    TForm* mainForm_ = nullptr;
};

} // namespace kelmor
