#pragma once

#include <string>

namespace kelmor {

/// This process's window slot among the running copies of program on the
/// same display (see displayName): 0 for the first, 1 for the second started
/// while the first runs, and so on, the lowest free one. Taken at the first
/// call and held until the process ends; where no slot can be taken, 0.
int windowSlot(const std::string& program);

/// The display the program's windows go to, as the window system names it
/// (":0.0" and ":0" alike); copies on other displays take slots of their own.
std::string displayName();

/// Takes the lowest free slot for key in the first of these folders that is
/// the user's own, or that can be made so: runtimeDir/kelmor (when
/// runtimeDir is an absolute path), then tmpDir/kelmor-UID, tmpDir/kelmor-UID.1,
/// ... A folder that is not the user's own (another user's, a link, one others
/// may enter, not a folder) is passed over, never used. The slot's lock is
/// held until the process ends; -1 when no folder would do.
int takeWindowSlot(const std::string& key, const char* runtimeDir, const std::string& tmpDir);

} // namespace kelmor
