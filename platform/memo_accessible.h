#pragma once

#include <QString>

#include <cstdint>
#include <utility>

namespace kelmor {

class TMemo;

/// Makes screen readers see a TMemo as read-only multi-line text, moving by
/// the lines on screen. Installed once, by the first memo.
void installMemoAccessibility();

/// The bytes of memo a screen reader sees, as [from, to): all of them up to
/// 64 KiB, past that a 64 KiB window from a little above the top line.
std::pair<std::int64_t, std::int64_t> accessibleRange(const TMemo& memo);
/// Those bytes decoded.
QString accessibleText(const TMemo& memo);

} // namespace kelmor
