#include "program_icon.h"

#include <QSize>

// Q_INIT_RESOURCE must be used outside any namespace. Calling it here also
// makes the linker keep the resource data of this static library.
static void initIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace kelmor {

QIcon programIcon(const QString& name) {
    initIconResources();
    QIcon builtIn;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        builtIn.addFile(QStringLiteral(":/icons/%1x%1/%2.png").arg(size).arg(name),
                        QSize(size, size));
    return QIcon::fromTheme(name, builtIn);
}

} // namespace kelmor
