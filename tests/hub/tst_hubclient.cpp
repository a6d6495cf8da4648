/*
 * Runs the hub client end to end against a hub server held in this process, over TLS on loopback,
 * with certificates made once for the whole run. Each test slot gets a fresh workstation home and
 * a started hub from init, and cleanup destroys the singleton client, the hub, any device map, the
 * cheat factory and the home, in that order. Tests drive the client through its static instance,
 * watch the hub through signal spies on its server and reads of its store, and use Drain as a
 * barrier. Drain sends a marker query after all earlier requests, and its 404 answer shows that
 * they were handled.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <vector>

#include "core/cheatfactory.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/variantfile.h"
#include "hardcore/cashbox.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "hub/hubclient.h"
#include "core/config.h"
#include "hub/cardpurchasestore.h"
#include "hub/hubjournalstore.h"
#include "hub/hubnetworkreply.h"
#include "hubtestfixture.h"
#include "printers/printerdrivers.h"
#include "support/env.h"
#include "support/logtail.h"
#include "support/messagecapture.h"

// A peer on the hub's port that completes the TLS handshake and then misbehaves: says nothing,
// or answers with bytes that are not the protocol.
class BadHub : public QTcpServer {
 public:
  // Loads the key and certificate from the directory the real hub uses, so a client that trusts
  // the hub's CA gets through the handshake and meets the behaviour under test. An empty reply
  // makes a silent peer. value(0) yields a null certificate if the file holds none.
  BadHub(const QString& cert_dir, const QByteArray& reply) : answer(reply) {
    QFile key_file(cert_dir + QStringLiteral("/private.pem"));
    key_file.open(QIODevice::ReadOnly);
    key = QSslKey(key_file.readAll(), QSsl::Rsa);
    certificate = QSslCertificate::fromPath(cert_dir + QStringLiteral("/cert.pem")).value(0);
  }
  // Raised in incomingConnection before any handshake, so it counts every attempt the client
  // makes, including ones that fail later. Tests poll it to see that the client keeps retrying.
  int connections = 0;

 protected:
  // Each accepted descriptor gets its own QSslSocket parented to this server, so the sockets live
  // until the server is destroyed. Nothing the client sends is ever read.
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(descriptor);
    socket->setPrivateKey(key);
    socket->setLocalCertificate(certificate);
    ++connections;
    // The answer is written only once the session is encrypted, so the client receives it as TLS
    // payload. With an empty answer the socket stays silent and only the client's own timeouts end
    // the link.
    connect(socket, &QSslSocket::encrypted, socket, [this, socket]() {
      if (!answer.isEmpty()) socket->write(answer);
    });
    socket->startServerEncryption();
  }

 private:
  QByteArray answer;
  QSslKey key;
  QSslCertificate certificate;
};

// The hub client against a real hub (ostrel-hub's server class) over TLS on loopback.
class TestHubClient : public QObject {
  Q_OBJECT

 private:
  // Holds the loopback CA, key and certificate for every test. It is filled once in initTestCase
  // and removed with the test object.
  QTemporaryDir cert_dir;
  // Both the home and the hub are rebuilt in init and released in cleanup, so no state carries
  // over from one slot to the next.
  std::unique_ptr<HubHome> home;
  std::unique_ptr<TestHub> hub;

  // Tests call Create and Destroy on the class and reach the live instance only through this
  // pointer. Authed guards against it being null.
  static HubClient* Client() { return HubClient::hub_client; }
  // Connected and authenticated (the transport counts as connected before authentication).
  static bool Authed() {
    // A non-empty peer id marks finished authentication, because IsDisconnected is already false
    // once the transport is up.
    Sync::BaseConnection* connection = Client() ? Client()->GetConnection() : nullptr;
    return connection && !connection->IsDisconnected() && !connection->GetPeerId().isEmpty();
  }

  // The 100 ms reconnect interval lets tests that drop or refuse the link see several retries
  // within their 10 s waits. Every other field keeps the Settings defaults.
  HubClient::Settings FastSettings() const {
    HubClient::Settings settings;
    settings.reconnect_interval_ms = 100;
    settings.connect_timeout_ms = 5000;
    return settings;
  }

  // Writes the workstation's hub section: loopback with hub->port and device uid "ws-1", which the
  // hub-side checks in the tests are keyed on. init calls it after the hub has started.
  void Configure(const QVariantMap& extra = QVariantMap()) {
    QVariantMap hub_section{{QStringLiteral("url"), QStringLiteral("127.0.0.1:%1").arg(hub->port)},
                            {QStringLiteral("device_uid"), QStringLiteral("ws-1")}};
    // Extra keys are inserted over the defaults by key, e.g. Verification adds tls_insecure
    // without touching url or device_uid.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) hub_section.insert(it.key(), it.value());
    home->SetHub(hub_section);
  }

  // Create returns before any connection exists, so this waits up to 10 s for authentication and
  // returns false if it never comes.
  bool StartClient(const HubClient::Settings& settings) {
    HubClient::Create(settings);
    return QTest::qWaitFor([]() { return Authed(); }, 10000);
  }

  // Waits until every request sent so far has been answered: a marker query goes to the end of
  // the "ostrel" queue and comes back last.
  bool Drain() {
    // The spy is made before the request so that an answer arriving during RRRequest cannot be
    // missed.
    QSignalSpy responses(Client(), &HubClient::OnRRResponse);
    // The marker carries no uid, so it takes the default channel. The hub has nothing at /drain
    // and answers it with a 404. An empty id ends the wait at once with false.
    const QString id =
        Client()->RRRequest(QVariantMap{{QStringLiteral("url"), QStringLiteral("/drain")}}).toString();
    if (id.isEmpty()) return false;
    return QTest::qWaitFor(
        [&]() {
          // Scans every answer seen so far for the 404 that the unknown /drain path brings back.
          for (const QList<QVariant>& args : responses)
            if (args.at(0).toMap().value(QStringLiteral("code")) == QLatin1String("404")) return true;
          return false;
        },
        10000);
  }

  // Lines logged since the test began.
  LogTail log_tail;
  // Searches only the lines logged since log_tail.Mark() in init, so messages from earlier tests
  // cannot satisfy a check.
  bool LogContains(const QString& text) const { return log_tail.Contains(text); }

  // Whether the workstation's journal database still holds unsent rows of the journal.
  static bool HubJournalRowsLeft(const QByteArray& journal) {
    // Opens a second store on the same home path the client uses. A failed open or read also
    // returns true, so a broken store reads as rows left and a QTRY wait on the negation keeps
    // failing rather than passing.
    HubJournalStore store;
    Sync::JournalRowList rows;
    return !store.Open(config.home_path) || !store.ReadJournalRows(journal, rows) || !rows.isEmpty();
  }

  // Index 2 of a RequestServed emission is the request's parameter map. The url must match
  // exactly, so "a.html" counts neither "/a.html" nor a full page URL.
  int RequestsFor(const QSignalSpy& served, const QString& url) const {
    int count = 0;
    for (const QList<QVariant>& args : served)
      if (args.at(2).toMap().value(QStringLiteral("url")).toString() == url) ++count;
    return count;
  }

  // Goes through the client's own request factory as a GET, with an optional body. The test object
  // is the parent, but tests delete each reply themselves once they have read it.
  QNetworkReply* Get(const QString& url, const QByteArray& body = QByteArray()) {
    return Client()->CreateNetworkRequest(QNetworkAccessManager::GetOperation, QNetworkRequest(QUrl(url)),
                                          body, this);
  }

 private slots:
  void initTestCase() {
    // Enlarges the kept message list so that a whole test's output stays available to LogTail.
    Log::log.SetLogMessageListSize(5000);
    QString error;
    // The certificates are made once for all tests. A failure prints the generator's error text.
    QVERIFY2(MakeLoopbackCerts(cert_dir.path(), &error), qPrintable(error));
  }

  void init() {
    // The mark comes first, so messages logged while the home and hub start are inside the tail.
    log_tail.Mark();
    home.reset(new HubHome);
    // The hub must be running before TrustHub and Configure, which use its certificate directory
    // and its port.
    hub.reset(new TestHub(cert_dir.path()));
    QVERIFY(hub->Start());
    // TrustHub puts the hub's CA into the home as cacert.pem. Verification deletes that file to
    // make the CA unknown.
    QVERIFY(home->TrustHub(cert_dir.path()));
    Configure();
  }

  // The client goes first, while the hub and home it uses still exist. The device map is destroyed
  // only if a test created it and left it alive.
  void cleanup() {
    HubClient::Destroy();
    hub.reset();
    if (DeviceMap::device_map) DeviceMap::Destroy();
    CheatFactory::Destroy();
    home.reset();
  }

  // --- identity and trust ---------------------------------------------------------------------

  void TokenIssuedOnceAndReused() {
    QSignalSpy authorized(hub->server.get(), &HubServer::DeviceAuthorized);
    QVERIFY(StartClient(FastSettings()));
    // The token is stored under the "hub" parameter, keyed by the current address (host:port).
    // DebugOverrideAddress relies on this keying.
    const QVariant stored = Storage::storage->GetParam(QStringLiteral("hub"), Client()->GetCurrentUrl());
    const QString token = stored.toMap().value(QStringLiteral("token")).toString();
    QVERIFY(!token.isEmpty());
    QCOMPARE(Client()->GetToken(), token.toLatin1());
    // The hub keeps the same token for "ws-1", so both sides agree after the first start.
    QCOMPARE(hub->store.CheckToken(QStringLiteral("ws-1"), token.toLatin1()), HubStore::TOKEN_MATCH);

    // A second start of the workstation, and a restarted hub: the same token is accepted.
    HubClient::Destroy();
    // Restarting the hub checks that its store keeps the token, not just its memory.
    hub->Stop();
    QVERIFY(hub->Start());
    QSignalSpy again(hub->server.get(), &HubServer::DeviceAuthorized);
    QVERIFY(StartClient(FastSettings()));
    // Exactly one authorization: the stored token is accepted on the first try, with no new issue.
    QCOMPARE(again.count(), 1);
    // The client still holds the first token, so the hub issued no replacement.
    QCOMPARE(Client()->GetToken(), token.toLatin1());

    // Another workstation claiming that uid without the token is refused.
    HubClient::Destroy();
    // Clearing the parameter drops the stored token, so the new client claims "ws-1", which
    // already has a token, without one.
    Storage::storage->ClearParam(QStringLiteral("hub"));
    MessageCapture messages(MessageCapture::FORWARD_ABOVE_DEBUG);
    HubClient::Create(FastSettings());
    // Captures messages above debug level so the hub's refusal text can be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(messages.Contains(QStringLiteral("presented a wrong token; refused")), 10000);
    QVERIFY(!Authed());
    // Still one: the refused client was never authorized.
    QCOMPARE(again.count(), 1);
  }

  // trust keeps the CA in the home, insecure sets tls_insecure, and connects is whether
  // authentication is expected.
  void Verification_data() {
    QTest::addColumn<bool>("trust");
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<bool>("connects");
    QTest::newRow("hub CA trusted") << true << false << true;
    QTest::newRow("unknown CA") << false << false << false;
    QTest::newRow("unknown CA, verification off") << false << true << true;
  }
  void Verification() {
    QFETCH(bool, trust);
    QFETCH(bool, insecure);
    QFETCH(bool, connects);
    // Removing the home's copy of the CA makes the hub's certificate unknown to the client.
    if (!trust) QVERIFY(QFile::remove(home->dir.filePath(QStringLiteral("cacert.pem"))));
    Configure({{QStringLiteral("tls_insecure"), insecure}});
    QSignalSpy authorized(hub->server.get(), &HubServer::DeviceAuthorized);
    MessageCapture messages(MessageCapture::FORWARD_ABOVE_DEBUG);
    HubClient::Create(FastSettings());
    if (connects) {
      QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    } else {
      // It keeps trying, and never gets through.
      QTRY_VERIFY_WITH_TIMEOUT(messages.Count(QStringLiteral("refused the certificate")) >= 2, 10000);
      QVERIFY(!Authed());
      QCOMPARE(authorized.count(), 0);
    }
  }

  // --- the cache ----------------------------------------------------------------------------------

  void CacheDownload() {
    hub->WriteFile(QStringLiteral("a.html"), "<html>a</html>");
    hub->WriteFile(QStringLiteral("js/b.js"), "var b;");
    hub->WriteFile(QStringLiteral("c.css"), "body{}");
    // The group holds a.html twice, and the first entry (revision 1) is kept. One entry has no
    // path and is skipped. c.css has no revision and keeps an empty one. That leaves three files.
    hub->webapp->index_override =
        "<cache><group><file path=\"a.html\" revision=\"1\"/><file path=\"a.html\" revision=\"2\"/></group>"
        "<file path=\"js/b.js\" revision=\"3\"/><file revision=\"4\"/><file path=\"c.css\"/></cache>";
    QSignalSpy served(hub->server.get(), &HubServer::RequestServed);
    HubClient::Create(FastSettings());
    int served_at_ready = -1;
    // Records how many requests the hub had served at the moment the signal fires, to prove the
    // signal comes after the last file.
    connect(Client(), &HubClient::OnCacheReady, this, [&]() { served_at_ready = served.count(); });
    QSignalSpy ready(Client(), &HubClient::OnCacheReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
    // The index and three files, each fetched once, and the signal only after the last one.
    QCOMPARE(served_at_ready, 4);
    QCOMPARE(RequestsFor(served, QStringLiteral("a.html")), 1);
    // The expected text is matched exactly as the client logs it.
    QVERIFY(LogContains(QStringLiteral("ignore duplicat cache path \"a.html\"")));
    QVERIFY(LogContains(QStringLiteral("Wrong file description in cache index: no path, skip")));
    QVERIFY(LogContains(QStringLiteral("no revision, use empty revision")));

    const HubClient::CachedFileMap downloaded = Client()->GetDownloadedCache();
    // The keys come sorted. The duplicate a.html keeps revision "1" from its first entry.
    QCOMPARE(downloaded.keys(), (QStringList{"a.html", "c.css", "js/b.js"}));
    QCOMPARE(downloaded.value(QStringLiteral("a.html")).revision, QStringLiteral("1"));
    QCOMPARE(downloaded.value(QStringLiteral("c.css")).revision, QString());
    QCOMPARE(downloaded.value(QStringLiteral("js/b.js")).content, QByteArray("var b;"));
    // Served only once applied.
    QVERIFY(Client()->GetCurrentCache().isEmpty());
    QCOMPARE(Client()->GetCachedFile(QStringLiteral("a.html")), QVariant(false));
    Client()->ApplyDownloadedCache();
    QCOMPARE(Client()->GetCachedFile(QStringLiteral("a.html")).toString(), QStringLiteral("<html>a</html>"));
    // GetCachedFile takes the key as stored, so a leading slash misses. Page requests strip
    // leading slashes first (see PageRequests).
    QCOMPARE(Client()->GetCachedFile(QStringLiteral("/a.html")), QVariant(false));  // the key has no slash
    // Applying does not emit OnCacheReady again.
    QCOMPARE(ready.count(), 1);
  }

  // Each row pairs a bad index with the log text it must cause. The limit of three files set in
  // the test makes the four-path index too large.
  void BadCacheIndexKeepsTheServedCache_data() {
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<QString>("message");
    QTest::newRow("not xml") << QByteArray("this is not xml <<<") << "Failed to parse cache index";
    QTest::newRow("empty") << QByteArray("") << "Failed to parse cache index";
    QTest::newRow("no valid file") << QByteArray("<cache><file/><file revision=\"1\"/></cache>")
                                   << "no path, skip";
    QTest::newRow("too many files") << QByteArray(
                                           "<cache><file path=\"x1\"/><file path=\"x2\"/>"
                                           "<file path=\"x3\"/><file path=\"x4\"/></cache>")
                                    << "more than";
    // The size argument keeps the embedded NUL bytes, so all ten bytes are served.
    QTest::newRow("binary") << QByteArray("\x00\x01\xff<cache>", 10) << "Failed to parse cache index";
  }
  void BadCacheIndexKeepsTheServedCache() {
    QFETCH(QByteArray, index);
    QFETCH(QString, message);
    hub->WriteFile(QStringLiteral("a.html"), "<html>a</html>");
    HubClient::Settings settings = FastSettings();
    settings.max_cache_files = 3;
    HubClient::Create(settings);
    QSignalSpy ready(Client(), &HubClient::OnCacheReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
    // The first, good cache is applied, so it is the one being served when the bad index arrives.
    Client()->ApplyDownloadedCache();

    // The next connection brings a bad index.
    hub->webapp->index_override = index;
    // Dropping the link makes the client reconnect and fetch the index again, which is now the
    // override.
    hub->server->DropConnection("ws-1");
    // Waiting first for the link to go down keeps the next Authed check from being met by the old
    // connection.
    QTRY_VERIFY_WITH_TIMEOUT(!Authed(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    // Drain ensures the bad index has been fetched and handled before the log is checked.
    QVERIFY(Drain());
    QVERIFY(LogContains(message));
    // No new OnCacheReady: a failed index does not announce a download.
    QCOMPARE(ready.count(), 1);
    QCOMPARE(Client()->GetCachedFile(QStringLiteral("a.html")).toString(), QStringLiteral("<html>a</html>"));
    Client()->ApplyDownloadedCache();  // nothing was downloaded: applying empties the cache
    QVERIFY(Client()->GetDownloadedCache().isEmpty());
  }

  void CacheOverTheSizeLimitIsAbandoned() {
    // Together the two files come to 6000 bytes, over the 4000-byte limit, though either one alone
    // would fit.
    hub->WriteFile(QStringLiteral("a.bin"), QByteArray(3000, 'a'));
    hub->WriteFile(QStringLiteral("b.bin"), QByteArray(3000, 'b'));
    HubClient::Settings settings = FastSettings();
    settings.max_cache_bytes = 4000;
    HubClient::Create(settings);
    QSignalSpy ready(Client(), &HubClient::OnCacheReady);
    QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(LogContains(QStringLiteral("download abandoned")), 10000);
    QVERIFY(Drain());  // the files' queries were queued before the marker: all answered now
    // No OnCacheReady and nothing kept: the whole download is abandoned, not just the file that
    // went over the limit.
    QCOMPARE(ready.count(), 0);
    QVERIFY(Client()->GetDownloadedCache().isEmpty());
  }

  // --- page requests ------------------------------------------------------------------------------

  void PageRequests() {
    hub->WriteFile(QStringLiteral("a.html"), "<html>a</html>");
    hub->WriteFile(QStringLiteral("page.html"), "<html>page</html>");
    // Only a.html is cached. page.html and missing.html have to come from the hub.
    hub->webapp->index_override = "<cache><file path=\"a.html\" revision=\"1\"/></cache>";
    QSignalSpy served(hub->server.get(), &HubServer::RequestServed);
    HubClient::Create(FastSettings());
    QSignalSpy ready(Client(), &HubClient::OnCacheReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
    Client()->ApplyDownloadedCache();
    // The count before the page requests, used to prove that cached paths never reach the hub.
    const int before = served.count();

    // A cached path: from memory while connected, leading slashes ignored, finished only once the
    // caller holds the reply.
    for (const QString& url :
         {QStringLiteral("http://ostrel.local/a.html"), QStringLiteral("http://ostrel.local///a.html")}) {
      // Even a reply answered from memory is unfinished when Get returns, so a spy on finished
      // made after the call still sees it.
      QNetworkReply* reply = Get(url);
      QVERIFY(!reply->isFinished());
      QSignalSpy finished(reply, &QNetworkReply::finished);
      QVERIFY(finished.wait(2000));
      QCOMPARE(reply->error(), QNetworkReply::NoError);
      QCOMPARE(reply->readAll(), QByteArray("<html>a</html>"));
      delete reply;
    }
    // Neither cached URL, with or without extra slashes, caused a hub request.
    QCOMPARE(served.count(), before);

    // An uncached path goes to the hub with the whole URL and comes back with its content type.
    QNetworkReply* reply = Get(QStringLiteral("http://ostrel.local/page.html?x=1"), "body");
    // The reply stays in the client's pending set until the hub answers.
    QCOMPARE(Client()->PendingReplyCount(), 1);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->rawHeader("Content-Type"), QByteArray("text/html; charset=utf-8"));
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toInt(), 17);
    QCOMPARE(reply->readAll(), QByteArray("<html>page</html>"));
    QCOMPARE(served.last().at(2).toMap().value(QStringLiteral("url")).toString(),
             QStringLiteral("http://ostrel.local/page.html?x=1"));
    QCOMPARE(Client()->PendingReplyCount(), 0);
    delete reply;

    // A path the hub does not have fails with its status.
    reply = Get(QStringLiteral("http://ostrel.local/missing.html"));
    QSignalSpy failed(reply, &QNetworkReply::finished);
    QVERIFY(failed.wait(5000));
    // The hub's 404 becomes ContentNotFoundError on the reply, with the status code kept as an
    // attribute.
    QCOMPARE(reply->error(), QNetworkReply::ContentNotFoundError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    delete reply;

    // A reply dropped before its answer leaves the pending set; the late answer is swallowed.
    QSignalSpy script(Client(), &HubClient::OnRRResponse);
    // The reply is deleted as soon as it is made, and this alone takes it out of the pending set.
    delete Get(QStringLiteral("http://ostrel.local/page.html"));
    QCOMPARE(Client()->PendingReplyCount(), 0);
    QVERIFY(Drain());
    QCOMPARE(script.count(), 1);  // the marker alone
  }

  // A link that blinks while the page waits: the page's abandoned queries never reach the hub,
  // one index is fetched, and the start page is reloaded once.
  void OneCacheDownloadPerBlinkingLink() {
    hub->WriteFile(QStringLiteral("a.html"), "<html>a</html>");
    hub->WriteFile(QStringLiteral("keep.html"), "<html>keep</html>");
    hub->webapp->index_override = "<cache><file path=\"a.html\" revision=\"1\"/></cache>";
    // The hub is down when the client is created, so everything below is queued while the link is
    // down.
    hub->Stop();
    HubClient::Create(FastSettings());
    QSignalSpy ready(Client(), &HubClient::OnCacheReady);
    // Fifty queries with bodies, each abandoned at once. None may reach the hub once it is back.
    for (int i = 0; i < 50; ++i)
      delete Get(QStringLiteral("http://ostrel.local/gone%1.html").arg(i), "POST body");
    QNetworkReply* kept = Get(QStringLiteral("http://ostrel.local/keep.html"));
    QSignalSpy kept_finished(kept, &QNetworkReply::finished);
    // The spy and the drop handler are attached after Start, as in the other tests that restart
    // the hub.
    QVERIFY(hub->Start());
    QSignalSpy served(hub->server.get(), &HubServer::RequestServed);
    // The hub loses the link twice while it answers the page's query, before the index.
    int drops = 0;
    // Drops the link on the first two times keep.html is served. The client must send it again
    // each time, while still fetching the index only once.
    connect(hub->server.get(), &HubServer::RequestServed, this,
            [this, &drops](QString, QString, QVariantMap params, int) {
              if (drops < 2 &&
                  params.value(QStringLiteral("url")).toString().endsWith(QLatin1String("keep.html"))) {
                ++drops;
                hub->server->DropConnection("ws-1");
              }
            });
    // 15 s covers two drops and reconnections at the 100 ms interval.
    QVERIFY(kept_finished.wait(15000));
    QCOMPARE(kept->readAll(), QByteArray("<html>keep</html>"));
    delete kept;
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
    QVERIFY(Drain());
    QCOMPARE(drops, 2);
    // One index fetch across the three connections the link went through.
    QCOMPARE(RequestsFor(served, QStringLiteral("/cache.xml")), 1);
    for (int i = 0; i < 50; ++i)
      QCOMPARE(RequestsFor(served, QStringLiteral("http://ostrel.local/gone%1.html").arg(i)), 0);
    QCOMPARE(ready.count(), 1);
  }

  void ReloadOnlyForAChangedCache() {
    hub->WriteFile(QStringLiteral("a.html"), "<html>a</html>");
    hub->webapp->index_override = "<cache><file path=\"a.html\" revision=\"1\"/></cache>";
    QVERIFY(StartClient(FastSettings()));
    QSignalSpy ready(Client(), &HubClient::OnCacheReady);
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
    Client()->ApplyDownloadedCache();

    // The same files again after a reconnection: no reload.
    QSignalSpy served(hub->server.get(), &HubServer::RequestServed);
    // After the reconnection the client downloads a.html again and compares it with what it
    // serves. It finds it unchanged and emits nothing.
    hub->server->DropConnection("ws-1");
    QTRY_COMPARE_WITH_TIMEOUT(RequestsFor(served, QStringLiteral("a.html")), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(LogContains(QStringLiteral("hub cache unchanged")), 5000);
    QCOMPARE(ready.count(), 1);

    // A changed file: reload.
    hub->WriteFile(QStringLiteral("a.html"), "<html>a, changed</html>");
    hub->server->DropConnection("ws-1");
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, 10000);
    Client()->ApplyDownloadedCache();
    QCOMPARE(Client()->GetCachedFile(QStringLiteral("a.html")).toString(),
             QStringLiteral("<html>a, changed</html>"));
  }

  void RequestWithoutHub() {
    // An empty hub section leaves the client unused, with no connection attempts.
    home->SetHub(QVariantMap());
    HubClient::Create(FastSettings());
    QVERIFY(!Client()->IsUsed());
    QNetworkReply* reply = Get(QStringLiteral("http://ostrel.local/index.html"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The reply still finishes asynchronously, within 1 s, with 503 and a non-empty body.
    QVERIFY(finished.wait(1000));
    QCOMPARE(reply->error(), QNetworkReply::ServiceUnavailableError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
    QVERIFY(!reply->readAll().isEmpty());
    delete reply;
  }

  void PendingRequestAnsweredAfterReconnection() {
    hub->WriteFile(QStringLiteral("page.html"), "<html>page</html>");
    hub->Stop();
    // Captures the client's connection failures so the test can count them.
    MessageCapture messages(MessageCapture::FORWARD_ABOVE_DEBUG);
    HubClient::Create(FastSettings());
    QNetworkReply* reply = Get(QStringLiteral("http://ostrel.local/page.html"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Two connection attempts fail while the request waits.
    QTRY_VERIFY_WITH_TIMEOUT(messages.Count(QStringLiteral("failed to connect")) >= 2, 10000);
    QCOMPARE(finished.count(), 0);
    QVERIFY(hub->Start());
    // The queued request goes out on the first connection after the hub is back.
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->readAll(), QByteArray("<html>page</html>"));
    delete reply;

    // Lost while waiting: sent again on the next connection.
    HubClient::Destroy();
    HubClient::Create(FastSettings());
    QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    bool dropped = false;
    connect(hub->server.get(), &HubServer::RequestServed, this,
            [this, &dropped](QString, QString, QVariantMap params, int) {
              if (!dropped &&
                  params.value(QStringLiteral("url")).toString().endsWith(QLatin1String("page.html"))) {
                dropped = true;
                hub->server->DropConnection("ws-1");
              }
            });
    reply = Get(QStringLiteral("http://ostrel.local/page.html"));
    QSignalSpy again(reply, &QNetworkReply::finished);
    QVERIFY(again.wait(10000));
    // dropped being true proves the first try was cut, so the content came from the resend.
    QVERIFY(dropped);
    QCOMPARE(reply->readAll(), QByteArray("<html>page</html>"));
    delete reply;
  }

  // Three peers that pass TLS: silent, bytes that are not XML, and XML with messages that do not
  // fit the protocol.
  void MisbehavingHub_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("silent") << QByteArray();
    QTest::newRow("not xml") << QByteArray("\x01\x02 <<<>>> &&& </nope>");
    QTest::newRow("wrong messages") << QByteArray(
        "<?xml version = '1.0' encoding = 'utf-8'?><stream:stream><auth_response/>"
        "<sync_response uid=\"ostrel\" idx=\"1\" type=\"rr\"/><foo><bar>");
  }
  void MisbehavingHub() {
    QFETCH(QByteArray, answer);
    hub->WriteFile(QStringLiteral("page.html"), "<html>page</html>");
    hub->Stop();
    // The bad peer takes the hub's port after the hub stops and uses the same certificate, so the
    // client connects to it as it would to the hub.
    BadHub bad(cert_dir.path(), answer);
    QVERIFY(bad.listen(QHostAddress::LocalHost, hub->port));
    HubClient::Settings settings = FastSettings();
    // Short response and keep-alive timeouts make the client give up on the peer quickly enough
    // for several attempts within 10 s.
    settings.timings.response_timeout = 300;
    settings.timings.ka_wait_timeout = 600;
    HubClient::Create(settings);
    QNetworkReply* reply = Get(QStringLiteral("http://ostrel.local/page.html"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Dropped and tried again, never authenticated, the page request kept.
    QTRY_VERIFY_WITH_TIMEOUT(bad.connections >= 2, 10000);
    QVERIFY(!Authed());
    QCOMPARE(finished.count(), 0);
    // The page request survives every drop and stays pending.
    QCOMPARE(Client()->PendingReplyCount(), 1);

    // Closing frees the port before the real hub starts on it.
    bad.close();
    QVERIFY(hub->Start());
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->readAll(), QByteArray("<html>page</html>"));
    delete reply;
  }

  // --- status ----------------------------------------------------------------------------------------

  void StatusTree() {
    // The variable is set only around Create and unset right after, so only what Create reads sees
    // it.
    qputenv("OSTREL_PRINTER_FAKE", "1");
    CheatFactory::Create();
    qunsetenv("OSTREL_PRINTER_FAKE");
    // These counters and the cash box amount are seeded in storage. They appear in the tree as
    // cheques 7, cheques_length 1234 and amount 750.
    Storage::storage->SetParam(
        QStringLiteral("fake_printer"),
        QVariantMap{{QStringLiteral("total_cheques"), 7}, {QStringLiteral("total_cheque_length"), 1234}});
    Storage::storage->SetParam(QStringLiteral("cashbox"), QStringLiteral("total_amount"), 750);
    PortMap ports;
    DeviceTable table;
    // Drivers are registered into the table before the device map is created from it.
    RegisterPrinterDrivers(&table);
    DeviceMap::Create(ports, table);
    DeviceMap::device_map->Start();

    QSignalSpy trees(hub->server.get(), &HubServer::TreeReceived);
    QVERIFY(StartClient(FastSettings()));
    QTRY_VERIFY_WITH_TIMEOUT(!trees.isEmpty(), 5000);
    // The hub's copy of the "devices" tree for "ws-1", as received.
    const Sync::OV tree = hub->server->GetTree("ws-1", "devices");
    QCOMPARE(tree.childrens.value("software").values.value("version"), QByteArray("1.41"));
    const Sync::OV printer = tree.childrens.value("printer");
    QCOMPARE(printer.values.value("cheques"), QByteArray("7"));
    QCOMPARE(printer.values.value("cheques_length"), QByteArray("1234"));
    QCOMPARE(tree.childrens.value("cashbox").values.value("amount"), QByteArray("750"));
    // No node for a device class that nothing here created.
    QVERIFY(!tree.childrens.contains("cash_validator"));
    // The hub writes it with its next commit; a new hub process reads it from there.
    QTRY_VERIFY_WITH_TIMEOUT(hub->store.GetDeviceTrees().value(0).tree.contains(QStringLiteral("cheques=7")),
                             5000);
    hub->Stop();
    QVERIFY(hub->Start());
    // A restarted hub returns the very tree it received, read back from its store.
    QCOMPARE(hub->server->GetTree("ws-1", "devices"), tree);
    DeviceMap::Destroy();
  }

  // A storage file found damaged is the cash box's error in the status, and goes from it once
  // the operator has cleared it and the box was collected.
  void StatusTreeShowsDamagedStorage() {
    // Serializes a valid storage holding a cash box amount of 750, then writes it one byte short
    // so that Load finds it damaged.
    const QByteArray good =
        VariantFile::Serialize({{QStringLiteral("cashbox"), QVariantMap{{"total_amount", 750u}}}});
    {
      QFile file(Storage::storage->Path());
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(good.left(good.size() - 1));
    }
    Storage::storage->Load();
    PortMap ports;
    DeviceMap::Create(ports, DeviceTable());
    DeviceMap::device_map->Start();
    CashBox* cashbox = DeviceMap::device_map->GetCashBox();
    // The tree later shows 300, not 750 + 300, so the amount in the truncated file was not taken
    // over.
    QVERIFY(cashbox->AddAmount(300));

    QSignalSpy trees(hub->server.get(), &HubServer::TreeReceived);
    HubClient::Settings settings = FastSettings();
    // Short debounce delays make the status change show up at the hub within the 5 s waits.
    settings.short_delay_ms = 10;
    settings.long_delay_ms = 50;
    QVERIFY(StartClient(settings));
    QTRY_VERIFY_WITH_TIMEOUT(!trees.isEmpty(), 5000);
    Sync::OV node = hub->server->GetTree("ws-1", "devices").childrens.value("cashbox");
    QCOMPARE(node.values.value("amount"), QByteArray("300"));
    QCOMPARE(node.values.value("error"), QByteArray("storage_damaged"));

    // Both steps come before the wait: the error leaves the tree only after the latch is cleared
    // and the collection is complete.
    DeviceMap::device_map->ClearLatchedErrors();
    QVERIFY(cashbox->CompleteCollection(300));
    QTRY_VERIFY_WITH_TIMEOUT(
        hub->server->GetTree("ws-1", "devices").childrens.value("cashbox").values.value("error").isEmpty(),
        5000);
    DeviceMap::Destroy();
  }

  // For two changes 200 ms apart the short delay runs from the last one, so publication is due
  // near 600 ms, accepted from 560 to 1300. Ten steady changes keep restarting the short delay, so
  // the long delay publishes near 1200 ms (1120 to 1900), and the changes after that start a
  // second burst.
  void StatusDebounce_data() {
    QTest::addColumn<int>("changes");
    QTest::addColumn<int>("spacing");
    QTest::addColumn<int>("earliest");  // after the first change
    QTest::addColumn<int>("latest");
    QTest::addColumn<int>("trees_expected");  // published in all
    // short 400 ms, long 1200 ms
    // (timers may fire a little early: coarse timers have a 5 % slack)
    QTest::newRow("two changes") << 2 << 200 << 200 + 400 - 40 << 200 + 400 + 700 << 1;
    // the changes after the first publication (1400 to 1800 ms) are the next burst
    QTest::newRow("steady changes") << 10 << 200 << 1200 - 80 << 1200 + 700 << 2;
  }
  void StatusDebounce() {
    QFETCH(int, changes);
    QFETCH(int, spacing);
    QFETCH(int, earliest);
    QFETCH(int, latest);
    QFETCH(int, trees_expected);
    HubClient::Settings settings = FastSettings();
    settings.short_delay_ms = 400;
    settings.long_delay_ms = 1200;
    QVERIFY(StartClient(settings));
    QSignalSpy trees(hub->server.get(), &HubServer::TreeReceived);
    // The tree sent on connection is awaited, stragglers get 100 ms, and the spy is cleared so
    // that only trees caused by the burst are counted.
    QTRY_VERIFY_WITH_TIMEOUT(!trees.isEmpty(), 5000);  // published on connection
    QTest::qWait(100);
    trees.clear();

    QElapsedTimer clock;
    clock.start();
    qint64 published = -1;
    // Keeps the elapsed time of the first tree after the burst began. Later trees leave it
    // unchanged.
    connect(hub->server.get(), &HubServer::TreeReceived, this, [&]() {
      if (published < 0) published = clock.elapsed();
    });
    for (int i = 0; i < changes; ++i) {
      Client()->DeviceStateChanged();
      // No wait after the last change, so the timing is measured from the burst's true end.
      if (i + 1 < changes) QTest::qWait(spacing);
    }
    QTRY_VERIFY_WITH_TIMEOUT(published >= 0, 5000);
    QVERIFY2(published >= earliest && published <= latest, qPrintable(QString::number(published)));
    // One more second catches any extra publication before the count is checked.
    QTest::qWait(1000);
    QCOMPARE(trees.count(), trees_expected);
  }

  // --- cash events -----------------------------------------------------------------------------------

  void CashEventReachesTheHubOnce() {
    QVERIFY(StartClient(FastSettings()));
    QSignalSpy rows(hub->server.get(), &HubServer::JournalRowReceived);
    // The hub drops the connection while it handles the row: the acknowledgement is lost and
    // the row comes again on the next connection.
    bool dropped = false;
    // Drops the link on the first row received. The hub has the row but the client never gets the
    // acknowledgement, so it sends the row again and the hub must keep it once.
    connect(hub->server.get(), &HubServer::JournalRowReceived, this, [&]() {
      if (!dropped) {
        dropped = true;
        hub->server->DropConnection("ws-1");
      }
    });
    CashEvent event;
    event.type = CashEvent::BILL;
    event.operation = CashEvent::ACCEPT;
    event.result = CashEvent::OK;
    event.amount = 100;
    event.device_uid = QStringLiteral("cash:0");
    event.time = 1700000000;
    Client()->OnCashEvent(event);
    QTRY_VERIFY_WITH_TIMEOUT(dropped, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    // Drain is a round trip on the connection: a row sent again before it has been stored.
    QVERIFY(Drain());
    const QList<HubStore::JournalRow> stored =
        hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events");
    // One stored row despite two deliveries.
    QCOMPARE(stored.size(), 1);
    // The enum fields arrive as numbers: BILL 1, ACCEPT 1, OK 0. Every value is a string.
    const QMap<QString, QString> expected{
        {"type", "1"},     {"operation", "1"},       {"result", "0"},
        {"amount", "100"}, {"device_uid", "cash:0"}, {"time", "1700000000"}};
    QCOMPARE(stored.at(0).fields, expected);
  }

  void CashEventSurvivesARestartWhileTheHubIsDown() {
    hub->Stop();
    HubClient::Create(FastSettings());
    CashEvent event;
    event.type = CashEvent::COIN;
    event.operation = CashEvent::CHARGE;
    event.result = CashEvent::FAILED;
    event.amount = 5;
    event.device_uid = QStringLiteral("coin:0");
    event.time = 1700000001;
    // The event and the collection row are written to the workstation's store while no hub is
    // reachable.
    Client()->OnCashEvent(event);
    Client()->AddSyncJournal(QStringLiteral("collections"));
    Client()->AddSyncJournalRow(QStringLiteral("collections"),
                                QVariantMap{{QStringLiteral("bill_amount"), 750}});
    HubClient::Destroy();  // the kiosk restarts before the hub is back

    // The restarted kiosk sends the collection although nothing registered that journal yet.
    HubClient::Create(FastSettings());
    QVERIFY(hub->Start());
    QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    QVERIFY(Drain());
    // Two rows in all: the cash event and the collection.
    QTRY_COMPARE_WITH_TIMEOUT(hub->store.GetJournalRows(QStringLiteral("ws-1")).size(), 2, 5000);
    const QList<HubStore::JournalRow> cash = hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events");
    QCOMPARE(cash.size(), 1);
    // COIN, CHARGE and FAILED arrive as 2, 2 and 1.
    QCOMPARE(cash.at(0).fields.value("type"), QStringLiteral("2"));
    QCOMPARE(cash.at(0).fields.value("operation"), QStringLiteral("2"));
    QCOMPARE(cash.at(0).fields.value("result"), QStringLiteral("1"));
    QCOMPARE(
        hub->store.GetJournalRows(QStringLiteral("ws-1"), "collections").value(0).fields.value("bill_amount"),
        QStringLiteral("750"));
  }

  // Card purchases reach the hub through the journal "card_purchases", which the purchase store
  // writes itself: a purchase recorded before the client was made (an earlier run), one recorded
  // while it runs and a settlement, each once.
  void CardPurchaseRowsReachTheHub() {
    // Opened on config.home_path, the same path HubJournalRowsLeft reads.
    CardPurchaseStore store;
    QVERIFY(store.Open(config.home_path));
    CardPurchase earlier;
    earlier.amount = 4200;
    earlier.device_uid = QStringLiteral("ingenico:0");
    earlier.approved = true;
    earlier.code = 0;
    // Recorded before the client exists. Record fills earlier.id, which the checks below use.
    QVERIFY(store.Record(earlier));
    QVERIFY(StartClient(FastSettings()));
    connect(&store, &CardPurchaseStore::Changed, Client(), &HubClient::TakeStoredCardPurchaseRows);
    CardPurchase now = earlier;
    // Resetting the id makes Record give the copy an id of its own.
    now.id = 0;
    now.amount = 990;
    now.approved = false;
    now.uncertain = true;
    QVERIFY(store.Record(now));
    // Settling for a receipt of 4200 picks the earlier purchase and returns its id.
    QCOMPARE(store.SettleForReceipt(4200), earlier.id);
    QTRY_COMPARE_WITH_TIMEOUT(hub->store.GetJournalRows(QStringLiteral("ws-1"), "card_purchases").size(), 3,
                              10000);
    // Taking the rows again sends nothing twice.
    Client()->TakeStoredCardPurchaseRows();
    QVERIFY(Drain());
    const QList<HubStore::JournalRow> rows =
        hub->store.GetJournalRows(QStringLiteral("ws-1"), "card_purchases");
    QCOMPARE(rows.size(), 3);
    QMap<QString, int> events;
    // Counts by event name plus id, e.g. "purchase" followed by earlier.id.
    for (const HubStore::JournalRow& row : rows) ++events[row.fields.value("event") + row.fields.value("id")];
    QCOMPARE(events.value(QStringLiteral("purchase") + QString::number(earlier.id)), 1);
    QCOMPARE(events.value(QStringLiteral("purchase") + QString::number(now.id)), 1);
    QCOMPARE(events.value(QStringLiteral("settled") + QString::number(earlier.id)), 1);
    // Acknowledged rows leave the workstation's store; the purchase records stay.
    QTRY_VERIFY_WITH_TIMEOUT(!HubJournalRowsLeft("card_purchases"), 10000);
    // Both purchase records remain. Only the uncertain one is still unsettled.
    QCOMPARE(store.All().size(), 2);
    QCOMPARE(store.Unsettled().size(), 1);
  }

  // A row that comes again after a later batch passes the library's previous-batch filter; the
  // hub still keeps it once, also after a restart of the hub.
  void RowResentAfterALaterBatchIsStoredOnce() {
    // Builds a row with the given idx and an "amount" field.
    auto row = [](const QByteArray& idx, const QByteArray& amount) {
      Sync::ParamMap params;
      params.Set("amount", amount);
      return Sync::Journal::JournalRow{idx, params};
    };
    QSignalSpy received(hub->server.get(), &HubServer::JournalRowReceived);
    {
      // Feeds batches to the server directly as device "ws-7", with no client. The third batch
      // repeats 10 and 10-1 after the batch holding 11, and adds 12.
      HubContext context(hub->server.get(), "ws-7");
      context.RecvJournalRowList("cash_events", "ws-7", {row("10", "100"), row("10-1", "50")});
      context.RecvJournalRowList("cash_events", "ws-7", {row("11", "20")});
      context.RecvJournalRowList("cash_events", "ws-7",
                                 {row("10", "100"), row("10-1", "50"), row("12", "5")});
    }
    {
      // A second context stands for a new connection, which repeats row 11.
      HubContext context(hub->server.get(), "ws-7");
      context.RecvJournalRowList("cash_events", "ws-7", {row("11", "20")});
    }
    QStringList stored;
    for (const HubStore::JournalRow& r : hub->store.GetJournalRows(QStringLiteral("ws-7"), "cash_events"))
      stored << r.idx + QLatin1Char('=') + r.fields.value(QStringLiteral("amount"));
    // Each row stored once, in first-arrival order. received = 4 shows that only new rows raise
    // the signal.
    QCOMPARE(stored, QStringList({"10=100", "10-1=50", "11=20", "12=5"}));
    QCOMPARE(received.count(), 4);
  }

  // --- script interface -----------------------------------------------------------------------------

  void ScriptQueries() {
    QVERIFY(StartClient(FastSettings()));
    QSignalSpy served(hub->server.get(), &HubServer::RequestServed);
    QSignalSpy responses(Client(), &HubClient::OnRRResponse);

    // A non-map argument and an unregistered uid are both refused with false. The latter is also
    // logged.
    QCOMPARE(Client()->RRRequest(QStringLiteral("not a map")), QVariant(false));
    QCOMPARE(Client()->RRRequest(QVariantMap{{QStringLiteral("uid"), QStringLiteral("nope")}}),
             QVariant(false));
    QVERIFY(LogContains(QStringLiteral("RR not found \"nope\"")));

    // Registering the same channel twice is harmless; the query below still works.
    Client()->AddSyncRR(QStringLiteral("chat"));
    Client()->AddSyncRR(QStringLiteral("chat"));
    const QVariant id = Client()->RRRequest(
        QVariantMap{{QStringLiteral("uid"), QStringLiteral("chat")},
                    {QStringLiteral("params"),
                     QVariantMap{{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), 2}}},
                    {QStringLiteral("content"), QStringLiteral("hello")}});
    // The first query on the channel gets id "0".
    QCOMPARE(id.toString(), QStringLiteral("0"));
    QTRY_COMPARE_WITH_TIMEOUT(responses.count(), 1, 5000);
    QVariantMap sent;
    // For RequestServed, index 1 is the channel uid and index 2 the parameters.
    for (const QList<QVariant>& args : served)
      if (args.at(1).toString() == QLatin1String("chat")) sent = args.at(2).toMap();
    // Parameter values are sent as strings (2 becomes "2"), and a named channel adds no "url".
    QCOMPARE(sent, (QVariantMap{{"a", "1"}, {"b", "2"}}));  // no "url"
    const QVariantMap chat = responses.last().at(0).toMap();
    QCOMPARE(chat.value(QStringLiteral("uid")).toString(), QStringLiteral("chat"));
    QCOMPARE(chat.value(QStringLiteral("query_id")).toString(), QStringLiteral("0"));
    // The hub answers an unknown channel with "Not found", with the code carried in params.
    QCOMPARE(chat.value(QStringLiteral("content")).toString(), QStringLiteral("Not found"));
    QCOMPARE(chat.value(QStringLiteral("params")).toMap().value(QStringLiteral("code")).toString(),
             QStringLiteral("404"));

    // Without "uid": the default channel, "/rr" when no url is given.
    Client()->RRRequest(QVariantMap{{QStringLiteral("content"), QStringLiteral("x")}});
    QTRY_COMPARE_WITH_TIMEOUT(responses.count(), 2, 5000);
    QCOMPARE(RequestsFor(served, QStringLiteral("/rr")), 1);
    QCOMPARE(served.last().at(2).toMap(), (QVariantMap{{"url", "/rr"}}));
    const QVariantMap plain = responses.last().at(0).toMap();
    // A default-channel answer is a flat map of code, content and success.
    QCOMPARE(plain, (QVariantMap{{"code", "404"}, {"content", "Not found"}, {"success", true}}));
  }

  void ScriptJournalsAndTrees() {
    QVERIFY(StartClient(FastSettings()));
    Client()->AddSyncJournal(QStringLiteral("visits"));
    Client()->AddSyncJournalRow(
        QStringLiteral("visits"),
        QVariantMap{{QStringLiteral("n"), 1}, {QStringLiteral("nested"), QVariantMap{{"x", 1}}}});
    Client()->AddSyncJournal(QStringLiteral("visits"));  // leaves the first journal in place
    Client()->AddSyncJournalRow(QStringLiteral("visits"), QVariantMap{{QStringLiteral("n"), 2}});
    // A row for a journal never added is logged and not sent.
    Client()->AddSyncJournalRow(QStringLiteral("unknown"), QVariantMap{{QStringLiteral("n"), 3}});
    QVERIFY(LogContains(QStringLiteral("sync journal not found \"unknown\"")));
    // A uid held by an object of another kind is not taken.
    Client()->AddSyncJournal(QStringLiteral("ostrel"));
    Client()->AddSyncJournalRow(QStringLiteral("ostrel"), QVariantMap{{QStringLiteral("n"), 4}});
    QVERIFY(LogContains(QStringLiteral("sync journal not found \"ostrel\"")));
    QTRY_COMPARE_WITH_TIMEOUT(hub->store.GetJournalRows(QStringLiteral("ws-1"), "visits").size(), 2, 5000);
    const QList<HubStore::JournalRow> rows = hub->store.GetJournalRows(QStringLiteral("ws-1"), "visits");
    // A nested map field is sent as an empty string.
    QCOMPARE(rows.at(0).fields, (QMap<QString, QString>{{"n", "1"}, {"nested", ""}}));
    QCOMPARE(rows.at(1).fields, (QMap<QString, QString>{{"n", "2"}}));

    // An update before AddSyncOvTree is logged as not found and dropped.
    Client()->UpdateSyncOvTree(QStringLiteral("screen"), QVariantMap());
    QVERIFY(LogContains(QStringLiteral("sync tree not found \"screen\"")));
    Client()->AddSyncOvTree(QStringLiteral("screen"));
    QSignalSpy trees(hub->server.get(), &HubServer::TreeReceived);
    // Two children share uid c1, and c2 has a "_childrens" that is not a list.
    Client()->UpdateSyncOvTree(
        QStringLiteral("screen"),
        QVariantMap{{"_uid", "top"},
                    {"mode", "sale"},
                    {"_childrens", QVariantList{QVariantMap{{"_uid", "c1"}, {"x", "2"}},
                                                QVariantMap{{"_uid", "c1"}, {"x", "3"}},
                                                QVariantMap{{"_uid", "c2"}, {"_childrens", "not a list"}}}}});
    QTRY_VERIFY_WITH_TIMEOUT(!trees.isEmpty(), 5000);
    const Sync::OV tree = hub->server->GetTree("ws-1", "screen");
    QCOMPARE(tree.values.value("mode"), QByteArray("sale"));
    // Children are keyed by uid and sorted, so the duplicate c1 collapses into one entry.
    QCOMPARE(tree.childrens.keys(), (QList<QByteArray>{"c1", "c2"}));
    QCOMPARE(tree.childrens.value("c1").values.value("x"), QByteArray("3"));  // the later child wins
    // A "_childrens" that is not a list stays an ordinary value.
    QCOMPARE(tree.childrens.value("c2").values.value("_childrens"), QByteArray("not a list"));
  }

  // A page's tree nested deeper than the hub accepts is refused when the page hands it over: the
  // hub would drop the link at every try, and what sorts after the tree would never go out.
  void TreeDepth_data() {
    QTest::addColumn<int>("levels");  // nodes below the root, each the only child of the one above
    QTest::addColumn<bool>("sent");
    // The deepest node carries a value: the request, one "ov" per level and its "v".
    QTest::newRow("at the limit") << Sync::BaseConnection::kMaxDepth - 2 << true;
    // Counting the request and the leaf's value, the first row sends 1 + (kMaxDepth - 2) + 1 =
    // kMaxDepth levels, which is accepted. This row is one more and is refused.
    QTest::newRow("one level more") << Sync::BaseConnection::kMaxDepth - 1 << false;
    QTest::newRow("thousands") << 5000 << false;
  }

  void TreeDepth() {
    QFETCH(int, levels);
    QFETCH(bool, sent);
    QVERIFY(StartClient(FastSettings()));
    Sync::BaseConnection* connection = Client()->GetConnection();
    // "a_deep" sorts before "z_rows", so a refused tree that blocked the link would also hold back
    // the journal row.
    Client()->AddSyncOvTree(QStringLiteral("a_deep"));  // goes out before the journal
    Client()->AddSyncJournal(QStringLiteral("z_rows"));
    QSignalSpy trees(hub->server.get(), &HubServer::TreeReceived);
    QVariantMap node{{QStringLiteral("_uid"), QStringLiteral("leaf")},
                     {QStringLiteral("x"), QStringLiteral("1")}};
    // Wraps the leaf levels - 1 times. For levels = 3 the chain is root, n1, n2, leaf: three nodes
    // below the root.
    for (int i = levels - 1; i > 0; --i)
      node = QVariantMap{{QStringLiteral("_uid"), QStringLiteral("n%1").arg(i)},
                         {QStringLiteral("_childrens"), QVariantList{node}}};
    Client()->UpdateSyncOvTree(QStringLiteral("a_deep"),
                               QVariantMap{{QStringLiteral("_childrens"), QVariantList{node}}});
    Client()->AddSyncJournalRow(QStringLiteral("z_rows"), QVariantMap{{QStringLiteral("n"), 1}});
    // The rest of the link flows either way, on the same connection.
    QTRY_COMPARE_WITH_TIMEOUT(hub->store.GetJournalRows(QStringLiteral("ws-1"), "z_rows").size(), 1, 5000);
    QVERIFY(Drain());
    // Same connection pointer: refusing the tree did not cost the link.
    QCOMPARE(Client()->GetConnection(), connection);
    QVERIFY(Authed());
    QCOMPARE(LogContains(QStringLiteral("sync tree too deep, not sent: \"a_deep\"")), !sent);
    int received = 0;
    for (const QList<QVariant>& args : trees)
      if (args.at(1).toString() == QLatin1String("a_deep")) ++received;
    QCOMPARE(received, sent ? 1 : 0);
    if (!sent) return;
    Sync::OV tree = hub->server->GetTree("ws-1", "a_deep");
    int depth = 0;
    // Follows the only child down to the leaf, counting levels.
    while (!tree.childrens.isEmpty()) {
      const Sync::OV child = tree.childrens.first();
      tree = child;
      ++depth;
    }
    QCOMPARE(depth, levels);
    QCOMPARE(tree.values.value("x"), QByteArray("1"));
  }

  // The workstation's own objects cannot be taken over by the page: no forged cash row, no
  // device status written by a script, no query on the workstation's own channel.
  void ScriptCannotTakeBuiltInObjects() {
    QVERIFY(StartClient(FastSettings()));
    QSignalSpy trees(hub->server.get(), &HubServer::TreeReceived);
    // Four uids the workstation keeps for itself. Each must refuse every kind of script object.
    for (const QString& uid : {QStringLiteral("cash_events"), QStringLiteral("devices"),
                               QStringLiteral("ostrel"), QStringLiteral("card_purchases")}) {
      Client()->AddSyncJournal(uid);
      Client()->AddSyncOvTree(uid);
      Client()->AddSyncRR(uid);
      Client()->AddSyncJournalRow(uid, QVariantMap{{QStringLiteral("amount"), 1000000}});
      Client()->UpdateSyncOvTree(uid, QVariantMap{{QStringLiteral("forged"), 1}});
      // A query on a reserved uid is refused with false, and each attempt logs the reserved-uid
      // message.
      QCOMPARE(Client()->RRRequest(QVariantMap{{QStringLiteral("uid"), uid}}), QVariant(false));
      QVERIFY(LogContains(QStringLiteral("sync object uid reserved \"%1\"").arg(uid)));
    }
    QVERIFY(Drain());
    QVERIFY(hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events").isEmpty());
    QVERIFY(hub->store.GetJournalRows(QStringLiteral("ws-1"), "card_purchases").isEmpty());
    // The devices tree gained no "forged" value.
    QVERIFY(!hub->server->GetTree("ws-1", "devices").values.contains("forged"));
  }

  // The workstation is killed (as by a power cut) right after a cash event while the hub is
  // unreachable; after the restart the row reaches the hub once.
  void CashEventSurvivesAPowerCut() {
    hub->Stop();
    QProcess workstation;
    workstation.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts a helper program whose path comes from a build definition, with the home and the hub
    // address. The helper prints "recorded" once the event is written.
    workstation.start(QString::fromUtf8(OSTREL_JOURNAL_WRITER),
                      {home->dir.path(), QStringLiteral("127.0.0.1:%1").arg(hub->port)});
    QVERIFY(workstation.waitForStarted(10000));
    QByteArray said;
    // Reads until "recorded" shows up, or until 20 s pass with no output.
    while (!said.contains("recorded") && workstation.waitForReadyRead(20000))
      said += workstation.readAllStandardOutput();
    QVERIFY2(said.contains("recorded"), said.constData());
    workstation.kill();  // SIGKILL: no tear-down, no flush
    QVERIFY(workstation.waitForFinished(10000));

    QVERIFY(hub->Start());
    // A client on the same home finds the stored row and sends it.
    QVERIFY(StartClient(FastSettings()));
    QVERIFY(Drain());
    QTRY_COMPARE_WITH_TIMEOUT(hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events").size(), 1,
                              5000);
    // The amount written by the helper process.
    QCOMPARE(hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events").at(0).fields.value("amount"),
             QStringLiteral("500"));
    // Acknowledged: a further restart sends nothing again.
    HubClient::Destroy();
    // A second restart: the acknowledged row must not be sent again.
    QVERIFY(StartClient(FastSettings()));
    QVERIFY(Drain());
    QCOMPARE(hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events").size(), 1);
  }

  // Rows of the older file store are taken over once, nothing lost, and the store is owner-only.
  void JournalStoreTakesOverTheOldFile() {
    const QString legacy = home->dir.filePath(QStringLiteral("hubjournal.dat"));
    {
      // Scoped so the old file store is closed before the new store migrates it.
      Sync::QFileStorage old(legacy);
      Sync::JournalRowList cash, collections;
      Sync::ParamMap a, b, c;
      a.Set("amount", "100");
      b.Set("amount", "50");
      c.Set("bill_amount", "750");
      cash << Sync::JournalRowData{"1700000000000001", a} << Sync::JournalRowData{"1700000000000002", b};
      collections << Sync::JournalRowData{"1700000000000003", c};
      QVERIFY(old.WriteJournalRows("cash_events", cash, cash, {}));
      QVERIFY(old.WriteJournalRows("collections", collections, collections, {}));
      // A stored key and value that must survive the migration.
      QVERIFY(old.Store("cash_events", "last_idx_set", "9,"));
    }
    hub->Stop();
    {
      HubJournalStore store;
      QVERIFY2(store.Open(home->dir.path()), qPrintable(store.LastError()));
      // 3 = two cash events plus one collection.
      QCOMPARE(store.MigratedRows(), 3);
      QVERIFY(!QFile::exists(legacy));
      // The old file is renamed with ".migrated", not deleted.
      QVERIFY(QFile::exists(legacy + QStringLiteral(".migrated")));
      // 0x0077 covers all group and other bits in Qt's permission flags, so the database must be
      // owner-only.
      QCOMPARE(QFile::permissions(home->dir.filePath(QStringLiteral("hubjournal.sqlite"))) & 0x0077,
               QFileDevice::Permissions());
      QCOMPARE(store.JournalsWithRows(), (QList<QByteArray>{"cash_events", "collections"}));
      Sync::JournalRowList rows;
      QVERIFY(store.ReadJournalRows("cash_events", rows));
      QCOMPARE(rows.size(), 2);
      // Row order is kept: the second cash row has amount 50.
      QCOMPARE(rows.at(1).param_map.value("amount"), QByteArray("50"));
      QByteArray value;
      QVERIFY(store.Get("cash_events", "last_idx_set", value));
      QCOMPARE(value, QByteArray("9,"));
    }
    QVERIFY(hub->Start());
    QVERIFY(StartClient(FastSettings()));
    QVERIFY(Drain());
    // All three migrated rows reach the hub.
    QTRY_COMPARE_WITH_TIMEOUT(hub->store.GetJournalRows(QStringLiteral("ws-1")).size(), 3, 5000);
    QCOMPARE(
        hub->store.GetJournalRows(QStringLiteral("ws-1"), "collections").value(0).fields.value("bill_amount"),
        QStringLiteral("750"));
  }

  void JournalStoreOwnerOnly() {
    // Unsent cash events are the workstation's alone, whatever the umask: the database and the
    // files SQLite keeps beside it while it is open.
    hub->Stop();
    // With umask 022 a new file would get 0644, so 0600 shows that the store sets the mode itself.
    ScopedUmask mask(022);
    const QString path = home->dir.filePath(QString::fromLatin1(HubJournalStore::kFileName));
    HubJournalStore store;
    QVERIFY2(store.Open(home->dir.path()), qPrintable(store.LastError()));
    Sync::ParamMap fields;
    fields.Set("amount", "100");
    const Sync::JournalRowList rows{Sync::JournalRowData{"1700000000000001", fields}};
    QVERIFY(store.WriteJournalRows("cash_events", rows, rows, {}));
    // The -wal and -shm files exist only while the store is open, so the store is still in scope
    // here.
    for (const char* suffix : {"", "-wal", "-shm"}) QCOMPARE(FileMode(path + QLatin1String(suffix)), 0600);
  }

  void NewWorkstationWaitsForApproval() {
    hub->Stop();
    // Set before the restart so the new hub refuses unknown devices until they are approved.
    hub->auto_approve = false;
    QVERIFY(hub->Start());
    QSignalSpy pending(hub->server.get(), &HubServer::DevicePending);
    HubClient::Create(FastSettings());
    QTRY_VERIFY_WITH_TIMEOUT(pending.count() >= 2, 10000);  // refused, and asking again
    QVERIFY(!Authed());
    QCOMPARE(hub->store.PendingDevices(), QStringList{QStringLiteral("ws-1")});
    // A pending device has no token yet.
    QCOMPARE(hub->store.CheckToken(QStringLiteral("ws-1"), "anything"), HubStore::TOKEN_UNKNOWN_DEVICE);
    // Approval alone lets the retrying client in; it is not restarted.
    QVERIFY(hub->store.Approve(QStringLiteral("ws-1")));
    QTRY_VERIFY_WITH_TIMEOUT(Authed(), 10000);
    QVERIFY(hub->store.PendingDevices().isEmpty());
  }

  // The hub cannot store a batch: it does not acknowledge it, and the row is stored once when
  // the store works again.
  void RowNotStoredIsNotAcknowledged() {
    QVERIFY(StartClient(FastSettings()));
    // Opens a separate named SQLite connection to the hub's database file. The handle is reset
    // before removeDatabase so that no copy of it remains when the connection is removed.
    auto exec = [this](const QString& sql) {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("saboteur"));
      db.setDatabaseName(hub->dir.filePath(QStringLiteral("hub.sqlite")));
      bool ok = db.open() && QSqlQuery(db).exec(sql);
      db.close();
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(QStringLiteral("saboteur"));
      return ok;
    };
    // With the table renamed, the hub cannot store incoming rows.
    QVERIFY(exec(QStringLiteral("ALTER TABLE journal_rows RENAME TO journal_rows_away")));
    // Every new connection authorizes again, so a count of two or more means the link was dropped
    // and reopened.
    QSignalSpy refused(hub->server.get(), &HubServer::DeviceAuthorized);
    CashEvent event;
    event.type = CashEvent::BILL;
    event.operation = CashEvent::ACCEPT;
    event.result = CashEvent::OK;
    event.amount = 200;
    event.device_uid = QStringLiteral("cash:0");
    event.time = 1700000200;
    Client()->OnCashEvent(event);
    // Not acknowledged: the link is dropped and the row comes again on every new connection.
    QTRY_VERIFY_WITH_TIMEOUT(refused.count() >= 2, 10000);
    // Restores the table. The next resend is stored.
    QVERIFY(exec(QStringLiteral("ALTER TABLE journal_rows_away RENAME TO journal_rows")));
    QTRY_COMPARE_WITH_TIMEOUT(hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events").size(), 1,
                              10000);
    QVERIFY(Drain());
    // Still one after Drain: the earlier failed tries left nothing behind.
    QCOMPARE(hub->store.GetJournalRows(QStringLiteral("ws-1"), "cash_events").size(), 1);
  }

  // Connections that never authenticate hold little and do not stay.
  void UnauthenticatedConnectionsAreBounded() {
    // Opens count TLS sockets without checking the certificate. The endless kind writes an
    // authentication opening whose 256 KiB uid has no end, far past the 16 KiB buffer.
    auto open = [this](int count, bool endless_opening) {
      std::vector<std::unique_ptr<QSslSocket>> sockets;
      for (int i = 0; i < count; ++i) {
        // Owned by the returned vector, so the sockets close when it goes out of scope.
        auto socket = std::make_unique<QSslSocket>();
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), hub->port);
        if (endless_opening)
          socket->write("<?xml version='1.0'?><stream:stream><auth_request device_uid=\"" +
                        QByteArray(256 * 1024, 'x'));
        sockets.push_back(std::move(socket));
      }
      return sockets;
    };
    // A socket counts as closed only in UnconnectedState.
    auto all_closed = [](const std::vector<std::unique_ptr<QSslSocket>>& sockets) {
      for (const auto& socket : sockets)
        if (socket->state() != QAbstractSocket::UnconnectedState) return false;
      return true;
    };
    // An opening that never ends is cut off at the small buffer; idle ones stay for now. (The
    // bounds on how many may wait have their own test: here all twenty from one address count.)
    hub->server->SetUnauthenticatedCaps(0, 0);
    // 16 KiB opening buffer, 60 s lifetime for connections that never authenticate.
    hub->server->SetUnauthenticatedLimits(16 * 1024, 60000);
    const auto endless = open(10, true);
    const auto idle = open(10, false);
    QTRY_VERIFY_WITH_TIMEOUT(all_closed(endless), 30000);
    // Ten left: the idle sockets, still held under the 60 s limit.
    QTRY_COMPARE_WITH_TIMEOUT(int(hub->server->connection_set.size()), 10, 30000);
    QVERIFY(!all_closed(idle));
    // Idle ones are dropped once their time is up.
    hub->server->SetUnauthenticatedLimits(16 * 1024, 300);
    const auto short_lived = open(10, false);
    QTRY_VERIFY_WITH_TIMEOUT(all_closed(short_lived), 30000);
    // Back at ten: the short-lived sockets are gone while the earlier idle ten, opened under the
    // 60 s limit, remain.
    QTRY_COMPARE_WITH_TIMEOUT(int(hub->server->connection_set.size()), 10, 10000);
  }

  void NotConfigured() {
    // An empty url leaves the client unused, like a missing section.
    home->SetHub(QVariantMap{{QStringLiteral("url"), QString()}});
    HubClient::Create(FastSettings());
    QVERIFY(!Client()->IsUsed());
    // Script calls are refused or logged, no token exists and the connection state is not
    // connected.
    QCOMPARE(Client()->RRRequest(QVariantMap{{QStringLiteral("url"), QStringLiteral("/x")}}),
             QVariant(false));
    Client()->AddSyncJournal(QStringLiteral("j"));
    Client()->AddSyncJournalRow(QStringLiteral("j"), QVariantMap{{QStringLiteral("a"), 1}});
    QVERIFY(LogContains(QStringLiteral("sync journal not found \"j\"")));
    QCOMPARE(Client()->GetToken(), QByteArray());
    QVERIFY(!Client()->GetConnectionState().is_connected);
  }

  void DebugOverrideAddress() {
    // The override variables are set only around Create and unset right after.
    qputenv("OSTREL_LUMORA_HOST", "127.0.0.1");
    qputenv("OSTREL_LUMORA_PORT", QByteArray::number(hub->port));
    CheatFactory::Create();
    qunsetenv("OSTREL_LUMORA_HOST");
    qunsetenv("OSTREL_LUMORA_PORT");
    // The configured address is unreachable, so authentication can only come through the override.
    home->SetHub(QVariantMap{{QStringLiteral("url"), QStringLiteral("elsewhere.invalid:1")},
                             {QStringLiteral("device_uid"), QStringLiteral("ws-1")}});
    QVERIFY(StartClient(FastSettings()));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(hub->port);
    // The current address is the override, and the token is stored under it, not under the
    // configured one.
    QCOMPARE(Client()->GetCurrentUrl(), address);
    QVERIFY(!Storage::storage->GetParam(QStringLiteral("hub"), address)
                 .toMap()
                 .value("token")
                 .toString()
                 .isEmpty());
    QVERIFY(
        Storage::storage->GetParam(QStringLiteral("hub"), QStringLiteral("elsewhere.invalid:1")).isNull());
  }
};

QTEST_MAIN(TestHubClient)
#include "tst_hubclient.moc"
