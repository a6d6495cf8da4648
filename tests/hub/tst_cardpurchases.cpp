// The card purchase record: what is kept, which receipt settles which purchase, what a restart
// finds, and the journal rows the hub is sent.

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "hub/cardpurchasestore.h"
#include "hub/hubjournalstore.h"
#include "sync/parammap.h"

namespace {

CardPurchase Purchase(int amount, bool approved = true, bool uncertain = false,
                      const QString& device = QStringLiteral("ingenico:0")) {
  CardPurchase p;
  p.amount = amount;
  p.device_uid = device;
  p.approved = approved;
  p.uncertain = uncertain;
  p.code = 0;
  p.cheque = QStringLiteral("ЧЕК\nОДОБРЕНО\n");
  return p;
}

QList<qint64> Ids(const CardPurchaseList& list) {
  QList<qint64> ids;
  for (const CardPurchase& p : list) ids << p.id;
  return ids;
}

// The journal rows "card_purchases" as the hub client's store reads them.
QList<Sync::ParamMap> JournalRows(const QString& dir) {
  HubJournalStore store;
  QList<Sync::ParamMap> out;
  if (!store.Open(dir)) return out;
  Sync::JournalRowList rows;
  store.ReadJournalRows(CardPurchaseStore::kJournalUid, rows);
  for (const Sync::JournalRowData& row : rows) out << row.param_map;
  return out;
}

}  // namespace

class TestCardPurchases : public QObject {
  Q_OBJECT
 private slots:
  void recordKeepsTheTerminalsAnswer();
  void settleForReceipt_data();
  void settleForReceipt();
  void settleLaterOutlivesTheStore();
  void settleLaterInTurnWithOthers();
  void settleNamed_data();
  void settleNamed();
  void settleOnlyOnce();
  void unsettledSurvivesRestart();
  void journalRowsForTheHub();
  void outcomeOfAnApprovalRecordedEarly_data();
  void outcomeOfAnApprovalRecordedEarly();
  void recordFromAnotherThread();
  void unusableDirectory();
};

void TestCardPurchases::recordKeepsTheTerminalsAnswer() {
  QTemporaryDir dir;
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  QSignalSpy changed(&store, &CardPurchaseStore::Changed);
  CardPurchase p = Purchase(15050, false, true);
  p.code = 0;
  QVERIFY(store.Record(p));
  QVERIFY(p.id > 0);
  QVERIFY(p.time > 0);
  QCOMPARE(changed.size(), 1);
  CardPurchase read;
  QVERIFY(store.Get(p.id, &read));
  QCOMPARE(read.amount, 15050);
  QCOMPARE(read.device_uid, QStringLiteral("ingenico:0"));
  QCOMPARE(read.approved, false);
  QCOMPARE(read.uncertain, true);
  QCOMPARE(read.code, 0);
  QCOMPARE(read.cheque, QStringLiteral("ЧЕК\nОДОБРЕНО\n"));
  QCOMPARE(read.time, p.time);
  QCOMPARE(read.settled, false);
  QVERIFY(!store.Get(p.id + 1, &read));
  // A terminal that printed nothing approves all the same.
  CardPurchase bare;
  bare.amount = 100;
  QVERIFY(store.Record(bare));
  QVERIFY(store.Get(bare.id, &read));
  QVERIFY(read.cheque.isEmpty());
  QVERIFY(read.device_uid.isEmpty());
  // Owner-only, like the rest of the journal database.
  QCOMPARE(QFile::permissions(dir.filePath(QString::fromLatin1(HubJournalStore::kFileName))) & 0x0077,
           QFileDevice::Permissions());
}

// Purchases recorded in order (amount, approved, uncertain); a receipt of an amount, naming a
// purchase (1-based position, 0 none): which one it settles (position, 0 none).
void TestCardPurchases::settleForReceipt_data() {
  QTest::addColumn<QList<QVariantList>>("purchases");
  QTest::addColumn<int>("amount");
  QTest::addColumn<int>("named");
  QTest::addColumn<int>("settled");
  QTest::addColumn<bool>("later");

  // Every case twice: settled before the call returns, and handed to the store's thread (the
  // store's next operation sees the same outcome).
  struct Row {
    const char* name;
    QList<QVariantList> purchases;
    int amount, named, settled;
  };
  const QList<QVariantList> two_same{{500, true, false}, {500, true, false}};
  const QList<QVariantList> uncertain_first{{500, false, true}, {500, true, false}};
  const Row rows[] = {
      {"oldest of the same amount", two_same, 500, 0, 1},
      {"the one named", two_same, 500, 2, 2},
      {"other amount settles nothing", two_same, 501, 0, 0},
      {"named but of another amount: by amount", {{500, true, false}, {700, true, false}}, 500, 2, 1},
      // An uncertain approval is settled by name only: a second, approved charge of the same
      // amount must not leave its own record open.
      {"uncertain skipped by amount", uncertain_first, 500, 0, 2},
      {"uncertain settled by name", uncertain_first, 500, 1, 1},
      {"only uncertain, not named", {{500, false, true}}, 500, 0, 0},
      {"nothing recorded", {}, 500, 0, 0},
      {"zero amount", two_same, 0, 0, 0},
  };
  for (const Row& row : rows) {
    QTest::newRow(row.name) << row.purchases << row.amount << row.named << row.settled << false;
    QTest::addRow("%s, later", row.name) << row.purchases << row.amount << row.named << row.settled << true;
  }
}

