#include "notices.h"

#include <QCoreApplication>

#include <cstdio>

namespace kelmor {

void sayOnStderr(const std::string& text) {
    const QByteArray program = QCoreApplication::applicationName().toLocal8Bit();
    std::fprintf(stderr, "%s: %s\n", program.constData(), text.c_str());
}

void reportLoad(const LoadReport& report) {
    const std::string name = DictionaryFileName;
    if (!report.restoredFrom.empty())
        sayOnStderr(name + " was torn by a save that was cut off; its old contents were put "
                           "back from " + report.restoredFrom);
    if (!report.readFrom.empty())
        sayOnStderr(name + " is torn by a save that was cut off; shown are its old contents, " +
                    "kept in " + report.readFrom);
}

void reportBackup(const std::string& where) {
    sayOnStderr(std::string("the old ") + DictionaryFileName +
                ", with its text after a NUL, is kept in " + where);
}

} // namespace kelmor
