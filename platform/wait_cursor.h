#pragma once

#include <QCursor>
#include <QGuiApplication>

namespace kelmor {

/// The wait cursor over the program's windows while it lives: around a load
/// or a save, which on a large dictionary or a slow disk takes a moment.
class WaitCursor {
  public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace kelmor
