/*
 * Tests the start-up's choice of run mode from its arguments and from whether a configuration
 * exists, then runs the built binary as a child process twice. With a home that does not exist it
 * must exit with 1 before any log is made. Configured, a SIGTERM sent after its port scan must end
 * it normally with status 0 and its tear-down logged.
 */
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "app/startup.h"
#include "core/config.h"
#include "core/storage.h"
#include "core/variantfile.h"

class TestStartup : public QObject {
  Q_OBJECT
 private slots:
  void runMode_data();
  void runMode();
  void missingHomeExitsWithOne();
  void sigtermRunsTearDown();
};

void TestStartup::runMode_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("configured");
  QTest::addColumn<int>("mode");
  QTest::newRow("configured") << QStringList{"ostrel"} << true << int(RunMode::Normal);
  QTest::newRow("not configured") << QStringList{"ostrel"} << false << int(RunMode::NotConfigured);
  QTest::newRow("--config without a file")
      << QStringList{"ostrel", "--config"} << false << int(RunMode::Config);
  QTest::newRow("--config with a file") << QStringList{"ostrel", "--config"} << true << int(RunMode::Config);
  // These rows show that only the argument right after the program name counts, compared exactly:
  // "--config" after "-x" is ignored, and "--CONFIG", "-config" and "--config=1" are not the
  // option, so the mode falls back to Normal or NotConfigured.
  QTest::newRow("--config second") << QStringList{"ostrel", "-x", "--config"} << true << int(RunMode::Normal);
  QTest::newRow("--CONFIG") << QStringList{"ostrel", "--CONFIG"} << false << int(RunMode::NotConfigured);
  QTest::newRow("-config") << QStringList{"ostrel", "-config"} << true << int(RunMode::Normal);
  QTest::newRow("--config=1") << QStringList{"ostrel", "--config=1"} << true << int(RunMode::Normal);
  // Even an empty list, without the program name, gives Normal when a configuration exists.
  QTest::newRow("no arguments at all") << QStringList{} << true << int(RunMode::Normal);
}

void TestStartup::runMode() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, configured);
  QFETCH(int, mode);
  QCOMPARE(int(SelectRunMode(arguments, configured)), mode);
}

void TestStartup::missingHomeExitsWithOne() {
  QTemporaryDir dir;
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("OSTREL_HOME", dir.filePath("does-not-exist"));
  env.insert("OSTREL_LOG_PREFIX", dir.path());
  // The offscreen platform lets the GUI binary run without a display.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(env);
  process.start(OSTREL_BINARY, QStringList{});
  QVERIFY(process.waitForFinished(30000));
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(process.exitCode(), 1);
  QVERIFY(process.readAllStandardError().contains("HOME not exists!"));
  // No log file shows that the missing home is caught before logging is set up.
  QVERIFY(!QFile::exists(dir.filePath("ostrel.log")));  // nothing was set up
}

void TestStartup::sigtermRunsTearDown() {
  // A configured workstation stopped by the service manager still saves its storage.
  QTemporaryDir dir;
  QVERIFY(QDir(dir.path()).mkdir(".ostrel"));
  QVERIFY(
      VariantFile::Save(dir.filePath(".ostrel/config.dat"), QVariantMap{{"hub", QVariantMap{{"url", ""}}}}));
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("OSTREL_HOME", dir.path());
  env.insert("OSTREL_LOG_PREFIX", dir.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(env);
  process.start(OSTREL_BINARY, QStringList{});
  QVERIFY(process.waitForStarted());
  const QString log = dir.filePath("ostrel.log");
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), 20000);
  // Stop it the way a service manager does once it listens for that: the port scan comes after.
  auto scanned = [&log]() {
    QFile file(log);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains("Rescan ports");
  };
  // A SIGTERM sent before the handler is in place would meet the default action, and the child
  // would end with a crash exit instead of status 0.
  QTRY_VERIFY_WITH_TIMEOUT(scanned(), 20000);
  ::kill(process.processId(), SIGTERM);
  QVERIFY(process.waitForFinished(20000));
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(process.exitCode(), 0);
  QFile file(log);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  QVERIFY2(text.contains("signal received, shutting down"), text.constData());
  QVERIFY2(text.contains("Ostrel stopped with status 0"), text.constData());
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
