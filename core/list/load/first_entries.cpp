#include "core/list/load/first_entries.h"

#include "core/text/entry.h"

#include <algorithm>
#include <string_view>

namespace kelmor::detail {

std::uint32_t FirstEntries::keep(std::uint32_t group, const char* p, std::size_t len) {
    if (len > MostBytes) {
        // One line too long to keep: only what sorts before it can be told.
        dropFrom(group);
        return bound_;
    }
    lines_.push_back(
        {group, static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(len)});
    bytes_.append(p, len);
    if (lines_.size() >= lowerAtLines_ || bytes_.size() >= lowerAtBytes_) lowerBound();
    return bound_;
}

// Keeps the lowest groups that hold what is wanted, and lets no line of a
// higher one in again.
void FirstEntries::lowerBound() {
    std::sort(lines_.begin(), lines_.end(),
              [](const Line& a, const Line& b) { return a.group < b.group; });
    std::size_t n = 0, bytes = 0;
    while (n < lines_.size() && n < WantLines && bytes < WantBytes)
        bytes += lines_[n++].len;
    // The whole of the last group taken.
    const std::uint32_t last = lines_[n - 1].group;
    while (n < lines_.size() && lines_[n].group == last)
        bytes += lines_[n++].len;
    if (n < lines_.size()) dropFrom(last + 1);
    if (n > MostLines || bytes > MostBytes) return dropFrom(0);
    // Again once they have doubled, so that each line is sorted here a few
    // times at most.
    lowerAtLines_ = std::max(2 * WantLines, 2 * lines_.size());
    lowerAtBytes_ = std::max(2 * WantBytes, 2 * bytes_.size());
}

// Lets go of every line of group bound and above, for good.
void FirstEntries::dropFrom(std::uint32_t bound) {
    bound_ = std::min(bound_, bound);
    std::string kept;
    std::vector<Line> lines;
    for (const Line& l : lines_)
        if (l.group < bound_) {
            lines.push_back({l.group, static_cast<std::uint32_t>(kept.size()), l.len});
            kept.append(bytes_, l.at, l.len);
        }
    lines_ = std::move(lines);
    bytes_ = std::move(kept);
}

void FirstEntries::merge(const FirstEntries& other) {
    dropFrom(other.bound_);
    for (const Line& l : other.lines_)
        if (l.group < bound_) {
            lines_.push_back({l.group, static_cast<std::uint32_t>(bytes_.size()), l.len});
            bytes_.append(other.bytes_, l.at, l.len);
        }
}

std::string FirstEntries::sorted(std::size_t most) const {
    std::vector<std::string_view> entries;
    entries.reserve(lines_.size());
    for (const Line& l : lines_)
        entries.emplace_back(bytes_.data() + l.at, l.len);
    std::sort(entries.begin(), entries.end(),
              [](std::string_view a, std::string_view b) { return CompareEntries(a, b) < 0; });
    std::string out;
    for (const std::string_view e : entries) {
        if (out.size() + e.size() + 1 > most) break;
        out.append(e) += '\n';
    }
    return out;
}

} // namespace kelmor::detail
