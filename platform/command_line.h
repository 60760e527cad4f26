#pragma once

#include <string>

namespace kelmor {

/// What a program says about itself on its command line.
struct ProgramUsage {
    const char* name;    // "kelmor-editor"
    const char* summary; // one line for --help
};

inline constexpr ProgramUsage EditorUsage = {
    "kelmor-editor", "Look up, add and delete words in the word list kelmor.crc."};
inline constexpr ProgramUsage ViewerUsage = {
    "kelmor-viewer", "Look up words in the word list kelmor.crc; the file is never written."};

/// What a command line asks for.
struct CommandLineRequest {
    enum class Action { Run, Help, Version, Misuse };
    Action action = Action::Run;
    /// Run: the folder to work in, as given; empty for the current one.
    std::string folder;
    /// Misuse: what was wrong, for the user.
    std::string problem;
};

/// Reads the program's arguments: --help, --version, at most one folder (or a
/// path whose last name is kelmor.crc, which names its folder), "--" before a
/// folder that starts with "-". Qt's own options (-platform NAME, -display
/// NAME, -session ID, ...) are let through for the application object.
CommandLineRequest parseCommandLine(int argc, const char* const* argv);

/// Acts on the command line before any window (or display) is needed: --help
/// prints the usage on standard output and --version the name and version,
/// and both exit with status 0; a folder becomes the working directory, so
/// that the fixed relative name kelmor.crc resolves in it; anything else, or
/// a folder that cannot be entered, prints what was wrong and a usage line on
/// standard error and exits with status 2. Leaves argv as it was.
void takeCommandLine(int argc, char** argv, const ProgramUsage& program);

} // namespace kelmor
