#include "platform/program_icon.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTest>

// The built-in copy is what a program shows when it runs uninstalled, so the
// desktop theme is switched off here.
class TestProgramIcon : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        QIcon::setThemeSearchPaths({});
        QIcon::setFallbackSearchPaths({});
    }

    void builtInAtEverySize_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("size");
        for (const QString& program :
             {QStringLiteral("kelmor-editor"), QStringLiteral("kelmor-viewer")})
            for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
                QTest::newRow(qPrintable(program + QLatin1Char(' ') + QString::number(size)))
                    << program << size;
    }

    void builtInAtEverySize() {
        QFETCH(QString, program);
        QFETCH(int, size);
        const QIcon icon = kelmor::programIcon(program);
        QVERIFY(!icon.isNull());
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        QVERIFY(!pixmap.isNull());
        QCOMPARE(pixmap.size(), QSize(size, size));
        // The book's cover fills the middle: a missing or blank file would not.
        QCOMPARE(pixmap.toImage().pixelColor(size / 2, size / 2).alpha(), 255);
    }

    void unknownProgramHasNoPicture() {
        QVERIFY(
            kelmor::programIcon(QStringLiteral("no-such-program")).pixmap(QSize(32, 32)).isNull());
    }
};

QTEST_MAIN(TestProgramIcon)
#include "tst_program_icon.moc"
