/*
 * Tests how the program talks to the service manager, using a fake notification socket and
 * environment variables. It covers notification delivery to path and abstract sockets, the
 * watchdog interval read from WATCHDOG_USEC, a heartbeat driven by the GUI event loop,
 * priority-prefixed journal lines, and checking whether stderr is the journal stream.
 * FakeNotifySocket sets NOTIFY_SOCKET when it is built and clears it when it is destroyed, so a
 * test must keep it alive until its checks are done. Tests that set WATCHDOG_USEC or
 * JOURNAL_STREAM unset them again, so each later row starts from a clean environment.
 */
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/systemd.h"

namespace {

// The service manager's end: a datagram socket that collects what the program sends.
class FakeNotifySocket {
 public:
  // name: a path, or "@name" for the abstract namespace.
  explicit FakeNotifySocket(const QByteArray& name) : address(name) {
    // Non-blocking so that Take can drain the queue and stop at the first empty read instead of
    // waiting for more datagrams.
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The variable is set before the name is checked, so even a name that cannot be bound is still
    // what Systemd::Notify sees.
    qputenv("NOTIFY_SOCKET", name);
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // A name that no socket address can hold is only handed to the program (which must refuse it).
    if (name.size() >= static_cast<int>(sizeof a.sun_path)) return;
    // Copies the name without a terminator. The name is shorter than sun_path and the struct was
    // zeroed, so the bytes after it are already NUL.
    std::memcpy(a.sun_path, name.constData(), static_cast<size_t>(name.size()));
    // The abstract name keeps its length, but its leading '@' becomes a NUL byte, which puts it in
    // Linux's abstract namespace instead of the file system.
    if (name.startsWith('@')) a.sun_path[0] = '\0';
    // The address length counts only the name's bytes, with no trailing NUL. For example,
    // '@ostrel-test-42' binds 15 bytes after the family field.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  // Closing the socket and unsetting NOTIFY_SOCKET together keep one test's socket from leaking
  // into the next.
  ~FakeNotifySocket() {
    ::close(fd);
    qunsetenv("NOTIFY_SOCKET");
  }
  // Every message sent since the last call.
  QList<QByteArray> Take() {
    QList<QByteArray> messages;
    char buffer[512];
    // The loop stops when recv returns 0 or -1, which includes the empty non-blocking queue and a
    // socket that failed to open. Each datagram becomes one entry, cut at 512 bytes.
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      messages << QByteArray(buffer, static_cast<int>(n));
    return messages;
  }
  // False when the name was too long to bind or bind itself failed. Tests that need delivery check
  // it first.
  bool bound = false;

 private:
  QByteArray address;
  int fd = -1;
};

}  // namespace

// What the workstation and the hub tell systemd: readiness, the watchdog heartbeat from the GUI
// event loop, and their log lines with priorities for the journal.
class TestSystemd : public QObject {
  Q_OBJECT
 private slots:
  // Each row chooses how NOTIFY_SOCKET is formed and whether Notify must report success.
  void notifyReachesTheSocket_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("sent");
    QTest::newRow("path") << "path" << true;
    QTest::newRow("abstract name") << "abstract" << true;
    QTest::newRow("relative path refused") << "relative" << false;
    QTest::newRow("name too long") << "long" << false;
    QTest::newRow("no socket") << "none" << false;
  }
  void notifyReachesTheSocket() {
    QFETCH(QString, kind);
    QFETCH(bool, sent);
    QTemporaryDir dir;
    QByteArray name;
    // A real file-system path inside a fresh temporary directory, so separate runs never share a
    // socket file.
    if (kind == QLatin1String("path")) name = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    // The process id keeps concurrent test runs from binding the same abstract name.
    if (kind == QLatin1String("abstract")) name = "@ostrel-test-" + QByteArray::number(::getpid());
    if (kind == QLatin1String("relative")) name = "notify";
    // The slash plus 200 bytes makes 201, more than sun_path holds. The fake socket therefore
    // skips binding, and Notify must refuse the variable.
    if (kind == QLatin1String("long")) name = '/' + QByteArray(200, 'x');
    // Only the 'none' row leaves the name empty. It runs with the variable absent and expects
    // false.
    if (name.isEmpty()) {
      qunsetenv("NOTIFY_SOCKET");
      QCOMPARE(Systemd::Notify("READY=1"), false);
      return;
    }
    FakeNotifySocket socket(name);
    // Rows whose sent flag is false expect a refusal even though NOTIFY_SOCKET is set.
    QCOMPARE(Systemd::Notify("READY=1"), sent);
    // Exactly one datagram holding the bare text, with no trailing newline.
    if (sent) QCOMPARE(socket.Take(), QList<QByteArray>{"READY=1"});
  }

  // WATCHDOG_USEC is in microseconds. For example, 30000000 / 1000 = 30000 ms. A positive value
  // under a millisecond becomes 1 rather than 0, while absent, zero and non-numeric values all
  // give 0.
  void watchdogInterval_data() {
    QTest::addColumn<QByteArray>("usec");
    QTest::addColumn<int>("msec");
    QTest::newRow("30 s") << QByteArray("30000000") << 30000;
    QTest::newRow("below a millisecond") << QByteArray("500") << 1;
    QTest::newRow("none") << QByteArray() << 0;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("not a number") << QByteArray("soon") << 0;
  }
  void watchdogInterval() {
    QFETCH(QByteArray, usec);
    QFETCH(int, msec);
    // A null row means the variable is absent, which is not the same as set to an empty value.
    if (usec.isNull())
      qunsetenv("WATCHDOG_USEC");
    else
      qputenv("WATCHDOG_USEC", usec);
    QCOMPARE(Systemd::WatchdogIntervalMsec(), msec);
    qunsetenv("WATCHDOG_USEC");
  }

