// ostrel-hub's server over TLS on loopback: a token logs in only its own workstation, the list of
// workstations waiting for approval stays bounded, paths outside the web application are not
// served, names a workstation chose keep to their line; journal rows are acknowledged only once
// committed, and an older hub's data directory is taken over.

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "hubtestfixture.h"
#include "support/messagecapture.h"
#include "sync/storage.h"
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

  // What an older hub kept per workstation in files goes into the database once; the files stay
  // as ".migrated". A file of a workstation the database does not know is set aside the same way.
  void DataDirTakenOver() {
    hub->Stop();
    QVERIFY(hub->store.SetToken(QStringLiteral("ws-old"), "secret"));
    // A filter written since the file (by this database) is not replaced by the file's.
    QVERIFY(hub->store.SetLastIdxSet(QStringLiteral("ws-old"), QStringLiteral("collections"), {"9"}));
    const QString devices = hub->dir.filePath(QStringLiteral("data/devices"));
    QVERIFY(QDir().mkpath(devices));
    auto file_of = [&](const QByteArray& uid) -> QString {
      return devices + QLatin1Char('/') +
             QString::fromLatin1(QCryptographicHash::hash(uid, QCryptographicHash::Sha256).toHex().left(32)) +
             QStringLiteral(".dat");
    };
    {
      Sync::QFileStorage old(file_of("ws-old"));
      QVERIFY(old.Store("cash_events", "last_idx_set", "1700000000000001,1700000000000002,"));
      QVERIFY(old.Store("collections", "last_idx_set", "5,"));
      Sync::QFileStorage stranger(file_of("ws-unknown"));
      QVERIFY(stranger.Store("cash_events", "last_idx_set", "7,"));
    }
    QVERIFY(hub->Start());
    QCOMPARE(hub->store.LastIdxSet(QStringLiteral("ws-old"), QStringLiteral("cash_events")),
             QStringList({"1700000000000001", "1700000000000002"}));
    QCOMPARE(hub->store.LastIdxSet(QStringLiteral("ws-old"), QStringLiteral("collections")),
             QStringList{"9"});
    QVERIFY(!QFile::exists(file_of("ws-old")));
    QVERIFY(QFile::exists(file_of("ws-old") + QStringLiteral(".migrated")));
    QVERIFY(QFile::exists(file_of("ws-unknown") + QStringLiteral(".migrated")));
    QVERIFY(QDir(devices).entryList({QStringLiteral("*.dat")}, QDir::Files).isEmpty());
    // Once is enough: a second start finds nothing to take.
    QCOMPARE(HubServer::TakeOverDataDir(&hub->store, hub->dir.filePath(QStringLiteral("data"))), 0);
    // The hub itself writes no file per workstation.
    auto workstation = Connect("ws-new");
    QVERIFY(workstation);
    workstation->AddJournal("cash_events")->AddRow(Sync::ParamMap());
    QTRY_VERIFY_WITH_TIMEOUT(workstation->GetObject("cash_events")->IsSynced(), 10000);
    QCOMPARE(QDir(devices).entryList(QDir::Files).size(), 2);
    QCOMPARE(hub->store.LastIdxSet(QStringLiteral("ws-new"), QStringLiteral("cash_events")).size(), 1);
  }

  // A request whose commit fails is not acknowledged: the workstation keeps its rows, sends them
  // again after reconnecting, and the hub stores each once.
  void FailedCommitNotAcknowledged() {
    auto workstation = Connect("ws-1");
    QVERIFY(workstation);
    workstation->SetReconnectInterval(200);
    hub->server->GetCommitter()->FailCommits(1);
    Sync::Journal* journal = workstation->AddJournal("cash_events");
    Sync::ParamMap bill;
    bill.Set("amount", "100");
    QVERIFY(journal->AddRows({bill, bill}));
    // Dropped unanswered, then reconnected and sent again.
    QTRY_VERIFY_WITH_TIMEOUT(workstation->downs >= 1, 10000);
    QVERIFY(messages->Contains(QStringLiteral("commit refused (fault injected)")));
    QTRY_VERIFY_WITH_TIMEOUT(journal->IsSynced(), 10000);
    const QList<HubStore::JournalRow> rows = hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events");
    QCOMPARE(rows.size(), 2);
    QVERIFY(rows.at(0).idx != rows.at(1).idx);
  }

  // Requests that come while a commit is in flight share the next commit; every one is
  // acknowledged, every row stored once.
  void RequestsShareCommits() {
    std::vector<std::unique_ptr<Workstation>> workstations;
    for (int i = 0; i < 8; ++i) {
      workstations.push_back(Connect("ws-" + QByteArray::number(i)));
      QVERIFY(workstations.back());
    }
    const quint64 commits_before = hub->server->CommitCount();
    const quint64 requests_before = hub->server->CommittedRequests();
    for (int round = 0; round < 5; ++round)
      for (auto& workstation : workstations) {
        Sync::ParamMap row;
        row.Set("round", round);
        workstation->AddJournal("cash_events")->AddRow(row);
      }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(workstations.begin(), workstations.end(),
                                         [](const std::unique_ptr<Workstation>& w) {
                                           return w->GetObject("cash_events")->IsSynced();
                                         }),
                             20000);
    QCOMPARE(hub->store.GetJournalRows().size(), 40);
    const quint64 requests = hub->server->CommittedRequests() - requests_before;
    const quint64 commits = hub->server->CommitCount() - commits_before;
    QVERIFY(requests >= 8);
    QVERIFY2(commits < requests,
             qPrintable(QStringLiteral("%1 commits for %2 requests").arg(commits).arg(requests)));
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
