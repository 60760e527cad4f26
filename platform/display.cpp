#include "display.h"

#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kelmor {
namespace {

bool x11Named() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// Where a Wayland client would connect, as the Wayland library finds it.
std::string waylandSocket() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const std::string socket = name && *name ? name : "wayland-0";
    if (socket.front() == '/') return socket;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::string(runtime) + "/" + socket : std::string();
}

// Why no Wayland client could connect, for the user's one line.
std::string waylandMissing() {
    const std::string path = waylandSocket();
    return path.empty() ? std::string("XDG_RUNTIME_DIR is not set") : "no socket at " + path;
}

bool waylandReachable() {
    if (std::getenv("WAYLAND_SOCKET")) return true;
    const std::string path = waylandSocket();
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string requestedPlatform(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-platform" || arg == "--platform") return argv[i + 1];
    }
    const char* env = std::getenv("QT_QPA_PLATFORM");
    return env ? env : "";
}

// Why no window can be shown, or empty when a display may be there. Only the
// desktop platforms are judged; others (offscreen, vnc, ...) are Qt's concern.
std::string missingDisplayFor(const std::string& platform) {
    if (platform.empty()) {
        if (x11Named() || waylandReachable()) return {};
        return "no X11 or Wayland display (DISPLAY is not set; Wayland: " + waylandMissing() + ")";
    }
    std::string why;
    // "wayland;xcb" is a list tried in order; "xcb:option" carries options.
    std::string_view rest = platform;
    while (!rest.empty()) {
        const std::string_view entry = rest.substr(0, rest.find(';'));
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (name == "xcb") {
            if (x11Named()) return {};
            why = "no X11 display (DISPLAY is not set)";
        } else if (name.starts_with("wayland")) {
            if (waylandReachable()) return {};
            why = "no Wayland display (" + waylandMissing() + ")";
        } else if (!name.empty()) {
            return {};
        }
    }
    return why;
}

// While the application object is made, Qt's platform warnings wait here: when
// no platform opens, the first of them becomes the one line the user sees
// instead of Qt's abort; otherwise they go on as they came.
struct HeldMessage {
    QtMsgType type;
    std::string file, function, category;
    int line;
    QString text;
};
std::string programName;
QtMessageHandler plainHandler = nullptr;
std::vector<HeldMessage> held;

void startupHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
        const QString why = held.empty() ? text.section(u'\n', 0, 0) : held.front().text;
        std::fprintf(stderr, "%s: cannot open the display: %s\n", programName.c_str(),
                     why.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (context.category && std::string_view(context.category).starts_with("qt.qpa")) {
        held.push_back({type, context.file ? context.file : "",
                        context.function ? context.function : "", context.category, context.line,
                        text});
        return;
    }
    if (plainHandler)
        plainHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

void endStartup() {
    qInstallMessageHandler(plainHandler);
    for (const HeldMessage& m : held) {
        const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(),
                                         m.category.c_str());
        qt_message_output(m.type, context, m.text);
    }
    held.clear();
}

} // namespace

std::string missingDisplay(int argc, char** argv) {
    return missingDisplayFor(requestedPlatform(argc, argv));
}

void holdPlatformMessages(const std::string& program) {
    programName = program;
    plainHandler = qInstallMessageHandler(startupHandler);
}

void releasePlatformMessages() {
    endStartup();
}

} // namespace kelmor
