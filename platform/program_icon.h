#pragma once

#include <QIcon>
#include <QString>

namespace kelmor {

/// The icon of the program called name ("kelmor-editor", "kelmor-viewer"):
/// the desktop theme's when the package installed one, else the copy built
/// into the program, at every size it ships. Needs a QGuiApplication.
QIcon programIcon(const QString& name);

} // namespace kelmor
