// One person at one machine, for the share tests: loads the dictionary in a
// folder through the session, adds words, saves, and says what happened; or
// keeps loading as a viewer and checks every list it got; or checks a
// dictionary against the words whose saves said "saved".
//
// Words are made as TAG + six digits; the entry for word W is
// " W - tW ", so any torn entry fails the shape check.
//
//   share_driver save DIR TAG FIRST COUNT [--pause-ms N] [--delete WORD]
//       prints "saved", or "save failed: TEXT (REASON)"; a failed load
//       first prints "load failed: ..." and goes on, as the editor does
//   share_driver view DIR SECONDS
//       prints "loads N failed N torn N unsorted N"
//   share_driver check DIR [WORDS_FILE]
//       prints "entries N torn N unsorted N missing N"

#include "core/dictionary.h"
#include "core/dictionary_file.h"
#include "core/errors.h"
#include "core/text/entry_order.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using namespace kelmor;
using Clock = std::chrono::steady_clock;

std::string entryFor(const std::string& word) {
    return " " + word + " - t" + word + " ";
}

std::string wordAt(const std::string& tag, long number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06ld", number);
    return tag + digits;
}

bool wellShaped(std::string_view entry) {
    static const std::regex shape(R"( ([a-z]+[0-9]{6}) - t\1 )");
    return std::regex_match(entry.begin(), entry.end(), shape);
}

// The list's own order, as the save writes it.
bool ordered(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        auto wa = order::Weight[static_cast<unsigned char>(a[i])];
        auto wb = order::Weight[static_cast<unsigned char>(b[i])];
        if (wa != wb) return wa < wb;
    }
    return a.size() <= b.size();
}

std::string told(const DictionaryError& e) {
    std::string text = e.what();
    if (!e.reason().empty()) text += " (" + e.reason() + ")";
    return text;
}

void enter(const std::string& dir) {
    if (chdir(dir.c_str()) != 0) {
        std::perror(dir.c_str());
        std::exit(2);
    }
}

struct ListCheck {
    long torn = 0;
    long unsorted = 0;
    std::string firstTorn;
};

ListCheck checkList(const EntryList& list) {
    ListCheck check;
    for (std::int32_t i = 0; i < list.count(); ++i) {
        auto entry = list.at(i);
        if (!wellShaped(entry) && check.torn++ == 0) check.firstTorn = entry;
        if (i > 0 && !ordered(list.at(i - 1), entry)) ++check.unsorted;
    }
    return check;
}

struct SaveArgs {
    std::string dir, tag;
    long first = 0, count = 0, pauseMs = 0;
    std::string deleteWord;
};

void deleteEntry(Dictionary& dictionary, const std::string& word) {
    auto index = dictionary.list().indexOf(entryFor(word));
    if (index < 0) return;
    dictionary.list().setSelectedIndex(index);
    dictionary.countChange();
    dictionary.RemoveSelected();
}

int saveWords(const SaveArgs& args) {
    enter(args.dir);
    Dictionary dictionary;
    try {
        LoadDictionary(dictionary, Recovery::Restore);
    } catch (const DictionaryError& e) {
        std::cout << "load failed: " << told(e) << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(args.pauseMs));
    if (!args.deleteWord.empty()) deleteEntry(dictionary, args.deleteWord);
    for (long n = args.first; n < args.first + args.count; ++n) {
        std::string word = wordAt(args.tag, n), translation = "t" + word;
        dictionary.AddEntry(word, translation);
    }
    try {
        SaveDictionary(dictionary);
    } catch (const DictionaryError& e) {
        std::cout << "save failed: " << told(e) << std::endl;
        return 1;
    }
    std::cout << "saved" << std::endl;
    return 0;
}

int view(const std::string& dir, double seconds) {
    enter(dir);
    long loads = 0, failed = 0, torn = 0, unsorted = 0;
    std::map<std::string, long> failures;
    std::string firstTorn;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        Dictionary dictionary;
        ++loads;
        try {
            LoadDictionary(dictionary, Recovery::ReadCopy);
        } catch (const DictionaryError& e) {
            ++failed, ++failures[told(e)];
            continue;
        }
        auto check = checkList(dictionary.list());
        if (check.torn && firstTorn.empty()) firstTorn = check.firstTorn;
        torn += check.torn > 0, unsorted += check.unsorted > 0;
    }
    std::cout << "loads " << loads << " failed " << failed << " torn " << torn << " unsorted "
              << unsorted << "\n";
    for (const auto& [text, times] : failures)
        std::cout << "  " << times << "x " << text << "\n";
    if (!firstTorn.empty()) std::cout << "  first torn entry: \"" << firstTorn << "\"\n";
    return torn || unsorted ? 1 : 0;
}

long missingWords(const EntryList& list, const std::string& wordsFile) {
    std::unordered_set<std::string> present;
    for (std::int32_t i = 0; i < list.count(); ++i)
        present.emplace(list.at(i));
    std::ifstream words(wordsFile);
    long missing = 0;
    for (std::string word; std::getline(words, word);) {
        if (word.empty() || present.count(entryFor(word))) continue;
        if (missing++ < 5) std::cout << "  missing: " << word << "\n";
    }
    return missing;
}

int check(const std::string& dir, const std::string& wordsFile) {
    enter(dir);
    Dictionary dictionary;
    const EntryList& list = dictionary.list();
    try {
        LoadDictionary(dictionary, Recovery::ReadCopy);
    } catch (const DictionaryError& e) {
        std::cout << "no dictionary: " << told(e) << "\n";
        return 1;
    }
    auto listCheck = checkList(list);
    long missing = wordsFile.empty() ? 0 : missingWords(list, wordsFile);
    std::cout << "entries " << list.count() << " torn " << listCheck.torn << " unsorted "
              << listCheck.unsorted << " missing " << missing << "\n";
    if (listCheck.torn) std::cout << "  first torn entry: \"" << listCheck.firstTorn << "\"\n";
    return listCheck.torn || listCheck.unsorted || missing ? 1 : 0;
}

bool parseSave(int argc, char** argv, SaveArgs& args) {
    if (argc < 6) return false;
    args.dir = argv[2], args.tag = argv[3];
    args.first = std::atol(argv[4]), args.count = std::atol(argv[5]);
    for (int i = 6; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pause-ms") == 0)
            args.pauseMs = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--delete") == 0)
            args.deleteWord = argv[i + 1];
        else
            return false;
    }
    return (argc - 6) % 2 == 0;
}

int usage() {
    std::cerr << "usage: share_driver save DIR TAG FIRST COUNT [--pause-ms N] [--delete WORD]\n"
                 "       share_driver view DIR SECONDS\n"
                 "       share_driver check DIR [WORDS_FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    SaveArgs args;
    if (mode == "save" && parseSave(argc, argv, args)) return saveWords(args);
    if (mode == "view" && argc == 4) return view(argv[2], std::atof(argv[3]));
    if (mode == "check" && (argc == 3 || argc == 4))
        return check(argv[2], argc == 4 ? argv[3] : "");
    return usage();
}
