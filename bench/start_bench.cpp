// The editor's start as a user sees it: from the process's start to its
// window painted with the list, watched from outside in the pixels of a
// private X server (Xvfb, no window manager), one fresh process per start,
// the cases interleaved round by round. It prints figures and checks none.
//
//   kelmor-start-bench EDITOR [--against EDITOR2] [--data DIR] [--rounds N]
//                      [--cpus LIST] [--sort-before FILE] [--display :N]
//
// With --against, each start of EDITOR is followed by one of EDITOR2 on the
// same case, and the table shows both side by side.
//
// The cases, each in a folder of its own (DIR holds bench/run-table's files):
//   empty       an empty kelmor.crc (T0)
//   1M saved    DIR/s1000000.crc, in the list's order as every save leaves it
//   1M random   DIR/d1000000.crc
//   10M saved   DIR/s10000000.crc
//   10M random  DIR/d10000000.crc
//   10M search  10M saved, then the entry in the middle of the list typed
//               into the search field and the search button clicked (XTEST)
//               as soon as the list shows: the time to the entry shown.
// A start counts as painted once the list's top rows are its white with text
// in them (for the empty file: white, with the search button's caption
// drawn). The editor runs on --cpus (default 0,1, as on a two-core desktop);
// the X server and this poller on the other cores when there are any. With
// --sort-before, `sort` of FILE runs before each start, so that the start
// meets memory another program has just freed.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Where the editor's window and its controls are, without a window manager:
// the window at its design place, the controls at their layout's places.
constexpr int WindowX = 214, WindowY = 104;
struct Area {
    int x, y, w, h;
};
constexpr Area ListTop{24 + 3, 88 + 3, 361 - 6, 40};
constexpr Area SearchButton{264 + 4, 24 + 4, 113 - 8, 33 - 8};
constexpr Area SearchField{32, 32, 217, 21};
constexpr Area Display{416 + 3, 32 + 3, 273 - 6, 177 - 6};

struct Options {
    std::string editor, against, data = "build/bench-data", sortBefore, display = ":73";
    int rounds = 9;
    std::vector<int> cpus{0, 1};
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "kelmor-start-bench: %s\n", why.c_str());
    std::exit(1);
}

std::vector<int> cpuList(const std::string& text) {
    std::vector<int> cpus;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        cpus.push_back(std::stoi(text.substr(at, comma - at)));
        at = comma + 1;
    }
    return cpus;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] {
            if (i + 1 >= argc) fail(a + " needs a value");
            return std::string(argv[++i]);
        };
        if (a == "--against")
            o.against = fs::absolute(next());
        else if (a == "--data")
            o.data = next();
        else if (a == "--rounds")
            o.rounds = std::stoi(next());
        else if (a == "--cpus")
            o.cpus = cpuList(next());
        else if (a == "--sort-before")
            o.sortBefore = next();
        else if (a == "--display")
            o.display = next();
        else if (a.starts_with("-") || !o.editor.empty())
            fail("usage: kelmor-start-bench EDITOR [options]");
        else
            o.editor = fs::absolute(a);
    }
    if (o.editor.empty()) fail("usage: kelmor-start-bench EDITOR [options]");
    return o;
}

void pinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus)
        CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// The cores not in cpus, or none when there are no others.
std::vector<int> otherCpus(const std::vector<int>& cpus) {
    std::vector<int> others;
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < n; ++c)
        if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) others.push_back(c);
    return others;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<int>& cpus,
            const std::string& dir = {}, const std::vector<std::string>& env = {}) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!cpus.empty()) pinTo(cpus);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const std::string& e : env)
        ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// --- the X server and its pixels --------------------------------------------

struct Screen {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
};

Screen connectTo(const std::string& display) {
    for (int tries = 0; tries < 100; ++tries) {
        int n = 0;
        xcb_connection_t* c = xcb_connect(display.c_str(), &n);
        if (!xcb_connection_has_error(c)) {
            const xcb_setup_t* setup = xcb_get_setup(c);
            xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
            for (int i = 0; i < n; ++i)
                xcb_screen_next(&it);
            return {c, it.data->root};
        }
        xcb_disconnect(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail("no X server came up on " + display);
}

// How many pixels of the area (window coordinates) are white, and how many dark.
struct Tally {
    int white = 0, dark = 0, all = 0;
};

Tally tally(const Screen& s, const Area& a) {
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        s.c,
        xcb_get_image(s.c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, static_cast<int16_t>(WindowX + a.x),
                      static_cast<int16_t>(WindowY + a.y), static_cast<uint16_t>(a.w),
                      static_cast<uint16_t>(a.h), ~0u),
        nullptr);
    Tally t;
    if (!r) return t;
    const auto* px = reinterpret_cast<const uint32_t*>(xcb_get_image_data(r));
    t.all = xcb_get_image_data_length(r) / 4;
    for (int i = 0; i < t.all; ++i) {
        const uint32_t p = px[i];
        const int hi = std::max({int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)});
        const int lo = std::min({int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)});
        t.white += lo >= 0xF0;
        t.dark += hi < 0x70;
    }
    std::free(r);
    return t;
}

