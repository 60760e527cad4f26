#pragma once

// The load's and the save's way to what a session knows of its file, which
// nothing else changes. Internal to the core.

#include "core/dictionary.h"

namespace kelmor::detail {

class SessionDoor {
  public:
    /// What the file now is to the session (see SessionFile::reset).
    static void setFile(Dictionary& d, FileState state, const FileIdentity& identity = {}) {
        d.file_.reset(state, identity);
    }
};

} // namespace kelmor::detail
