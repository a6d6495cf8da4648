#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "hubstore.h"

// The ostrel-hub command line as a person uses it.
class TestHubTool : public QObject {
  Q_OBJECT

 private:
  struct Run {
    int code = -1;
    QString out;
    QString err;
  };
  static Run Hub(const QStringList& args, int timeout_ms = 60000) {
    QProcess process;
    process.start(QStringLiteral(OSTREL_HUB_BINARY), args);
    Run run;
    if (!process.waitForFinished(timeout_ms)) {
      process.kill();
      process.waitForFinished();
      return run;
    }
    run.code = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
  }

 private slots:
  void Arguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: ostrel-hub";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "unknown option --bogus";
    QTest::newRow("bad port") << QStringList{"--port", "0"} << 2 << "--port needs a number";
    QTest::newRow("bad address") << QStringList{"--address", "nowhere"} << 1 << "";
    QTest::newRow("help names the bounds on strangers")
        << QStringList{"--help"} << 0 << "--max-unauthenticated-per-address N";
    QTest::newRow("pending bound not a number")
        << QStringList{"--max-pending", "many"} << 2 << "--max-pending needs a number from 1 to 1000000";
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
    const Run run = Hub(QStringList{"--data-dir", dir.path()} + args);
    QCOMPARE(run.code, code);
    const QString all = run.out + run.err;
    QVERIFY2(all.contains(text), qPrintable(all));
  }

  void CertificatesReportApprovalAndRevoke() {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString workstation = dir.filePath(QStringLiteral("ws/.ostrel"));

    // Serving without TLS files says how to make them.
    Run run = Hub({"--data-dir", data});
    QCOMPARE(run.code, 1);
    QVERIFY(run.err.contains(QStringLiteral("--make-cert")));

    run = Hub({"--data-dir", data, "--make-cert", "--trust-dir", workstation});
    QCOMPARE(run.code, 0);
    for (const char* name : {"private.pem", "cert.pem", "cacert.pem"})
      QVERIFY(QFile::exists(data + QLatin1Char('/') + QLatin1String(name)));
    QCOMPARE(QFileInfo(data + QStringLiteral("/private.pem")).permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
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
      HubStore store;
      QVERIFY(store.Open(data + QStringLiteral("/hub.sqlite")));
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
    QCOMPARE(Hub({"--data-dir", data, "--approve", "ws-new"}).code, 0);
    run = Hub({"--data-dir", data, "--list-pending"});
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.isEmpty());
    {
      HubStore store;
      QVERIFY(store.Open(data + QStringLiteral("/hub.sqlite")));
      QVERIFY(store.IsApproved(QStringLiteral("ws-new")));
    }
    run = Hub({"--data-dir", data, "--report"});
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.contains(QStringLiteral("amount=100")));
    QVERIFY(run.out.contains(QStringLiteral("amount=750")));
    QVERIFY(!run.out.contains(QStringLiteral("tok")));
    QCOMPARE(Hub({"--data-dir", data, "--revoke", "ws-9"}).code, 0);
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
    hub.start(QStringLiteral(OSTREL_HUB_BINARY), {"--data-dir", data, "--port", port});
    QVERIFY(hub.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += hub.readAllStandardOutput()).contains("listening"), 20000);

    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port.toUShort());
    socket.write(
        "<?xml version = '1.0' encoding = 'utf-8'?><stream:stream>"
        "<auth_request device_uid=\"x&#10;hub: device kiosk-7 approved&#13;\" token=\"\"/>");
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 20000);
    hub.terminate();
    QVERIFY(hub.waitForFinished(20000));
    const QString log = QString::fromUtf8(hub.readAllStandardError());
    QVERIFY2(
        log.contains(QStringLiteral("hub: device x\\nhub: device kiosk-7 approved\\r waits for approval")),
        qPrintable(log));
    for (const QString& line : log.split(QLatin1Char('\n')))
      QVERIFY2(!line.startsWith(QStringLiteral("hub: device kiosk-7")), qPrintable(log));
    QVERIFY(!log.contains(QLatin1Char('\r')));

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
