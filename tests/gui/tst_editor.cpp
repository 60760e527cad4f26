#include <QTest>
class TestEditor : public QObject { Q_OBJECT };
QTEST_MAIN(TestEditor)
#include "tst_editor.moc"