void TestCardPurchases::settleForReceipt() {
  QFETCH(QList<QVariantList>, purchases);
  QFETCH(int, amount);
  QFETCH(int, named);
  QFETCH(int, settled);
  QFETCH(bool, later);
  QTemporaryDir dir;
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  QList<qint64> ids;
  for (const QVariantList& p : purchases) {
    CardPurchase purchase = Purchase(p[0].toInt(), p[1].toBool(), p[2].toBool());
    QVERIFY(store.Record(purchase));
    ids << purchase.id;
  }
  const qint64 expected = settled ? ids[settled - 1] : 0;
  if (later)
    store.SettleForReceiptLater(amount, named ? ids[named - 1] : 0);
  else
    QCOMPARE(store.SettleForReceipt(amount, named ? ids[named - 1] : 0), expected);
  QList<qint64> open = ids;
  open.removeAll(expected);
  QCOMPARE(Ids(store.Unsettled()), open);
  if (expected) {
    CardPurchase p;
    QVERIFY(store.Get(expected, &p));
    QVERIFY(p.settled);
    QVERIFY(p.settled_time > 0);
    QCOMPARE(p.settled_by, QString::fromLatin1(CardPurchaseStore::kSettledByReceipt));
  }
}

void TestCardPurchases::settleLaterOutlivesTheStore() {
  // Handed over and the store closed at once: the settlement is on disk for the next start.
  QTemporaryDir dir;
  QList<qint64> ids;
  {
    CardPurchaseStore store;
    QVERIFY(store.Open(dir.path()));
    for (int amount : {100, 200, 300}) {
      CardPurchase p = Purchase(amount);
      QVERIFY(store.Record(p));
      ids << p.id;
    }
    store.SettleForReceiptLater(100, ids[0]);
    store.SettleForReceiptLater(300, ids[2]);
  }
  CardPurchaseStore again;
  QVERIFY(again.Open(dir.path()));
  QCOMPARE(Ids(again.Unsettled()), QList<qint64>{ids[1]});
  // One "settled" row each for the hub, besides the three purchases.
  QCOMPARE(JournalRows(dir.path()).size(), 5);
}

void TestCardPurchases::settleLaterInTurnWithOthers() {
  // The settling thread keeps its connection between receipts: a receipt that matched nothing
  // leaves no transaction open on it, and it sees what other connections wrote meanwhile.
  QTemporaryDir dir;
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  CardPurchase a = Purchase(100), b = Purchase(200);
  QVERIFY(store.Record(a));
  QVERIFY(store.Record(b));
  store.SettleForReceiptLater(999, 0);  // matches nothing
  store.SettleForReceiptLater(100, a.id);
  QCOMPARE(Ids(store.Unsettled()), QList<qint64>{b.id});
  QVERIFY(store.Settle(b.id, QString::fromLatin1(CardPurchaseStore::kSettledByOperator)));
  store.SettleForReceiptLater(200, b.id);  // settled by the operator already: not again
  CardPurchase c = Purchase(200);
  QVERIFY(store.Record(c));
  store.SettleForReceiptLater(200, c.id);
  QVERIFY(store.Unsettled().isEmpty());
  CardPurchase settled_b;
  QVERIFY(store.Get(b.id, &settled_b));
  QCOMPARE(settled_b.settled_by, QString::fromLatin1(CardPurchaseStore::kSettledByOperator));
  // Three purchases and three settlements for the hub, nothing twice.
  QCOMPARE(JournalRows(dir.path()).size(), 6);
}

