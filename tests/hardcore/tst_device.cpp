/*
 * Tests the Device base class through TestDevice: the error set with its temporary and latched
 * errors, what each change logs and publishes, the state map, class names, storage per device and
 * its move from the record named after the class, signals, configuration reading, and access from
 * several threads. The error tests are tables: Apply turns each text step into a SetError,
 * ClearError, ClearLatchedErrors or UnsetError call, and ParseSet builds the expected set from
 * "text:type" items. NormaliseSetLine sorts the items of a logged set so that rows can spell them
 * in any order. Each test gets a fresh TestHome from init; only the configuration test builds a
 * device map.
 */
#include <QtTest>

#include <thread>
#include <vector>

#include "devicetest.h"
#include "hardcore/device.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"

// Registers QtMsgType with Qt's meta-type system so that it can be held in a QVariant.
Q_DECLARE_METATYPE(QtMsgType)

namespace {

// The device logs under its uid, so the tests filter the log tail with this same value.
const QString kUid = QStringLiteral("tsc:0");

// "A:tmp", "B:latched" -> error
Device::Error ParseError(const QString& item) {
  // Splits at the last colon, so a text may itself contain colons. Any suffix other than "latched"
  // means a temporary error.
  const int colon = item.lastIndexOf(QLatin1Char(':'));
  return Device::Error(item.left(colon), item.mid(colon + 1) == QLatin1String("latched")
                                             ? Device::Error::DEVICE_ERROR_LATCHED
                                             : Device::Error::DEVICE_ERROR_TMP);
}

Device::ErrorSet ParseSet(const QStringList& items) {
  Device::ErrorSet set;
  for (const QString& item : items) set.insert(ParseError(item));
  return set;
}

// One step of the table: "set A tmp", "set A tmp append", "set A,B latched", "clear",
// "clearlatched", "unset A tmp".
void Apply(Device* device, const QString& step) {
  // Word 0 is the operation, 1 the texts, 2 the type and 3 the append flag. value() gives an empty
  // string for a missing word, so "clear" works on its own and a missing type means temporary.
  const QStringList words = step.split(QLatin1Char(' '));
  const QString op = words.value(0);
  const Device::Error::Type type = words.value(2) == QLatin1String("latched")
                                       ? Device::Error::DEVICE_ERROR_LATCHED
                                       : Device::Error::DEVICE_ERROR_TMP;
  if (op == QLatin1String("set")) {
    const QStringList texts = words.value(1).split(QLatin1Char(','));
    const bool append = words.value(3) == QLatin1String("append");
    // One text goes through the single-string overload and several through the ErrstrSet one, so
    // the table exercises both.
    if (texts.size() == 1)
      device->SetError(texts.first(), type, append);
    else
      device->SetError(Device::ErrstrSet(texts.begin(), texts.end()), type, append);
  } else if (op == QLatin1String("clear")) {
    device->ClearError();
  } else if (op == QLatin1String("clearlatched")) {
    device->ClearLatchedErrors();
  } else if (op == QLatin1String("unset")) {
    device->UnsetError(words.value(1), type);
  } else {
    QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
  }
}

// The text of a logged set, QSet("a", "b"), as a sorted list so hash order does not matter.
QStringList NormaliseSetLine(const QString& line) {
  const QString prefix = QStringLiteral("error set changed QSet(");
  // Lines that are not a logged set come back unchanged as a one-item list.
  if (!line.startsWith(prefix) || !line.endsWith(QLatin1Char(')'))) return {line};
  // Drops the prefix and the closing bracket, then splits the items at ", ". The logged line and
  // the expected one then compare equal whatever the set's hash order.
  QStringList items = line.mid(prefix.size(), line.size() - prefix.size() - 1).split(QStringLiteral(", "));
  items.sort();
  return QStringList{QStringLiteral("error set changed")} + items;
}

}  // namespace

class TestDeviceBase : public QObject {
  Q_OBJECT
 private slots:
  void init() { home = new TestHome; }
  void cleanup() {
    delete home;
    home = nullptr;
  }

  void errorModel_data();
  void errorModel();
  void hasError_data();
  void hasError();
  void stateReportsReadyWithErrors();
  void classNames_data();
  void classNames();
  void storageParams();
  void storageMigration_data();
  void storageMigration();
  void signalsWithoutDeviceMap();
  void configReader();
  void configChangeArrivesOnMainThread();
  void concurrentErrorChanges();

 private:
  TestHome* home = nullptr;
};

