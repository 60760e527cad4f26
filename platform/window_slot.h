#pragma once

#include <string>

namespace kelmor {

/// This process's window slot among the running copies of program for this
/// user: 0 for the first, 1 for the second started while the first runs,
/// and so on, the lowest free one. Taken at the first call and held until
/// the process ends. The slots are lock files in $XDG_RUNTIME_DIR/kelmor (or
/// /tmp/kelmor-UID), a folder of the user's own that only the user may enter;
/// where there is none, every process gets slot 0.
int windowSlot(const std::string& program);

} // namespace kelmor
