/*
 * Reduces text to what the code page can hold and applies that to a line edit at each validation.
 * The validator compares the input with the previous result, so only the newly entered part is cut
 * at a line break, then stores the cleaned text for the next comparison.
 */
#include "field_text.h"

#include "cp1251.h"

#include <algorithm>

namespace kelmor {

char16_t legendKey(char16_t c) noexcept {
    switch (c) {
    case 0x04BA:
    case 0x04BB:
        return u'h';
    case 0x04E8:
    case 0x04E9:
        return u'O';
    case 0x0494:
    case 0x0495:
        return u'5';
    case 0x04AE:
    case 0x04AF:
        return u'Y';
    case 0x04A4:
    case 0x04A5:
        return u'N';
    default:
        return c;
    }
}

CleanText cleanFieldText(QStringView text, bool cutAtLineBreak) {
    CleanText clean;
    clean.text.reserve(text.size());
    for (const QChar qc : text) {
        // Mapping comes before the code page test, which would otherwise drop the legend letters.
        const char16_t c = legendKey(qc.unicode());
        if (c == u'\r' || c == u'\n' || c == u'\0') {
            if (cutAtLineBreak) break;
            continue;
        }
        if (cp1251Byte(c) < 0) {
            clean.dropped = true;
            continue;
        }
        clean.text.append(QChar(c));
    }
    return clean;
}

QValidator::State FieldValidator::validate(QString& input, int& pos) const {
    // Find what this edit put in: the text between the part kept at the front
    // and the part kept at the back since the last validation.
    const qsizetype shorter = std::min(input.size(), last_.size());
    qsizetype front = 0;
    while (front < shorter && input[front] == last_[front])
        ++front;
    qsizetype back = 0;
    // Stopping at shorter - front keeps the two parts from overlapping: "aa" becoming "aaa" gives
    // front 2, back 0 and one added character.
    while (back < shorter - front &&
           input[input.size() - 1 - back] == last_[last_.size() - 1 - back])
        ++back;

    const CleanText head = cleanFieldText(QStringView(input).first(front), false);
    const CleanText added =
        cleanFieldText(QStringView(input).sliced(front, input.size() - front - back), true);
    const CleanText tail = cleanFieldText(QStringView(input).last(back), false);
    const QString cleaned = head.text + added.text + tail.text;
    if (cleaned != input) {
        // A cursor at or past the edit goes to the end of the added text: "x\ny" pasted inside
        // "ab" leaves "axb", and pos 4 becomes 2.
        if (pos >= front) pos = static_cast<int>(head.text.size() + added.text.size());
        input = cleaned;
    }
    pos = std::clamp(pos, 0, static_cast<int>(input.size()));
    last_ = input;
    if (head.dropped || added.dropped || tail.dropped) emit charactersDropped();
    return Acceptable;
}

} // namespace kelmor