void TestDeviceBase::errorModel_data() {
  QTest::addColumn<QStringList>("initial");   // steps that build the starting set (not observed)
  QTest::addColumn<QStringList>("steps");     // the steps under test
  QTest::addColumn<QStringList>("expected");  // the resulting set
  QTest::addColumn<QStringList>("log");       // "W:" warning / "D:" debug, exact text
  QTest::addColumn<int>("publications");      // UpdateStateSignal count

  // The rows pin down which calls publish. A repeated identical set, a clear on an empty set and
  // any unset send no UpdateStateSignal, while clearlatched publishes even when nothing was
  // latched.
  QTest::newRow("first temporary error") << QStringList() << QStringList{"set A tmp"} << QStringList{"A:tmp"}
                                         << QStringList{"W:error set changed QSet(\"A (tmp)\")"} << 1;
  QTest::newRow("same call again is silent")
      << QStringList{"set A tmp"} << QStringList{"set A tmp"} << QStringList{"A:tmp"} << QStringList() << 0;
  QTest::newRow("temporary next to latched")
      << QStringList{"set B latched"} << QStringList{"set A tmp"} << QStringList{"A:tmp", "B:latched"}
      << QStringList{"W:error set changed QSet(\"A (tmp)\", \"B (latched)\")"} << 1;
  QTest::newRow("clear keeps latched")
      << QStringList{"set B latched", "set A tmp"} << QStringList{"clear"} << QStringList{"B:latched"}
      << QStringList{"W:error set changed QSet(\"B (latched)\")"} << 1;
  QTest::newRow("clear latched empties the set")
      << QStringList{"set B latched", "set A tmp", "clear"} << QStringList{"clearlatched"} << QStringList()
      << QStringList{"W:clear latched error \"B (latched)\""} << 1;
  QTest::newRow("clear latched keeps temporary")
      << QStringList{"set B latched", "set A tmp"} << QStringList{"clearlatched"} << QStringList{"A:tmp"}
      << QStringList{"W:clear latched error \"B (latched)\""} << 1;
  QTest::newRow("clear latched with nothing latched still publishes")
      << QStringList() << QStringList{"clearlatched"} << QStringList() << QStringList() << 1;
  QTest::newRow("clearing the last temporary error")
      << QStringList{"set A tmp"} << QStringList{"clear"} << QStringList()
      << QStringList{"D:error set cleared"} << 1;
  QTest::newRow("clear on an empty set is silent")
      << QStringList() << QStringList{"clear"} << QStringList() << QStringList() << 0;
  // A latched error set without append replaces the temporary errors, while existing latched ones
  // are not shown to go away.
  QTest::newRow("latched without append drops temporary")
      << QStringList{"set A tmp"} << QStringList{"set X latched"} << QStringList{"X:latched"}
      << QStringList{"W:error set changed QSet(\"X (latched)\")"} << 1;
  QTest::newRow("append keeps temporary")
      << QStringList{"set D tmp"} << QStringList{"set A tmp append"} << QStringList{"A:tmp", "D:tmp"}
      << QStringList{"W:error set changed QSet(\"A (tmp)\", \"D (tmp)\")"} << 1;
  QTest::newRow("whole temporary picture replaced")
      << QStringList{"set A,D tmp"} << QStringList{"set D,E tmp"} << QStringList{"D:tmp", "E:tmp"}
      << QStringList{"W:error set changed QSet(\"D (tmp)\", \"E (tmp)\")"} << 1;
  // The same text can be in the set once as temporary and once as latched, as two separate errors.
  QTest::newRow("same text temporary and latched")
      << QStringList{"set A latched"} << QStringList{"set A tmp"} << QStringList{"A:tmp", "A:latched"}
      << QStringList{"W:error set changed QSet(\"A (latched)\", \"A (tmp)\")"} << 1;
  QTest::newRow("unset temporary keeps latched twin, publishes nothing")
      << QStringList{"set A latched", "set A tmp"} << QStringList{"unset A tmp"} << QStringList{"A:latched"}
      << QStringList{"D:error removed \"A (tmp)\""} << 0;
  QTest::newRow("unset of an absent error is silent")
      << QStringList{"set A tmp"} << QStringList{"unset A latched"} << QStringList{"A:tmp"} << QStringList()
      << 0;
  QTest::newRow("latched repeated is silent") << QStringList{"set X latched"} << QStringList{"set X latched"}
                                              << QStringList{"X:latched"} << QStringList() << 0;
}

