#pragma once

#include <string>

namespace kelmor {

/// Why the program, started with these arguments in this environment, can
/// show no window ("no X11 or Wayland display (DISPLAY is not set; ...)"), or
/// an empty string when a display may be there. Looks at -platform, then
/// QT_QPA_PLATFORM; platforms other than X11 and Wayland (offscreen, ...)
/// always pass.
std::string missingDisplay(int argc, char** argv);

/// Holds Qt's platform messages from now on. Should Qt then find no platform
/// it can open, the program prints the first of them as one line after
/// program's name and exits with status 1 instead of Qt's abort.
void holdPlatformMessages(const std::string& program);

/// Passes the held messages on and stops holding.
void releasePlatformMessages();

} // namespace kelmor
