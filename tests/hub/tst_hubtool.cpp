/*
 * Runs the ostrel-hub binary as a child process and checks what it does through its exit codes,
 * its output and the store it leaves behind. Hub runs one command to completion with
 * OSTREL_HUB_CONFIG aimed at /dev/null or at a chosen file, so no setting comes from the host. The
 * serving cases instead keep a QProcess alive until it prints "listening", then stop it. Station
 * is a sync client with an in-memory store and one journal, used to connect to hubs, get approved
 * and send rows. HubStore opens the resulting SQLite file or PostgreSQL database afterwards, so
 * the tests can check what was stored.
 */
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include "hubstore.h"
#include "support/pgcluster.h"
#include "sync/transport.h"

namespace {

// A workstation as the sync library's client side speaks it, with the journal "cash_events".
class Station : public Sync::Client, public Sync::Context {
 public:
  // The station is its own Sync::Context, so the client reads and writes its token through the
  // GetToken and SetToken overrides below. The storage is in memory with an empty path, so nothing
  // outlives the object.
  explicit Station(const QByteArray& uid)
      : Sync::Client(uid, "ostrel", this), Sync::Context(Sync::Context::STORAGE_MEMORY, QString()) {
    SetReconnectInterval(200);
    // The journal pointer is kept so the tests can add rows and ask whether the journal is synced.
    journal = AddJournal("cash_events");
  }
  // Stopping in the destructor ends the client even when a failed QVERIFY returns from the test
  // early.
  ~Station() override { Stop(); }
  // The token lives in this object and not in the client, so it survives Stop and Start2. That
  // lets the station go on at another hub without being approved again.
  QByteArray GetToken() override { return token; }
  void SetToken(const QByteArray& value) override { token = value; }
  bool Connected() const { return GetConnectionState().is_connected; }
  QByteArray token;
  Sync::Journal* journal;
};

// Binding port 0 lets the system pick a free loopback port. The probe closes when it goes out of
// scope, so the hub can bind that port.
quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

}  // namespace

// The ostrel-hub command line as a person uses it.
class TestHubTool : public QObject {
  Q_OBJECT

 private:
  // code stays -1 when Hub has to kill a process that ran past its time-out.
  struct Run {
    int code = -1;
    QString out;
    QString err;
  };
  // The call blocks until the process ends or timeout_ms passes. An empty config means no settings
  // file at all.
  static Run Hub(const QStringList& args, int timeout_ms = 60000, const QString& config = QString()) {
    QProcess process;
    // Never the machine's own /etc/ostrel-hub/hub.conf: an empty file unless a row names one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OSTREL_HUB_CONFIG"), config.isEmpty() ? QStringLiteral("/dev/null") : config);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(OSTREL_HUB_BINARY), args);
    Run run;
    // A timed-out process is killed and reaped, and an empty Run comes back, so any comparison
    // with an expected exit code fails.
    if (!process.waitForFinished(timeout_ms)) {
      process.kill();
      process.waitForFinished();
      return run;
    }
    // The streams are read only after the exit, from what QProcess buffered.
    run.code = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
  }

