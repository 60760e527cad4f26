#pragma once

#include <QString>

#include <cstdint>
#include <memory>

class QWidget;

namespace kelmor {

/// Says on screen that the dictionary is being loaded, while it lives, when
/// the file is large enough for that to take a moment: a small window of its
/// own where the program's window will be, shown before the load begins (the
/// program's window itself is shown only once the load is done).
class LoadingNotice {
  public:
    /// form: the window to be; file: the dictionary's path.
    LoadingNotice(const QWidget& form, const char* file);
    ~LoadingNotice();
    LoadingNotice(const LoadingNotice&) = delete;
    LoadingNotice& operator=(const LoadingNotice&) = delete;

    /// Files of this many bytes or more get the notice (16 MiB, about half a
    /// second's load on a slow machine); tests set a small one.
    static void setThreshold(std::int64_t bytes) noexcept;

    /// The notice's text.
    static QString text();

  private:
    std::unique_ptr<QWidget> window_;
};

} // namespace kelmor
