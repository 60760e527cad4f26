#pragma once

#include <QString>
#include <QStringView>
#include <QValidator>

namespace kelmor {

/// The character a letter of the dictionary's legend is stored as (һ Һ -> h,
/// Ө ө -> O, Ҕ ҕ -> 5, Ү ү -> Y, Ҥ ҥ -> N), or c itself for any other.
char16_t legendKey(char16_t c) noexcept;

struct CleanText {
    QString text;
    bool dropped = false; ///< a character the code page lacks was left out
};

/// What a field keeps of text put into it: legend letters become their keys,
/// characters the code page cannot hold are dropped. With cutAtLineBreak the
/// text ends before its first CR, LF or NUL (a pasted paragraph keeps its
/// first line); without, those characters are just dropped.
CleanText cleanFieldText(QStringView text, bool cutAtLineBreak);

/// Keeps a line edit holding only text that encodes losslessly into the
/// dictionary's code page. It rewrites the input instead of refusing it, so
/// a paste keeps what can be stored.
class FieldValidator : public QValidator {
    Q_OBJECT
  public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;

  signals:
    /// Characters of typed or pasted text were dropped.
    void charactersDropped() const;

  private:
    mutable QString last_; // the text after the previous validation
};

} // namespace kelmor
