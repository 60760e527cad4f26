#include "ops_body.h"

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/errors.h"
#include "core/list/entry_list.h"
#include "core/testing_seam.h"
#include "tests/core/reference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kelmor::fuzz {
namespace {

bool throwing = false;

[[noreturn]] void fail(int line, const char* cond, const std::string& what) {
    const std::string text = "fuzz check failed at line " + std::to_string(line) + ": " + cond +
                             (what.empty() ? "" : " (" + what + ")");
    if (throwing) throw Mismatch(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

#define CHECK(cond, what)                                                                          \
    do {                                                                                           \
        if (!(cond)) fail(__LINE__, #cond, what);                                                  \
    } while (0)

// Reads the input; past its end every byte is 0.
class Reader {
  public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool done() const { return n_ == 0; }
    std::uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::string bytes(std::size_t n) {
        n = std::min(n, n_);
        std::string out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        n_ -= n;
        return out;
    }
    // A text as the window passes it: no CR, LF or NUL. With the length
    // byte's top bit set the text is drawn from a few letters that collide
    // often (case pairs, ё next to е, spaces and the hyphen), so equal
    // entries and matches happen.
    std::string text() {
        static const char few[] = {'a', 'A', 'b', ' ', ' ', '-', '\xE5', '\xB8', '\xA8', '\xC5'};
        const std::uint8_t head = byte();
        std::string out = bytes(head & 0x3F);
        for (char& c : out) {
            if (head & 0x80) c = few[static_cast<std::uint8_t>(c) % sizeof few];
            if (c == '\r' || c == '\n' || c == '\0') c = ' ';
        }
        return out;
    }

  private:
    const std::uint8_t* p_;
    std::size_t n_;
};

bool before(const std::string& a, const std::string& b) {
    return CompareEntries(a, b) < 0;
}

// The load's line rule, step by step as written down for the file.
std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> out = reference::lines(bytes);
    std::stable_sort(out.begin(), out.end(), before);
    return out;
}

std::string slurp(const char* path) {
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[1 << 14];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void put(const char* path, const std::string& bytes) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    CHECK(fd >= 0, path);
    CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), path);
    ::close(fd);
}

// Every name in the working directory but kelmor.crc: a save leaves none.
// Files other than kelmor.crc and its backup kelmor.crc~.
std::size_t strayFiles() {
    std::size_t n = 0;
    DIR* d = ::opendir(".");
    CHECK(d != nullptr, "working directory");
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != ".." && name != "kelmor.crc" && name != "kelmor.crc~") ++n;
    }
    ::closedir(d);
    return n;
}

struct Messages : Notifier {
    int notFound = 0;
    int fieldsEmpty = 0;
    void message(std::string_view text) override {
        if (text == NotFoundMessage)
            ++notFound;
        else if (text == FieldsEmptyMessage)
            ++fieldsEmpty;
        else
            fail(__LINE__, "known message", std::string(text));
    }
};

// Checks that the change notices pair up and name the model's indices.
struct Notices : ListListener {
    int open = 0; // 1 while an insert, removal or reset is under way
    std::int32_t at = -1;
    std::int32_t wantInsert = -1, wantRemove = -1;
    int resets = 0;
    void beginInsert(std::int32_t i) override {
        CHECK(open == 0 && i == wantInsert, "insert at " + std::to_string(i));
        open = 1;
        at = i;
    }
    void endInsert(std::int32_t i) override {
        CHECK(open == 1 && i == at, "end insert");
        open = 0;
    }
    void beginRemove(std::int32_t i) override {
        CHECK(open == 0 && i == wantRemove, "remove at " + std::to_string(i));
        open = 2;
        at = i;
    }
    void endRemove(std::int32_t i) override {
        CHECK(open == 2 && i == at, "end remove");
        open = 0;
    }
    void beginReset() override {
        CHECK(open == 0, "reset inside another change");
        open = 3;
    }
    void endReset() override {
        CHECK(open == 3, "end reset");
        open = 0;
        ++resets;
    }
};

// What the core should hold, kept the plain way.
struct Model {
    std::vector<std::string> entries;
    std::int32_t selected = -1;
    std::int32_t cursor = -1;
    std::string display;
    std::int32_t changes = 0;
    int notFound = 0;
    int fieldsEmpty = 0;
    std::string onDisk;