bool listPainted(const Screen& s, bool rows) {
    const Tally list = tally(s, ListTop);
    if (list.all == 0 || list.white * 10 < list.all * 6) return false;
    if (rows) return list.dark >= 20;
    return tally(s, SearchButton).dark >= 20;
}

bool displayShows(const Screen& s) {
    return tally(s, Display).dark >= 20;
}

// --- typing with XTEST --------------------------------------------------------

// Keycodes from this one on are given the characters the search types.
constexpr xcb_keycode_t FirstSpareKey = 200;

std::map<char32_t, xcb_keycode_t> mapKeys(const Screen& s, const std::u32string& text) {
    const xcb_setup_t* setup = xcb_get_setup(s.c);
    auto* r = xcb_get_keyboard_mapping_reply(
        s.c, xcb_get_keyboard_mapping(s.c, setup->min_keycode, 1), nullptr);
    const int perKey = r ? r->keysyms_per_keycode : 2;
    std::free(r);
    std::map<char32_t, xcb_keycode_t> keys;
    for (const char32_t ch : text) {
        if (keys.count(ch)) continue;
        const auto code = static_cast<xcb_keycode_t>(FirstSpareKey + keys.size());
        const xcb_keysym_t sym = ch < 0x80 ? ch : 0x01000000 | ch;
        std::vector<xcb_keysym_t> syms(static_cast<std::size_t>(perKey), 0);
        syms[0] = syms[1] = sym;
        xcb_change_keyboard_mapping(s.c, 1, code, static_cast<uint8_t>(perKey), syms.data());
        keys[ch] = code;
    }
    // A round trip: the server has the new keys before the editor starts.
    std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
    return keys;
}