 private slots:
  // Two hub processes on one PostgreSQL database: an approval made through one lets the
  // workstation in at the other, and a workstation that moves between them mid-journal (one of
  // them killed) has every row stored once.
  void TwoHubsOneDatabase() {
    PgCluster postgres;
    QString error;
    // A scratch PostgreSQL cluster holds the one database that both hubs, the command-line tool
    // and HubStore share through the same URL.
    QVERIFY2(postgres.Start(&error), qPrintable(error));
    QVERIFY2(postgres.CreateDatabase(QStringLiteral("fleet"), &error), qPrintable(error));
    const QString database = postgres.Url(QStringLiteral("fleet"));
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    // Both hubs share one data directory, so one --make-cert gives them the same TLS files. It
    // also copies cacert.pem into ws, which the station uses to verify either hub.
    QCOMPARE(Hub({"--data-dir", data, "--make-cert", "--trust-dir", dir.filePath(QStringLiteral("ws"))}).code,
             0);
    const QString ca = dir.filePath(QStringLiteral("ws/cacert.pem"));
    // The long-lived hubs need the same /dev/null configuration that Hub sets, because they are
    // started directly.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OSTREL_HUB_CONFIG"), QStringLiteral("/dev/null"));
    const quint16 ports[2] = {FreePort(), FreePort()};
    // Each hub is held in a unique_ptr, so start(0) can replace the killed hub 0 with a new
    // process on the same port.
    std::unique_ptr<QProcess> hubs[2];
    // start(i) restarts hub i from scratch. Its stderr goes to the test's own output, and stdout
    // is collected until "listening" shows up, because the line can arrive split across reads.
    auto start = [&](int i) {
      hubs[i].reset(new QProcess());
      hubs[i]->setProcessEnvironment(env);
      hubs[i]->setProcessChannelMode(QProcess::ForwardedErrorChannel);
      hubs[i]->start(QStringLiteral(OSTREL_HUB_BINARY),
                     {"--data-dir", data, "--database", database, "--port", QString::number(ports[i])});
      QByteArray out;
      // The result is false if the process cannot start or does not say "listening" within 20 s.
      return hubs[i]->waitForStarted() &&
             QTest::qWaitFor(
                 [&]() { return (out += hubs[i]->readAllStandardOutput()).contains("listening"); }, 20000);
    };
    QVERIFY(start(0));
    QVERIFY(start(1));

    // Asks at hub 0 and waits as pending; approved by the command, it gets in at hub 0.
    Station station("ws-moving");
    QVERIFY(station.Start2(QStringLiteral("127.0.0.1"), ports[0], ca));
    // The hub records the request asynchronously, so the listing is polled. It prints one uid per
    // line and reads only the database.
    QTRY_COMPARE_WITH_TIMEOUT(Hub({"--database", database, "--list-pending"}).out,
                              QStringLiteral("ws-moving\n"), 10000);
    // The approval goes through a third process into the shared database, and hub 0 lets the
    // waiting station in on the strength of it.
    QCOMPARE(Hub({"--database", database, "--approve", "ws-moving"}).code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(station.Connected(), 10000);
    for (int i = 0; i < 5; ++i) {
      Sync::ParamMap row;
      row.Set("n", i);
      station.journal->AddRow(row);
    }
    // IsSynced turns true once the hub has acknowledged every row added so far.
    QTRY_VERIFY_WITH_TIMEOUT(station.journal->IsSynced(), 10000);
    // Rows 5..9 in flight when hub 0 dies; the workstation goes on at hub 1 with its token.
    for (int i = 5; i < 10; ++i) {
      Sync::ParamMap row;
      row.Set("n", i);
      station.journal->AddRow(row);
    }
    ::kill(static_cast<pid_t>(hubs[0]->processId()), SIGKILL);
    QVERIFY(hubs[0]->waitForFinished(10000));
    // The station is stopped and started against the other port. The token it keeps is what admits
    // it at hub 1.
    station.Stop();
    QVERIFY(station.Start2(QStringLiteral("127.0.0.1"), ports[1], ca));
    QTRY_VERIFY_WITH_TIMEOUT(station.Connected(), 10000);
    for (int i = 10; i < 15; ++i) {
      Sync::ParamMap row;
      row.Set("n", i);
      station.journal->AddRow(row);
    }
    QTRY_VERIFY_WITH_TIMEOUT(station.journal->IsSynced(), 10000);
    // Back to hub 0, started again: the rows it acknowledges are new ones only.
    QVERIFY(start(0));
    station.Stop();
    QVERIFY(station.Start2(QStringLiteral("127.0.0.1"), ports[0], ca));
    QTRY_VERIFY_WITH_TIMEOUT(station.Connected(), 10000);
    Sync::ParamMap last;
    last.Set("n", 15);
    station.journal->AddRow(last);
    QTRY_VERIFY_WITH_TIMEOUT(station.journal->IsSynced(), 10000);
    station.Stop();
    // Both hubs are terminated and reaped before the store is read, so no write is still in
    // flight.
    for (auto& hub : hubs) {
      hub->terminate();
      QVERIFY(hub->waitForFinished(20000));
    }
    HubStore store;
    QVERIFY2(store.Open(database), qPrintable(store.LastError()));
    QStringList numbers;
    // The rows come back in stored order. Expecting exactly "0".."15" catches a row stored twice
    // after the resend as well as a row lost with the killed hub.
    for (const HubStore::JournalRow& row : store.GetJournalRows(QStringLiteral("ws-moving"), "cash_events"))
      numbers << row.fields.value(QStringLiteral("n"));
    QStringList expected;
    for (int i = 0; i < 16; ++i) expected << QString::number(i);
    QCOMPARE(numbers, expected);
  }

  // text is matched as a substring of stdout and stderr together, so the empty text of "bad
  // address" checks only the exit code. In these rows, argument errors exit with 2 and a failure
  // at run time exits with 1.
  void Arguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: ostrel-hub";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "unknown option --bogus";
    QTest::newRow("bad port") << QStringList{"--port", "0"} << 2 << "--port needs a number";
    QTest::newRow("bad address") << QStringList{"--address", "nowhere"} << 1 << "";
    // A second "--help" row checks that the usage text also names this option.
    QTest::newRow("help names the bounds on strangers")
        << QStringList{"--help"} << 0 << "--max-unauthenticated-per-address N";
    QTest::newRow("pending bound not a number")
        << QStringList{"--max-pending", "many"} << 2 << "--max-pending needs a number from 1 to 1000000";
    // A bound of 0 is refused just like a value that is not a number.
    QTest::newRow("no bound of 0") << QStringList{"--max-unauthenticated", "0"} << 2
                                   << "--max-unauthenticated needs a number";
    QTest::newRow("auth timeout missing")
        << QStringList{"--auth-timeout"} << 2 << "--auth-timeout needs a number";
  }
  void Arguments() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, text);
    QTemporaryDir dir;
    // A scratch --data-dir comes first in every row, so no run touches a data directory outside
    // the temporary one.
    const Run run = Hub(QStringList{"--data-dir", dir.path()} + args);
    QCOMPARE(run.code, code);
    // The messages may go to either stream, so both are searched together.
    const QString all = run.out + run.err;
    QVERIFY2(all.contains(text), qPrintable(all));
  }

  // The settings file of a hub service (/etc/ostrel-hub/hub.conf): what it sets, that the command
  // line wins, and the errors that name the line. %DIR% and %PORT% stand for a scratch data
  // directory and a free port. A row that serves stops at the "listening" line.
  void ConfigurationFile_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("by_environment");  // named by OSTREL_HUB_CONFIG, not --config
    QTest::addColumn<int>("code");             // -1: serving
    QTest::addColumn<QString>("text");
    // The file holds a comment line, a comment after a value and approval = auto. A hub that
    // serves with it must report all of these settings.
    const QString serving = QStringLiteral(
        "# hub service\naddress = 127.0.0.1\nport = %PORT%\n"
        "data_dir = %DIR%  # comments may follow\napproval = auto\n");
    // A '|' splits text into parts, and each part must appear in the output once %DIR% and %PORT%
    // are filled in.
    QTest::newRow("settings from the file")
        << serving << QStringList() << false << -1
        << "listening on 127.0.0.1:%PORT%, data in %DIR%|every new workstation is approved";
    QTest::newRow("named by the environment")
        << serving << QStringList() << true << -1 << "listening on 127.0.0.1:%PORT%, data in %DIR%";
    // Port 1 and /nonexistent in the file would not let the hub start, so reaching "listening" on
    // the scratch port and directory shows that the flags replaced them.
    QTest::newRow("the command line wins")
        << QStringLiteral("port = 1\ndata_dir = /nonexistent\napproval = manual\n")
        << QStringList{"--port", "%PORT%", "--data-dir", "%DIR%"} << false << -1
        << "listening on 127.0.0.1:%PORT%, data in %DIR%";
    QTest::newRow("approval names the mode") << QStringLiteral("approval = maybe\n") << QStringList() << false
                                             << 2 << "line 1: approval is manual or auto";
    QTest::newRow("unknown key") << QStringLiteral("port = 5500\ncolour = blue\n") << QStringList() << false
                                 << 2 << "line 2: unknown key colour";
    QTest::newRow("bad port") << QStringLiteral("port = 70000\n") << QStringList() << false << 2
                              << "port needs a number from 1 to 65535";
    QTest::newRow("no value") << QStringLiteral("\n\nwebapp\n") << QStringList() << false << 2
                              << "line 3: expected key = value";
    // A null file means nothing is written, so the --config that is added names a path that does
    // not exist.
    QTest::newRow("named file missing")
        << QString() << QStringList() << false << 2 << "cannot read the configuration file";
    // The row gives its own bare --config, so no --config is added and the flag has no value.
    QTest::newRow("--config without a file")
        << QString() << QStringList{"--config"} << false << 2 << "--config needs a file";
  }
  void ConfigurationFile() {
    QFETCH(QString, file);
    QFETCH(QStringList, args);
    QFETCH(bool, by_environment);
    QFETCH(int, code);
    QFETCH(QString, text);
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    // The port is taken from a probe and released at once, so a serving hub can bind it.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(probe.serverPort());
    probe.close();
    // fill is applied to the file, to the arguments and to the expected text, so all three name
    // the same directory and port.
    auto fill = [&](QString t) {
      return t.replace(QStringLiteral("%DIR%"), data).replace(QStringLiteral("%PORT%"), port);
    };
    const QString conf = dir.filePath(QStringLiteral("hub.conf"));
    // isNull rather than isEmpty separates "no file" from a file that is empty.
    if (!file.isNull()) {
      QFile out(conf);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(fill(file).toUtf8());
    }
    QStringList all_args;
    for (const QString& a : args) all_args << fill(a);
    // Unless the file comes through the environment or the row gives --config itself, --config and
    // the file are put before the row's own arguments.
    if (!by_environment && !args.contains(QStringLiteral("--config")))
      all_args = QStringList{QStringLiteral("--config"), conf} + all_args;
    if (code >= 0) {
      // The environment variable gets the file path here, and /dev/null otherwise.
      const Run run = Hub(all_args, 60000, by_environment ? conf : QString());
      QCOMPARE(run.code, code);
      const QString said = run.out + run.err;
      QVERIFY2(said.contains(text), qPrintable(said));
      return;
    }
    // Serving: the TLS files first, then the hub until it says where it listens.
    QCOMPARE(Hub({"--data-dir", data, "--make-cert", "--trust-dir", dir.filePath(QStringLiteral("ws"))}).code,
             0);
    QProcess hub;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OSTREL_HUB_CONFIG"), by_environment ? conf : QStringLiteral("/dev/null"));
    hub.setProcessEnvironment(env);
    hub.start(QStringLiteral(OSTREL_HUB_BINARY), all_args);
    QString said;
    // The comma expression appends any new output and then checks it, so the condition reads the
    // streams on each poll for up to 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(
        (said += QString::fromUtf8(hub.readAllStandardOutput() + hub.readAllStandardError()),
         said.contains(QStringLiteral("listening"))),
        30000);
    // Lines written right after "listening", such as the approval mode, get a short chance to
    // arrive before the hub is stopped.
    hub.waitForReadyRead(200);
    said += QString::fromUtf8(hub.readAllStandardOutput() + hub.readAllStandardError());
    hub.terminate();
    QVERIFY(hub.waitForFinished(10000));
    // Each '|'-separated part is checked on its own, in any order.
    for (const QString& part : fill(text).split(QLatin1Char('|')))
      QVERIFY2(said.contains(part), qPrintable(said));
  }

  void CertificatesReportApprovalAndRevoke() {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString workstation = dir.filePath(QStringLiteral("ws/.ostrel"));

    // Serving without TLS files says how to make them.
    Run run = Hub({"--data-dir", data});
    // Serving without TLS files fails with 1, and stderr names --make-cert as the way out.
    QCOMPARE(run.code, 1);
    QVERIFY(run.err.contains(QStringLiteral("--make-cert")));

    run = Hub({"--data-dir", data, "--make-cert", "--trust-dir", workstation});
    QCOMPARE(run.code, 0);
    for (const char* name : {"private.pem", "cert.pem", "cacert.pem"})
      QVERIFY(QFile::exists(data + QLatin1Char('/') + QLatin1String(name)));
    // The private key must have no read permission for group or others.
    QCOMPARE(QFileInfo(data + QStringLiteral("/private.pem")).permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
    // The copy in the trust directory must equal the hub's CA byte for byte, so a workstation
    // verifies this hub's certificate with it.
    QFile ca(data + QStringLiteral("/cacert.pem")), copied(workstation + QStringLiteral("/cacert.pem"));
    QVERIFY(ca.open(QIODevice::ReadOnly) && copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), ca.readAll());
    // A second run keeps what exists.
    run = Hub({"--data-dir", data, "--make-cert", "--trust-dir", workstation});
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.contains(QStringLiteral("kept the existing")));

    // Report and revoke read the database the hub keeps.
    run = Hub({"--data-dir", data, "--report"});
    QCOMPARE(run.code, 1);
    {
      // The block closes the store before the tool's own process opens the same SQLite file.
      HubStore store;
      QVERIFY(store.Open(data + QStringLiteral("/hub.sqlite")));
      // One journal row, a device tree, a token and one pending request are written directly, for
      // the report, approval and revoke steps to find.
      QVERIFY(store.AddJournalRow(QStringLiteral("ws-9"), QStringLiteral("cash_events"), QStringLiteral("1"),
                                  {{QStringLiteral("amount"), QStringLiteral("100")}}));
      QVERIFY(store.SetDeviceTree(QStringLiteral("ws-9"), QStringLiteral("root\n  cashbox: amount=750\n")));
      QVERIFY(store.SetToken(QStringLiteral("ws-9"), "tok"));
      QVERIFY(store.AddPending(QStringLiteral("ws-new")));
    }
    // A workstation that asked waits until an operator approves it.
    run = Hub({"--data-dir", data, "--list-pending"});
    QCOMPARE(run.code, 0);
    QCOMPARE(run.out, QStringLiteral("ws-new\n"));
    // Approving moves the uid out of the pending list, so the next listing is empty and IsApproved
    // turns true.
    QCOMPARE(Hub({"--data-dir", data, "--approve", "ws-new"}).code, 0);
    run = Hub({"--data-dir", data, "--list-pending"});
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.isEmpty());
    {
      HubStore store;
      QVERIFY(store.Open(data + QStringLiteral("/hub.sqlite")));
      QVERIFY(store.IsApproved(QStringLiteral("ws-new")));
    }
    // The report shows journal fields and device tree values, but never the stored token.
    run = Hub({"--data-dir", data, "--report"});
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.contains(QStringLiteral("amount=100")));
    QVERIFY(run.out.contains(QStringLiteral("amount=750")));
    QVERIFY(!run.out.contains(QStringLiteral("tok")));
    QCOMPARE(Hub({"--data-dir", data, "--revoke", "ws-9"}).code, 0);
    // A second revoke of the same uid fails with 1, because nothing is left to revoke.
    QCOMPARE(Hub({"--data-dir", data, "--revoke", "ws-9"}).code, 1);
  }

  // A stranger's device uid with a line break in it, against the running hub: the log keeps one
  // line per message, and the listing shows the uid escaped, in the form --approve takes.
  void UidCannotForgeALogLine() {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QCOMPARE(Hub({"--data-dir", data, "--make-cert", "--trust-dir", dir.filePath(QStringLiteral("ws"))}).code,
             0);
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(probe.serverPort());
    probe.close();
    QProcess hub;
    // The hub serves here, unlike the Hub runs, so its stderr log can be read after it stops.
    hub.start(QStringLiteral(OSTREL_HUB_BINARY), {"--data-dir", data, "--port", port});
    QVERIFY(hub.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += hub.readAllStandardOutput()).contains("listening"), 20000);

    QSslSocket socket;
    // The raw socket skips certificate checks. It only has to get an auth request past the TLS
    // handshake.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port.toUShort());
    // The XML character references &#10; and &#13; put a real line feed and carriage return into
    // the parsed uid. The text after the line feed is shaped like a hub log line, and the token is
    // empty.
    socket.write(
        "<?xml version = '1.0' encoding = 'utf-8'?><stream:stream>"
        "<auth_request device_uid=\"x&#10;hub: device kiosk-7 approved&#13;\" token=\"\"/>");
    // The hub closes the connection itself once the request is recorded as pending.
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 20000);
    hub.terminate();
    QVERIFY(hub.waitForFinished(20000));
    const QString log = QString::fromUtf8(hub.readAllStandardError());
    // The log must show the uid with the line feed and carriage return written as \n and \r,
    // inside a single "waits for approval" line.
    QVERIFY2(
        log.contains(QStringLiteral("hub: device x\\nhub: device kiosk-7 approved\\r waits for approval")),
        qPrintable(log));
    // No log line may start with the text smuggled after the line feed.
    for (const QString& line : log.split(QLatin1Char('\n')))
      QVERIFY2(!line.startsWith(QStringLiteral("hub: device kiosk-7")), qPrintable(log));
    QVERIFY(!log.contains(QLatin1Char('\r')));

    // The listing shows the same escaped form. Passing that form to --approve must approve the uid
    // with its real control characters, which also empties the pending list.
    Run run = Hub({"--data-dir", data, "--list-pending"});
    QCOMPARE(run.code, 0);
    const QString shown = QStringLiteral("x\\nhub: device kiosk-7 approved\\r");
    QCOMPARE(run.out, shown + QLatin1Char('\n'));
    QCOMPARE(Hub({"--data-dir", data, "--approve", shown}).code, 0);
    HubStore store;
    QVERIFY(store.Open(data + QStringLiteral("/hub.sqlite")));
    QVERIFY(store.IsApproved(QStringLiteral("x\nhub: device kiosk-7 approved\r")));
    QVERIFY(store.PendingDevices().isEmpty());
  }
};

QTEST_GUILESS_MAIN(TestHubTool)
#include "tst_hubtool.moc"
