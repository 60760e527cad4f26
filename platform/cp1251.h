#pragma once

#include <QString>
#include <QStringView>

#include <string>
#include <string_view>

namespace kelmor {

/// Decodes Windows-1251 bytes. Every byte value has a character, so nothing
/// is ever lost: the one unassigned byte, 0x98, becomes U+0098.
QString fromCp1251(std::string_view bytes);

/// The text drawn for bytes, one character for each byte as fromCp1251 gives
/// it, except those no font draws: control characters (below 0x20, and
/// 0x7F) become a space, and 0x98 the replacement character U+FFFD. The list
/// and the display both draw through this, so a byte looks the same in both.
QString paintableFromCp1251(std::string_view bytes);

/// The code page's byte for c, or -1 when the code page has no such character.
int cp1251Byte(char16_t c) noexcept;

/// Encodes text into Windows-1251. Characters the code page lacks are
/// skipped; text that came through a field never holds any.
std::string toCp1251(QStringView text);

} // namespace kelmor