  // Ready once; the heartbeat while the event loop runs, none while it is blocked.
  void heartbeatFollowsTheEventLoop() {
    QTemporaryDir dir;
    FakeNotifySocket socket(QFile::encodeName(dir.filePath(QStringLiteral("notify"))));
    QVERIFY(socket.bound);
    Systemd::Heartbeat heartbeat;
    heartbeat.Start(100);  // a 100 ms watchdog: a beat every 50 ms
    // IsBeating is true here because NOTIFY_SOCKET points at the bound fake socket and an interval
    // was given.
    QVERIFY(heartbeat.IsBeating());
    // qWait runs the event loop, so the heartbeat's timers fire. 400 ms at one beat per 50 ms
    // allows about eight beats; only three are required, which leaves room for a loaded machine.
    QTest::qWait(400);
    QList<QByteArray> said = socket.Take();
    // READY=1 must be the first datagram, and it is sent exactly once.
    QCOMPARE(said.value(0), QByteArray("READY=1"));
    QCOMPARE(said.count("READY=1"), 1);
    QVERIFY2(said.count("WATCHDOG=1") >= 3, qPrintable(QString::number(said.count("WATCHDOG=1"))));

    // A hung event loop: nothing reaches the service manager, which then kills the program.
    QThread::msleep(400);
    // msleep blocks this thread without processing events, so no timer can fire and nothing is
    // queued.
    QCOMPARE(socket.Take(), QList<QByteArray>());
    // Back in the loop, the beat comes back.
    QList<QByteArray> after;
    // The comma expression adds everything taken on each retry; otherwise a beat read by one Take
    // would be lost before the contains check. QTRY_VERIFY runs the event loop between tries.
    QTRY_VERIFY((after += socket.Take(), after.contains("WATCHDOG=1")));
  }

  // Without NOTIFY_SOCKET, the heartbeat must stay idle even though a watchdog interval is present
  // in the environment.
  void noSystemdNoHeartbeat() {
    qunsetenv("NOTIFY_SOCKET");
    qputenv("WATCHDOG_USEC", "100000");
    Systemd::Heartbeat heartbeat;
    heartbeat.Start();
    QVERIFY(!heartbeat.IsBeating());
    qunsetenv("WATCHDOG_USEC");
  }

  // Each expected line carries a <N> syslog priority prefix: debug 7, info 6, warning 4, critical
  // 3, fatal 2. The Cyrillic row checks that non-ASCII text comes out as its UTF-8 bytes.
  void journalLines_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("lines");
    QTest::newRow("debug") << int(QtDebugMsg) << "port opened" << QByteArray("<7>port opened\n");
    QTest::newRow("info") << int(QtInfoMsg) << "hub connected" << QByteArray("<6>hub connected\n");
    QTest::newRow("warning") << int(QtWarningMsg) << "Нет чековой ленты"
                             << QByteArray("<4>Нет чековой ленты\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << "storage damaged"
                              << QByteArray("<3>storage damaged\n");
    QTest::newRow("fatal") << int(QtFatalMsg) << "out of memory" << QByteArray("<2>out of memory\n");
    // Text with embedded newlines is split so every line carries the prefix, and the final newline
    // adds no empty prefixed line.
    QTest::newRow("every line its priority") << int(QtWarningMsg) << "first\nsecond\n"
                                             << QByteArray("<4>first\n<4>second\n");
  }
  void journalLines() {
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QByteArray, lines);
    QCOMPARE(Systemd::JournalLines(QtMsgType(type), text), lines);
  }

  // JOURNAL_STREAM names the stream systemd connected; stderr redirected elsewhere is not it.
  void stderrIsJournal_data() {
    QTest::addColumn<QString>("stream");
    QTest::addColumn<bool>("journal");
    QTest::newRow("stderr itself") << "self" << true;
    QTest::newRow("another file") << "other" << false;
    QTest::newRow("unset") << "" << false;
    // Malformed values, such as a non-numeric inode or a lone number without the device:inode
    // pair, must both read as not the journal.
    QTest::newRow("garbage") << "12:ab" << false;
    QTest::newRow("one number") << "12" << false;
  }
  void stderrIsJournal() {
    QFETCH(QString, stream);
    QFETCH(bool, journal);
    QTemporaryFile file, other;
    // The two temporary files have different inodes, so the 'other' row names a real stream that
    // is not stderr.
    QVERIFY(file.open() && other.open());
    // stderr is saved and then pointed at the temporary file, so its device and inode are known to
    // the test.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
    // Formats a descriptor's identity as device:inode in decimal, the form written into
    // JOURNAL_STREAM.
    auto id = [](int fd) {
      struct stat st;
      ::fstat(fd, &st);
      return QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino)).toLatin1();
    };
    if (stream == QLatin1String("self"))
      qputenv("JOURNAL_STREAM", id(file.handle()));
    else if (stream == QLatin1String("other"))
      qputenv("JOURNAL_STREAM", id(other.handle()));
    else if (stream.isEmpty())
      qunsetenv("JOURNAL_STREAM");
    else
      qputenv("JOURNAL_STREAM", stream.toLatin1());
    // Read while stderr is still redirected, because the check looks at the current stderr.
    const bool is = Systemd::StderrIsJournal();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    qunsetenv("JOURNAL_STREAM");
    // Compared last, because a failing QCOMPARE returns from the function and would otherwise
    // leave stderr redirected and the variable set.
    QCOMPARE(is, journal);
  }
};

QTEST_MAIN(TestSystemd)
#include "tst_systemd.moc"
