#pragma once

#include <QString>

#include <functional>
#include <string_view>

namespace kelmor {

/// The application title: the program file's name without its folder, cut
/// before its first ".", every character after the first in lower case
/// ("WORDS.NEW.EXE" gives "Words").
QString applicationTitleFromPath(const QString& programFile);

/// applicationTitleFromPath of the running program, derived once.
QString applicationTitle();

/// The error box's text: message with "." appended when its last byte is
/// above "." (a letter, a digit, "?"), unchanged otherwise.
std::string withFinalPeriod(std::string_view message);

enum class BoxKind { Plain, Question, Error };

struct BoxCall {
    BoxKind kind;
    QString caption;
    QString text;
};

/// Stands in for the person in front of the boxes: gets each box instead of
/// the screen and returns whether it answers Yes (only a question box looks
/// at the answer). An empty answerer brings the real boxes back. For tests.
using BoxAnswerer = std::function<bool(const BoxCall&)>;
void setBoxAnswerer(BoxAnswerer answerer);

/// The plain message box: caption the application title, no icon, "OK".
/// Returns when the user has dismissed it.
void showMessage(const QString& text);

/// The question box: caption "Confirm", question icon, "&Yes" (default) and
/// "&No". Returns true only for Yes; Esc and the title bar's close count as No.
bool askYesNo(const QString& text);

/// The error box: caption the application title, stop icon, OK; the text
/// follows withFinalPeriod.
void showError(std::string_view message);

} // namespace kelmor