void TestCardPurchases::settleNamed_data() {
  QTest::addColumn<bool>("approved");
  QTest::addColumn<bool>("uncertain");
  QTest::addColumn<bool>("already_settled");
  QTest::addColumn<int>("amount");
  QTest::addColumn<bool>("settles");

  QTest::newRow("open approval") << true << false << false << 500 << true;
  QTest::newRow("open uncertain approval") << false << true << false << 500 << true;
  // The receipt settled it before the restart: nothing else of the amount is touched.
  QTest::newRow("settled already") << true << false << true << 500 << false;
  QTest::newRow("another amount") << true << false << false << 501 << false;
}

void TestCardPurchases::settleNamed() {
  QFETCH(bool, approved);
  QFETCH(bool, uncertain);
  QFETCH(bool, already_settled);
  QFETCH(int, amount);
  QFETCH(bool, settles);
  QTemporaryDir dir;
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  CardPurchase named = Purchase(500, approved, uncertain);
  CardPurchase other = Purchase(500);  // same amount, approved: must stay open
  QVERIFY(store.Record(named));
  QVERIFY(store.Record(other));
  if (already_settled)
    QVERIFY(store.Settle(named.id, QString::fromLatin1(CardPurchaseStore::kSettledByReceipt)));
  QCOMPARE(store.SettleNamed(named.id, amount), settles);
  QList<qint64> open{other.id};
  if (!already_settled && !settles) open.prepend(named.id);
  QCOMPARE(Ids(store.Unsettled()), open);
  QVERIFY(!store.SettleNamed(0, 500));
  QVERIFY(!store.SettleNamed(other.id + 100, 500));
}

void TestCardPurchases::settleOnlyOnce() {
  QTemporaryDir dir;
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  CardPurchase p = Purchase(300);
  QVERIFY(store.Record(p));
  QVERIFY(store.Settle(p.id, QString::fromLatin1(CardPurchaseStore::kSettledByOperator)));
  QVERIFY(!store.Settle(p.id, QString::fromLatin1(CardPurchaseStore::kSettledByReceipt)));
  QCOMPARE(store.SettleForReceipt(300, p.id), 0);
  QVERIFY(!store.Settle(p.id + 10, QString::fromLatin1(CardPurchaseStore::kSettledByOperator)));
  CardPurchase read;
  QVERIFY(store.Get(p.id, &read));
  QCOMPARE(read.settled_by, QString::fromLatin1(CardPurchaseStore::kSettledByOperator));
  QCOMPARE(store.All().size(), 1);
}

void TestCardPurchases::unsettledSurvivesRestart() {
  QTemporaryDir dir;
  qint64 open_id = 0;
  {
    CardPurchaseStore store;
    QVERIFY(store.Open(dir.path()));
    CardPurchase a = Purchase(100, true, false, QStringLiteral("ingenico:0"));
    CardPurchase b = Purchase(200, true, false, QStringLiteral("ingenico:1"));
    QVERIFY(store.Record(a));
    QVERIFY(store.Record(b));
    QCOMPARE(store.SettleForReceipt(100), a.id);
    open_id = b.id;
  }
  CardPurchaseStore again;
  QVERIFY(again.Open(dir.path()));
  QCOMPARE(Ids(again.Unsettled()), QList<qint64>{open_id});
  QCOMPARE(Ids(again.Unsettled(QStringLiteral("ingenico:1"))), QList<qint64>{open_id});
  QVERIFY(again.Unsettled(QStringLiteral("ingenico:0")).isEmpty());
  QCOMPARE(again.All().size(), 2);
  // Numbers go on after a restart.
  CardPurchase c = Purchase(300);
  QVERIFY(again.Record(c));
  QVERIFY(c.id > open_id);
}

void TestCardPurchases::journalRowsForTheHub() {
  QTemporaryDir dir;
  CardPurchase p = Purchase(12000);
  p.code = 0;
  {
    CardPurchaseStore store;
    QVERIFY(store.Open(dir.path()));
    QVERIFY(store.Record(p));
    QCOMPARE(store.SettleForReceipt(12000), p.id);
  }
  const QList<Sync::ParamMap> rows = JournalRows(dir.path());
  QCOMPARE(rows.size(), 2);
  const Sync::ParamMap& recorded = rows[0];
  QCOMPARE(recorded.value("event"), QByteArray("purchase"));
  QCOMPARE(recorded.value("id"), QByteArray::number(p.id));
  QCOMPARE(recorded.value("amount"), QByteArray("12000"));
  QCOMPARE(recorded.value("time"), QByteArray::number(p.time));
  QCOMPARE(recorded.value("device_uid"), QByteArray("ingenico:0"));
  QCOMPARE(recorded.value("result"), QByteArray("1"));
  QCOMPARE(recorded.value("uncertain"), QByteArray("0"));
  QCOMPARE(recorded.value("code"), QByteArray("0"));
  QCOMPARE(QString::fromUtf8(recorded.value("cheque")), p.cheque);
  const Sync::ParamMap& settled = rows[1];
  QCOMPARE(settled.value("event"), QByteArray("settled"));
  QCOMPARE(settled.value("id"), QByteArray::number(p.id));
  QCOMPARE(settled.value("amount"), QByteArray("12000"));
  QCOMPARE(settled.value("by"), QByteArray(CardPurchaseStore::kSettledByReceipt));
}