    std::int32_t count() const { return static_cast<std::int32_t>(entries.size()); }

    void select(std::int32_t i) {
        if (i == -1 || (i >= 0 && i < count())) selected = i;
    }

    void findNext(const std::string& query) {
        const std::string pattern = " " + query + " ";
        const std::int32_t n = count();
        std::int32_t c = cursor;
        while (n - 1 > c) {
            ++c;
            if (entries[static_cast<std::size_t>(c)].find(pattern) != std::string::npos) {
                display = entries[static_cast<std::size_t>(c)] + "\n";
                break;
            }
            if (c == n - 1) ++notFound;
        }
        select(c);
        if (c >= n - 1) c = -1;
        cursor = c;
    }

    std::int32_t insertAt(const std::string& e) const {
        return static_cast<std::int32_t>(
            std::upper_bound(entries.begin(), entries.end(), e, before) - entries.begin());
    }
    void insert(const std::string& e) {
        const std::int32_t at = insertAt(e);
        entries.insert(entries.begin() + at, e);
        if (selected >= at) ++selected;
    }

    void load() {
        entries = linesOf(onDisk);
        selected = -1;
        cursor = -1;
        display.clear();
    }
};

// The list's entries in order, read block by block as the save reads them.
std::vector<std::string_view> entriesOf(const EntryList& list) {
    std::vector<std::string_view> out;
    list.forEachBlock([&](std::string_view bytes) {
        for (std::size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;
             bytes.remove_prefix(nl + 1))
            out.push_back(bytes.substr(0, nl));
        CHECK(bytes.empty(), "a block ends in a line end");
    });
    return out;
}

void checkAgrees(const Dictionary& d, const Model& m, const Messages& msgs,
                 const Notices& notices) {
    const EntryList& list = d.list();
    CHECK(list.count() == m.count(),
          std::to_string(list.count()) + " vs " + std::to_string(m.count()));
    const std::vector<std::string_view> entries = entriesOf(list);
    CHECK(entries.size() == m.entries.size(), "entries in the blocks");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view e = entries[i];
        CHECK(e == m.entries[i], "entry " + std::to_string(i));
        CHECK(e.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
              "line break in entry");
        if (i > 0) {
            const std::string_view prev = entries[i - 1];
            const int ab = CompareEntries(prev, e), ba = CompareEntries(e, prev);
            CHECK(ab <= 0, "order at " + std::to_string(i));
            CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "order is not antisymmetric");
            CHECK((ab == 0) == (prev == e), "equal only when byte-identical");
        }
    }
    // Reading by index goes its own way through the blocks: a few samples,
    // so a large list is not read entry by entry after every step.
    const std::int32_t n = m.count();
    for (const std::int32_t i : {0, n / 3, n / 2, n - 1, m.selected, m.cursor})
        if (i >= 0 && i < n)
            CHECK(list.at(i) == m.entries[static_cast<std::size_t>(i)], "at " + std::to_string(i));
    CHECK(list.SelectedIndex() == m.selected, "selection " + std::to_string(list.SelectedIndex()));
    CHECK(list.SelectedIndex() >= -1 && list.SelectedIndex() < list.count(), "selection in range");
    CHECK(d.SearchCursor == m.cursor, "cursor " + std::to_string(d.SearchCursor));
    CHECK(d.SearchCursor >= -1, "cursor in range");
    CHECK(d.display() == m.display, "display");
    CHECK(d.ChangeCount == m.changes, "change count");
    CHECK(msgs.notFound == m.notFound && msgs.fieldsEmpty == m.fieldsEmpty, "messages");
    CHECK(notices.open == 0, "a change notice was left open");
}

void loadInto(Dictionary& d, Model& m, Notices& notices) {
    const int resets = notices.resets;
    try {
        LoadDictionary(d);
    } catch (const std::exception& e) {
        fail(__LINE__, "load failed", e.what());
    }
    d.resetStartState();
    CHECK(notices.resets == resets + 1, "one reset per load");
    m.load();
}

} // namespace

void throwOnMismatch(bool on) {
    throwing = on;
}

