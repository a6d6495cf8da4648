/*
 * Exercises the id-reader and bank-card processor base classes through small concrete subclasses
 * that fill in the pure virtuals, so only the base behaviour is under test. The checks cover the
 * default slots called by name, the Read and Result signals emitted from another thread, and the
 * validation of Purchase amounts before they reach the driver. The HID keyboard-wedge reader is
 * fed text stamped with seconds from an injected clock. The fake reader is checked for its
 * Shift-digit shortcuts, its dispense event and its state map.
 */
#include <QShortcut>
#include <QWidget>
#include <QtTest>

#include <memory>
#include <thread>

#include "devicetest.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/fakeidprocessordevice.h"
#include "hardcore/hididprocessordevice.h"
#include "hardcore/idprocessordevice.h"

namespace {

// Probe always fails and Run returns at once, so only the IdProcessorDevice behaviour is
// exercised.
class PlainReader : public IdProcessorDevice {
 public:
  PlainReader() : IdProcessorDevice(QStringLiteral("reader:0")) {}
  bool Probe(Port*, PortSettings&) override { return false; }
  bool Run(Port*, PortSettings, QVariantMap) override { return true; }
  QString GetId() override { return QStringLiteral("plain"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
};

// Records every amount handed to StartPurchase and answers with accept, so a row can check both
// what Purchase passed on and what it returned.
class Terminal : public BankCardProcessorDevice {
 public:
  Terminal() : BankCardProcessorDevice(QStringLiteral("ingenico:0")) {}
  bool Probe(Port*, PortSettings&) override { return false; }
  bool Run(Port*, PortSettings, QVariantMap) override { return true; }
  QString GetId() override { return QStringLiteral("terminal"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
  bool StartPurchase(int amount) override {
    purchases.append(amount);
    return accept;
  }
  void StartReconciliation() override {}
  void AdminMenu() override {}
  void CashierMenu() override {}
  QList<int> purchases;
  bool accept = true;
};

}  // namespace

class TestIdProcessors : public QObject {
  Q_OBJECT
 private slots:
  // A new TestHome is created before each test function and destroyed after it.
  void init() { home.reset(new TestHome); }
  void cleanup() { home.reset(); }

  void baseSlots();
  void setIdEmitsRead();
  void keyboardWedge_data();
  void keyboardWedge();
  void keyboardWedgeIdentity();
  void purchase_data();
  void purchase();
  void resultFromDriverThread();
  void fakeReaderShortcuts();
  void fakeReaderDispenseAndState();

 private:
  std::unique_ptr<TestHome> home;
};

// Calling the slots by name shows that each one takes a QVariant and returns a QVariant. StartRead
// and StopRead default to true, and the other three default to false.
void TestIdProcessors::baseSlots() {
  PlainReader reader;
  QCOMPARE(reader.GetClass(), DEVICE_ID_PROCESSOR);
  // What the page gets from a driver that does not override the slots; they are callable by name.
  const QList<QPair<const char*, bool>> slots_and_answers = {
      {"StartRead", true}, {"StopRead", true}, {"Return", false}, {"Capture", false}, {"Dispense", false}};
  for (const auto& slot : slots_and_answers) {
    QVariant answer;
    // invokeMethod returns false when the name or signature does not match, so a renamed or
    // retyped slot fails this check.
    QVERIFY(QMetaObject::invokeMethod(&reader, slot.first, Q_RETURN_ARG(QVariant, answer),
                                      Q_ARG(QVariant, QVariantMap())));
    QCOMPARE(answer, QVariant(slot.second));
  }
}

void TestIdProcessors::setIdEmitsRead() {
  PlainReader reader;
  QSignalSpy read(&reader, &IdProcessorDevice::Read);
  // SetId runs on another thread. Joining before counting ensures the emission has happened when
  // the spy is read.
  std::thread driver([&reader] { reader.SetId(QStringLiteral("04A1B2")); });
  driver.join();
  QCOMPARE(read.count(), 1);
  QCOMPARE(read.first().at(0), QVariant(QString("04A1B2")));
  QCOMPARE(read.first().at(1), QVariant(QVariantMap()));
  QCOMPARE(reader.GetLastId(), QString("04A1B2"));
}

// The number before the colon is added to a fixed clock base, which gives each input a time in
// seconds.
void TestIdProcessors::keyboardWedge_data() {
  // Each input is "<second>:<text>", "\r" and "\n" written as \r and \n.
  QTest::addColumn<QStringList>("inputs");
  QTest::addColumn<QStringList>("ids");
  QTest::newRow("burst ending with CR") << QStringList{"0:1", "1:2", "2:3", "3:\r"} << QStringList{"123"};
  QTest::newRow("lone CR afterwards yields nothing")
      << QStringList{"0:1", "0:2", "0:3", "0:\r", "1:\r"} << QStringList{"123"};
  // The gap of 3 s exceeds the limit, so collection restarts and only "34" is kept. The next row's
  // gap of exactly 2 s keeps "1234", which places the limit strictly above two seconds.
  QTest::newRow("pause restarts the collection") << QStringList{"0:12", "3:34", "3:\n"} << QStringList{"34"};
  QTest::newRow("pause of exactly two seconds keeps it")
      << QStringList{"0:12", "2:34", "2:\n"} << QStringList{"1234"};
  // After a 5 s pause the collected "12" is dropped, and the Enter then ends an empty buffer,
  // which yields nothing.
  QTest::newRow("pause before Enter drops the id") << QStringList{"0:12", "5:\r"} << QStringList();
  QTest::newRow("two ids in a row") << QStringList{"0:ab", "0:\r", "1:cd", "1:\n"} << QStringList{"ab", "cd"};
  QTest::newRow("empty text ignored") << QStringList{"0:7", "0:", "0:\r"} << QStringList{"7"};
}

void TestIdProcessors::keyboardWedge() {
  QFETCH(QStringList, inputs);
  QFETCH(QStringList, ids);
  HIDIdProcessorDevice reader;
  // The lambda captures now by reference, so each assignment in the loop moves the reader's clock.
  qint64 now = 1700000000;
  reader.SetClock([&now] { return now; });
  QSignalSpy read(&reader, &IdProcessorDevice::Read);
  QSignalSpy events(&reader, &Device::Event);
  for (const QString& input : inputs) {
    const int colon = input.indexOf(QLatin1Char(':'));
    now = 1700000000 + input.left(colon).toInt();
    reader.Input(input.mid(colon + 1));
  }
  QCOMPARE(read.count(), ids.size());
  // Each id must produce both a Read signal and an "idread" Event whose map holds only that id.
  QCOMPARE(events.count(), ids.size());
  for (int i = 0; i < ids.size(); ++i) {
    QCOMPARE(read.at(i).at(0).toString(), ids.at(i));
    QCOMPARE(events.at(i).at(0).toString(), QString("idread"));
    QCOMPARE(events.at(i).at(1).toMap(), (QVariantMap{{"id", ids.at(i)}}));
  }
}

void TestIdProcessors::keyboardWedgeIdentity() {
  HIDIdProcessorDevice reader;
  QCOMPARE(reader.GetUid(), QString("hid_id_reader"));
  QCOMPARE(reader.GetId(), QString("hididreaderdevice"));
  QCOMPARE(reader.GetName(), QString("HID device"));
  QCOMPARE(reader.GetRecommendedSettings(), PortSettings::GetNullPortSettings());
  // A set error does not make this reader report itself as not ready.
  reader.SetError("x");
  QVERIFY(reader.IsReady());
  LogTail tail;
  reader.Input("42");
  reader.Input("\r");
  QCOMPARE(tail.Texts("hid_id_reader"), QStringList{"read ID: \"42\""});
}

// The amount arrives as any QVariant a page or script might send. started lists the amounts that
// actually reached the driver.
void TestIdProcessors::purchase_data() {
  QTest::addColumn<QVariant>("amount");
  QTest::addColumn<bool>("accept");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<QList<int>>("started");
  QTest::newRow("text amount") << QVariant("150") << true << true << QList<int>{150};
  // A whole double such as 15000.0 is accepted as the int 15000.
  QTest::newRow("script number") << QVariant(15000.0) << true << true << QList<int>{15000};
  QTest::newRow("driver declines") << QVariant(150) << false << false << QList<int>{150};
  // Zero, negative values, fractions, non-numbers and 1e12 (beyond the 2147483647 maximum of int)
  // are refused before StartPurchase, so nothing is recorded.
  QTest::newRow("zero refused") << QVariant(0) << true << false << QList<int>();
  QTest::newRow("negative refused") << QVariant(-150) << true << false << QList<int>();
  QTest::newRow("fraction refused") << QVariant(1.5) << true << false << QList<int>();
  QTest::newRow("garbage refused") << QVariant("ten") << true << false << QList<int>();
  QTest::newRow("too large refused") << QVariant(1e12) << true << false << QList<int>();
}

void TestIdProcessors::purchase() {
  QFETCH(QVariant, amount);
  QFETCH(bool, accept);
  QFETCH(bool, answer);
  QFETCH(QList<int>, started);
  Terminal terminal;
  terminal.accept = accept;
  QCOMPARE(terminal.Purchase(amount), QVariant(answer));
  QCOMPARE(terminal.purchases, started);
}

void TestIdProcessors::resultFromDriverThread() {
  Terminal terminal;
  QCOMPARE(terminal.GetClass(), DEVICE_BANKCARD_PROCESSOR);
  QVariantMap received;
  // The queued connection runs the lambda on the test thread's event loop, which QTRY_VERIFY spins
  // while it waits.
  connect(
      &terminal, &BankCardProcessorDevice::Result, this, [&](QVariantMap r) { received = r; },
      Qt::QueuedConnection);
  QCOMPARE(terminal.Purchase("150"), QVariant(true));
  std::thread driver([&terminal] { terminal.SetResult(150, true, QString::fromUtf8("ОДОБРЕНО")); });
  driver.join();
  QTRY_VERIFY(!received.isEmpty());
  QCOMPARE(received,
           (QVariantMap{{"amount", 150}, {"result", true}, {"cheque", QString::fromUtf8("ОДОБРЕНО")}}));
}

void TestIdProcessors::fakeReaderShortcuts() {
  FakeIdProcessorDevice reader;
  QWidget window;
  reader.RegisterFakeShortcuts(&window);
  reader.RegisterFakeShortcuts(&window);  // a second call adds nothing
  // Ten shortcuts are expected after both calls, so registering a second time on the same window
  // must add none.
  QCOMPARE(window.findChildren<QShortcut*>().size(), 10);
  window.show();
  // The shortcuts fire only in an active window, so the test waits for activation before clicking
  // keys.
  QVERIFY(QTest::qWaitForWindowActive(&window));

  QSignalSpy events(&reader, &Device::Event);
  QSignalSpy read(&reader, &IdProcessorDevice::Read);
  LogTail tail;
  QTest::keyClick(&window, Qt::Key_7, Qt::ShiftModifier);
  QCOMPARE(events.count(), 1);
  QCOMPARE(events.first().at(0).toString(), QString("idread"));
  // A fake read sends the digit as both id and serial through Event only. No Read signal is
  // emitted, and the read is logged as a warning.
  QCOMPARE(events.first().at(1).toMap(), (QVariantMap{{"id", "7"}, {"serial", "7"}, {"result", true}}));
  QCOMPARE(read.count(), 0);
  QCOMPARE(tail.Texts("fake_id_reader"), QStringList{"Fake 7 serial 7"});
  QCOMPARE(tail.Lines("fake_id_reader").first().type, QtWarningMsg);

  QTest::keyClick(&window, Qt::Key_0, Qt::ShiftModifier);
  QCOMPARE(events.count(), 2);
  QCOMPARE(events.last().at(1).toMap().value("id"), QVariant("0"));
  // Without Shift a digit is an ordinary key.
  QTest::keyClick(&window, Qt::Key_5);
  // The count stays at 2 because the unshifted 5 triggered nothing.
  QCOMPARE(events.count(), 2);
}

void TestIdProcessors::fakeReaderDispenseAndState() {
  FakeIdProcessorDevice reader;
  // With the clock fixed, the dispensed id is "demo" followed by the clock value, which makes it
  // predictable.
  reader.SetClock([] { return qint64(1700000000); });
  QSignalSpy events(&reader, &Device::Event);
  QCOMPARE(reader.Dispense(QVariant()), QVariant(true));
  QCOMPARE(events.count(), 1);
  QCOMPARE(events.first().at(0).toString(), QString("dispense"));
  QCOMPARE(events.first().at(1).toMap(),
           (QVariantMap{{"id", "demo1700000000"}, {"serial", "demo1700000000"}, {"result", true}}));

  const QVariantMap state = reader.GetState().toMap();
  QCOMPARE(state.value("dispense_ready"), QVariant(true));
  QCOMPARE(state.value("ready"), QVariant(true));
  QCOMPARE(state.value("uid"), QVariant("fake_id_reader"));
  QCOMPARE(state.value("id"), QVariant("fakeidreaderdevice"));
  QCOMPARE(state.value("name"), QVariant("FAKE id reader device"));
  // Run and Probe both succeed without a port.
  QVERIFY(reader.Run(nullptr, PortSettings(), {}));
  PortSettings settings;
  QVERIFY(reader.Probe(nullptr, settings));
  QCOMPARE(reader.StartRead(QVariant()), QVariant(true));
  QCOMPARE(reader.Capture(QVariant()), QVariant(false));
}

// This test needs the full application main, because it shows a widget window.
QTEST_MAIN(TestIdProcessors)
#include "tst_idprocessors.moc"
