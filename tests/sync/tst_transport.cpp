// Client and server over real TLS on loopback, with certificates made for the test by the
// openssl command.

#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>
#include <algorithm>
#include <memory>
#include <vector>

#include "support/messagecapture.h"
#include "sync/transport.h"

using namespace Sync;

namespace {

// The messages of the current test, from initTestCase to cleanupTestCase.
std::unique_ptr<MessageCapture> messages;

// Reads the capture created in initTestCase, so it is only usable between initTestCase and
// cleanupTestCase; init clears it before every test function and data row, so counts cover the
// current row alone.
int LoggedCount(const QString& text) {
  return messages->Count(text);
}

// Records each received journal row as "<journal uid>:<value of n>", for example "j:1" for a row
// with n=1 in journal "j", and is built over a null Storage pointer.
class TestContext : public Context {
 public:
  TestContext() : Context(static_cast<Sync::Storage*>(nullptr)) {}
  // The row is appended before on_row runs, so the row during which a test drops the connection is
  // still recorded.
  void ProcessJournalRow(const QByteArray& uid, const Id&, const ParamMap& row) override {
    rows.append(uid + ":" + row.value("n"));
    if (on_row) on_row();
  }
  QList<QByteArray> rows;
  std::function<void()> on_row;
};

// Hands every new device a token, accepts it when the device presents it.
class TestServer : public Server {
 public:
  TestServer() : Server("hub", QByteArray()) {}
  // Accepts when the caller reports the device approved, or when a non-empty token equals the one
  // last issued for uid. Otherwise it issues and stores a fresh token, replacing any earlier one.
  // Example: dev1 first arrives with no token, issued becomes 1 and it gets
  // "token-dev1-1-0123456789"; presenting that token next time is accepted, making auth_count 2.
  AuthResult Auth(const QByteArray& uid, const QByteArray&, const QByteArray& token, bool approved) override {
    ++auth_count;
    if (approved || (!token.isEmpty() && tokens.value(uid) == token)) return AuthResult(Context(uid), uid);
    const QByteArray fresh = "token-" + uid + "-" + QByteArray::number(++issued) + "-0123456789";
    tokens.insert(uid, fresh);
    return AuthResult(fresh);
  }
  // Creates the context for uid on first use and keeps it in contexts, so every call for the same
  // uid returns the same object. Tests can take the hub-side context before any row arrives.
  TestContext* Context(const QByteArray& uid) {
    std::unique_ptr<TestContext>& context = contexts[uid];
    if (!context) context = std::make_unique<TestContext>();
    return context.get();
  }
  // A uid is in the connection state map only once it has authenticated, which the tests use as
  // proof of login.
  bool HasPeer(const QByteArray& uid) const { return GetConnectionStateMap().contains(uid); }
  // Returns pre_auth_context, which stays null unless a test sets it.
  Sync::Context* OnNewConnection() override {
    ++new_connections;
    return pre_auth_context;
  }

  int new_connections = 0;
  Sync::Context* pre_auth_context = nullptr;

  int auth_count = 0;
  int issued = 0;
  QMap<QByteArray, QByteArray> tokens;
  std::map<QByteArray, std::unique_ptr<TestContext>> contexts;
  // The connections go while the contexts they are bound to still exist.
  ~TestServer() override {
    // Iterating a copy keeps the loop steady if Disconnect takes a connection out of
    // connection_set.
    const BaseConnectionSet all = connection_set;
    for (BaseConnection* connection : all) connection->Disconnect();
  }
};

class TestClient : public Client {
 public:
  // The short reconnect interval lets tests that drop or refuse the client see retries within the
  // QTRY wait.
  TestClient(const QByteArray& uid, Sync::Context* ctx) : Client(uid, "ostrel", ctx) {
    SetReconnectInterval(100);
  }
  // The token lives only in this object: SetToken stores what the server issued, and a test can
  // copy it into a second client.
  QByteArray GetToken() override { return token; }
  void SetToken(const QByteArray& value) override { token = value; }
  // ups and downs count transitions, so downs shows how often a link was lost.
  void OnConnectionStateChanged(const Id&, const ConnectionState& state) override {
    if (state.is_connected)
      ++ups;
    else
      ++downs;
  }
  // Requires the base state to report a connection and more up transitions than down ones, so a
  // stale state after a drop does not count.
  bool Connected() const { return GetConnectionState().is_connected && ups > downs; }