void TestDeviceBase::errorModel() {
  QFETCH(QStringList, initial);
  QFETCH(QStringList, steps);
  QFETCH(QStringList, expected);
  QFETCH(QStringList, log);
  QFETCH(int, publications);

  TestDevice device(kUid);
  // The initial steps run before the tail and the spy exist, so only the steps under test are
  // counted and logged.
  for (const QString& step : initial) Apply(&device, step);

  LogTail tail;
  QSignalSpy spy(&device, &Device::UpdateStateSignal);
  for (const QString& step : steps) Apply(&device, step);

  QCOMPARE(device.GetErrorSet(), ParseSet(expected));
  QCOMPARE(spy.count(), publications);

  const QList<LogLine> lines = tail.Lines(kUid);
  QCOMPARE(lines.size(), log.size());
  for (int i = 0; i < log.size(); ++i) {
    // "W:" expects a warning and anything else a debug line; mid(2) strips that prefix from the
    // expected text.
    const QtMsgType type = log.at(i).startsWith(QLatin1String("W:")) ? QtWarningMsg : QtDebugMsg;
    QCOMPARE(lines.at(i).type, type);
    QCOMPARE(NormaliseSetLine(lines.at(i).text), NormaliseSetLine(log.at(i).mid(2)));
  }
}

void TestDeviceBase::hasError_data() {
  QTest::addColumn<QStringList>("errors");
  QTest::addColumn<bool>("any");        // HasError(DEVICE_ERROR_LATCHED): any error at all
  QTest::addColumn<bool>("temporary");  // HasError(DEVICE_ERROR_TMP)
  QTest::addColumn<bool>("byTextA");    // HasError("A")

  QTest::newRow("empty") << QStringList() << false << false << false;
  QTest::newRow("only temporary") << QStringList{"A:tmp"} << true << true << true;
  QTest::newRow("only latched") << QStringList{"A:latched"} << true << false << true;
  QTest::newRow("other text") << QStringList{"B:tmp"} << true << true << false;
}

void TestDeviceBase::hasError() {
  QFETCH(QStringList, errors);
  QFETCH(bool, any);
  QFETCH(bool, temporary);
  QFETCH(bool, byTextA);

  TestDevice device(kUid);
  // Append, so each error joins the set instead of replacing the temporary ones already there.
  for (const Device::Error& e : ParseSet(errors)) device.SetError(e.errstr, e.type, true);
  QCOMPARE(device.HasError(Device::Error::DEVICE_ERROR_LATCHED), any);
  QCOMPARE(device.HasError(Device::Error::DEVICE_ERROR_TMP), temporary);
  QCOMPARE(device.HasError(QStringLiteral("A")), byTextA);
}

void TestDeviceBase::stateReportsReadyWithErrors() {
  TestDevice device(kUid);
  device.SetError(QStringLiteral("paper_end"), Device::Error::DEVICE_ERROR_LATCHED);
  device.SetError(QStringLiteral("error_connect"));
  const QVariantMap state = device.GetState().toMap();
  // The state map holds exactly these four keys.
  QCOMPARE(state.keys(), (QStringList{"id", "name", "ready", "uid"}));
  QCOMPARE(state.value("name"), QVariant("Test device"));
  QCOMPARE(state.value("id"), QVariant("testdevice"));
  QCOMPARE(state.value("uid"), QVariant(kUid));
  // The base knows no driver's errors but the missing line.
  QCOMPARE(state.value("ready"), QVariant(false));
  // With only the latched paper_end left, the base reports the device ready.
  device.UnsetError(QStringLiteral("error_connect"), Device::Error::DEVICE_ERROR_TMP);
  QCOMPARE(device.GetState().toMap().value("ready"), QVariant(true));
}

void TestDeviceBase::classNames_data() {
  QTest::addColumn<int>("cls");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("display");
  QTest::newRow("cash validator") << 0 << "cash_validator" << QString::fromUtf8("Валидатор купюр");
  QTest::newRow("coin validator") << 1 << "coin_validator" << QString::fromUtf8("Валидатор монет");
  QTest::newRow("printer") << 2 << "printer" << QString::fromUtf8("Принтер");
  // Class numbers 3, 5 and 9 have no name, either machine or display.
  QTest::newRow("gap 3") << 3 << QString() << QString();
  QTest::newRow("cash dispenser") << 4 << "cash_dispenser" << QString::fromUtf8("Диспенсер купюр");
  QTest::newRow("gap 5") << 5 << QString() << QString();
  QTest::newRow("watchdog") << 6 << "wdt" << QString::fromUtf8("Сторожевой таймер");
  QTest::newRow("reader") << 7 << "reader" << QString::fromUtf8("Процессор идентификаторов");
  QTest::newRow("bank card") << 8 << "bankcard_processor" << QString::fromUtf8("Процессор банковских карт");
  QTest::newRow("max") << 9 << QString() << QString();
}