// A purchase recorded as uncertain when the terminal reported the approval, then given the
// outcome of its exchange: one record, a second journal row with the same id, and a purchase that
// ended without a charge is no longer listed.
void TestCardPurchases::outcomeOfAnApprovalRecordedEarly_data() {
  QTest::addColumn<bool>("approved");
  QTest::addColumn<bool>("uncertain");
  QTest::addColumn<bool>("listed");
  QTest::newRow("approved at the end") << true << false << true;
  QTest::newRow("line lost before the end") << false << true << true;
  QTest::newRow("taken back by the terminal") << false << false << false;
}

void TestCardPurchases::outcomeOfAnApprovalRecordedEarly() {
  QFETCH(bool, approved);
  QFETCH(bool, uncertain);
  QFETCH(bool, listed);
  QTemporaryDir dir;
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  CardPurchase early = Purchase(4200, false, true);
  early.cheque.clear();
  QVERIFY(store.Record(early));
  QCOMPARE(Ids(store.Unsettled()), QList<qint64>{early.id});
  CardPurchase outcome = Purchase(4200, approved, uncertain);
  outcome.id = early.id;
  outcome.code = approved || uncertain ? 0 : 5;
  QSignalSpy changed(&store, &CardPurchaseStore::Changed);
  QVERIFY(store.Update(outcome));
  QCOMPARE(changed.size(), 1);
  CardPurchase read;
  QVERIFY(store.Get(early.id, &read));
  QCOMPARE(read.approved, approved);
  QCOMPARE(read.uncertain, uncertain);
  QCOMPARE(read.code, outcome.code);
  QCOMPARE(read.cheque, outcome.cheque);
  QCOMPARE(store.All().size(), 1);
  QCOMPARE(store.Unsettled().isEmpty(), !listed);
  const QList<Sync::ParamMap> rows = JournalRows(dir.path());
  QCOMPARE(rows.size(), 2);
  QCOMPARE(rows[1].value("event"), QByteArray("purchase"));
  QCOMPARE(rows[1].value("id"), QByteArray::number(early.id));
  QCOMPARE(rows[1].value("amount"), QByteArray("4200"));
  QCOMPARE(rows[1].value("result"), QByteArray(approved ? "1" : "0"));
  QCOMPARE(rows[1].value("uncertain"), QByteArray(uncertain ? "1" : "0"));
  // A settled record keeps its outcome; an unknown one has none to take.
  if (listed) {
    QVERIFY(store.Settle(early.id, QString::fromLatin1(CardPurchaseStore::kSettledByOperator)));
    QVERIFY(!store.Update(outcome));
  }
  outcome.id = early.id + 100;
  QVERIFY(!store.Update(outcome));
}

void TestCardPurchases::recordFromAnotherThread() {
  // A terminal records on its own thread while the main thread reads and settles.
  QTemporaryDir dir;
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  const int kCount = 20;
  QThread* thread = QThread::create([&store] {
    for (int i = 0; i < kCount; ++i) {
      CardPurchase p = Purchase(1000 + i);
      if (!store.Record(p)) qWarning() << "record failed" << store.LastError();
    }
  });
  thread->start();
  int settled = 0;
  QElapsedTimer t;
  t.start();
  while (settled < kCount && t.elapsed() < 20000) {
    if (store.SettleForReceipt(1000 + settled)) ++settled;
    QTest::qWait(1);
  }
  QVERIFY(thread->wait(20000));
  delete thread;
  QCOMPARE(settled, kCount);
  QCOMPARE(store.All().size(), kCount);
  QVERIFY(store.Unsettled().isEmpty());
  QCOMPARE(JournalRows(dir.path()).size(), 2 * kCount);
}

void TestCardPurchases::unusableDirectory() {
  CardPurchaseStore store;
  QVERIFY(!store.Open(QStringLiteral("/nonexistent/ostrel")));
  QVERIFY(!store.LastError().isEmpty());
  CardPurchase p = Purchase(100);
  QVERIFY(!store.Record(p));
  QCOMPARE(p.id, qint64(0));
  QVERIFY(store.Unsettled().isEmpty());
}

QTEST_GUILESS_MAIN(TestCardPurchases)
#include "tst_cardpurchases.moc"
