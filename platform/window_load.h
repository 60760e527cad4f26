#pragma once

#include "core/dictionary_file.h"

class QWidget;

namespace kelmor {

class LoadAhead;

/// The program's load of kelmor.crc begun at the top of main, on a thread of
/// its own, so that the file is read while the platform starts; the window's
/// creation takes it (loadForWindow). Lives until main ends.
class EarlyLoad {
  public:
    EarlyLoad(Dictionary& dictionary, Recovery recovery);
    ~EarlyLoad();
    EarlyLoad(const EarlyLoad&) = delete;
    EarlyLoad& operator=(const EarlyLoad&) = delete;
};

/// The load of a window's creation, as LoadDictionary(dictionary, recovery):
/// the early one when one was begun for dictionary, else one begun now.
/// While it runs the wait cursor shows, a large file gets the loading notice,
/// and the window system's events go on being handled (paints, not the
/// user's input, which waits for the whole list), so that the notice is
/// drawn and stays drawn. A file whose first lines are in order shows them
/// in form at once, form shown, until the whole list replaces them; should
/// the load then fail, form is hidden again before the error.
LoadReport loadForWindow(QWidget& form, Dictionary& dictionary, Recovery recovery);

} // namespace kelmor
