// The device thread against a real line: a pseudo-terminal with a simulated device behind it.

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include "devicetest.h"
#include "hardcore/port.h"
#include "simulator.h"

namespace {

const QString kUid = QStringLiteral("testdevice:0");
const PortSettings k9600(PortSettings::BAUDRATE_9600, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                         PortSettings::STOPBIT_DISABLE);

}  // namespace

class TestDeviceThread : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void runLogsAndNamesTheModule();
  void answeringDeviceHasNoError();
  void stopWhileBlockedInRead();
  void vanishedPortShowsErrorAndLoopKeepsRunning();
  void portThatDoesNotOpenEndsRun();
  void neverStartedDeviceStopsAtOnce();

 private:
  std::unique_ptr<TestHome> home;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<Port> port;
};

void TestDeviceThread::init() {
  home.reset(new TestHome);
  sim.reset(new Simulator);
  QVERIFY(sim->Start(home->Path() + QStringLiteral("/ttyTEST0")));
  sim->SetRule([](const QByteArray& received) {
    return received.contains('?') ? QByteArray(received.count('?'), '!') : QByteArray();
  });
  port.reset(new Port(sim->LinkPath()));
}

void TestDeviceThread::cleanup() {
  port.reset();
  if (sim) sim->Stop();
  sim.reset();
  home.reset();
}

void TestDeviceThread::runLogsAndNamesTheModule() {
  LogTail tail;
  TestDevice device(kUid);
  device.Start(port.get(), k9600, QVariantMap{{"key", "value"}});
  QTRY_VERIFY(device.run_entered);
  QCOMPARE(device.RunPort(), port.get());
  QCOMPARE(device.RunSettings(), k9600);
  QCOMPARE(device.RunParams(), (QVariantMap{{"key", "value"}}));
  QVERIFY(device.Stop());
  QVERIFY(device.run_returned);
  QCOMPARE(tail.Lines(kUid).first().text,
           "run device \"Test device\" at port \"" + sim->LinkPath() + "\" settings \"9600:none:8:0\"");
  QCOMPARE(tail.Lines(kUid).first().type, QtDebugMsg);
  QCOMPARE(Log::log.GetModuleMap().value(kUid), QString::fromUtf8("Устройство: Test device"));
}

void TestDeviceThread::answeringDeviceHasNoError() {
  TestDevice device(kUid);
  device.Start(port.get(), k9600, {});
  QTRY_VERIFY(device.polls >= 3);
  QVERIFY(device.GetErrorSet().isEmpty());
  QVERIFY(device.Stop());
}

void TestDeviceThread::stopWhileBlockedInRead() {
  sim->SetSilent(true);
  TestDevice device(kUid);
  device.read_timeout_msec = 300;
  device.Start(port.get(), k9600, {});
  // The device is now waiting for an answer that never comes.
  QTRY_VERIFY(sim->ReceivedCount() >= 1);
  QVERIFY(device.IsRunning());
  // Stop returns as soon as the loop has seen the flag, within one read time-out (plus slack).
  QVERIFY(device.Stop(device.read_timeout_msec + 2000));
  QVERIFY(device.run_returned);
  QVERIFY(!device.IsRunning());
}

void TestDeviceThread::vanishedPortShowsErrorAndLoopKeepsRunning() {
  TestDevice device(kUid);
  device.read_timeout_msec = 100;
  QSignalSpy published(&device, &Device::UpdateStateSignal);
  device.Start(port.get(), k9600, {});
  QTRY_VERIFY(device.polls >= 2);
  QVERIFY(device.GetErrorSet().isEmpty());

  sim->ClosePty();
  QTRY_VERIFY(device.HasError(QStringLiteral("error_connect")));
  QVERIFY(device.IsRunning());

  // The loop goes on at its read pace instead of spinning on the dead line.
  const int polls_before = device.polls;
  QElapsedTimer elapsed;
  elapsed.start();
  QTRY_VERIFY(device.polls >= polls_before + 4);
  const int polls = device.polls - polls_before;
  const qint64 window = elapsed.elapsed();
  QVERIFY2(polls <= window / device.read_timeout_msec + 3,
           qPrintable(QStringLiteral("%1 polls in %2 ms").arg(polls).arg(window)));
  QVERIFY(device.IsRunning());
  // The error is set once, not republished on every failed poll.
  QTRY_VERIFY(published.count() >= 1);
  const int publications = published.count();
  const int polls_now = device.polls;
  QTRY_VERIFY(device.polls >= polls_now + 2);  // a whole failed poll since
  QCOMPARE(published.count(), publications);

  QVERIFY(device.Stop());
  QVERIFY(device.run_returned);
}

void TestDeviceThread::portThatDoesNotOpenEndsRun() {
  Port missing(home->Path() + QStringLiteral("/no-such-port"));
  TestDevice device(kUid);
  device.Start(&missing, k9600, {});
  QTRY_VERIFY(device.run_returned);
  QVERIFY(device.HasError(QStringLiteral("error_connect")));
  QVERIFY(device.Stop());
}

void TestDeviceThread::neverStartedDeviceStopsAtOnce() {
  TestDevice device(kUid);
  QVERIFY(device.Stop(0));
  QVERIFY(device.IsStopRequested());
  // There is no restart after a stop.
  device.Start(port.get(), k9600, {});
  QVERIFY(!device.IsRunning());
  QVERIFY(!device.run_entered);
}

QTEST_MAIN(TestDeviceThread)
#include "tst_devicethread.moc"
