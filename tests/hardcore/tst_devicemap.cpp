#include <QShortcut>
#include <QWidget>
#include <QtTest>

#include <memory>
#include <thread>

#include "devicetest.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/cashbox.h"
#include "hardcore/devicemap.h"
#include "hardcore/fakeidprocessordevice.h"
#include "hardcore/hididprocessordevice.h"
#include "hardcore/idprocessordevice.h"
#include "hardcore/portmap.h"
#include "simulator.h"

// Registers QtMsgType with the meta-type system so its values can be held in a QVariant.
Q_DECLARE_METATYPE(QtMsgType)

// A printer stand-in for the printer lookup (the real PrinterDevice lives above this library).
class TestPrinter : public TestDevice {
  Q_OBJECT
 public:
  TestPrinter(const QString& device_uid, bool is_fiscal)
      : TestDevice(device_uid, DEVICE_PRINTER,
                   is_fiscal ? QStringLiteral("testfiscal") : QStringLiteral("testprinter")),
        fiscal(is_fiscal) {
    open_port = false;
  }
  // Read by DeviceMap::GetPrinterDevice<TestPrinter>(bool) when it picks a fiscal or a plain
  // printer.
  bool IsFiscal() const { return fiscal; }
  bool fiscal;
};

// Its Probe always answers false, so probing never finds it; its Run only waits for the stop flag.
class TestReader : public IdProcessorDevice {
  Q_OBJECT
 public:
  explicit TestReader(const QString& device_uid) : IdProcessorDevice(device_uid) {}
  bool Probe(Port*, PortSettings&) override { return false; }
  // Polls the stop flag every 2 ms, so a stop request ends the loop within a few milliseconds and
  // Run then reports success.
  bool Run(Port*, PortSettings, QVariantMap) override {
    while (!stop) QThread::msleep(2);
    return true;
  }
  QString GetId() override { return QStringLiteral("testreader"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
};

// A bank-card terminal whose purchase, reconciliation and menu calls do nothing; it exists only to
// fill the bank-card class in lookups.
class TestTerminal : public BankCardProcessorDevice {
  Q_OBJECT
 public:
  explicit TestTerminal(const QString& device_uid) : BankCardProcessorDevice(device_uid) {}
  bool Probe(Port*, PortSettings&) override { return false; }
  bool Run(Port*, PortSettings, QVariantMap) override {
    while (!stop) QThread::msleep(2);
    return true;
  }
  QString GetId() override { return QStringLiteral("testterminal"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
  bool StartPurchase(int) override { return true; }
  void StartReconciliation() override {}
  void AdminMenu() override {}
  void CashierMenu() override {}
};

namespace {

// Builds one "devices" entry and leaves a key out when its value is absent. An invalid uid, a null
// settings string and an empty params map each drop their key. An empty but non-null settings
// string, such as "", is still written as "settings": "".
QVariantMap Entry(const QString& device_id, const QString& port_id, const QVariant& uid,
                  const QString& settings = QString(), const QVariantMap& params = QVariantMap()) {
  QVariantMap entry{{"device_id", device_id}, {"port_id", port_id}};
  if (uid.isValid()) entry.insert("uid", uid);
  if (!settings.isNull()) entry.insert("settings", settings);
  if (!params.isEmpty()) entry.insert("params", params);
  return entry;
}

// An entry with no "uid" key yields an empty string here, so the result always has one item per
// entry.
QStringList UidsOf(const QVariantList& list) {
  QStringList uids;
  for (const QVariant& entry : list) uids.append(entry.toMap().value("uid").toString());
  return uids;
}

}  // namespace

class TestDeviceMap : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void uidRepair_data();
  void uidRepair();
  void damagedDeviceList();
  void probeObjects();
  void startSkipsBadEntries();
  void oneLinePerDevice();
  void lookups();
  void printerLookup();
  void latchedErrorsAcrossDevices();
  void stateChangesRelayedFromDeviceThreads();
  void cashEvents_data();
  void cashEvents();
  void singleProbe_data();
  void singleProbe();
  void shutdownWaitsForEveryRun();
  void simulatedDevices_data();
  void simulatedDevices();
  void paramsCheckedBeforeStart_data();
  void paramsCheckedBeforeStart();

 private:
  // Valid only for i in 0..2, the three simulators made by init; the id is the simulator's link
  // path, the name under which PortMap knows the line.
  QString PortId(int i) const { return sims.at(i)->LinkPath(); }
  DeviceTable Table();
  // Creates the cheat factory first and then the map, and fails the calling test if no map
  // instance results.
  void CreateMap(const DeviceTable& table);
  void SetDevices(const QVariantList& list) { Configfile::config->Set("devices", list); }

  // The temporary home that holds the ports directory and the saved config.dat.
  std::unique_ptr<TestHome> home;
  std::vector<std::unique_ptr<Simulator>> sims;
  std::unique_ptr<PortMap> port_map;
};

// Clears both fake-device variables before anything is built, so a simulated device appears only
// in the test that asks for it.
void TestDeviceMap::init() {
  qunsetenv("OSTREL_ID_PROCESSOR_FAKE");
  qunsetenv("OSTREL_PRINTER_FAKE");
  home.reset(new TestHome);
  QDir(home->Path()).mkdir("ports");
  for (int i = 0; i < 3; ++i) {
    sims.emplace_back(new Simulator);
    // Each simulator gets a line under home/ports named tty0, tty1 and tty2; OSTREL_PORT_DIR then
    // points the PortMap scan at that directory.
    QVERIFY(sims.back()->Start(home->Path() + "/ports/tty" + QString::number(i)));
  }
  qputenv("OSTREL_PORT_DIR", (home->Path() + "/ports").toUtf8());
  port_map.reset(new PortMap);
  port_map->Scan();
  // All three lines must be found before a test starts, because PortId(0..2) is used as a known
  // port throughout.
  QCOMPARE(port_map->GetPortPidMap().size(), 3);
}

void TestDeviceMap::cleanup() {
  // Destroys the map before the factory and the port map, stops the simulators, and only then
  // removes the home directory.
  DeviceMap::Destroy();
  CheatFactory::Destroy();
  port_map.reset();
  for (auto& sim : sims) sim->Stop();
  sims.clear();
  home.reset();
  qunsetenv("OSTREL_PORT_DIR");
  qunsetenv("OSTREL_ID_PROCESSOR_FAKE");
  qunsetenv("OSTREL_PRINTER_FAKE");
}

DeviceTable TestDeviceMap::Table() {
  DeviceTable table;
  // The plain printer records, on entering Run, how many devices the map already holds; lookups
  // uses this count to check that the tables are complete before any driver runs.
  table.Register("testprinter", [](const QString& uid) {
    auto* printer = new TestPrinter(uid, false);
    // What the driver finds in the map as soon as its thread runs.
    printer->on_run = [](TestDevice* self) {
      self->seen_devices = DeviceMap::device_map->GetUidDeviceMap().size();
    };
    return printer;
  });
  table.Register("testfiscal", [](const QString& uid) { return new TestPrinter(uid, true); });
  table.Register("testreader", [](const QString& uid) { return new TestReader(uid); });
  // The trailing false keeps this driver out of the probe list, which probeObjects and singleProbe
  // both rely on.
  table.Register(
      "testterminal", [](const QString& uid) { return new TestTerminal(uid); }, false);
  // The simulated printer is registered apart from the others. A config entry naming
  // kFakePrinterId is therefore refused as unknown, and the device appears only through
  // OSTREL_PRINTER_FAKE.
  table.RegisterSimulated(DeviceTable::kFakePrinterId,
                          [](const QString& uid) { return new TestPrinter(uid, false); });
  return table;
}

void TestDeviceMap::CreateMap(const DeviceTable& table) {
  CheatFactory::Create();
  DeviceMap::Create(*port_map, table);
  QVERIFY(DeviceMap::device_map);
}

void TestDeviceMap::uidRepair_data() {
  QTest::addColumn<QStringList>("ids");
  // Each row sets a missing uid (invalid QVariant) or an empty string; both read as empty through
  // toString and both are repaired.
  QTest::addColumn<QVariantList>("uids");  // invalid QVariant: no "uid" key at all
  QTest::addColumn<QStringList>("expected");
  QTest::addColumn<int>("saves");

  // tsc:0 is taken by the third entry even though it comes later. The two uid-less tsc entries
  // therefore get tsc:1 and tsc:2, and one save covers both.
  QTest::newRow("two uid-less next to tsc:0")
      << QStringList{"tsc", "tsc", "tsc"} << QVariantList{QVariant(), QString(""), QString("tsc:0")}
      << QStringList{"tsc:1", "tsc:2", "tsc:0"} << 1;
  QTest::newRow("first uid-less gets :0")
      << QStringList{"tsc", "ddm", "tsc"} << QVariantList{QString(""), QString(""), QVariant()}
      << QStringList{"tsc:0", "ddm:0", "tsc:1"} << 1;
  // The later ddm:0 is already taken, so the first entry skips 0 and gets ddm:1.
  QTest::newRow("later entry's uid counts as used")
      << QStringList{"ddm", "ddm"} << QVariantList{QVariant(), QString("ddm:0")}
      << QStringList{"ddm:1", "ddm:0"} << 1;
  // A uid that is already set, even one without the id:n form, is left alone and no save happens.
  QTest::newRow("nothing to repair") << QStringList{"tsc"} << QVariantList{QString("printer-main")}
                                     << QStringList{"printer-main"} << 0;
}

void TestDeviceMap::uidRepair() {
  QFETCH(QStringList, ids);
  QFETCH(QVariantList, uids);
  QFETCH(QStringList, expected);
  QFETCH(int, saves);

  QVariantList list;
  // Every entry sits on the same port; the repair looks only at ids and uids and runs while the
  // map is created, not at Start.
  for (int i = 0; i < ids.size(); ++i) list.append(Entry(ids.at(i), PortId(0), uids.at(i)));
  SetDevices(list);

  QSignalSpy save_spy(Configfile::config, &Configfile::SaveConfigSignal);
  LogTail tail;
  // An empty table is enough, because uid repair does not need the drivers to exist.
  CreateMap(DeviceTable());

  QCOMPARE(UidsOf(Configfile::config->Get("devices").toList()), expected);
  QCOMPARE(save_spy.count(), saves);
  QStringList expected_log;
  // One warning is expected per repaired entry, in list order, followed by the single save message
  // when anything changed.
  for (int i = 0; i < ids.size(); ++i)
    if (uids.at(i).toString().isEmpty()) expected_log << "regenerate device uid: \"" + expected.at(i) + "\"";
  if (saves) expected_log << "uids chaged, config saved";
  QCOMPARE(tail.Texts("devicemap"), expected_log);
  for (const LogLine& line : tail.Lines("devicemap")) QCOMPARE(line.type, QtWarningMsg);
  if (saves) {
    // The repaired list reaches the file, so the next start uses the same uids.
    QTRY_VERIFY(QFile::exists(home->Path() + "/config.dat"));
    Configfile::config->Load();
    QCOMPARE(UidsOf(Configfile::config->Get("devices").toList()), expected);
  }
}

void TestDeviceMap::damagedDeviceList() {
  // The first three items are not maps: a number, a string and a list. Only the fourth item is a
  // real entry, and it has no uid.
  const QVariantList list{42, QString("testprinter"), QVariantList{1, 2},
                          Entry("testprinter", PortId(0), QVariant())};
  SetDevices(list);
  CreateMap(Table());
  // Only the real entry is repaired; the junk stays as it was.
  const QVariantList repaired = Configfile::config->Get("devices").toList();
  QCOMPARE(repaired.size(), 4);
  // The non-map items must come back unchanged and in place, so repair never reorders or drops
  // entries.
  QCOMPARE(repaired.mid(0, 3), list.mid(0, 3));
  QCOMPARE(repaired.at(3).toMap().value("uid"), QVariant("testprinter:0"));
  DeviceMap::device_map->Start();
  QCOMPARE(DeviceMap::device_map->GetUidDeviceMap().keys(), QStringList{"testprinter:0"});

  // A "devices" value that is no list at all starts nothing and changes nothing.
  DeviceMap::Destroy();
  CheatFactory::Destroy();
  // Empties the list before writing a plain string, so nothing from the first half carries over
  // into the second map.
  SetDevices({});
  Configfile::config->Set("devices", QString("garbage"));
  CreateMap(Table());
  DeviceMap::device_map->Start();
  QCOMPARE(Configfile::config->Get("devices"), QVariant("garbage"));
  QVERIFY(DeviceMap::device_map->GetUidDeviceMap().isEmpty());
}

void TestDeviceMap::probeObjects() {
  DeviceTable table = Table();
  // A factory that returns nullptr is logged once as "no such device" and is left out of the probe
  // list.
  table.Register("broken", [](const QString&) { return nullptr; });
  LogTail tail;
  CreateMap(table);
  const IdDeviceMap& probes = DeviceMap::device_map->GetIdProbeDeviceMap();
  // testterminal is registered without probing; the simulated printer is never a probe object.
  QCOMPARE(probes.keys(), (QStringList{"testfiscal", "testprinter", "testreader"}));
  for (Device* probe : probes) {
    // Probe objects carry no uid and never run; they are used only for probing and are kept apart
    // from the uid map.
    QVERIFY(probe->GetUid().isEmpty());
    QVERIFY(!probe->IsRunning());
  }
  QCOMPARE(tail.Texts("devicemap"), QStringList{"DeviceMap: no such device \"broken\""});
  QVERIFY(DeviceMap::device_map->GetUidDeviceMap().isEmpty());
}

void TestDeviceMap::startSkipsBadEntries() {
  // Every entry after the first breaks one rule. The second has an unscanned port, the third an
  // unregistered id, and the fourth reuses port 0. The fifth names the simulated-only id, and the
  // seventh reuses uid testprinter:0. testreader:1 with an empty settings string is still started.
  SetDevices({
      Entry("testprinter", PortId(0), "testprinter:0", "9600:none:8:0", {{"paper", 80}}),
      Entry("testprinter", "/dev/ostrel-missing-port", "testprinter:1"),
      Entry("foo", PortId(1), "foo:0"),
      Entry("testreader", PortId(0), "testreader:0"),
      Entry(DeviceTable::kFakePrinterId, PortId(2), "fakeprinter:0"),
      Entry("testreader", PortId(1), "testreader:1", ""),
      Entry("testterminal", PortId(2), "testprinter:0"),
  });
  CreateMap(Table());
  // An entry that lost its uid after the repair.
  QVariantList list = Configfile::config->Get("devices").toList();
  // Appended after CreateMap has already run the uid repair, so only Start can see this empty uid.
  list.append(Entry("testprinter", PortId(2), ""));
  SetDevices(list);

  LogTail tail;
  DeviceMap* map = DeviceMap::device_map;
  map->Start();
  const QString name = "devicemap";
  // The skip messages come out in configuration order, one per bad entry, and each skipped entry
  // leaves the remaining ones to start.
  QCOMPARE(tail.Texts(name), (QStringList{
                                 "device \"testprinter\" , port \"/dev/ostrel-missing-port\" not found, skip",
                                 "unknown device id = \"foo\" , device uid = \"foo:0\"",
                                 "device \"testreader\" , port \"" + PortId(0) +
                                     "\" is already used by \"testprinter:0\" , skip",
                                 "unknown device id = \"fakeprinter\" , device uid = \"fakeprinter:0\"",
                                 "device \"testterminal\" , uid \"testprinter:0\" is already used, skip",
                                 "empty uid on device \"testprinter\" , reconfigure!",
                             }));

  QCOMPARE(map->GetUidDeviceMap().keys(), (QStringList{"testprinter:0", "testreader:1"}));
  auto* printer = qobject_cast<TestPrinter*>(map->GetDevice("testprinter:0"));
  auto* reader = qobject_cast<TestReader*>(map->GetDevice("testreader:1"));
  QVERIFY(printer && reader);
  QTRY_VERIFY(printer->run_entered);
  // The driver receives the port object from the PortMap together with the settings and params
  // written in its entry.
  QCOMPARE(printer->RunPort(), port_map->GetPort(PortId(0)));
  QCOMPARE(printer->RunSettings().ToString(), QString("9600:none:8:0"));
  QCOMPARE(printer->RunParams(), (QVariantMap{{"paper", 80}}));
  QTRY_VERIFY(reader->IsRunning());
  // Start creates the cash box even when no cash device is configured.
  QVERIFY(map->GetCashBox());
}

void TestDeviceMap::oneLinePerDevice() {
  // A second name for the first simulator's line, as /dev/serial/by-id gives one to /dev/ttyUSB0.
  const QString alias = home->Path() + "/ports/by-id-link";
  // The alias points at the same target as the simulator's link, so both names end up on one line
  // after the rescan.
  QVERIFY(QFile::link(QFileInfo(PortId(0)).symLinkTarget(), alias));
  port_map->Scan();
  QVERIFY(port_map->GetPort(alias));
  SetDevices({
      Entry("testprinter", PortId(0), "testprinter:0"),
      Entry("testreader", alias, "testreader:0"),
      Entry("testreader", PortId(1), "testreader:1"),
  });
  CreateMap(Table());
  LogTail tail;
  DeviceMap* map = DeviceMap::device_map;
  map->Start();
  QCOMPARE(tail.Texts("devicemap"), (QStringList{"device \"testreader\" , port \"" + alias +
                                                 "\" is already used by \"testprinter:0\" , skip"}));
  QCOMPARE(map->GetUidDeviceMap().keys(), (QStringList{"testprinter:0", "testreader:1"}));
}

void TestDeviceMap::lookups() {
  SetDevices({
      Entry("testprinter", PortId(0), "p:0"),
      Entry("testreader", PortId(1), "r:0"),
      Entry("testterminal", PortId(2), "t:0"),
  });
  // Turning on use_hid_id_reader adds a fourth device, hid_id_reader, beside the three configured
  // ones.
  Configfile::config->Set("common", QVariantMap{{"use_hid_id_reader", true}});
  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  QVERIFY(!map->GetCashBox());  // made by Start
  map->Start();

  // Every lookup table is complete before the first driver thread runs: the first configured
  // driver already sees all four devices.
  Device* printer = map->GetDevice("p:0");
  Device* reader = map->GetDevice("r:0");
  Device* terminal = map->GetDevice("t:0");
  Device* hid = map->GetDevice("hid_id_reader");
  QVERIFY(printer && reader && terminal && hid);
  // Four is the printer, the reader, the terminal and the HID reader, all present when the
  // printer's Run began.
  QTRY_COMPARE(static_cast<TestDevice*>(printer)->seen_devices.load(), 4);
  // An entry without line settings starts its driver with all-null settings.
  QCOMPARE(static_cast<TestDevice*>(printer)->RunSettings(), PortSettings::GetNullPortSettings());

  // Index lookups count within one class; a second printer index finds nothing, because only one
  // printer is configured.
  QCOMPARE(map->GetDevice(DEVICE_PRINTER, 0), printer);
  QCOMPARE(map->GetDevice(DEVICE_PRINTER, 1), nullptr);
  QCOMPARE(map->GetDevice(DEVICE_ID_PROCESSOR, 0), hid);  // simulated and HID devices come first
  QCOMPARE(map->GetDevice(DEVICE_ID_PROCESSOR, 1), reader);
  QCOMPARE(map->GetDevice(static_cast<DeviceClass>(3), 0), nullptr);   // a gap in the classes
  QCOMPARE(map->GetDevice(static_cast<DeviceClass>(15), 0), nullptr);  // beyond the last class
  // A uid lookup with a class returns the device only when its class matches; a mismatch gives
  // nullptr rather than the device.
  QCOMPARE(map->GetDevice("p:0", DEVICE_PRINTER), printer);
  QCOMPARE(map->GetDevice("p:0", DEVICE_ID_PROCESSOR), nullptr);
  QCOMPARE(map->GetDeviceById("testreader", DEVICE_ID_PROCESSOR), reader);
  QCOMPARE(map->GetDeviceById("testreader", DEVICE_PRINTER), nullptr);
  QCOMPARE(map->GetDeviceByUid("t:0", DEVICE_BANKCARD_PROCESSOR), terminal);
  QCOMPARE(map->GetDeviceByUid("t:0", DEVICE_PRINTER), nullptr);
  // The class list holds the HID reader before the configured reader, the same order the index
  // lookup uses.
  QCOMPARE(map->GetDeviceList(DEVICE_ID_PROCESSOR), (DeviceList{hid, reader}));
  QVERIFY(map->GetDeviceList(static_cast<DeviceClass>(15)).isEmpty());
  QCOMPARE(map->GetIdProcessorDevices().size(), 2);
  QCOMPARE(map->GetBankCardProcessorDevices().size(), 1);
  QCOMPARE(map->GetBankCardProcessor(), terminal);
  QCOMPARE(map->GetCashValidatorDevice(), nullptr);
  QCOMPARE(map->GetCoinValidatorDevice(), nullptr);
  QCOMPARE(map->GetCashDispenserDevice(), nullptr);
  QCOMPARE(map->GetPortMap(), port_map.get());

  // A miss changes nothing.
  const int size = map->GetUidDeviceMap().size();
  QCOMPARE(map->GetDevice("nobody"), nullptr);
  QCOMPARE(map->GetDevice("nobody", DEVICE_PRINTER), nullptr);
  QCOMPARE(map->GetUidDeviceMap().size(), size);
  QVERIFY(!map->GetUidDeviceMap().contains("nobody"));
}

void TestDeviceMap::printerLookup() {
  SetDevices({Entry("testprinter", PortId(0), "p:0")});
  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  map->Start();
  Device* plain = map->GetDevice("p:0");
  // The plain printer is found only when a non-fiscal printer is requested; asking for a fiscal
  // one finds nothing.
  QCOMPARE(map->GetPrinterDevice<TestPrinter>(false), plain);
  QCOMPARE(map->GetPrinterDevice<TestPrinter>(true), nullptr);
}

void TestDeviceMap::latchedErrorsAcrossDevices() {
  SetDevices({Entry("testprinter", PortId(0), "p:0"), Entry("testreader", PortId(1), "r:0")});
  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  map->Start();
  Device* printer = map->GetDevice("p:0");
  Device* reader = map->GetDevice("r:0");
  // The errors and log lines below come from the test alone: the device loops (which poll their
  // ports and set and log errors of their own) end first.
  QVERIFY(printer->Stop(5000));
  QVERIFY(reader->Stop(5000));
  QVERIFY(!map->HasLatchedErrors());

  reader->SetError("error_connect");
  QVERIFY(map->HasLatchedErrors());  // any error counts, temporary ones too

  printer->SetError("paper_end", Device::Error::DEVICE_ERROR_LATCHED);
  LogTail tail;
  // Logs once on the map and once per cleared error under the device uid, and removes only latched
  // errors.
  map->ClearLatchedErrors();
  QCOMPARE(tail.Texts("devicemap"), QStringList{"clear all latched errors"});
  QCOMPARE(tail.Texts("p:0"), QStringList{"clear latched error \"paper_end (latched)\""});
  QVERIFY(printer->GetErrorSet().isEmpty());
  QVERIFY(reader->HasError("error_connect"));
  // The temporary connect error survives the clear and still counts, until the reader clears it
  // itself.
  QVERIFY(map->HasLatchedErrors());
  reader->ClearError();
  QVERIFY(!map->HasLatchedErrors());
}

void TestDeviceMap::stateChangesRelayedFromDeviceThreads() {
  SetDevices({Entry("testprinter", PortId(0), "p:0")});
  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  map->Start();
  Device* printer = map->GetDevice("p:0");

  QList<Device*> received;
  QList<QThread*> threads;
  // The queued connection delivers the slot on this test's thread even though the signal starts on
  // another thread, and QTRY_COMPARE spins the event loop that carries it.
  connect(
      map, &DeviceMap::DeviceStateChangedSignal, this,
      [&](Device* device) {
        received.append(device);
        threads.append(QThread::currentThread());
      },
      Qt::QueuedConnection);
  // SetError and ClearError each change the state, so exactly two relayed signals are expected.
  std::thread worker([printer] {
    printer->SetError("error_connect");
    printer->ClearError();
  });
  worker.join();
  QTRY_COMPARE(received.size(), 2);
  QCOMPARE(received, (QList<Device*>{printer, printer}));
  QCOMPARE(threads.first(), QThread::currentThread());
}

void TestDeviceMap::cashEvents_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<int>("operation");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("log");
  QTest::newRow("bill accepted") << int(CashEvent::BILL) << int(CashEvent::ACCEPT) << int(CashEvent::OK)
                                 << "operation = \"accept\" , cash_type = \"bill(s)\" , result = \"ok\"";
  QTest::newRow("coin charge failed")
      << int(CashEvent::COIN) << int(CashEvent::CHARGE) << int(CashEvent::FAILED)
      << "operation = \"charge\" , cash_type = \"coin(s)\" , result = \"failed\"";
  // Values the enumerations leave unnamed (within their range).
  QTest::newRow("unknown words") << 3 << 0 << int(CashEvent::OK)
                                 << "operation = \"unknown operation\" , cash_type = \"unknown cash type\" , "
                                    "result = \"ok\"";
}

void TestDeviceMap::cashEvents() {
  QFETCH(int, type);
  QFETCH(int, operation);
  QFETCH(int, result);
  QFETCH(QString, log);

  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  QList<CashEvent> events;
  connect(
      map, &DeviceMap::OnCashEvent, this, [&](CashEvent event) { events.append(event); },
      Qt::QueuedConnection);

  LogTail tail;
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  // The device reports on its own thread; the map relays what the device emits.
  auto* device = new TestDevice("cash:0", DEVICE_CASH_VALIDATOR);
  QVERIFY(map->AddDevice(device));
  // The worker never sets event.time, so the timestamp checked below must be stamped on the way
  // through RegisterCashEvent or the map.
  std::thread worker([device, type, operation, result] {
    CashEvent event;
    event.type = static_cast<CashEvent::Type>(type);
    event.operation = static_cast<CashEvent::Operation>(operation);
    event.result = static_cast<CashEvent::Result>(result);
    event.amount = 10000;
    event.device_uid = "cash:0";
    device->RegisterCashEvent(event);
  });
  worker.join();
  QTRY_COMPARE(events.size(), 1);
  const CashEvent& event = events.first();
  // The unsigned literal matches the type of the amount field, which QCOMPARE needs.
  QCOMPARE(event.amount, 10000u);
  QCOMPARE(event.device_uid, QString("cash:0"));
  QCOMPARE(int(event.type), type);
  QVERIFY(event.time >= before && event.time <= QDateTime::currentSecsSinceEpoch());
  QCOMPARE(tail.Texts("devicemap"),
           QStringList{"CashEvent: device uid = \"cash:0\" , amount = 10000 , " + log});
}

void TestDeviceMap::singleProbe_data() {
  QTest::addColumn<QString>("deviceId");
  QTest::addColumn<bool>("knownPort");
  QTest::addColumn<bool>("result");
  QTest::newRow("driver answers") << "testprinter" << true << true;
  QTest::newRow("unknown driver id") << "nosuchdriver" << true << false;
  QTest::newRow("unknown port") << "testprinter" << false << false;
  QTest::newRow("driver not in the probe list") << "testterminal" << true << false;
}

void TestDeviceMap::singleProbe() {
  QFETCH(QString, deviceId);
  QFETCH(bool, knownPort);
  QFETCH(bool, result);

  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  // The testprinter probe object is watched in every row, so the failing rows can show it was
  // never called.
  auto* probe = static_cast<TestDevice*>(map->GetIdProbeDeviceMap().value("testprinter"));
  QVERIFY(probe);
  // The answer comes from the probe thread.
  std::atomic<int> answers{0};
  std::atomic<bool> answer{false};
  connect(
      map, &DeviceMap::SingleProbeResult, this,
      [&](bool r) {
        answer = r;
        ++answers;
      },
      Qt::DirectConnection);
  const QString port_id = knownPort ? PortId(1) : QString("/dev/ostrel-missing-port");
  LogTail tail;
  // The call itself returns true in every row, even for an unknown driver or port; the failure
  // arrives only through SingleProbeResult.
  QVERIFY(map->SingleProbe(port_id, deviceId, PortSettings::GetNullPortSettings()));
  QTRY_COMPARE(answers.load(), 1);
  // The running flag may clear after the result signal, so this waits for it separately.
  QTRY_VERIFY(!map->IsSingleProbeRunning());
  QCOMPARE(answer.load(), result);
  QVERIFY(tail.Texts("devicemap").contains("Start single scan probe..."));
  if (result) {
    QCOMPARE(probe->probe_calls.load(), 1);
    QCOMPARE(probe->probe_port.load(), port_map->GetPort(port_id));
    QVERIFY(probe->probe_thread.load() != QThread::currentThread());  // the probe thread, not the GUI
    // The driver may change the settings; they are kept for the configuration page.
    QCOMPARE(map->GetSingleProbeSettings().ToString(), QString("19200:none:8:0"));
  } else {
    // The unknown-driver, unknown-port and not-probed rows fail before this probe object is
    // reached.
    QCOMPARE(probe->probe_calls.load(), 0);
  }
  // No device thread runs in configuration mode.
  QVERIFY(map->GetUidDeviceMap().isEmpty());
}

void TestDeviceMap::shutdownWaitsForEveryRun() {
  SetDevices({Entry("testprinter", PortId(0), "p:0"), Entry("testprinter", PortId(1), "p:1")});
  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  // The 20 ms stop time-out is far shorter than the 300 ms each driver lingers.
  map->SetStopTimeout(20);
  map->Start();
  // Both drivers take far longer than the stop time-out to wind down.
  QList<bool> returned_at_destruction;
  for (const QString& uid : {QString("p:0"), QString("p:1")}) {
    auto* device = static_cast<TestDevice*>(map->GetDevice(uid));
    device->linger_msec = 300;
    // Records whether Run had returned by the time each device was destroyed; two trues show that
    // Destroy waited past the time-out for both drivers.
    device->on_destroy = [&returned_at_destruction](TestDevice* d) {
      returned_at_destruction.append(d->run_returned);
    };
    QTRY_VERIFY(device->run_entered);
  }
  LogTail tail;
  DeviceMap::Destroy();
  QVERIFY(!DeviceMap::device_map);
  QCOMPARE(returned_at_destruction, (QList<bool>{true, true}));
  // Passing the time-out is logged but does not cut the wait short.
  QVERIFY(tail.Contains("did not stop within 20 ms, waiting for it", "devicemap"));
}

void TestDeviceMap::simulatedDevices_data() {
  QTest::addColumn<bool>("fakeReader");
  QTest::addColumn<bool>("fakePrinter");
  QTest::addColumn<bool>("hidReader");
  QTest::newRow("none") << false << false << false;
  QTest::newRow("simulated reader") << true << false << false;
  QTest::newRow("simulated printer") << false << true << false;
  QTest::newRow("keyboard-wedge reader") << false << false << true;
  QTest::newRow("all") << true << true << true;
}

void TestDeviceMap::simulatedDevices() {
  QFETCH(bool, fakeReader);
  QFETCH(bool, fakePrinter);
  QFETCH(bool, hidReader);
  // Set before CreateMap so the map sees them; cleanup unsets them again.
  if (fakeReader) qputenv("OSTREL_ID_PROCESSOR_FAKE", "1");
  if (fakePrinter) qputenv("OSTREL_PRINTER_FAKE", "1");
  Configfile::config->Set("common", QVariantMap{{"use_hid_id_reader", hidReader}});
  CreateMap(Table());
  DeviceMap* map = DeviceMap::device_map;
  map->Start();

  QCOMPARE(map->GetDevice("fake_id_reader") != nullptr, fakeReader);
  QCOMPARE(map->GetDevice("fake_printer") != nullptr, fakePrinter);
  QCOMPARE(map->GetDevice("hid_id_reader") != nullptr, hidReader);
  // Simulated and HID devices are created by Start but none of them is left running.
  for (Device* device : map->GetUidDeviceMap()) QVERIFY(!device->IsRunning());
  if (fakePrinter) QCOMPARE(map->GetDevice("fake_printer")->GetClass(), DEVICE_PRINTER);

  // The digit shortcuts exist on the main window only with the simulated reader.
  QWidget window;
  map->RegisterFakeShortcuts(&window);
  // The digit shortcuts, ten of them, are created only for the simulated reader.
  QCOMPARE(window.findChildren<QShortcut*>().size(), fakeReader ? 10 : 0);
  if (fakeReader) {
    window.show();
    // The window must be active for its shortcuts to receive key presses.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QSignalSpy events(map->GetDevice("fake_id_reader"), &Device::Event);
    // Shift+7 makes the simulated reader emit one "idread" event whose id is the digit "7".
    QTest::keyClick(&window, Qt::Key_7, Qt::ShiftModifier);
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first().at(0).toString(), QString("idread"));
    QCOMPARE(events.first().at(1).toMap().value("id"), QVariant("7"));
  }
}

void TestDeviceMap::paramsCheckedBeforeStart_data() {
  QTest::addColumn<QVariantMap>("params");
  // A refused key is reported in the order of the driver's parameter table, not in the order of
  // the entry's map.
  QTest::addColumn<QStringList>("refused");  // the keys the latched errors name, in table order
  QTest::newRow("good") << QVariantMap{{"paper", 80}, {"hosts", "bank:443"}} << QStringList();
  QTest::newRow("nothing set: the defaults") << QVariantMap() << QStringList();
  // A key the table does not know is ignored rather than refused.
  QTest::newRow("a key the table does not know") << QVariantMap{{"colour", QVariantList{1}}} << QStringList();
  // 500 lies outside the 57..112 range declared for paper, so only paper is refused.
  QTest::newRow("out of range") << QVariantMap{{"paper", 500}} << QStringList{"paper"};
  // "wide" is not a number for paper, while the hex key has the wrong length. Paper is listed
  // first because the table declares it first, and the key's value must never reach the log.
  QTest::newRow("two bad, one secret")
      << QVariantMap{{"key", "secretsecret"}, {"paper", "wide"}, {"hosts", "bank:443"}}
      << QStringList{"paper", "key"};
  // The second host has no port, so the whole hosts value is refused.
  QTest::newRow("host without a port") << QVariantMap{{"hosts", "bank:443, bank"}} << QStringList{"hosts"};
}

void TestDeviceMap::paramsCheckedBeforeStart() {
  // A device whose parameters its driver's table refuses is not started: it is in the map with a
  // latched error naming each refused key, which clearing latched errors does not remove.
  QFETCH(QVariantMap, params);
  QFETCH(QStringList, refused);
  DeviceTable table = Table();
  // The table gives paper a default of 80 and a range of 57 to 112, and gives key a 6-byte hex
  // value marked secret. hosts is a host list.
  table.Register(
      "testlabel", [](const QString& uid) { return new TestPrinter(uid, false); },
      DeviceParams{
          DeviceParam::UInt("paper", 80, 57, 112, "paper width"),
          DeviceParam::Hex("key", 6, QByteArray(6, '\0'), "key").Secret(),
          DeviceParam::HostList("hosts", "hosts"),
      });
  // The reader on the other line shows that one refused entry does not stop the others from
  // starting.
  SetDevices({Entry("testlabel", PortId(0), "testlabel:0", "9600:none:8:1", params),
              Entry("testreader", PortId(1), "testreader:0")});
  CreateMap(table);
  LogTail tail;
  DeviceMap* map = DeviceMap::device_map;
  map->Start();
  auto* printer = qobject_cast<TestPrinter*>(map->GetDevice("testlabel:0"));
  auto* reader = qobject_cast<TestReader*>(map->GetDevice("testreader:0"));
  QVERIFY(printer && reader);
  QTRY_VERIFY(reader->IsRunning());  // the other entries start as before
  if (refused.isEmpty()) {
    QTRY_VERIFY(printer->run_entered);
    // A driver whose parameters pass receives exactly the map from its entry.
    QCOMPARE(printer->RunParams(), params);
    QVERIFY(printer->GetErrorSet().isEmpty());
    QVERIFY(!tail.Contains("refused"));
    return;
  }
  QVERIFY(!printer->IsRunning());
  QVERIFY(!printer->run_entered);
  Device::ErrorSet expected;
  for (const QString& key : refused) {
    // Each refused key adds its own latched error named "error_params: " plus the key.
    expected.insert(Device::Error("error_params: " + key, Device::Error::DEVICE_ERROR_LATCHED));
    QVERIFY2(tail.Contains("parameter \"" + key + "\" refused", "devicemap"), qPrintable(key));
  }
  QCOMPARE(printer->GetErrorSet(), expected);
  QVERIFY(tail.Contains("device \"testlabel:0\" not started", "devicemap"));
  // The secret value must not appear in any log line, including the refusal message for key.
  QVERIFY(!tail.Contains("secretsecret"));
  QVERIFY(map->HasLatchedErrors());
  // The device does not run: clearing latched errors must not make it look ready.
  map->ClearLatchedErrors();
  QCOMPARE(printer->GetErrorSet(), expected);
  // Nor does a later start run it.
  printer->Start(port_map->GetPort(PortId(0)), PortSettings::GetNullPortSettings(), QVariantMap());
  QVERIFY(!printer->IsRunning());
  QVERIFY(!printer->run_entered);
}

QTEST_MAIN(TestDeviceMap)
#include "tst_devicemap.moc"