std::string makeInput(const std::string& file, const std::string& ops) {
    std::string out;
    out.push_back(static_cast<char>(file.size() & 0xFF));
    out.push_back(static_cast<char>((file.size() >> 8) & 0xFF));
    return out + file + ops;
}

void runOne(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Model m;
    m.onDisk = in.bytes(in.u16());
    ::unlink("kelmor.crc~"); // the folder serves one input after another
    put(DictionaryFileName, m.onDisk);
    const std::string first = m.onDisk;
    // Only the first file can hold text after a NUL; a save keeps it whole.
    const std::size_t nul = first.find('\0');
    const bool keepsBackup = nul != std::string::npos && nul + 1 < first.size();
    // Small sizes, so that inputs of a few kilobytes cross every cut of the
    // load and the save many times; the file's length picks one of two sets.
    const BoundarySizes& sizes = m.onDisk.size() % 2 ? reference::Small : reference::Tiny;

    Messages msgs;
    Notices notices;
    Dictionary d(&msgs, sizes);
    d.list().setListener(&notices);
    loadInto(d, m, notices);
    checkAgrees(d, m, msgs, notices);

    for (int step = 0; step < 200 && !in.done(); ++step) {
        switch (in.byte() % 8) {
        case 0: { // a typed query
            const std::string q = in.text();
            d.FindNext(q);
            m.findNext(q);
            break;
        }
        case 1: { // a query cut out of an entry, so that searches hit
            std::string q;
            const std::uint16_t which = in.u16();
            const std::uint8_t from = in.byte(), len = in.byte();
            if (m.count() > 0) {
                const std::string& e = m.entries[which % m.entries.size()];
                if (!e.empty()) q = e.substr(from % e.size(), len);
            }
            d.FindNext(q);
            m.findNext(q);
            break;
        }
        case 2: { // the add button
            std::string word = in.text(), translation = in.text();
            const std::string entry = " " + word + " - " + translation + " ";
            const bool empty = word.empty() || translation.empty();
            notices.wantInsert = empty ? -1 : m.insertAt(entry);
            d.AddEntry(word, translation);
            CHECK(word.empty() && translation.empty(), "fields emptied");
            ++m.changes;
            if (empty)
                ++m.fieldsEmpty;
            else
                m.insert(entry);
            break;
        }
        case 3: // the delete button
            notices.wantRemove = m.selected;
            d.countChange();
            d.RemoveSelected();
            ++m.changes;
            if (m.selected != -1) {
                m.entries.erase(m.entries.begin() + m.selected);
                m.selected = -1;
            }
            break;
        case 4: { // the user clicks a row (or past the rows)
            const std::int32_t i = static_cast<std::int32_t>(in.u16() % (m.entries.size() + 4)) - 2;
            d.list().selectByUser(i);
            m.select(i);
            [[fallthrough]];
        }
        case 5: // the list reports a selection
            d.ShowSelected();
            m.display =
                m.selected == -1 ? "" : m.entries[static_cast<std::size_t>(m.selected)] + "\n";
            break;
        case 6: { // save, then read it back into a second list
            try {
                testing_seam::saveList(d.list());
            } catch (const std::exception& e) {
                fail(__LINE__, "save failed", e.what());
            }
            m.onDisk = reference::saved(m.entries);
            CHECK(slurp(DictionaryFileName) == m.onDisk, "saved bytes");
            CHECK(strayFiles() == 0, "a temporary file was left");
            CHECK(keepsBackup ? slurp("kelmor.crc~") == first
                              : !std::filesystem::exists("kelmor.crc~"),
                  "the backup of a file with text after a NUL");
            Dictionary back(nullptr, sizes);
            LoadDictionary(back);
            CHECK(back.list().count() == m.count(), "count after save and load");
            const std::vector<std::string_view> entries = entriesOf(back.list());
            CHECK(std::equal(entries.begin(), entries.end(), m.entries.begin(), m.entries.end()),
                  "entries after save and load");
            break;
        }
        case 7: // a new start of the program on the same file
            loadInto(d, m, notices);
            break;
        }
        checkAgrees(d, m, msgs, notices);
    }
    d.list().setListener(nullptr);
}

} // namespace kelmor::fuzz
