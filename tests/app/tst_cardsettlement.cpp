// A card-paid fiscal receipt settles the purchase it was paid with: the fiscal register's spool
// holds the receipt, naming the purchase, before Print returns; the settlement is committed beside
// the register's work; and receipts a crash left in the spool or in the rejected file settle the
// purchases they name at the next start, and no other purchase.

#include <QtTest>

#include "app/cardpurchases.h"
#include "hub/cardpurchasestore.h"
#include "printers/fakeprinter.h"
#include "printers/payonlineprinter.h"
#include "printers/rejectedtaskfile.h"
#include "support/testhome.h"

namespace {

CardPurchase Approved(int amount) {
  CardPurchase p;
  p.amount = amount;
  p.device_uid = QStringLiteral("ingenico:0");
  p.approved = true;
  p.cheque = QStringLiteral("ОДОБРЕНО");
  return p;
}

DirectPrintTask CardReceipt(int amount, qint64 purchase_id) {
  DirectPrintTask task;
  task.content = QStringLiteral("Кофе");
  task.fiscal_amount = amount;
  task.fiscal_mode = DirectPrintTask::CARD;
  task.card_purchase_id = purchase_id;
  return task;
}

QList<qint64> Ids(const CardPurchaseList& list) {
  QList<qint64> ids;
  for (const CardPurchase& p : list) ids << p.id;
  return ids;
}

}  // namespace

class TestCardSettlement : public QObject {
  Q_OBJECT
 private slots:
  void receiptLeftByTheLastRun_data();
  void receiptLeftByTheLastRun();
  void spooledReceiptNamesItsPurchase();
  void printerWithoutSpoolSettlesAtOnce();
};

// Where the crash left the receipt, and whether its settlement had reached the disk.
void TestCardSettlement::receiptLeftByTheLastRun_data() {
  QTest::addColumn<bool>("in_spool");
  QTest::addColumn<bool>("settled_before");

  QTest::newRow("in the spool, settlement lost") << true << false;
  QTest::newRow("in the spool, settled") << true << true;
  QTest::newRow("kept for reprint, settlement lost") << false << false;
  QTest::newRow("kept for reprint, settled") << false << true;
}

void TestCardSettlement::receiptLeftByTheLastRun() {
  QFETCH(bool, in_spool);
  QFETCH(bool, settled_before);
  TestHome home;
  CardPurchaseStore store;
  QVERIFY(store.Open(home.Path()));
  CardPurchase paid = Approved(4500);
  CardPurchase other = Approved(4500);  // same amount, no receipt yet: stays open
  QVERIFY(store.Record(paid));
  QVERIFY(store.Record(other));
  if (settled_before)
    QVERIFY(store.Settle(paid.id, QString::fromLatin1(CardPurchaseStore::kSettledByReceipt)));
  const QString file = in_spool ? PayonlinePrinter(QStringLiteral("payonline:0")).GetJobSpoolPath()
                                : home.FilePath(QStringLiteral("rejecteddirectprint.xml"));
  QString error;
  QVERIFY2(RejectedTaskFile::Write(file, {CardReceipt(4500, paid.id)}, &error), qPrintable(error));

  PayonlinePrinter printer(QStringLiteral("payonline:0"));
  QCOMPARE(printer.GetRejectedTaskCount(), 1);
  QCOMPARE(printer.GetRejectedTasks().first().card_purchase_id, paid.id);
  ConnectPrinterToCardPurchases(&store, &printer);
  QCOMPARE(Ids(store.Unsettled()), QList<qint64>{other.id});
}

void TestCardSettlement::spooledReceiptNamesItsPurchase() {
  TestHome home;
  CardPurchaseStore store;
  QVERIFY(store.Open(home.Path()));
  CardPurchase paid = Approved(3100);
  QVERIFY(store.Record(paid));
  PayonlinePrinter printer(QStringLiteral("payonline:0"));  // not started: the job waits
  ConnectPrinterToCardPurchases(&store, &printer);
  DirectPrintTask task = CardReceipt(3100, paid.id);
  printer.Print(task);
  // On disk before Print returned: the receipt, naming the purchase, so that a crash before the
  // settlement's commit is mended at the next start.
  DirectPrintTaskList spooled;
  QString error;
  QVERIFY2(RejectedTaskFile::Read(printer.GetJobSpoolPath(), &spooled, &error), qPrintable(error));
  QCOMPARE(spooled.size(), 1);
  QCOMPARE(spooled.first().card_purchase_id, paid.id);
  // Nobody sees the purchase open in between.
  QVERIFY(store.Unsettled().isEmpty());
  CardPurchase read;
  QVERIFY(store.Get(paid.id, &read));
  QVERIFY(read.settled);
}

void TestCardSettlement::printerWithoutSpoolSettlesAtOnce() {
  TestHome home;
  CardPurchaseStore store;
  QVERIFY(store.Open(home.Path()));
  CardPurchase paid = Approved(900);
  QVERIFY(store.Record(paid));
  FakePrinter printer(QStringLiteral("fake:0"));
  ConnectPrinterToCardPurchases(&store, &printer);
  DirectPrintTask task = CardReceipt(900, paid.id);
  printer.Print(task);
  CardPurchase read;
  QVERIFY(store.Get(paid.id, &read));
  QVERIFY(read.settled);
}

QTEST_MAIN(TestCardSettlement)
#include "tst_cardsettlement.moc"