void TestDeviceBase::classNames() {
  QFETCH(int, cls);
  QFETCH(QString, name);
  QFETCH(QString, display);
  TestDevice device(QString(), static_cast<DeviceClass>(cls));
  QCOMPARE(device.GetDeviceClassName(), name);
  QCOMPARE(device.GetDeviceClassNameHr(), display);
  QCOMPARE(Device::GetDeviceClassName(cls), name);
  // -1 - cls maps 0..9 onto -1..-10, so every negative class number must give an empty name.
  QVERIFY(Device::GetDeviceClassName(-1 - cls).isEmpty());
  QVERIFY(Device::GetDeviceClassNameHr(-1 - cls).isEmpty());
}

void TestDeviceBase::storageParams() {
  {
    TestDevice device(kUid);
    QVERIFY(device.GetStorageParam("total_cheques").isNull());
    device.SetStorageParam("total_cheques", 7);
    QCOMPARE(Storage::storage->GetParam(kUid, "total_cheques"), QVariant(7));
  }
  home->RestartStorage();
  TestDevice device(kUid);
  QCOMPARE(device.GetStorageParam("total_cheques"), QVariant(7));
  // A device without uid has no record and writes nothing.
  TestDevice probe{QString()};
  probe.SetStorageParam("x", 1);
  QVERIFY(probe.GetStorageParam("x").isNull());
  // Nothing was stored under an empty key.
  QVERIFY(Storage::storage->GetParam(QString()).isNull());
}

void TestDeviceBase::storageMigration_data() {
  QTest::addColumn<QString>("uid");
  QTest::addColumn<bool>("uidRecordExists");
  QTest::addColumn<bool>("migrated");
  // TestDevice defaults to the printer class, whose name "printer" is the old record key that gets
  // moved.
  QTest::newRow("record under class name moves to uid") << kUid << false << true;
  QTest::newRow("uid record already there") << kUid << true << false;
  QTest::newRow("empty uid: no migration") << QString() << false << false;
}

void TestDeviceBase::storageMigration() {
  QFETCH(QString, uid);
  QFETCH(bool, uidRecordExists);
  QFETCH(bool, migrated);

  QVariantMap old_record{{"total_cheques", 12}, {"total_cheque_length", 3400}};
  // The old record lives under the class name, as it would before devices were keyed by uid.
  Storage::storage->SetParam("printer", old_record);
  if (uidRecordExists) Storage::storage->SetParam(uid, "total_cheques", 1);

  LogTail tail;
  TestDevice device(uid);
  if (migrated) {
    QCOMPARE(Storage::storage->GetParam(uid).toMap(), old_record);
    QVERIFY(Storage::storage->GetParam("printer").isNull());
    QCOMPARE(tail.Texts(uid), QStringList{"migrate storage from \"printer\" to \"" + uid + "\""});
    QCOMPARE(tail.Lines(uid).first().type, QtWarningMsg);
  } else {
    QCOMPARE(Storage::storage->GetParam("printer").toMap(), old_record);
    QVERIFY(!tail.Contains("migrate storage"));
    // An existing uid record blocks the move, so both records keep their contents.
    if (uidRecordExists) QCOMPARE(Storage::storage->GetParam(uid, "total_cheques"), QVariant(1));
  }
}

// A device reports through its own signals: nothing above it needs to exist.
void TestDeviceBase::signalsWithoutDeviceMap() {
  // This fixture never creates a device map, so one must not exist here.
  QVERIFY(!DeviceMap::device_map);
  TestDevice device(kUid);
  QList<Device*> changed;
  QStringList order;
  connect(
      &device, &Device::StateChanged, this,
      [&](Device* d) {
        changed.append(d);
        order.append("state");
      },
      Qt::DirectConnection);
  connect(
      &device, &Device::UpdateStateSignal, this, [&] { order.append("update"); }, Qt::DirectConnection);
  QSignalSpy cash(&device, &Device::CashEventSignal);

  // The signals fire on this thread, and the direct connections run the lambdas there too. join()
  // makes the recorded lists complete before they are read.
  std::thread driver([&device] {
    device.SetError(QStringLiteral("error_connect"));
    CashEvent event;
    event.type = CashEvent::COIN;
    event.operation = CashEvent::CHARGE;
    event.result = CashEvent::FAILED;
    event.amount = 500;
    event.device_uid = kUid;
    device.RegisterCashEvent(event);
  });
  driver.join();
  QCOMPARE(changed, QList<Device*>{&device});
  // StateChanged comes before UpdateStateSignal.
  QCOMPARE(order, (QStringList{"state", "update"}));
  QCOMPARE(cash.count(), 1);
  const CashEvent event = cash.first().first().value<CashEvent>();
  QCOMPARE(event.type, CashEvent::COIN);
  QCOMPARE(event.operation, CashEvent::CHARGE);
  QCOMPARE(event.result, CashEvent::FAILED);
  QCOMPARE(event.amount, 500u);
  QCOMPARE(event.device_uid, kUid);
  QCOMPARE(event.time, qint64(0));  // the registry stamps the time, not the device
}

