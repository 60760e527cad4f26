/*
 * Turns the program's arguments into a request, then carries it out by printing, exiting or
 * changing the working directory. takeCommandLine hands argv to parseCommandLine, which walks it
 * from front to back and neither prints nor exits, so its outcome comes back as a value. Qt's
 * options are recognised just far enough to step over them and their values. The change of
 * directory affects the whole process, so relative file names resolve in the chosen folder once
 * takeCommandLine has returned.
 */
#include "command_line.h"

#include "core/dictionary_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#ifndef KELMOR_VERSION
#define KELMOR_VERSION "unknown"
#endif

namespace kelmor {
namespace {

// The options the application object and its platform take for themselves,
// each with the value that follows it (or as -name=value), and those that
// stand alone. They are left in argv for QApplication, which removes what it
// knows.
constexpr std::array<std::string_view, 16> qtOptionsWithValue = {
    "platform",    "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "style",  "stylesheet",
    "display",     "geometry",           "title",         "icon",   "name",
    "visual"};
constexpr std::array<std::string_view, 7> qtFlags = {
    "reverse", "widgetcount", "sync", "nograb", "dograb", "qmljsdebugger", "testability"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// How many arguments a Qt option at arg takes, itself included; 0 when arg
// is not one. Qt reads "--name" as "-name".
int qtOptionLength(std::string_view arg) {
    // A lone "-" is not an option here; parseCommandLine goes on to take it as a folder name.
    if (arg.size() < 2 || arg[0] != '-') return 0;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    // The value is a separate argument unless "=" joins it: "-platform xcb" takes 2 arguments,
    // "-platform=xcb" takes 1.
    if (among(qtOptionsWithValue, name)) return equals == std::string_view::npos ? 2 : 1;
    if (among(qtFlags, name)) return 1;
    return 0;
}

// The folder a path names: itself, or the folder of a kelmor.crc in it.
std::string folderOf(std::string_view path) {
    const std::string_view file = DictionaryFileName;
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // With kelmor.crc as the file name, "words/kelmor.crc" gives "words", a bare "kelmor.crc"
    // gives "." and "/kelmor.crc" gives "/", where cutting at slash 0 would leave an empty string.
    // A path such as "words/" has an empty last name and stays as it is.
    if (last != file) return std::string(path);
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// Starts from a fresh request, so a folder read before the mistake is not carried along.
CommandLineRequest misuse(std::string problem) {
    CommandLineRequest request;
    request.action = CommandLineRequest::Action::Misuse;
    request.problem = std::move(problem);
    return request;
}

void printUsageLine(std::FILE* out, const ProgramUsage& program) {
    std::fprintf(out, "Usage: %s [--help] [--version] [FOLDER | FOLDER/%s]\n", program.name,
                 DictionaryFileName);
}

void printHelp(const ProgramUsage& program) {
    printUsageLine(stdout, program);
    std::printf("%s\n\n"
                "The program works on %s in FOLDER, or in the current folder when none\n"
                "is given; a path that ends in /%s names its folder.\n\n"
                "  -h, --help  show this help and exit\n"
                "  --version   show the name and version and exit\n\n"
                "Qt's own options (-platform NAME, -display NAME, ...) are passed on.\n"
                "See %s(1) for more.\n",
                program.summary, DictionaryFileName, DictionaryFileName, program.name);
}

} // namespace

CommandLineRequest parseCommandLine(int argc, const char* const* argv) {
    CommandLineRequest request;
    bool folderGiven = false, optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version end the walk at once: a mistake before them is reported instead, one
        // after them is not looked at.
        if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            request.action = CommandLineRequest::Action::Help;
            return request;
        }
        if (!optionsEnded && arg == "--version") {
            request.action = CommandLineRequest::Action::Version;
            return request;
        }
        if (!optionsEnded && arg.starts_with('-') && arg.size() > 1) {
            const int length = qtOptionLength(arg);
            if (length == 0) return misuse("unknown option " + std::string(arg));
            // i + length is the index just past the option's last argument. With argc 2,
            // "-platform" at index 1 gives 3, so its value is missing.
            if (i + length > argc) return misuse("option " + std::string(arg) + " needs a value");
            // The loop's own ++i steps over one argument, so only the rest is added here.
            i += length - 1;
            continue;
        }
        // An empty request.folder stands for the current folder, so an empty argument must not
        // pass as a folder that was given.
        if (arg.empty()) return misuse("an empty folder name");
        if (folderGiven) return misuse("only one folder can be given");
        folderGiven = true;
        request.folder = folderOf(arg);
    }
    return request;
}

void takeCommandLine(int argc, char** argv, const ProgramUsage& program) {
    const CommandLineRequest request = parseCommandLine(argc, argv);
    // std::exit does not return, so no case runs into the next; only Run gets past the switch.
    switch (request.action) {
    case CommandLineRequest::Action::Help:
        printHelp(program);
        std::exit(0);
    case CommandLineRequest::Action::Version:
        std::printf("%s (kelmor) %s\n", program.name, KELMOR_VERSION);
        std::exit(0);
    case CommandLineRequest::Action::Misuse:
        std::fprintf(stderr, "%s: %s\n", program.name, request.problem.c_str());
        printUsageLine(stderr, program);
        std::exit(2);
    case CommandLineRequest::Action::Run:
        break;
    }
    // Without a folder argument the call is skipped, since chdir fails on an empty path.
    if (!request.folder.empty() && ::chdir(request.folder.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot work in %s: %s\n", program.name, request.folder.c_str(),
                     std::strerror(errno));
        printUsageLine(stderr, program);
        std::exit(2);
    }
}

} // namespace kelmor
