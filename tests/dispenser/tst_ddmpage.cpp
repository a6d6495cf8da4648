// A loyalty card issued from a page script: the dispenser configured as a device, bound to its
// simulator on a pseudo-terminal, reached through controller.GetIdProcessorDevice, driven by the
// demo application's loyalty.js.

#include <QDir>
#include <QFile>
#include <QtTest>

#include "ddmsim.h"
#include "dispenser/cardcipher.h"
#include "dispenser/ddm.h"
#include "support/webfixture.h"

namespace {

// Short time-outs and zero pauses keep the page tests fast. header_timeout_msec still allows one
// second, so answers through the page path are not cut off.
Ddm::Timing PageTiming() {
  Ddm::Timing t;
  t.header_timeout_msec = 1000;
  t.rest_timeout_msec = 200;
  t.loop_wait_msec = 10;
  t.move_pause_msec = 0;
  t.read_try_pause_msec = 0;
  t.stop_check_msec = 20;
  return t;
}

// Returns an empty array when the demo file cannot be opened, so the page is still served but
// without that script.
QByteArray DemoFile(const QString& name) {
  QFile file(QStringLiteral(OSTREL_DEMO_WEBAPP_DIR "/") + name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestDdmPage : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void issueAndReadBack();
  void foreignCardAndOtherKey_data();
  void foreignCardAndOtherKey();
  void wrongArgumentsRefused_data();
  void wrongArgumentsRefused();

 private:
  // Sets up the environment, the configuration and the device factory before Begin and Start, then
  // serves the page. It then polls for up to 10 s until the dispenser reports ready, and returns
  // false on either failure.
  bool StartPage(const QVariantMap& params = QVariantMap());
  // Stringifies the result inside the page, so objects are compared as exact JSON text.
  QString Json(const QString& expression) {
    return f.Eval(QStringLiteral("JSON.stringify(") + expression + QStringLiteral(")")).toString();
  }

  WebFixture f;
  QTemporaryDir ports;
  std::unique_ptr<DdmSimulator> sim;
};

void TestDdmPage::init() {
  sim.reset(new DdmSimulator);
  QVERIFY(sim->Start(ports.path() + QStringLiteral("/ddm")));
}

void TestDdmPage::cleanup() {
  f.End();
  sim.reset();
}

bool TestDdmPage::StartPage(const QVariantMap& params) {
  f.env.insert("OSTREL_PORT_DIR", ports.path().toUtf8());
  f.env.insert("OSTREL_WINDOW_SIZE", "800x600");
  f.config_values.insert(QStringLiteral("hub"), QVariantMap{{"url", "127.0.0.1:9"}});
  // Every Ddm created from this configuration gets PageTiming before it is used.
  f.table.Register(QStringLiteral("ddm"), [](const QString& uid) -> Device* {
    auto* ddm = new Ddm(uid);
    ddm->SetTiming(PageTiming());
    return ddm;
  });
  const QVariantMap entry{{"device_id", "ddm"},
                          {"uid", "ddm:0"},
                          {"port_id", sim->LinkPath()},
                          {"settings", "38400:none:8:1"},
                          {"params", params}};
  f.config_values.insert(QStringLiteral("devices"), QVariantList{entry});
  f.Begin();
  f.Start();
  QMap<QString, QByteArray> files;
  files.insert(QStringLiteral("ostrel.js"), DemoFile(QStringLiteral("ostrel.js")));
  files.insert(QStringLiteral("loyalty.js"), DemoFile(QStringLiteral("loyalty.js")));
  files.insert(QStringLiteral("login.html"),
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script src=\"ostrel.js\"></script>"
               "<script src=\"loyalty.js\"></script></head><body><div id=\"message\"></div></body></html>");
  if (!f.ServeCache(files)) return false;
  // Wait for the dispenser's initialisation.
  QElapsedTimer waited;
  waited.start();
  // The page is not usable until the device has been initialised, so each test waits for ready
  // here.
  while (!f.Eval(QStringLiteral("controller.GetIdProcessorDevice({}).GetState().ready")).toBool()) {
    if (waited.elapsed() > 10000) return false;
    QTest::qWait(10);
  }
  return true;
}

void TestDdmPage::issueAndReadBack() {
  // Only one card is in the stack, so the issued card's id must be 5EED0001.
  sim->AddToStack(SimCard::WithNumber(0x5EED0001));
  QVERIFY(StartPage());
  QCOMPARE(f.Eval(QStringLiteral("controller.GetIdProcessorDevice({}).GetState().dispense_ready")).toBool(),
           true);

  QVERIFY(f.Eval(QStringLiteral("window.reads = []; OstrelLoyalty.watch(function (id, serial) {"
                                " window.reads.push({id: id, serial: serial}); })"))
              .toBool());
  QVERIFY(
      f.Eval(QStringLiteral("OstrelLoyalty.issue(777, function (card) { window.issued = card; })")).toBool());
  QTRY_VERIFY_WITH_TIMEOUT(f.Eval(QStringLiteral("window.issued !== undefined")).toBool(), 10000);
  QCOMPARE(Json(QStringLiteral("window.issued")), QStringLiteral("{\"id\":\"5EED0001\",\"serial\":777}"));

  // Presented with serial 777 written; the customer takes it and later inserts it again.
  QVERIFY(sim->WaitFor([](const DdmSimCore& c) { return c.HasFrontCard(); }, 10000));
  // The simulator's account log shows the serial was really written to the card, not only reported
  // to the page.
  QVERIFY(sim->Account().join(QLatin1Char('\n')).contains(QStringLiteral("= serial 777")));
  QVERIFY(sim->CustomerTakes());
  // The dispenser sees the slot empty before the card comes back.
  auto* ddm = qobject_cast<Ddm*>(DeviceMap::device_map->GetIdProcessorDevices().value(0));
  QVERIFY(ddm);
  // Waits for the driver to see the slot empty. Otherwise the card inserted next could be taken as
  // the one still waiting to be accepted.
  QTRY_VERIFY_WITH_TIMEOUT(!ddm->IsWaitingCardAccept(), 10000);
  // The card reinserted is the last one the customer took, including the blocks written to it.
  const SimCard card = sim->Get<QList<SimCard>>([](const DdmSimCore& c) { return c.Taken(); }).last();
  QVERIFY(sim->CustomerInserts(card));
  QTRY_VERIFY_WITH_TIMEOUT(f.Eval(QStringLiteral("window.reads.length")).toInt() >= 1, 10000);
  QCOMPARE(Json(QStringLiteral("window.reads")), QStringLiteral("[{\"id\":\"5EED0001\",\"serial\":777}]"));
  // And handed back.
  QVERIFY(sim->WaitFor([](const DdmSimCore& c) { return c.HasFrontCard() && !c.HasInnerCard(); }, 10000));
}

void TestDdmPage::foreignCardAndOtherKey_data() {
  QTest::addColumn<bool>("written");  // the card carries a serial block, under another card key

  QTest::newRow("foreign card") << false;
  QTest::newRow("other card key") << true;
}

void TestDdmPage::foreignCardAndOtherKey() {
  QFETCH(bool, written);
  SimCard card = SimCard::WithNumber(0xF0E1D2C3);
  if (written) {
    CardCipher cipher;
    // Writes a proper serial block under a card key built from these 12 bytes and the card number.
    // The page is started with no params, and the read below expects serial null, so the driver
    // does not accept a block written with this key.
    QVERIFY(cipher.SetKey(Ddm::CardKey(QByteArray::fromHex("0102030405060708090a0b0c"), 0xF0E1D2C3)));
    // Replaces the 16 bytes at offset 0x3C * 16 = 960 with the encrypted block.
    card.blocks.replace(0x3C * 16, 16, cipher.Encrypt(Ddm::PlainBlock(0xF0E1D2C3, 777)));
  }
  QVERIFY(StartPage());
  QVERIFY(f.Eval(QStringLiteral("window.reads = []; OstrelLoyalty.watch(function (id, serial) {"
                                " window.reads.push({id: id, serial: serial}); })"))
              .toBool());
  QVERIFY(sim->CustomerInserts(card));
  QTRY_VERIFY_WITH_TIMEOUT(f.Eval(QStringLiteral("window.reads.length")).toInt() >= 1, 10000);
  // In both rows the id is still reported; only the serial is null.
  QCOMPARE(Json(QStringLiteral("window.reads")), QStringLiteral("[{\"id\":\"F0E1D2C3\",\"serial\":null}]"));
}

void TestDdmPage::wrongArgumentsRefused_data() {
  QTest::addColumn<QString>("call");
  QTest::addColumn<bool>("result");

  QTest::newRow("return text") << "Return('777')" << false;
  QTest::newRow("return serial text") << "Return({emit_serial: 'abc'})" << false;
  QTest::newRow("return negative") << "Return({emit_serial: -5})" << false;
  QTest::newRow("return fraction") << "Return({emit_serial: 2.5})" << false;
  QTest::newRow("start read number") << "StartRead(5)" << false;
  QTest::newRow("start read hold text") << "StartRead({hold: 'x'})" << false;
  QTest::newRow("dispense array") << "Dispense([1, 2])" << false;
  QTest::newRow("capture text") << "Capture('now')" << false;
  // An empty object and null are accepted, so type checking rejects only values of the wrong kind,
  // not every argument.
  QTest::newRow("stop read object") << "StopRead({})" << true;
  QTest::newRow("capture null") << "Capture(null)" << true;
}

void TestDdmPage::wrongArgumentsRefused() {
  QFETCH(QString, call);
  QFETCH(bool, result);
  QVERIFY(StartPage());
  const QVariant answer = f.Eval(QStringLiteral("controller.GetIdProcessorDevice({}).") + call);
  // Wrong arguments must give a plain false, not an exception or undefined.
  QCOMPARE(answer.type(), QVariant::Bool);
  QCOMPARE(answer.toBool(), result);
}

QTEST_MAIN(TestDdmPage)
#include "tst_ddmpage.moc"
