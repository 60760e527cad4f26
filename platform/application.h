#pragma once

#include <QApplication>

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
/// and exits with status 1. A logout runs the main window's endSession; a
/// SIGTERM or SIGHUP its endUnasked, and then ends the program by the signal.
class TApplication : public QApplication {
    Q_OBJECT
  public:
    TApplication(int& argc, char** argv);

    /// Runs form's creation handler (a failure shows the error box before the
    /// window is ever shown) and makes form the main window.
    void CreateForm(TForm& form);

    /// Shows the main window and runs the event loop; returns the exit code.
    int Run();

    /// A last guard for failures thrown outside a bound handler.
    bool notify(QObject* receiver, QEvent* event) override;

  private:
    void watchEndSignals();
    void setX11IconName(QWidget& window);

    TForm* mainForm_ = nullptr;
};

} // namespace kelmor