void TestDeviceBase::configReader() {
  TestDevice device(kUid);
  // Without a reader, every section reads as null.
  QVERIFY(device.GetConfig("printer").isNull());
  const QVariantMap section{{"paper_length", 80}};
  device.SetConfigReader(
      [&](const QString& name) { return name == "printer" ? QVariant(section) : QVariant(); });
  QCOMPARE(device.GetConfig("printer"), QVariant(section));
  QVERIFY(device.GetConfig("cash_dispenser").isNull());
}

// The device map hands its devices the configuration's change notices.
void TestDeviceBase::configChangeArrivesOnMainThread() {
  PortMap ports;
  // Only this test builds a device map, and it destroys it at the end.
  DeviceMap::Create(ports);
  auto* device = new TestDevice(kUid);
  QVERIFY(DeviceMap::device_map->AddDevice(device));
  // The change notice carries the section name, its old value (null, since the section did not
  // exist) and the new one.
  Configfile::config->Set("printer", QVariantMap{{"paper_length", 80}});
  // Queued: nothing happens before the event loop runs.
  QVERIFY(device->config_changes.isEmpty());
  QTRY_COMPARE(device->config_changes.size(), 1);
  QCOMPARE(device->config_changes.first().value(0), QVariant("printer"));
  QVERIFY(device->config_changes.first().value(1).isNull());
  QCOMPARE(device->config_changes.first().value(2).toMap().value("paper_length"), QVariant(80));
  QCOMPARE(device->config_change_threads.first(), QThread::currentThread());
  // It reads the same configuration.
  QCOMPARE(device->GetConfig("printer").toMap().value("paper_length"), QVariant(80));
  DeviceMap::Destroy();
}

// Several driver-like threads change the error set while the main thread reads it; every
// publication is a complete set and the final state is what the last calls made it.
void TestDeviceBase::concurrentErrorChanges() {
  TestDevice device(kUid);
  std::atomic<int> publications{0};
  connect(
      &device, &Device::UpdateStateSignal, &device, [&] { ++publications; }, Qt::DirectConnection);
  std::vector<std::thread> threads;
  // Each of four threads owns one text, e0 to e3.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&device, t] {
      const QString own = QStringLiteral("e") + QString::number(t);
      for (int i = 0; i < 200; ++i) {
        device.SetError(own, Device::Error::DEVICE_ERROR_TMP, true);
        device.UnsetError(own, Device::Error::DEVICE_ERROR_TMP);
        // Latches at i = 0, 50, 100 and 150. Each round ends with its temporary error unset, so
        // once all threads finish only the four latched errors remain.
        if (i % 50 == 0) device.SetError(own, Device::Error::DEVICE_ERROR_LATCHED, true);
      }
    });
  }
  // Reads race the writers. Each set read must hold only the threads' own texts, never a
  // half-built entry.
  for (int i = 0; i < 200; ++i) {
    const Device::ErrorSet set = device.GetErrorSet();
    for (const Device::Error& e : set) QVERIFY(e.errstr.startsWith(QLatin1Char('e')));
    device.HasError(Device::Error::DEVICE_ERROR_TMP);
  }
  for (std::thread& t : threads) t.join();
  QCOMPARE(device.GetErrorSet(), ParseSet({"e0:latched", "e1:latched", "e2:latched", "e3:latched"}));
  QVERIFY(publications > 0);
  // Clearing the latched errors leaves nothing, because the temporary ones were already gone.
  device.ClearLatchedErrors();
  QVERIFY(device.GetErrorSet().isEmpty());
}

QTEST_MAIN(TestDeviceBase)
#include "tst_device.moc"
