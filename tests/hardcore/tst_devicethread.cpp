// The device thread against a real line: a pseudo-terminal with a simulated device behind it.

#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <thread>

#include "devicetest.h"
#include "hardcore/port.h"
#include "simulator.h"

namespace {

const QString kUid = QStringLiteral("testdevice:0");
const PortSettings k9600(PortSettings::BAUDRATE_9600, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                         PortSettings::STOPBIT_DISABLE);

// A device whose loop side the test drives itself: it hands itself requests as another thread would.
class MailboxDevice : public TestDevice {
 public:
  explicit MailboxDevice(const QString& device_uid) : TestDevice(device_uid) {}
  void Post() {
    PostRequest([this] { requested = true; });
  }
  Wake Wait(qint64 msec) {
    return WaitForRequest(msec, [this] { return requested; });
  }
  bool requested = false;  // under the mailbox lock
};

}  // namespace

Q_DECLARE_METATYPE(Device::Wake)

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
  void stoppableWait_data();
  void stoppableWait();
  void pauseWithoutLimitEndsAtStop();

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

void TestDeviceThread::stoppableWait_data() {
  QTest::addColumn<QString>("before");  // what happens before the wait begins
  QTest::addColumn<QString>("during");  // what another thread does 50 ms into the wait
  QTest::addColumn<qint64>("wait_msec");
  QTest::addColumn<Device::Wake>("expected");
  QTest::addColumn<qint64>("min_msec");  // the wait lasts at least this long
  QTest::addColumn<qint64>("max_msec");  // and ends within this bound
  const qint64 kLong = 60000;
  QTest::newRow("a request wakes it")
      << ""
      << "request" << kLong << Device::WAKE_REQUEST << qint64(40) << qint64(2000);
  QTest::newRow("Stop() wakes it") << ""
                                   << "stop" << kLong << Device::WAKE_STOP << qint64(40) << qint64(2000);
  QTest::newRow("Stop() wakes an unlimited wait")
      << ""
      << "stop" << qint64(-1) << Device::WAKE_STOP << qint64(40) << qint64(2000);
  QTest::newRow("a timeout ends it") << ""
                                     << "" << qint64(80) << Device::WAKE_TIMEOUT << qint64(70)
                                     << qint64(2000);
  QTest::newRow("no time: at once") << ""
                                    << "" << qint64(0) << Device::WAKE_TIMEOUT << qint64(0) << qint64(1000);
  QTest::newRow("a request made before: at once")
      << "request"
      << "" << kLong << Device::WAKE_REQUEST << qint64(0) << qint64(1000);
  QTest::newRow("stopped before: at once") << "stop"
                                           << "" << kLong << Device::WAKE_STOP << qint64(0) << qint64(1000);
  QTest::newRow("a stop wins over a request")
      << "request+stop"
      << "" << kLong << Device::WAKE_STOP << qint64(0) << qint64(1000);
}

void TestDeviceThread::stoppableWait() {
  QFETCH(QString, before);
  QFETCH(QString, during);
  QFETCH(qint64, wait_msec);
  QFETCH(Device::Wake, expected);
  QFETCH(qint64, min_msec);
  QFETCH(qint64, max_msec);

  MailboxDevice device(kUid);
  if (before.contains(QLatin1String("request"))) device.Post();
  if (before.contains(QLatin1String("stop"))) device.RequestStop();
  std::thread other([&] {
    if (during.isEmpty()) return;
    QThread::msleep(50);
    if (during == QLatin1String("request")) device.Post();
    if (during == QLatin1String("stop")) device.RequestStop();
  });
  QElapsedTimer clock;
  clock.start();
  const Device::Wake wake = device.Wait(wait_msec);
  const qint64 took = clock.elapsed();
  other.join();
  QCOMPARE(int(wake), int(expected));
  QVERIFY2(took >= min_msec, qPrintable(QString::number(took)));
  QVERIFY2(took <= max_msec, qPrintable(QString::number(took)));
}

void TestDeviceThread::pauseWithoutLimitEndsAtStop() {
  // A driver loop with nothing to do (no line to watch) sleeps until the stop; Stop() ends it at
  // once rather than at the next slice of a poll.
  TestDevice device(kUid);
  device.on_run = [](TestDevice* d) {
    d->run_entered = true;
    while (d->Pause(-1)) {
    }
  };
  device.open_port = false;
  device.Start(nullptr, k9600, {});
  QTRY_VERIFY(device.run_entered);
  QElapsedTimer clock;
  clock.start();
  QVERIFY(device.Stop(5000));
  QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_MAIN(TestDeviceThread)
#include "tst_devicethread.moc"
