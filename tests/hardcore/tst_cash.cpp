/*
 * Tests the cash side of the device framework: the cash box total, the bill and coin acceptor
 * counters, the bill recycler, and the dispenser's cassette plan and stored counts. Each check
 * compares what the device reports with what lands in storage. Every test runs in a fresh
 * temporary home: init builds a port map, the cheat factory and the device map, and cleanup
 * destroys them in reverse order. Drivers are stubs from NoDriver, so only the bookkeeping of the
 * device classes runs. It is driven from the test thread or from plain std::threads that stand in
 * for driver threads. RestartStorage reloads the store from its file, which is how the tests show
 * that values outlive a restart.
 */
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include "devicetest.h"
#include "core/storage.h"
#include "core/variantfile.h"
#include "hardcore/cashbox.h"
#include "hardcore/cashdevice.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"

// Registers CashMap with Qt's meta-type system so that a CashMap can travel inside a QVariant.
Q_DECLARE_METATYPE(CashMap)

namespace {

// Gives a cash device class empty driver methods: Probe never finds hardware and Run returns at
// once. Only the Base class's own counting, storage and signals take part in the tests.
template <class Base>
class NoDriver : public Base {
 public:
  explicit NoDriver(const QString& device_uid) : Base(device_uid) {}
  bool Probe(Port*, PortSettings&) override { return false; }
  bool Run(Port*, PortSettings, QVariantMap) override { return true; }
  QString GetId() override { return QStringLiteral("test"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
};

// Bill acceptor whose hardware commands do nothing; the tests call its Register and GetTotal
// methods directly.
class BillAcceptor : public NoDriver<CashValidatorDevice> {
 public:
  using NoDriver::NoDriver;
  void StartAccepting(unsigned int) override {}
  bool StopAccepting() override { return true; }
  void Reset() override {}
};

class CoinAcceptor : public NoDriver<CoinValidatorDevice> {
 public:
  using NoDriver::NoDriver;
  void StartAccepting(unsigned int) override {}
  bool StopAccepting() override { return true; }
  void Reset() override {}
};

// Dispenser whose Dispense does nothing; the tests use only its plan, its bill counts and its
// readiness check.
class Dispenser : public NoDriver<CashDispenserDevice> {
 public:
  using NoDriver::NoDriver;
  void Dispense(int) override {}
  void Reset() override {}
};

// Builds the "cassette" list of a cash_dispenser configuration section for two cassettes. For
// example, Cassettes(1000, 500, 5, 2) gives nominal 1000 with min_count 5 and nominal 500 with
// min_count 2.
QVariantList Cassettes(int nominal0, int nominal1, int min0 = 0, int min1 = 0) {
  return {QVariantMap{{"nominal", nominal0}, {"min_count", min0}},
          QVariantMap{{"nominal", nominal1}, {"min_count", min1}}};
}

}  // namespace

class TestCash : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void cashBoxTotalSurvivesRestart();
  void cashBoxTotalIsOnDiskAtOnce();
  void cashBoxRefusesBadAmounts_data();
  void cashBoxRefusesBadAmounts();
  void billAcceptorCountsAndEvents();
  void billAcceptorCollectionAndDamagedStorage();
  void cashBoxAfterDamagedStorage_data();
  void cashBoxAfterDamagedStorage();
  void collectionRacingTheDriverKeepsTheStoreCurrent();
  void billAcceptorRecycler();
  void coinAcceptorHopperAndDrop();
  void dispensePlan_data();
  void dispensePlan();
  void registerDispenseMap_data();
  void registerDispenseMap();
  void dispenserReady_data();
  void dispenserReady();

