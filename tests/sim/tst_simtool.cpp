#include <QtTest>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

// The ostrel-sim tool as people run it beside the demo.
class TestSimTool : public QObject {
  Q_OBJECT
 private slots:
  void idleAfterTrafficSleeps_data();
  void idleAfterTrafficSleeps();
};

namespace {

// CPU time (user + system) the process has used so far, in clock ticks; -1 when unknown.
qint64 CpuTicks(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray line = stat.readAll();
  // Fields after the command name, which is in parentheses and may hold blanks.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return -1;
  return fields.at(11).toLongLong() + fields.at(12).toLongLong();  // utime, stime
}

}  // namespace

void TestSimTool::idleAfterTrafficSleeps_data() {
  QTest::addColumn<bool>("verbose");
  QTest::newRow("quiet") << false;
  QTest::newRow("verbose") << true;
}

void TestSimTool::idleAfterTrafficSleeps() {
  QFETCH(bool, verbose);
  QTemporaryDir dir;
  const QString link = dir.filePath(QStringLiteral("printer"));
  QProcess sim;
  QStringList args{QStringLiteral("vkp80"), QStringLiteral("--link"), link};
  if (verbose) args << QStringLiteral("--verbose");
  sim.start(QStringLiteral(OSTREL_SIM_TOOL), args);
  QVERIFY(sim.waitForStarted());
  QVERIFY(sim.waitForReadyRead(20000));  // "<kind> on <link> -> <pty>"

  // Some traffic, as the workstation's first status poll would bring.
  const int fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY);
  QVERIFY(fd >= 0);
  QCOMPARE(::write(fd, "\x1b@hello\n", 8), ssize_t(8));
  QByteArray out;
  if (verbose) QTRY_VERIFY((out += sim.readAllStandardOutput()).contains("<- 1B 40"));

  // Then nothing arrives: a loop that waits for bytes sleeps. A spinning one stays runnable and
  // takes a full share of a core however loaded the machine is; a sleeping one takes next to
  // nothing.
  QTest::qWait(100);
  const qint64 before = CpuTicks(sim.processId());
  QElapsedTimer wall;
  wall.start();
  QTest::qWait(1500);
  const qint64 used = CpuTicks(sim.processId()) - before;
  const double seconds = wall.elapsed() / 1000.0;
  const double share = double(used) / double(sysconf(_SC_CLK_TCK)) / seconds;
  QVERIFY(before >= 0);
  QVERIFY2(share < 0.02, qPrintable(QStringLiteral("ostrel-sim used %1 of a core while idle").arg(share)));
  ::close(fd);
  sim.terminate();
  QVERIFY(sim.waitForFinished(10000));
  QCOMPARE(sim.exitCode(), 0);
  QVERIFY(!QFile::exists(link));
}

QTEST_MAIN(TestSimTool)
#include "tst_simtool.moc"