  QByteArray token;
  int ups = 0;
  int downs = 0;
};

// A peer that speaks the protocol by hand over TLS, optionally from another loopback address.
class Stranger {
 public:
  // Peer verification is off so the stranger can talk to any test certificate. The stream opening
  // is written at once; QSslSocket holds it until the handshake completes. All bytes received are
  // kept in received for Token.
  explicit Stranger(quint16 port, const QString& from = QString()) {
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (!from.isEmpty()) socket.bind(QHostAddress(from));
    QObject::connect(&socket, &QIODevice::readyRead, [this]() { received += socket.readAll(); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    socket.write("<?xml version = '1.0' encoding = 'utf-8'?><stream:stream>");
  }
  // The values are pasted into the XML unescaped, so uid and token reach the server exactly as
  // given.
  void Auth(const QByteArray& uid, const QByteArray& token) {
    socket.write("<auth_request device_uid=\"" + uid + "\" token=\"" + token + "\"/>");
  }
  // The token of the n-th auth_response received (counted from 0), empty until it came.
  QByteArray Token(int n = 0) const {
    int from = 0;
    for (int i = 0; i <= n; ++i) {
      from = received.indexOf("<auth_response token=\"", from);
      if (from < 0) return QByteArray();
      // 22 is the length of the searched prefix. Example: received `<auth_response token="abc"/>`
      // gives from=22 and end=25, so Token(0) is "abc". Token(1) searches again after the first
      // match.
      from += 22;
    }
    const int end = received.indexOf('"', from);
    return end < 0 ? QByteArray() : received.mid(from, end - from);
  }
  bool Closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

  QSslSocket socket;
  QByteArray received;
};

// Merging stdout and stderr puts openssl's error text into the warning. Fails when the process
// does not finish within 60 s, including when it never starts, or when it exits non-zero.
bool RunOpenssl(const QString& dir, const QStringList& arguments) {
  QProcess process;
  process.setWorkingDirectory(dir);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("openssl"), arguments);
  if (!process.waitForFinished(60000) || process.exitCode() != 0) {
    qWarning() << "openssl" << arguments << process.readAll();
    return false;
  }
  return true;
}

}  // namespace

// Qt Test calls initTestCase once, init before each test function and each data row, and
// cleanupTestCase at the end. Every test starts its own server on a free port, so the tests do not
// share network state.
class TestTransport : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init() { messages->Clear(); }
  void cleanupTestCase() { messages.reset(); }

  void tokenApprovalThenAcceptance();
  void unauthenticatedPeerExchangesNothing();
  void reconnectResendsUnacknowledged();
  void replacesOlderConnection();
  void verification_data();
  void verification();
  void unreachableHubRetried();
  void connectTimeoutSchedulesRetry();
  void startFailures_data();
  void startFailures();
  void loginForAnotherDevice_data();
  void loginForAnotherDevice();
  void idleStrangersCapped_data();
  void idleStrangersCapped();

 private:
  bool MakeCa(const QString& name);
  bool MakeServerDir(const QString& dir_name, const QString& ca);
  QString Path(const QString& name) const { return dir.filePath(name); }
  QString CertDir(const QString& name) const { return dir.filePath(name) + QLatin1Char('/'); }
  std::unique_ptr<TestServer> StartServer(const QString& cert_dir_name);

  // Holds every key and certificate the tests generate.
  QTemporaryDir dir;
};

