#include <QtTest>

#include "core/valtostring.h"

class TestCore : public QObject {
  Q_OBJECT
 private slots:
  void valToString();
};

void TestCore::valToString() {
  QCOMPARE(ValToString(-5), QByteArray("-5"));
  QCOMPARE(ValToString(3.14159), QByteArray("3.14"));
}

QTEST_MAIN(TestCore)
#include "tst_core.moc"
