/*
 * Tests the administration window against a real hub running on loopback over TLS, and each test
 * gets a fresh hub, rig and hub client. initTestCase makes the certificates once. init then starts
 * the hub, installs its CA into the rig's home and points the hub url and device uid at it. The
 * tests build an AdminWindow only after the devices and the client exist. The collection test cuts
 * the client off while the hub is down and checks the row once the hub is back. The dashboard test
 * checks the connection line and the masked token, then the error icon after the hub stops.
 */
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "admin/adminwidget.h"
#include "admin/adminwindow.h"
#include "admin/cashboxadminwidget.h"
#include "adminfixture.h"
#include "hardcore/cashbox.h"
#include "hubcert.h"
#include "hubserver.h"
#include "hubtestfixture.h"
#include "sync/connection.h"

// The administration window against the project's own hub (ostrel-hub's server class) over TLS
// on loopback: the collection record and the dashboard's connection lines.
class TestAdminHub : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir cert_dir;
  std::unique_ptr<AdminRig> rig;
  std::unique_ptr<TestHub> hub;

  // True only when a client exists, its connection is up and the hub has given a peer id; the
  // tests use this to wait until the handshake has finished.
  static bool Authed() {
    Sync::BaseConnection* connection =
        HubClient::hub_client ? HubClient::hub_client->GetConnection() : nullptr;
    return connection && !connection->IsDisconnected() && !connection->GetPeerId().isEmpty();
  }

  void StartClient() {
    HubClient::Settings settings;
    // A 100 ms retry lets the client reach a hub that was just restarted well within the tests' 10
    // s waits.
    settings.reconnect_interval_ms = 100;
    HubClient::Create(settings);
  }

  QString StateText(AdminWindow& window) {
    // The first admin widget is the status page, whose label_state carries the HTML the dashboard
    // test searches.
    return window.GetAdminWidgets().at(0)->findChild<QLabel*>(QStringLiteral("label_state"))->text();
  }

 private slots:
  void initTestCase() {
    QString error;
    // The certificates are made once for all tests in the temporary directory; on failure the
    // error text is printed with the test failure.
    QVERIFY2(MakeLoopbackCerts(cert_dir.path(), &error), qPrintable(error));
  }

  void init() {
    rig.reset(new AdminRig);
    hub.reset(new TestHub(cert_dir.path()));
    QVERIFY(hub->Start());
    // The CA goes into the rig's home so the client there can verify the hub's loopback
    // certificate.
    QVERIFY(HubCert::InstallCa(cert_dir.path(), rig->home.Path(), nullptr));
    rig->SetConfig(QStringLiteral("hub"), QStringLiteral("url"),
                   QStringLiteral("127.0.0.1:%1").arg(hub->port));
    rig->SetConfig(QStringLiteral("hub"), QStringLiteral("device_uid"), QStringLiteral("ws-1"));
  }

  void cleanup() {
    // The client goes first, while the hub and the rig's home it was using still exist.
    HubClient::Destroy();
    hub.reset();
    rig.reset();
  }

  // The record is on disk before the total is reset: it survives a restart of the workstation
  // that comes before the hub is reachable, and then reaches the hub with its fields.
  void collectionRecordReachesHubAfterRestart() {
    // With the hub stopped from the start, the collection row cannot leave while the window is
    // open, so it must wait in the workstation's files.
    hub->Stop();
    auto* printer = rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
    rig->Start();
    // 98765 goes in as one amount with no counts, which is why the row below carries bill_amount
    // 98765 and bill_count 0.
    rig->Cashbox()->AddAmount(98765);
    StartClient();
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    {
      AdminWindow window;
      QObject scope;
      OnNextModal(&scope, [](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Yes)->click();
      });
      window.findChild<CashBoxAdminWidget*>()
          ->findChild<QPushButton*>(QStringLiteral("button_collect"))
          ->click();
    }
    // Starting at 1 means the compare only passes if GetTotal really wrote 0 into it.
    unsigned int total = 1;
    rig->Cashbox()->GetTotal(total, false);
    QCOMPARE(total, 0u);
    QCOMPARE(printer->tasks.size(), 1);
    HubClient::Destroy();  // power cut: nothing but the files survives

    QVERIFY(hub->Start());
    StartClient();
    // Up to 10 s for the client to reconnect and upload the journal row that was left on disk.
    QTRY_COMPARE_WITH_TIMEOUT(
        hub->store.GetJournalRows(QStringLiteral("ws-1"), QStringLiteral("collections")).size(), 1, 10000);
    const QMap<QString, QString> fields =
        hub->store.GetJournalRows(QStringLiteral("ws-1"), QStringLiteral("collections")).at(0).fields;
    QCOMPARE(fields.value(QStringLiteral("bill_amount")), QStringLiteral("98765"));
    QCOMPARE(fields.value(QStringLiteral("bill_count")), QStringLiteral("0"));
    QCOMPARE(fields.value(QStringLiteral("coin_amount")), QStringLiteral("0"));
    QCOMPARE(fields.value(QStringLiteral("coin_count")), QStringLiteral("0"));
    const qint64 time = fields.value(QStringLiteral("time")).toLongLong();
    // The row's time is in epoch seconds, taken between the start of the test and now.
    QVERIFY(time >= before && time <= QDateTime::currentSecsSinceEpoch());
    // Exactly the five fields checked above: any extra field fails the test.
    QCOMPARE(fields.size(), 5);
  }

  void dashboardShowsConnectionAndMaskedToken() {
    rig->Start();
    StartClient();
    QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    const QByteArray token = HubClient::hub_client->GetToken();
    // With more than 8 bytes some of the token stays hidden after masking; the two negative checks
    // below show that neither the whole token nor its tail from byte 4 on is printed.
    QVERIFY(token.size() > 8);
    const QString url = QStringLiteral("127.0.0.1:%1").arg(hub->port);
    {
      AdminWindow window;
      const QString text = StateText(window);
      QVERIFY2(
          text.contains(QStringLiteral("<b><img src=':/qrc/ok.png'/> Подключение к Веларис / Lumora: </b> ") +
                        url + QStringLiteral("<br/>")),
          qPrintable(text));
      QVERIFY2(
          text.contains(QStringLiteral("Токен: ") + QString::fromLatin1(Sync::MaskToken(token)) + "<br/>"),
          qPrintable(text));
      QVERIFY(!text.contains(QString::fromLatin1(token)));
      QVERIFY(!text.contains(QString::fromLatin1(token.mid(4))));
    }
    hub->Stop();
    // The window reads the state when it is built, so a new window is made only after the client
    // has seen the disconnect.
    QTRY_VERIFY_WITH_TIMEOUT(!HubClient::hub_client->GetConnectionState().is_connected, 10000);
    AdminWindow window;
    QVERIFY2(StateText(window).contains(
                 QStringLiteral("<b><img src=':/qrc/error.png'/> Подключение к Веларис / Lumora")),
             qPrintable(StateText(window)));
  }
};

QTEST_MAIN(TestAdminHub)
#include "tst_adminhub.moc"