// Makes a self-signed CA with an unencrypted 2048-bit RSA key, valid for two days, as name.key and
// name.pem. The CA and keyCertSign extensions let it sign the server certificates made by
// MakeServerDir.
bool TestTransport::MakeCa(const QString& name) {
  return RunOpenssl(
      dir.path(), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                   name + ".pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server directory: key and certificate for "localhost" signed by ca, and ca itself.
bool TestTransport::MakeServerDir(const QString& dir_name, const QString& ca) {
  QDir(dir.path()).mkpath(dir_name);
  QFile ext(Path(dir_name + "/ext.cnf"));
  if (!ext.open(QIODevice::WriteOnly)) return false;
  ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  ext.close();
  const QString d = dir_name + "/";
  return RunOpenssl(dir.path(), {"genrsa", "-traditional", "-out", d + "private.pem", "2048"}) &&
         RunOpenssl(dir.path(), {"req", "-new", "-key", d + "private.pem", "-out", d + "server.csr", "-subj",
                                 "/CN=localhost"}) &&
         RunOpenssl(dir.path(),
                    {"x509", "-req", "-in", d + "server.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                     "-CAcreateserial", "-out", d + "cert.pem", "-days", "2", "-extfile", d + "ext.cnf"}) &&
         QFile::copy(Path(ca + ".pem"), Path(d + "cacert.pem"));
}

// Two separate CAs: ca1 signs "good" and ca2 signs "other", so a client trusting only ca1.pem must
// reject the "other" server.
void TestTransport::initTestCase() {
  messages.reset(new MessageCapture(MessageCapture::FORWARD_ABOVE_DEBUG));
  QVERIFY(dir.isValid());
  QVERIFY(MakeCa("ca1"));
  QVERIFY(MakeCa("ca2"));
  QVERIFY(MakeServerDir("good", "ca1"));
  QVERIFY(MakeServerDir("other", "ca2"));
}

// Port 0 lets the system pick a free port; tests read it back through serverPort(). A null result
// makes the caller's QVERIFY stop the test.
std::unique_ptr<TestServer> TestTransport::StartServer(const QString& cert_dir_name) {
  auto server = std::make_unique<TestServer>();
  if (!server->Start(CertDir(cert_dir_name), QHostAddress::LocalHost, 0)) return nullptr;
  return server;
}

void TestTransport::tokenApprovalThenAcceptance() {
  auto server = StartServer("good");
  QVERIFY(server);
  TestContext client_ctx;
  TestClient client("dev1", &client_ctx);
  // The client trusts only ca1.pem and dials "localhost", matching the "good" certificate.
  QVERIFY(client.Start2("localhost", server->serverPort(), Path("ca1.pem")));
  QTRY_VERIFY(server->HasPeer("dev1") && client.Connected());
  // One exchange to get the token, one to present it.
  QCOMPARE(server->auth_count, 2);
  // The client kept exactly the token the server issued.
  QCOMPARE(client.token, server->tokens.value("dev1"));
  QCOMPARE(client.GetConnectionState().peer_host, QByteArray("localhost"));
  QVERIFY(client.GetConnectionState().connect_time > 0);

  // Data flows both ways once connected.
  ParamMap row;
  row.Set("n", 1);
  client_ctx.AddJournal("j")->AddRow(row);
  TestContext* hub_ctx = server->Context("dev1");
  hub_ctx->AddJournal("k")->AddRow(row);
  QTRY_COMPARE(hub_ctx->rows, QList<QByteArray>{"j:1"});
  QTRY_COMPARE(client_ctx.rows, QList<QByteArray>{"k:1"});
  QTRY_VERIFY(client_ctx.AddJournal("j")->IsSynced());
  // The token text appears in no captured message.
  QCOMPARE(LoggedCount("token-dev1"), 0);
  // One connection for both auth exchanges: the client presented its new token without
  // reconnecting.
  QCOMPARE(server->new_connections, 1);
}

void TestTransport::unauthenticatedPeerExchangesNothing() {
  // The context a server hands a new connection does not let a peer that never authenticated
  // write into it.
  auto server = StartServer("good");
  QVERIFY(server);
  TestContext pre_auth;
  server->pre_auth_context = &pre_auth;
  QSslSocket socket;
  // The raw socket sends a sync_request without any auth_request first.
  socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.connectToHostEncrypted(QStringLiteral("localhost"), server->serverPort());
  socket.write(
      "<?xml version = '1.0' encoding = 'utf-8'?><stream:stream>"
      "<sync_request idx=\"1\" type=\"journal\" uid=\"j\"><r idx=\"1\"><p n=\"n\" v=\"1\"/></r>"
      "</sync_request>");
  // The server must close this peer on its own, within 10 s.
  QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 10000);
  QCOMPARE(server->new_connections, 1);
  QVERIFY(pre_auth.rows.isEmpty());
  // The closed connection must also leave connection_set, not just stop talking.
  QTRY_VERIFY(server->connection_set.empty());
}

void TestTransport::reconnectResendsUnacknowledged() {
  auto server = StartServer("good");
  QVERIFY(server);
  TestContext client_ctx;
  TestClient client("dev1", &client_ctx);
  QVERIFY(client.Start2("localhost", server->serverPort(), Path("ca1.pem")));
  QTRY_VERIFY(server->HasPeer("dev1") && client.Connected());

  // The hub goes away while processing the first batch, before it could acknowledge it.
  TestContext* hub_ctx = server->Context("dev1");
  bool dropped = false;
  // Drops only on the first row; later rows, including those resent after reconnecting, pass
  // through.
  hub_ctx->on_row = [&]() {
    if (!dropped) dropped = server->DropConnection("dev1");
  };
  Journal* journal = client_ctx.AddJournal("cash_events");
  ParamMap a, b;
  a.Set("n", 1);
  b.Set("n", 2);
  journal->AddRows({a, b});
  QTRY_VERIFY(dropped);
  QTRY_VERIFY(client.downs >= 1);
  // The client comes back with its token, sends the rows again, and the hub keeps one copy.
  QTRY_VERIFY(journal->IsSynced());
  QVERIFY(client.Connected());
  // Each row is kept once although the client sent it twice.
  QCOMPARE(hub_ctx->rows, (QList<QByteArray>{"cash_events:1", "cash_events:2"}));
  // Two exchanges for the first login and a third when the client returns with its stored token.
  QCOMPARE(server->auth_count, 3);
  // At least two duplicates are expected, one for each resent row the hub had already processed.
  QVERIFY(LoggedCount("duplicate journal row received") >= 2);
}

void TestTransport::replacesOlderConnection() {
  auto server = StartServer("good");
  QVERIFY(server);
  TestContext first_ctx, second_ctx;
  TestClient first("dev1", &first_ctx);
  QVERIFY(first.Start2("localhost", server->serverPort(), Path("ca1.pem")));
  QTRY_VERIFY(server->HasPeer("dev1") && first.Connected());
  // A QPointer becomes null once the connection object is destroyed, which is how replacement is
  // observed.
  QPointer<BaseConnection> older = server->GetConnection("dev1");
  QVERIFY(older);
  first.SetReconnectInterval(60000);  // keep the first device away once replaced

  TestClient second("dev1", &second_ctx);
  // Sharing the token lets the second client authenticate at once as the same device.
  second.token = first.token;
  QVERIFY(second.Start2("localhost", server->serverPort(), Path("ca1.pem")));
  QTRY_VERIFY(second.Connected());
  QTRY_VERIFY(older.isNull());
  QTRY_VERIFY(!first.Connected());
  // Exactly one state entry and one connection remain for dev1 after the takeover.
  QCOMPARE(server->GetConnectionStateMap().size(), 1);
  QVERIFY(server->GetConnection("dev1"));
  QCOMPARE(server->connection_set.size(), size_t(1));
  QVERIFY(LoggedCount("Overwrite connection dev1") == 1);
  // The hub's context now talks to the second device.
  ParamMap row;
  row.Set("n", 7);
  server->Context("dev1")->AddJournal("k")->AddRow(row);
  QTRY_COMPARE(second_ctx.rows, QList<QByteArray>{"k:7"});
  QVERIFY(first_ctx.rows.isEmpty());
}

void TestTransport::verification_data() {
  // Each row starts a server from server_dir and a client that dials host and trusts ca_file, with
  // verification on or off; accepted says whether the client must log in.
  QTest::addColumn<QString>("server_dir");
  QTest::addColumn<QString>("host");
  QTest::addColumn<QString>("ca_file");
  QTest::addColumn<bool>("verify");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("own CA, host name matches") << "good"
                                             << "localhost"
                                             << "ca1.pem" << true << true;
  QTest::newRow("certificate of another CA") << "other"
                                             << "localhost"
                                             << "ca1.pem" << true << false;
  QTest::newRow("wrong host name") << "good"
                                   << "127.0.0.1"
                                   << "ca1.pem" << true << false;
  // An empty ca_file is passed as a null QString, so the client falls back to the system store,
  // which does not hold ca1.
  QTest::newRow("system CA store") << "good"
                                   << "localhost"
                                   << "" << true << false;
  QTest::newRow("CA file absent: system store") << "good"
                                                << "localhost"
                                                << "missing.pem" << true << false;
  // With verification off, a foreign CA and a mismatched host name are both accepted.
  QTest::newRow("verification off") << "other"
                                    << "127.0.0.1"
                                    << "ca1.pem" << false << true;
}

void TestTransport::verification() {
  QFETCH(QString, server_dir);
  QFETCH(QString, host);
  QFETCH(QString, ca_file);
  QFETCH(bool, verify);
  QFETCH(bool, accepted);
  auto server = StartServer(server_dir);
  QVERIFY(server);
  TestContext ctx;
  TestClient client("dev1", &ctx);
  QVERIFY(client.Start2(host, server->serverPort(), ca_file.isEmpty() ? QString() : Path(ca_file), verify));
  if (accepted) {
    QTRY_VERIFY(server->HasPeer("dev1") && client.Connected());
  } else {
    QTRY_VERIFY(LoggedCount("refused the certificate") >= 1);
    // It keeps trying, and never gets through.
    QTRY_VERIFY(LoggedCount("refused the certificate") >= 2);
    QVERIFY(!client.Connected());
    // The refusal happens before any auth exchange reaches the server.
    QCOMPARE(server->auth_count, 0);
    QVERIFY(!server->HasPeer("dev1"));
  }
}

void TestTransport::unreachableHubRetried() {
  QTcpServer probe;
  // The port is taken and released at once, so nothing is expected to listen on it.
  QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  TestContext ctx;
  TestClient client("dev1", &ctx);
  client.SetReconnectInterval(30);
  QVERIFY(client.Start2("localhost", port, Path("ca1.pem")));
  const QString attempt = "Start connection to localhost:" + QString::number(port);
  // Four attempts at a reconnect interval of 30 show the client keeps retrying an unreachable hub.
  QTRY_VERIFY(LoggedCount(attempt) >= 4);
  const ConnectionState state = client.GetConnectionState();
  QVERIFY(!state.is_connected);
  // A client that never connected reports zero connect time and no peer host.
  QCOMPARE(state.connect_time, time_t(0));
  QVERIFY(state.peer_host.isEmpty());
}

void TestTransport::connectTimeoutSchedulesRetry() {
  // A peer that accepts the TCP connection and then says nothing.
  QTcpServer silent;
  QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
  TestContext ctx;
  TestClient client("dev1", &ctx);
  // The silent peer accepts TCP but never answers the TLS handshake, so only the connect timeout
  // ends each attempt.
  client.SetConnectTimeout(100);
  client.SetReconnectInterval(30);
  QVERIFY(client.Start2("localhost", silent.serverPort(), Path("ca1.pem")));
  const QString timeout =
      "failed to connect to localhost:" + QString::number(silent.serverPort()) + " : timeout";
  // Two timeout messages prove a retry was scheduled after the first timeout.
  QTRY_VERIFY(LoggedCount(timeout) >= 2);
}

void TestTransport::startFailures_data() {
  // Each row leaves one of the three files the server loads out of its directory and names the
  // message expected for it.
  QTest::addColumn<QString>("missing");
  QTest::addColumn<QString>("message");
  QTest::newRow("key") << "private.pem"
                       << "Failed to load ssl private key";
  QTest::newRow("certificate") << "cert.pem"
                               << "Failed to load ssl certificate";
  QTest::newRow("CA certificate") << "cacert.pem"
                                  << "Failed to load ssl CA certificate";
}

void TestTransport::startFailures() {
  QFETCH(QString, missing);
  QFETCH(QString, message);
  const QString name = "partial-" + missing;
  QDir(dir.path()).mkpath(name);
  // Copies the other two files from "good", so exactly one file is absent.
  for (const char* file : {"private.pem", "cert.pem", "cacert.pem"}) {
    if (missing != QLatin1String(file))
      QVERIFY(QFile::copy(Path(QStringLiteral("good/") + file), Path(name + "/" + file)));
  }
  TestServer server;
  QVERIFY(!server.Start(CertDir(name), QHostAddress::LocalHost, 0));
  // Exactly one message, and the server must not be left listening.
  QVERIFY(LoggedCount(message) == 1);
  QVERIFY(!server.isListening());

  // A client without identity, or with an unreadable CA file, does not start.
  TestContext ctx;
  TestClient nameless(QByteArray(), &ctx);
  // An empty device uid fails Start2 with its own message.
  QVERIFY(!nameless.Start2("localhost", 5500, Path("ca1.pem")));
  QVERIFY(LoggedCount("device_uid is empty") == 1);
  QFile garbage(Path("garbage.pem"));
  QVERIFY(garbage.open(QIODevice::WriteOnly));
  garbage.write("not a certificate");
  garbage.close();
  TestClient client("dev1", &ctx);
  // A CA file that holds no certificate also fails Start2.
  QVERIFY(!client.Start2("localhost", 5500, Path("garbage.pem")));
}

void TestTransport::loginForAnotherDevice_data() {
  // Each row sets whether the stranger first logs in as "evil", which uid it then claims with its
  // token, whether that claim must succeed, and the message expected on refusal; the message is
  // unused when accepted is true.
  QTest::addColumn<bool>("login_first");  // the stranger logs in as itself before
  QTest::addColumn<QByteArray>("second_uid");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<QString>("message");
  QTest::newRow("another device with the token just issued")
      << false << QByteArray("dev1") << false << "auth_request for another device on one connection";
  QTest::newRow("another device after logging in")
      << true << QByteArray("dev1") << false << "auth_request on an authenticated connection";
  QTest::newRow("itself again after logging in")
      << true << QByteArray("evil") << false << "auth_request on an authenticated connection";
  QTest::newRow("itself with the token just issued") << false << QByteArray("evil") << true << "";
}

void TestTransport::loginForAnotherDevice() {
  QFETCH(bool, login_first);
  QFETCH(QByteArray, second_uid);
  QFETCH(bool, accepted);
  QFETCH(QString, message);
  auto server = StartServer("good");
  QVERIFY(server);
  // The victim, logged in with a token of its own.
  TestContext victim_ctx;
  TestClient victim("dev1", &victim_ctx);
  QVERIFY(victim.Start2("localhost", server->serverPort(), Path("ca1.pem")));
  QTRY_VERIFY(server->HasPeer("dev1") && victim.Connected());
  QPointer<BaseConnection> victim_link = server->GetConnection("dev1");

  // A stranger that the server hands a token of its own (as a hub approving every device would).
  Stranger stranger(server->serverPort());
  stranger.Auth("evil", "");
  QTRY_VERIFY(!stranger.Token().isEmpty());
  const QByteArray token = stranger.Token();
  if (login_first) {
    stranger.Auth("evil", token);
    QTRY_VERIFY(server->HasPeer("evil"));
  }
  // The second auth_request claims second_uid with the token issued to "evil", then a sync_request
  // tries to store n=666.
  stranger.Auth(second_uid, token);
  stranger.socket.write(
      "<sync_request idx=\"1\" type=\"journal\" uid=\"j\"><r idx=\"1\"><p n=\"n\" v=\"666\"/></r>"
      "</sync_request>");
  // Only presenting its own fresh token for "evil" on a connection not yet logged in is accepted;
  // the row then lands in the "evil" context.
  if (accepted) {
    QTRY_VERIFY(server->HasPeer(second_uid));
    QTRY_COMPARE(server->Context(second_uid)->rows, QList<QByteArray>{"j:666"});
  } else {
    // Every refused case must close the stranger within 10 s, log the expected message once and
    // leave no "evil" peer.
    QTRY_VERIFY_WITH_TIMEOUT(stranger.Closed(), 10000);
    QVERIFY2(LoggedCount(message) == 1, qPrintable(messages->Texts().join('\n')));
    QTRY_VERIFY(!server->HasPeer("evil"));
  }
  // The victim's link stays its own, and nothing was stored in its name.
  QVERIFY(victim_link);
  QCOMPARE(server->GetConnection("dev1"), victim_link.data());
  // The victim must keep the same, still open connection, never see a drop and have no rows stored
  // under its uid.
  QVERIFY(!victim_link->IsDisconnected());
  QVERIFY(victim.Connected());
  QCOMPARE(victim.downs, 0);
  QVERIFY(server->Context("dev1")->rows.isEmpty());
  QCOMPARE(LoggedCount("Overwrite connection dev1"), 0);
}

void TestTransport::idleStrangersCapped_data() {
  // In these rows a cap of 0 acts as no cap, and strangers exceeding the per-address cap are
  // refused while those beyond the total cap cause evictions. Example, "in all, from many
  // addresses": 20 strangers over 5 addresses put 4 on each address, within the cap of 4, so the
  // total cap of 6 leaves 6 waiting and 14 evicted.
  QTest::addColumn<int>("max_total");
  QTest::addColumn<int>("max_per_address");
  QTest::addColumn<int>("addresses");  // the strangers come from 127.0.0.2 on, in turn
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("waiting");  // left waiting once all came
  QTest::addColumn<int>("refused");
  QTest::addColumn<int>("evicted");
  QTest::newRow("per address") << 0 << 4 << 1 << 20 << 4 << 16 << 0;
  QTest::newRow("in all") << 4 << 0 << 1 << 20 << 4 << 0 << 16;
  QTest::newRow("in all, from many addresses") << 6 << 4 << 5 << 20 << 6 << 0 << 14;
  // From one address the per-address default decides: that many wait and the rest are refused. The
  // row also expects no evictions, so it takes the default total to be at least the per-address
  // default.
  QTest::newRow("defaults, 240 from one address")
      << Server::kDefaultMaxUnauthenticated << Server::kDefaultMaxUnauthenticatedPerAddress << 1 << 240
      << Server::kDefaultMaxUnauthenticatedPerAddress << 240 - Server::kDefaultMaxUnauthenticatedPerAddress
      << 0;
  // The default total holds a fleet arriving at once: 240 from many addresses all wait.
  QTest::newRow("defaults, 240 from 30 addresses")
      << Server::kDefaultMaxUnauthenticated << Server::kDefaultMaxUnauthenticatedPerAddress << 30 << 240
      << std::min(240, Server::kDefaultMaxUnauthenticated) << 0
      << std::max(0, 240 - Server::kDefaultMaxUnauthenticated);
}

void TestTransport::idleStrangersCapped() {
  QFETCH(int, max_total);
  QFETCH(int, max_per_address);
  QFETCH(int, addresses);
  QFETCH(int, count);
  QFETCH(int, waiting);
  QFETCH(int, refused);
  QFETCH(int, evicted);
  auto server = StartServer("good");
  QVERIFY(server);
  server->SetUnauthenticatedCaps(max_total, max_per_address);
  // Strangers that open a connection and never say a word. They come a few at a time, each
  // batch taken in before the next: a burst larger than the listen queue would be the kernel's
  // matter, not the server's.
  auto taken_in = [&server]() {
    // Every connection the server has handled is refused, evicted or still waiting, so the sum
    // counts handled strangers.
    return int(server->RefusedCount() + server->EvictedCount()) + server->UnauthenticatedCount();
  };
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<QTcpSocket>();
    QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % addresses))));
    socket->connectToHost(QHostAddress::LocalHost, server->serverPort());
    idle.push_back(std::move(socket));
    // Waits after every twentieth socket and after the last, until the server has handled all
    // opened so far.
    if (idle.size() % 20 == 0 || i + 1 == count) QTRY_COMPARE_WITH_TIMEOUT(taken_in(), i + 1, 10000);
  }
  QCOMPARE(server->UnauthenticatedCount(), waiting);
  QCOMPARE(int(server->RefusedCount()), refused);
  QCOMPARE(int(server->EvictedCount()), evicted);
  auto closed = [&idle]() {
    int n = 0;
    for (const auto& socket : idle)
      if (socket->state() == QAbstractSocket::UnconnectedState) ++n;
    return n;
  };
  // Refused and evicted strangers must see their connection closed; waiting ones stay open.
  QTRY_COMPARE_WITH_TIMEOUT(closed(), refused + evicted, 20000);
  if (refused > 0) QCOMPARE(LoggedCount("too many waiting to authenticate from 127.0.0.2"), 1);

  // A workstation still gets in.
  TestContext ctx;
  TestClient client("dev1", &ctx);
  QVERIFY(client.Start2("localhost", server->serverPort(), Path("ca1.pem")));
  QTRY_VERIFY_WITH_TIMEOUT(server->HasPeer("dev1") && client.Connected(), 10000);
  // After the real client logs in, waiting strangers stay within the total cap, or within count
  // when there is none.
  QVERIFY(server->UnauthenticatedCount() <= (max_total > 0 ? max_total : count));
}

QTEST_GUILESS_MAIN(TestTransport)
#include "tst_transport.moc"