void click(const Screen& s, const Area& a) {
    xcb_test_fake_input(s.c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, s.root,
                        static_cast<int16_t>(WindowX + a.x + a.w / 2),
                        static_cast<int16_t>(WindowY + a.y + a.h / 2), 0);
    xcb_test_fake_input(s.c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(s.c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void type(const Screen& s, const std::u32string& text,
          const std::map<char32_t, xcb_keycode_t>& keys) {
    for (const char32_t ch : text) {
        const xcb_keycode_t k = keys.at(ch);
        xcb_test_fake_input(s.c, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(s.c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
}

// --- the cases ---------------------------------------------------------------

// Windows-1251 to Unicode for the letters the generator writes.
char32_t fromCp1251(unsigned char b) {
    if (b < 0x80) return b;
    if (b >= 0xC0) return 0x0410 + (b - 0xC0);
    if (b == 0xA8) return 0x0401;
    if (b == 0xB8) return 0x0451;
    return 0;
}

// The entry in the middle of the file's lines, without its blanks around.
std::u32string middleEntry(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::move(line));
    if (lines.empty()) fail("no lines in " + file);
    std::string e = lines[lines.size() / 2];
    while (!e.empty() && (e.back() == '\r' || e.back() == ' '))
        e.pop_back();
    e.erase(0, e.find_first_not_of(' '));
    std::u32string text;
    for (const char c : e) {
        const char32_t u = fromCp1251(static_cast<unsigned char>(c));
        if (u == 0) fail("the middle entry holds a character the bench cannot type");
        text += u;
    }
    return text;
}

struct Case {
    std::string name, source; // source empty: an empty file
    bool search = false;
    std::string folder = {};
    std::vector<double> ms[2] = {}; // EDITOR's, EDITOR2's
};

void makeFolder(Case& c, const fs::path& root) {
    c.folder = root / c.name;
    std::replace(c.folder.begin() + static_cast<long>(root.string().size()), c.folder.end(), ' ',
                 '-');
    fs::create_directories(c.folder);
    const fs::path file = fs::path(c.folder) / "kelmor.crc";
    if (c.source.empty()) {
        std::ofstream(file.string(), std::ios::binary);
        return;
    }
    std::error_code ec;
    fs::create_hard_link(c.source, file, ec);
    if (ec) fs::copy_file(c.source, file, fs::copy_options::overwrite_existing);
}

struct Run {
    const Options& o;
    Screen s;
    std::u32string query;
    std::map<char32_t, xcb_keycode_t> keys;
    fs::path root;
};

double startOnce(Run& run, const Case& c, const std::string& editor) {
    const std::string runtime = (run.root / "runtime").string();
    fs::remove_all(runtime);
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto start = Clock::now();
    const pid_t pid =
        spawn({editor}, run.o.cpus, c.folder,
              {"DISPLAY=" + run.o.display, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime});
    const auto deadline = start + std::chrono::seconds(30);
    auto waitUntil = [&](auto&& seen) {
        while (!seen()) {
            if (Clock::now() > deadline) fail(c.name + ": nothing painted within 30 s");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    waitUntil([&] { return listPainted(run.s, !c.source.empty()); });
    if (c.search) {
        click(run.s, SearchField);
        type(run.s, run.query, run.keys);
        click(run.s, SearchButton);
        xcb_flush(run.s.c);
        waitUntil([&] { return displayShows(run.s); });
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ms;
}

void sortBefore(const Options& o) {
    if (o.sortBefore.empty()) return;
    const pid_t pid =
        spawn({"sh", "-c", "LC_ALL=C sort -S 1G \"$0\" >/dev/null", o.sortBefore}, {});
    ::waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printTable(const std::vector<Case>& cases, int editors) {
    struct Target {
        double ratio, plus;
        const char* text;
    };
    const std::map<std::string, Target> targets{{"1M saved", {1.15, 0, "<= 1.15 x T0"}},
                                                {"1M random", {1.3, 0, "<= 1.3 x T0"}},
                                                {"10M saved", {1, 100, "<= T0 + 100 ms"}},
                                                {"10M random", {1, 300, "<= T0 + 300 ms"}},
                                                {"10M search", {1, 150, "<= T0 + 150 ms"}}};
    std::printf("| case | editor | median | min | max | over T0 | target |\n"
                "|---|---|---:|---:|---:|---:|---|\n");
    for (const Case& c : cases)
        for (int e = 0; e < editors; ++e) {
            const double t0 = median(cases[0].ms[e]), m = median(c.ms[e]);
            const auto [lo, hi] = std::minmax_element(c.ms[e].begin(), c.ms[e].end());
            std::string target = "(T0)";
            if (const auto t = targets.find(c.name); t != targets.end())
                target = std::string(t->second.text) +
                         (m <= t0 * t->second.ratio + t->second.plus ? ": met" : ": NOT met");
            std::printf("| %s | %s | %.1f ms | %.1f | %.1f | %.2f | %s |\n", c.name.c_str(),
                        e == 0 ? "EDITOR" : "EDITOR2", m, *lo, *hi, m / t0, target.c_str());
        }
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::vector<int> others = otherCpus(o.cpus);
    pinTo(others.empty() ? o.cpus : others);
    const pid_t server = spawn(
        {"Xvfb", o.display, "-screen", "0", "1280x1024x24", "-br", "-nolisten", "tcp", "-noreset"},
        {});
    Run run{o,
            connectTo(o.display),
            {},
            {},
            fs::temp_directory_path() / ("kelmor-start-" + std::to_string(::getpid()))};
    std::vector<Case> cases{{"empty", ""},
                            {"1M saved", o.data + "/s1000000.crc"},
                            {"1M random", o.data + "/d1000000.crc"},
                            {"10M saved", o.data + "/s10000000.crc"},
                            {"10M random", o.data + "/d10000000.crc"},
                            {"10M search", o.data + "/s10000000.crc", true}};
    cases.erase(std::remove_if(cases.begin() + 1, cases.end(),
                               [](const Case& c) { return !fs::exists(c.source); }),
                cases.end());
    for (Case& c : cases)
        makeFolder(c, run.root);
    if (cases.back().search) {
        run.query = middleEntry(cases.back().source);
        run.keys = mapKeys(run.s, run.query);
    }
    const std::vector<std::string> editors =
        o.against.empty() ? std::vector{o.editor} : std::vector{o.editor, o.against};
    for (int round = 0; round < o.rounds; ++round)
        for (Case& c : cases)
            for (std::size_t e = 0; e < editors.size(); ++e) {
                sortBefore(o);
                c.ms[e].push_back(startOnce(run, c, editors[e]));
            }
    printTable(cases, static_cast<int>(editors.size()));
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(run.root);
}