 private:
  std::unique_ptr<TestHome> home;
  std::unique_ptr<PortMap> ports;
};

void TestCash::init() {
  home.reset(new TestHome);
  ports.reset(new PortMap);
  CheatFactory::Create();
  DeviceMap::Create(*ports);
}

void TestCash::cleanup() {
  // Reverse order of init, so the device map goes before the port map and home it was built on.
  DeviceMap::Destroy();
  CheatFactory::Destroy();
  ports.reset();
  home.reset();
}

// A total added in one CashBox is still there after that box is gone and storage has been
// reloaded. GetTotal with true reports the total and then zeroes it, and the zero is stored as
// well.
void TestCash::cashBoxTotalSurvivesRestart() {
  {
    CashBox box;
    QVERIFY(box.AddAmount(500));
    LogTail tail;
    // The tail opened after the first add sees only this add's line. The double 250 is accepted
    // and logged as the variant it came in, and 500 + 250 gives 750.
    QVERIFY(box.AddAmount(QVariant(250.0)));
    QCOMPARE(tail.Texts("CashBox"), QStringList{"add amount QVariant(double, 250) , total: 750"});
  }
  home->RestartStorage();
  CashBox box;
  unsigned int total = 0;
  QCOMPARE(box.GetTotal(total, false), 750u);
  QCOMPARE(total, 750u);
  LogTail tail;
  // The second argument asks for a clear: the call still returns the 750, logs the clear, and the
  // next read gives 0.
  QCOMPARE(box.GetTotal(total, true), 750u);
  QCOMPARE(tail.Texts("CashBox"), QStringList{"clear amount 750"});
  QCOMPARE(box.GetTotal(total, false), 0u);
  home->RestartStorage();
  QCOMPARE(Storage::storage->GetParam("cashbox", "total_amount").toUInt(), 0u);
}

// A power cut straight after a sale or a collection: what the file holds is what the next start
// counts, with no turn of the event loop in between.
void TestCash::cashBoxTotalIsOnDiskAtOnce() {
  CashBox box;
  // Reads the file itself rather than Storage's copy in memory, so a match proves the write had
  // already reached the disk.
  auto stored = []() {
    QVariantMap map;
    VariantFile::Load(Storage::storage->Path(), &map);
    return map.value("cashbox").toMap().value("total_amount").toUInt();
  };
  QVERIFY(box.AddAmount(500));
  QCOMPARE(stored(), 500u);
  unsigned int total = 0;
  box.GetTotal(total, true);
  QCOMPARE(stored(), 0u);
}

// Each row starts from a box that holds 100; the total column is what both the box and storage
// hold afterwards.
void TestCash::cashBoxRefusesBadAmounts_data() {
  QTest::addColumn<QVariant>("amount");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<uint>("total");  // starting at 100
  // A numeric string counts as a number: 100 + 150 = 250. Zero is accepted but changes nothing.
  QTest::newRow("text number") << QVariant("150") << true << 250u;
  QTest::newRow("zero") << QVariant(0) << true << 100u;
  QTest::newRow("negative") << QVariant(-5.0) << false << 100u;
  QTest::newRow("fraction") << QVariant(12.5) << false << 100u;
  QTest::newRow("not a number") << QVariant("abc") << false << 100u;
  QTest::newRow("null") << QVariant() << false << 100u;
  QTest::newRow("nan") << QVariant(qQNaN()) << false << 100u;
  // 100 + 4294967295 would not fit in 32 bits, so the amount is refused. In the next row 100 +
  // 4294967195 = 4294967295 exactly fits and is accepted.
  QTest::newRow("overflowing the total") << QVariant(4294967295.0) << false << 100u;
  QTest::newRow("up to the limit") << QVariant(4294967195.0) << true << 4294967295u;
}

void TestCash::cashBoxRefusesBadAmounts() {
  QFETCH(QVariant, amount);
  QFETCH(bool, accepted);
  QFETCH(uint, total);
  CashBox box;
  QVERIFY(box.AddAmount(100));
  LogTail tail;
  QCOMPARE(box.AddAmount(amount), accepted);
  unsigned int now = 0;
  QCOMPARE(box.GetTotal(now, false), total);
  QCOMPARE(Storage::storage->GetParam("cashbox", "total_amount").toUInt(), total);
  // Every refused amount shows up as a warning as the first CashBox log line.
  if (!accepted) QCOMPARE(tail.Lines("CashBox").first().type, QtWarningMsg);
}

// The acceptor stands alone: its cash events come from its own signal, no device map involved.
void TestCash::billAcceptorCountsAndEvents() {
  QList<CashEvent> events;
  {
    BillAcceptor acceptor("bills:0");
    // Queued, so events sent from the driver thread arrive only when the event loop runs;
    // QTRY_COMPARE below spins it until all three are in.
    connect(
        &acceptor, &Device::CashEventSignal, this, [&](CashEvent e) { events.append(e); },
        Qt::QueuedConnection);
    QSignalSpy accepted(&acceptor, &CashValidatorDevice::Accepted);
    // The driver reports from its own thread.
    std::thread driver([&acceptor] {
      // Three bills: 10000 + 10000 + 5000 = 25000, and the map is {10000: 2, 5000: 1}.
      for (unsigned int bill : {10000u, 10000u, 5000u}) acceptor.RegisterBill(bill);
    });
    driver.join();
    unsigned int amount = 0, count = 0;
    CashMap map;
    acceptor.GetTotal(amount, count, map, false);
    QCOMPARE(amount, 25000u);
    QCOMPARE(count, 3u);
    QCOMPARE(map, (CashMap{{10000, 2}, {5000, 1}}));
    QCOMPARE(accepted.count(), 3);
    // Accepted carries the running amount and count, so its last emission, after the third bill,
    // is 25000 and 3.
    QCOMPARE(accepted.last(), (QVariantList{25000u, 3u}));
    QTRY_COMPARE(events.size(), 3);
    QCOMPARE(events.at(0).amount, 10000u);
    QCOMPARE(events.at(2).amount, 5000u);
    QCOMPARE(events.at(2).type, CashEvent::BILL);
    QCOMPARE(events.at(2).operation, CashEvent::ACCEPT);
    QCOMPARE(events.at(2).device_uid, QString("bills:0"));

    // ResetAccepted sets the Accepted counters back to zero but leaves the collected totals alone.
    // The stored 25000 read after the restart shows this.
    acceptor.ResetAccepted();
    QCOMPARE(accepted.last(), (QVariantList{0u, 0u}));
  }
  home->RestartStorage();
  QCOMPARE(Storage::storage->GetParam("bills:0", "total_amount").toUInt(), 25000u);
  QCOMPARE(Storage::storage->GetParam("bills:0", "total_bills").toUInt(), 3u);
  // Stored bill maps use the denomination as a string key.
  QCOMPARE(Storage::storage->GetParam("bills:0", "bill_map").toMap(),
           (QVariantMap{{"10000", 2u}, {"5000", 1u}}));
  BillAcceptor restarted("bills:0");
  unsigned int amount = 0, count = 0;
  CashMap map;
  restarted.GetTotal(amount, count, map, false);
  QCOMPARE(amount, 25000u);
  QCOMPARE(map, (CashMap{{10000, 2}, {5000, 1}}));
}

void TestCash::billAcceptorCollectionAndDamagedStorage() {
  // Seeds a damaged record: a non-numeric total and a map key that is not a number.
  Storage::storage->SetParam("bills:0", QVariantMap{{"total_amount", "lots"},
                                                    {"total_bills", 4},
                                                    {"bill_map", QVariantMap{{"500", 4}, {"junk", 1}}}});
  BillAcceptor acceptor("bills:0");
  unsigned int amount = 1, count = 1;
  CashMap map;
  acceptor.GetTotal(amount, count, map, false);
  // A non-numeric total resets both counters; unreadable map keys are dropped.
  QCOMPARE(amount, 0u);
  QCOMPARE(count, 0u);
  QCOMPARE(map, (CashMap{{500, 4}}));

  // A bill added after the damaged load starts the amount from 0. The map keeps the four 500s it
  // read, so the clearing call reports {500: 4, 1000: 1}.
  acceptor.RegisterBill(1000);
  acceptor.GetTotal(amount, count, map, true);
  QCOMPARE(amount, 1000u);
  QCOMPARE(map, (CashMap{{500, 4}, {1000, 1}}));
  // After the clear, amount, count and map are empty, both in memory and in storage.
  acceptor.GetTotal(amount, count, map, false);
  QCOMPARE(amount, 0u);
  QCOMPARE(count, 0u);
  QVERIFY(map.isEmpty());
  QCOMPARE(Storage::storage->GetParam("bills:0", "total_amount").toUInt(), 0u);
  QVERIFY(Storage::storage->GetParam("bills:0", "bill_map").toMap().isEmpty());
}

void TestCash::cashBoxAfterDamagedStorage_data() {
  QTest::addColumn<QString>("other_group");  // beside "cashbox"; the greater key is written first
  QTest::addColumn<uint>("total");           // after the damaged file was loaded
  QTest::addColumn<bool>("incomplete");
  // "cashbox" is written last and is what a cut takes.
  QTest::newRow("total lost") << "vkp80:0" << 0u << true;
  // "bills:0" sorts before "cashbox", so the cash box group is written before it. The cut byte
  // then falls in the other group and the 75000 stays readable.
  QTest::newRow("total kept") << "bills:0" << 75000u << false;
}

// A storage file one byte short: the damage is the cash box's error until the operator clears
// it, and a total lost with the file does not pass for the money in the box: it counts on,
// marked incomplete, until the next collection.
void TestCash::cashBoxAfterDamagedStorage() {
  QFETCH(QString, other_group);
  QFETCH(uint, total);
  QFETCH(bool, incomplete);
  // Serialises a good file and writes back all of it but the last byte.
  const QByteArray good = VariantFile::Serialize(
      {{"cashbox", QVariantMap{{"total_amount", 75000u}}}, {other_group, QVariantMap{{"paper", 5}}}});
  {
    QFile file(Storage::storage->Path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(good.left(good.size() - 1));
  }
  home->RestartStorage();
  QVERIFY(Storage::storage->IsDamaged());

  auto stored = []() {
    QVariantMap map;
    VariantFile::Load(Storage::storage->Path(), &map);
    return map.value("cashbox").toMap();
  };
  {
    CashBox box;
    // Starts at 1 so the check shows that GetTotal writes the out-argument.
    unsigned int now = 1;
    QCOMPARE(box.GetTotal(now, false), total);
    QCOMPARE(box.IsTotalIncomplete(), incomplete);
    QCOMPARE(box.GetError(), QString("storage_damaged"));
    QVERIFY(box.HasLatchedErrors());
    QVERIFY(!box.DamagedStorageCopy().isEmpty());
    // Marked on disk at once: a power cut now does not turn it into a plain 0.
    if (incomplete) QCOMPARE(stored().value("total_incomplete").toBool(), true);
    // 300 is added onto whatever total was loaded, so after the restart the box holds 300 or
    // 75300.
    QVERIFY(box.AddAmount(300));

    // The operator clears the damage; an incomplete total stays so.
    QSignalSpy changed(&box, &CashBox::StateChanged);
    box.ClearLatchedErrors();
    QCOMPARE(changed.count(), 1);
    QVERIFY(!box.HasLatchedErrors());
    QCOMPARE(box.GetError(), incomplete ? QString("storage_damaged") : QString());
  }
  home->RestartStorage();
  // The writes after the load produced a whole file again, so the new load is not damaged.
  QVERIFY(!Storage::storage->IsDamaged());
  CashBox box;
  unsigned int now = 0;
  QCOMPARE(box.GetTotal(now, false), total + 300);
  QCOMPARE(box.IsTotalIncomplete(), incomplete);
  QCOMPARE(box.GetError(), incomplete ? QString("storage_damaged") : QString());

  // The collection empties the box: the total is the money in it again.
  QSignalSpy changed(&box, &CashBox::StateChanged);
  // The collection is handed the full total. StateChanged fires only when it also clears the
  // incomplete mark and, with it, the storage_damaged error.
  QVERIFY(box.CompleteCollection(total + 300));
  QCOMPARE(changed.count(), incomplete ? 1 : 0);
  QVERIFY(!box.IsTotalIncomplete());
  QVERIFY(box.GetError().isEmpty());
  QCOMPARE(stored().value("total_incomplete").toBool(), false);
  QCOMPARE(stored().value("total_amount").toUInt(), 0u);
}

// A collection on one thread while the driver counts and stores on another: however the two
// interleave, what the storage holds afterwards is the acceptor's own totals (a copy taken before
// the reset never lands after it).
void TestCash::collectionRacingTheDriverKeepsTheStoreCurrent() {
  BillAcceptor acceptor("bills:0");
  quint64 collected = 0;
  const int rounds = 10000;
  // Many rounds, so that the two threads meet in different orders.
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> ready{0};
    // A two-party barrier: each side counts itself in and spins until both have arrived.
    // RegisterBill and the collecting GetTotal then start as close together as possible.
    auto together = [&ready]() {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread driver([&]() {
      together();
      acceptor.RegisterBill(100);
    });
    unsigned int amount = 0, count = 0;
    CashMap map;
    together();
    acceptor.GetTotal(amount, count, map, true);
    driver.join();
    // Whether this round's 100 was collected depends on the interleaving. If it was not, it stays
    // in the counters and a later collection or the final read picks it up.
    collected += amount;
    // After the join the driver is finished, so the counters in memory and the stored ones must
    // match.
    acceptor.GetTotal(amount, count, map, false);
    const QVariant stored_amount = Storage::storage->GetParam("bills:0", "total_amount");
    const QVariant stored_count = Storage::storage->GetParam("bills:0", "total_bills");
    if (stored_amount.toUInt() != amount || stored_count.toUInt() != count)
      QFAIL(qPrintable(QStringLiteral("round %1: stored %2 (%3 bills), counted %4 (%5 bills)")
                           .arg(round)
                           .arg(stored_amount.toUInt())
                           .arg(stored_count.toUInt())
                           .arg(amount)
                           .arg(count)));
  }
  unsigned int amount = 0, count = 0;
  CashMap map;
  acceptor.GetTotal(amount, count, map, false);
  // Every 100 ends up either collected or still counted: 10000 rounds times 100 is 1000000 in all.
  QCOMPARE(collected + amount, quint64(rounds) * 100);
}

void TestCash::billAcceptorRecycler() {
  BillAcceptor acceptor("bills:0");
  QSignalSpy published(&acceptor, &Device::UpdateStateSignal);
  const CashMap recycler{{1000, 3}, {500, 2}};
  acceptor.SetRecycledCashMap(recycler);
  // Setting the same map again publishes nothing new, so the state goes out only once.
  acceptor.SetRecycledCashMap(recycler);
  QCOMPARE(published.count(), 1);
  unsigned int amount = 0, count = 0;
  CashMap map;
  acceptor.GetRecyclerTotal(amount, count, map);
  // 3 × 1000 + 2 × 500 = 4000 in 5 bills.
  QCOMPARE(amount, 4000u);
  QCOMPARE(count, 5u);
  QCOMPARE(map, recycler);
}

void TestCash::coinAcceptorHopperAndDrop() {
  QList<CashEvent> events;
  CoinAcceptor acceptor("coins:0");
  connect(
      &acceptor, &Device::CashEventSignal, this, [&](CashEvent e) { events.append(e); },
      Qt::QueuedConnection);
  QSignalSpy accepted(&acceptor, &CoinValidatorDevice::Accepted);
  // Accepting coins feeds the Accepted signal and sends one cash event per coin, but it leaves
  // GetTotal at zero. Only drops count toward the stored coin totals.
  acceptor.RegisterAcceptCash(5);
  acceptor.RegisterAcceptCash(5);
  QCOMPARE(accepted.last(), (QVariantList{1000u, 2u}));
  unsigned int amount = 0, count = 0;
  CashMap map;
  acceptor.GetTotal(amount, count, map, false);
  QCOMPARE(amount, 0u);
  QCOMPARE(count, 0u);
  QTRY_COMPARE(events.size(), 2);
  QCOMPARE(events.first().type, CashEvent::COIN);
  QCOMPARE(events.first().amount, 5u);

  acceptor.RegisterDropCash(5);
  // One dropped 5 plus three 10s: 5 + 30 = 35 in 4 coins, with the map {5: 1, 10: 3}.
  acceptor.RegisterDropCashMap(CashMap{{10, 3}});
  acceptor.GetTotal(amount, count, map, false);
  QCOMPARE(amount, 35u);
  QCOMPARE(count, 4u);
  QCOMPARE(map, (CashMap{{5, 1}, {10, 3}}));
  QCOMPARE(Storage::storage->GetParam("coins:0", "total_coin_amount").toUInt(), 35u);
  QCOMPARE(Storage::storage->GetParam("coins:0", "total_coin_count").toUInt(), 4u);
  QCOMPARE(Storage::storage->GetParam("coins:0", "coin_map").toMap(), (QVariantMap{{"5", 1u}, {"10", 3u}}));
  // Dropping produces no cash event.
  QCoreApplication::processEvents();
  QCOMPARE(events.size(), 2);
}

// The count columns are the planned bills per cassette. A refused plan keeps the -1 the test fills
// in beforehand.
void TestCash::dispensePlan_data() {
  QTest::addColumn<QVariantList>("cassettes");  // configuration
  QTest::addColumn<QVariantList>("stored");     // stored bill counts
  QTest::addColumn<int>("amount");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("count0");
  QTest::addColumn<int>("count1");

  const QVariantList stored{20, 3};
  // Largest first: three 1000s make 3000, and the remaining 500 takes one 500, giving 3 and 1.
  QTest::newRow("3500 from 1000s and 500s") << Cassettes(1000, 500) << stored << 3500 << true << 3 << 1;
  QTest::newRow("700 has no 100s") << Cassettes(1000, 500) << stored << 700 << false << -1 << -1;
  QTest::newRow("zero pays nothing") << Cassettes(1000, 500) << stored << 0 << true << 0 << 0;
  QTest::newRow("too few bills") << Cassettes(1000, 500) << QVariantList{1, 1} << 3000 << false << -1 << -1;
  // Only two 1000s are stored, so 2000 comes from them and the other 2000 from four 500s.
  QTest::newRow("small cassette first when short")
      << Cassettes(1000, 500) << QVariantList{2, 10} << 4000 << true << 2 << 4;
  QTest::newRow("same denomination pools")
      << Cassettes(1000, 1000) << QVariantList{2, 5} << 4000 << true << 2 << 2;
  // 60 from 50s and 20s: one 50 leaves 10, which no 20 can pay, so the plan fails even though
  // three 20s would do.
  QTest::newRow("greedy does not backtrack")
      << Cassettes(50, 20) << QVariantList{10, 10} << 60 << false << -1 << -1;
  // A nominal of 0 takes the first cassette out of service, so 1000 comes from two 500s.
  QTest::newRow("cassette out of service")
      << Cassettes(0, 500) << QVariantList{5, 5} << 1000 << true << 0 << 2;
  // With no cassette in service even a zero amount is refused.
  QTest::newRow("no cassette in service") << Cassettes(0, 0) << stored << 0 << false << -1 << -1;
  QTest::newRow("negative stored count as none")
      << Cassettes(1000, 500) << QVariantList{-4, 3} << 1000 << true << 0 << 2;
  QTest::newRow("negative amount refused") << Cassettes(1000, 500) << stored << -3500 << false << -1 << -1;
  QTest::newRow("negative denomination out of service")
      << Cassettes(-1000, 500) << stored << 1000 << true << 0 << 2;
  QTest::newRow("one cassette configured")
      << QVariantList{QVariantMap{{"nominal", 1000}}} << stored << 1000 << false << -1 << -1;
  QTest::newRow("no configuration") << QVariantList() << stored << 1000 << false << -1 << -1;
}

void TestCash::dispensePlan() {
  QFETCH(QVariantList, cassettes);
  QFETCH(QVariantList, stored);
  QFETCH(int, amount);
  QFETCH(bool, ok);
  QFETCH(int, count0);
  QFETCH(int, count1);

  // Rows without cassettes leave the cash_dispenser section unwritten.
  if (!cassettes.isEmpty()) Configfile::config->Set("cash_dispenser", QVariantMap{{"cassette", cassettes}});
  Storage::storage->SetParam("dispenser:0", "cassette", stored);
  Dispenser dispenser("dispenser:0");
  // The dispenser reads its cassette setup from the configuration file through the reader the
  // device map supplies.
  dispenser.SetConfigReader(DeviceMap::ConfigfileReader());
  int counts[2] = {-1, -1};
  LogTail tail;
  QCOMPARE(dispenser.GetDispenseMap(amount, counts), ok);
  QCOMPARE(counts[0], count0);
  QCOMPARE(counts[1], count1);
  // The greedy failure line is logged only for a positive amount refused with two configured
  // cassettes. A negative amount, one cassette or no configuration is refused without it.
  const bool greedy_failure = !ok && amount > 0 && cassettes.size() == 2;
  QCOMPARE(tail.Count("failed to calc dispense: non-padded amount or no bills", "dispenser:0"),
           greedy_failure ? 1 : 0);
  // Planning never changes the stored counts.
  QCOMPARE(Storage::storage->GetParam("dispenser:0", "cassette").toList(), stored);
}

void TestCash::registerDispenseMap_data() {
  QTest::addColumn<QVariantList>("stored");
  QTest::addColumn<int>("taken0");
  QTest::addColumn<int>("taken1");
  QTest::addColumn<QVariantList>("expected");
  // 3 - 5 stops at 0 instead of wrapping: {20, 3} minus {3, 5} gives {17, 0}.
  QTest::newRow("never below zero") << QVariantList{20, 3} << 3 << 5 << QVariantList{17u, 0u};
  // A negative count taken adds nothing back, so the first cassette stays at 20 while the second
  // drops from 3 to 2.
  QTest::newRow("negative counts add nothing") << QVariantList{20, 3} << -5 << 1 << QVariantList{20u, 2u};
  // With nothing stored, the list is padded to two entries of 0.
  QTest::newRow("padded from nothing") << QVariantList() << 1 << 0 << QVariantList{0u, 0u};
}

void TestCash::registerDispenseMap() {
  QFETCH(QVariantList, stored);
  QFETCH(int, taken0);
  QFETCH(int, taken1);
  QFETCH(QVariantList, expected);
  if (!stored.isEmpty()) Storage::storage->SetParam("dispenser:0", "cassette", stored);
  Dispenser dispenser("dispenser:0");
  const int counts[2] = {taken0, taken1};
  dispenser.RegisterDispenseMap(counts);
  const QVariantList now = Storage::storage->GetParam("dispenser:0", "cassette").toList();
  QCOMPARE(now.size(), 2);
  QCOMPARE(now.at(0).toUInt(), expected.at(0).toUInt());
  QCOMPARE(now.at(1).toUInt(), expected.at(1).toUInt());
  QCOMPARE(dispenser.GetBillCount(0), int(expected.at(0).toUInt()));
  // Indexes outside the two cassettes report 0 bills.
  QCOMPARE(dispenser.GetBillCount(5), 0);
  QCOMPARE(dispenser.GetBillCount(-1), 0);
}

void TestCash::dispenserReady_data() {
  QTest::addColumn<bool>("configured");
  QTest::addColumn<QVariantList>("stored");
  QTest::addColumn<bool>("ready");
  QTest::newRow("no section") << false << QVariantList{20, 3} << false;
  // The minimums are 5 and 2. {20, 3} clears both; {20, 1} leaves the second below its 2, so the
  // dispenser is not ready.
  QTest::newRow("above minimum") << true << QVariantList{20, 3} << true;
  QTest::newRow("second cassette below minimum") << true << QVariantList{20, 1} << false;
}

void TestCash::dispenserReady() {
  QFETCH(bool, configured);
  QFETCH(QVariantList, stored);
  QFETCH(bool, ready);
  if (configured)
    Configfile::config->Set("cash_dispenser", QVariantMap{{"cassette", Cassettes(1000, 500, 5, 2)}});
  Storage::storage->SetParam("dispenser:0", "cassette", stored);
  Dispenser dispenser("dispenser:0");
  dispenser.SetConfigReader(DeviceMap::ConfigfileReader());
  QCOMPARE(dispenser.IsCashDispenserReady(), ready);
}

QTEST_MAIN(TestCash)
#include "tst_cash.moc"
