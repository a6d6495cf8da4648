// ostrel-hub's server against strangers, over TLS on loopback: a token logs in only its own
// workstation, the list of workstations waiting for approval stays bounded, paths outside the web
// application are not served, and names a workstation chose keep to their line.

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "hubtestfixture.h"
#include "support/messagecapture.h"
#include "sync/transport.h"

namespace {

// A workstation as the sync library's client side speaks it, with a request channel "ostrel".
class Workstation : public Sync::Client, public Sync::Context {
 public:
  explicit Workstation(const QByteArray& uid)
      : Sync::Client(uid, "ostrel", this), Sync::Context(Sync::Context::STORAGE_MEMORY, QString()) {
    SetReconnectInterval(100);
    rr = AddRR("ostrel");
  }
  ~Workstation() override { Stop(); }
  QByteArray GetToken() override { return token; }
  void SetToken(const QByteArray& value) override { token = value; }
  void OnConnectionStateChanged(const Sync::Id&, const Sync::ConnectionState& state) override {
    (state.is_connected ? ups : downs)++;
  }
  void ProcessRRResponse(const QByteArray&, const Sync::Id&, Sync::RRQuery& query) override {
    responses.insert(query.query_id, query);
  }
  bool Connected() const { return GetConnectionState().is_connected && ups > downs; }

  QByteArray token;
  int ups = 0;
  int downs = 0;
  Sync::RR* rr;
  QMap<QByteArray, Sync::RRQuery> responses;
};

}  // namespace

