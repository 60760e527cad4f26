/*
 * Words what loading, backing up and rescuing the dictionary reported, as lines on standard error
 * and as one phrase for a box. The report functions build their sentences from the fields given
 * and pass them to sayOnStderr. In the reports an empty string means that the thing did not happen
 * or does not exist, and its sentence or clause is left out.
 */
#include "notices.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

namespace kelmor {

void sayOnStderr(const std::string& text) {
    // Held in a variable so that the bytes constData points to live until fprintf is done. The
    // text goes in as an argument, not as the format, so a percent sign in a path prints as it is.
    const QByteArray program = QCoreApplication::applicationName().toLocal8Bit();
    std::fprintf(stderr, "%s: %s\n", program.constData(), text.c_str());
}

// The three cases are tested independently, so one load may print several lines, or none.
void reportLoad(const LoadReport& report) {
    const std::string name = DictionaryFileName;
    if (!report.restoredFrom.empty())
        sayOnStderr(name +
                    " was torn by a save that was cut off; its old contents were put "
                    "back from " +
                    report.restoredFrom);
    if (!report.setAside.empty())
        sayOnStderr("a journal of a save in place that was cut off did not fit " + name +
                    " as it is now (another file, or one written since); it was set aside as " +
                    report.setAside + ", and not put back");
    if (!report.readFrom.empty())
        sayOnStderr(name + " is torn by a save that was cut off; shown are its old contents, " +
                    "kept in " + report.readFrom);
}

void reportBackup(const std::string& where) {
    sayOnStderr(std::string("the old ") + DictionaryFileName +
                ", with its text after a NUL, is kept in " + where);
}

void reportUnmerged(const RescueReport& kept) {
    // notMerged carries the reason the file could not be read; empty, there is nothing to tell.
    if (kept.notMerged.empty()) return;
    const std::string name = DictionaryFileName;
    std::string text = name + " could not be read to take in what others saved (" + kept.notMerged +
                       "), so " + kept.path + " holds the list as the window had it";
    if (!kept.edits.empty())
        text += ", and " + kept.edits + " what was added (+) and deleted (-) since the last " +
                "load or save, to merge by hand";
    sayOnStderr(text);
}

void reportRescue(const FoundRescue& rescue) {
    std::string text = rescue.path + " holds changes of an earlier session, written after " +
                       DictionaryFileName + " last changed";
    if (!rescue.edits.empty())
        text += "; what that session added and deleted is in " + rescue.edits;
    sayOnStderr(text);
}

QString rescueFoundText(const FoundRescue& rescue) {
    // written counts nanoseconds and Qt takes milliseconds: 1700000000123456789 becomes
    // 1700000000123, the rest being dropped.
    const QDateTime written = QDateTime::fromMSecsSinceEpoch(rescue.written / 1'000'000);
    // Both values go into one arg call, which fills the places in a single pass; with chained
    // calls a path containing "%2" would itself be filled in.
    return QStringLiteral("Найдены несохранённые слова: %1, %2")
        .arg(QString::fromLocal8Bit(rescue.path.data(), static_cast<qsizetype>(rescue.path.size())),
             written.toString(QStringLiteral("dd.MM.yyyy hh:mm")));
}

} // namespace kelmor
