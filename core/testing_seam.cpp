/*
 * Passes each call on to the core's internal function, so tests reach it without including the
 * internal headers. Only the scan path is translated, from the enum tests see to the core's own;
 * other arguments and results go through as they are.
 */
#include "core/testing_seam.h"

#include "core/file/cache_folder.h"
#include "core/list/read_entries.h"
#include "core/text/line_rules.h"
#include "core/text/pattern_scan.h"

namespace kelmor::testing_seam {
namespace {

// Portable falls under default, and so would a value added to the public enum without a case here:
// it would quietly scan the portable way.
detail::ScanPath scanPathOf(ScanPath path) {
    switch (path) {
    case ScanPath::Sse2:
        return detail::ScanPath::Sse2;
    case ScanPath::Avx2:
        return detail::ScanPath::Avx2;
    default:
        return detail::ScanPath::Portable;
    }
}

} // namespace

std::string cacheHome() {
    return detail::userCacheHome();
}

bool readFirstLines(int fd, std::size_t size, std::size_t most, EntryList& list) {
    return detail::readFirstLines(fd, size, most, list);
}

std::unique_ptr<LineSource> fileLines(int fd, std::size_t size, const BoundarySizes& sizes) {
    return std::make_unique<detail::FileLines>(fd, size, sizes);
}

bool forEachLine(std::string_view chunk,
                 const std::function<void(const char*, std::size_t)>& line) {
    return detail::forEachLine(chunk, line);
}

bool scanPathAvailable(ScanPath path) {
    return detail::scanPathAvailable(scanPathOf(path));
}

std::size_t findPatternBy(ScanPath path, std::string_view text, std::string_view pattern) {
    return detail::findPatternBy(scanPathOf(path), text, pattern);
}

} // namespace kelmor::testing_seam