class TestHubServer : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir cert_dir;
  std::unique_ptr<TestHub> hub;
  std::unique_ptr<MessageCapture> messages;

  std::unique_ptr<Workstation> Connect(const QByteArray& uid) {
    auto workstation = std::make_unique<Workstation>(uid);
    if (!workstation->Start2(QStringLiteral("127.0.0.1"), hub->port,
                             cert_dir.filePath(QStringLiteral("cacert.pem"))))
      return nullptr;
    if (!QTest::qWaitFor([&]() { return workstation->Connected() && hub->server->GetConnection(uid); },
                         10000))
      return nullptr;
    return workstation;
  }

 private slots:
  void initTestCase() {
    QString error;
    QVERIFY2(MakeLoopbackCerts(cert_dir.path(), &error), qPrintable(error));
  }
  void init() {
    messages.reset(new MessageCapture(MessageCapture::FORWARD_ABOVE_DEBUG));
    hub.reset(new TestHub(cert_dir.path()));
    hub->auto_approve = true;  // as the attacker found it: any uid at all gets a token
    QVERIFY(hub->Start());
  }
  void cleanup() {
    hub.reset();
    messages.reset();
  }

  // A stranger is handed a token for a uid of its own, then names an approved workstation with it
  // on the same connection.
  void TwoStepLoginRefused() {
    auto victim = Connect("ws-victim");
    QVERIFY(victim);
    QPointer<Sync::BaseConnection> victim_link = hub->server->GetConnection("ws-victim");
    QSignalSpy authorized(hub->server.get(), &HubServer::DeviceAuthorized);

    HubStranger stranger(hub->port);
    stranger.Auth("evil", "");
    QTRY_VERIFY_WITH_TIMEOUT(!stranger.Token().isEmpty(), 10000);
    stranger.Auth("ws-victim", stranger.Token());
    stranger.JournalRow("cash_events", "1", "-100000");
    QTRY_VERIFY_WITH_TIMEOUT(stranger.Closed(), 10000);

    QVERIFY(authorized.isEmpty());
    QVERIFY(hub->store.GetJournalRows(QStringLiteral("ws-victim")).isEmpty());
    QVERIFY(hub->store.GetJournalRows(QStringLiteral("evil")).isEmpty());
    QCOMPARE(hub->server->GetConnection("ws-victim"), victim_link.data());
    QVERIFY(victim_link && !victim_link->IsDisconnected());
    QCOMPARE(victim->downs, 0);
  }

  // A second connection naming an authenticated workstation's uid without that workstation's
  // token does not take its link.
  void SecondConnectionCannotTakeOver_data() {
    QTest::addColumn<QByteArray>("token");  // "{own}": a token the stranger was given for itself
    QTest::newRow("no token") << QByteArray();
    QTest::newRow("guessed token") << QByteArray("0123456789abcdef0123456789abcdef");
    QTest::newRow("a token of its own") << QByteArray("{own}");
  }
  void SecondConnectionCannotTakeOver() {
    QFETCH(QByteArray, token);
    auto victim = Connect("ws-victim");
    QVERIFY(victim);
    QPointer<Sync::BaseConnection> victim_link = hub->server->GetConnection("ws-victim");
    std::unique_ptr<HubStranger> own;
    if (token == "{own}") {
      own = std::make_unique<HubStranger>(hub->port);
      own->Auth("evil", "");
      QTRY_VERIFY_WITH_TIMEOUT(!own->Token().isEmpty(), 10000);
      token = own->Token();
      own->Auth("evil", token);
      QTRY_VERIFY_WITH_TIMEOUT(hub->server->GetConnection("evil"), 10000);
    }
    HubStranger stranger(hub->port);
    stranger.Auth("ws-victim", token);
    stranger.JournalRow("cash_events", "1", "-100000");
    QTRY_VERIFY_WITH_TIMEOUT(stranger.Closed(), 10000);
    QVERIFY(messages->Contains(QStringLiteral("hub: device ws-victim presented a wrong token; refused")));
    QVERIFY(hub->store.GetJournalRows(QStringLiteral("ws-victim")).isEmpty());
    QCOMPARE(hub->server->GetConnection("ws-victim"), victim_link.data());
    QVERIFY(victim_link && !victim_link->IsDisconnected());
    QCOMPARE(victim->downs, 0);
    // The workstation's own token still works.
    QCOMPARE(hub->store.CheckToken(QStringLiteral("ws-victim"), victim->token), HubStore::TOKEN_MATCH);
  }

  void PendingListBounded() {
    hub->Stop();
    hub->auto_approve = false;
    QVERIFY(hub->Start());
    hub->server->SetMaxPending(3);
    QSignalSpy pending(hub->server.get(), &HubServer::DevicePending);
    auto ask = [this](const QByteArray& uid) {
      HubStranger stranger(hub->port);
      stranger.Auth(uid, "");
      return QTest::qWaitFor([&]() { return stranger.Closed(); }, 10000);
    };
    for (int i = 0; i < 8; ++i) QVERIFY(ask("invented-" + QByteArray::number(i)));
    const QStringList first_three{QStringLiteral("invented-0"), QStringLiteral("invented-1"),
                                  QStringLiteral("invented-2")};
    QCOMPARE(hub->store.PendingDevices(), first_three);
    QCOMPARE(pending.count(), 3);
    // One line for the burst, not one per uid.
    QCOMPARE(messages->Count(QStringLiteral("list of workstations waiting for approval is full")), 1);
    // One that waits already still asks; once one is approved there is room again.
    QVERIFY(ask("invented-1"));
    QCOMPARE(pending.count(), 4);
    QVERIFY(hub->store.Approve(QStringLiteral("invented-0")));
    QVERIFY(ask("invented-9"));
    QCOMPARE(hub->store.PendingDevices(),
             (QStringList{QStringLiteral("invented-1"), QStringLiteral("invented-2"),
                          QStringLiteral("invented-9")}));
  }

  // A uid with a line break: the hub's line about it stays one line.
  void UidCannotForgeALogLine() {
    hub->Stop();
    hub->auto_approve = false;
    QVERIFY(hub->Start());
    HubStranger stranger(hub->port);
    stranger.Auth("x&#10;hub: device kiosk-7 approved", "");
    QTRY_VERIFY_WITH_TIMEOUT(stranger.Closed(), 10000);
    QVERIFY(messages->Contains(
        QStringLiteral("hub: device x\\nhub: device kiosk-7 approved waits for approval")));
    for (const QString& line : messages->Texts())
      QVERIFY2(!line.contains(QLatin1Char('\n')), qPrintable(line));
    // The pending list holds the uid as it was sent.
    QCOMPARE(hub->store.PendingDevices(), QStringList{QStringLiteral("x\nhub: device kiosk-7 approved")});
  }

  void PathsOutsideTheWebApp_data() {
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("start page") << QByteArray("/") << QByteArray("200") << QByteArray("<html>start</html>");
    QTest::newRow("a file") << QByteArray("/js/app.js") << QByteArray("200") << QByteArray("var a;");
    QTest::newRow("whole url") << QByteArray("http://hub/js/app.js?v=1") << QByteArray("200")
                               << QByteArray("var a;");
    QTest::newRow("parent") << QByteArray("/../index.html") << QByteArray("404") << QByteArray("Not found");
    QTest::newRow("parent alone") << QByteArray("..") << QByteArray("404") << QByteArray("Not found");
    QTest::newRow("parent inside") << QByteArray("/js/../../etc/passwd") << QByteArray("404")
                                   << QByteArray("Not found");
    QTest::newRow("encoded parent") << QByteArray("/%2e%2e/index.html") << QByteArray("404")
                                    << QByteArray("Not found");
    QTest::newRow("parent in a whole url")
        << QByteArray("http://hub/../index.html") << QByteArray("404") << QByteArray("Not found");
    QTest::newRow("backslash") << QByteArray("/js\\..\\index.html") << QByteArray("404")
                               << QByteArray("Not found");
  }
  void PathsOutsideTheWebApp() {
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, content);
    hub->WriteFile(QStringLiteral("index.html"), "<html>start</html>");
    hub->WriteFile(QStringLiteral("js/app.js"), "var a;");
    auto workstation = Connect("ws-1");
    QVERIFY(workstation);
    Sync::ParamMap params;
    params.Set("url", url);
    const QByteArray id = workstation->rr->Query(QByteArray(), params);
    QTRY_VERIFY_WITH_TIMEOUT(workstation->responses.contains(id), 10000);
    const Sync::RRQuery answer = workstation->responses.value(id);
    QCOMPARE(answer.response_param_map.value("code"), code);
    QCOMPARE(answer.response, content);
  }

  // Names and values in a status tree come from the workstation: each node stays on its line.
  void TreeTextOneLinePerNode() {
    Sync::OV root;
    Sync::OV child;
    child.uid = "printer\n  cashbox";
    child.values.Set("state", "ok\nroot: forged=1");
    root.AddChildren(child);
    const QString text = HubServer::TreeText(root);
    QCOMPARE(text.count(QLatin1Char('\n')), 2);
    QVERIFY2(text.contains(QStringLiteral("  printer\\n  cashbox: state=ok\\nroot: forged=1\n")),
             qPrintable(text));
  }
};

QTEST_GUILESS_MAIN(TestHubServer)
#include "tst_hubserver.moc"
