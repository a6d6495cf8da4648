// The synchronisation protocol between two connections wired back to back over an in-memory
// byte stream, and single connections fed with hand-made bytes.

#include <QPointer>
#include <QRegularExpression>
#include <QtTest>

#include <functional>
#include <memory>

#include "support/messagecapture.h"
#include "sync/connection.h"
#include "sync/transport.h"

using namespace Sync;

namespace {

// Every message line of the current test, so that tests can look for the protocol's warnings.
std::unique_ptr<MessageCapture> messages;

// Looks for the text as a substring of any message captured since the current test function or
// data row began, because init clears the capture.
bool Logged(const QString& text) {
  return messages->Contains(text);
}

// An endpoint that records what the connection tells it.
class TestBase : public Base {
 public:
  // client_side decides, through IsClient, which end of the protocol this endpoint plays.
  TestBase(bool client_side, const QByteArray& uid, const QByteArray& cls)
      : Base(uid, cls), client(client_side) {}
  bool IsClient() const override { return client; }
  QByteArray GetToken() override { return token; }
  // SetToken counts its calls, so tests can tell a token that was handed out from one that was
  // already current.
  void SetToken(const QByteArray& value) override {
    token = value;
    ++set_token_calls;
  }
  BaseConnection* GetConnection(const Id&) override { return nullptr; }
  void OnConnectionStateChanged(const Id& peer_id, const ConnectionState& state) override {
    // Records each state change as up: or down: followed by the peer id, as in up:dev1; an empty
    // peer id gives just down:.
    states.append(QByteArray(state.is_connected ? "up:" : "down:") + peer_id);
  }
  void OnDisconnect() override { ++disconnects; }
  void AuthorizeConnection(BaseConnection* connection) override {
    authorized.append(connection->GetPeerId());
  }
  AuthResult Auth(const QByteArray& uid, const QByteArray& cls, const QByteArray& presented,
                  bool approved) override {
    // Records each call as uid/class/presented token, with /approved added when approved, so a
    // first request without a token from dev1 of class ostrel reads dev1/ostrel/.
    auth_calls.append(uid + "/" + cls + "/" + presented + (approved ? "/approved" : ""));
    // Without an auth function, every request is refused.
    if (auth) return auth(uid, presented, approved);
    return AuthResult(AUTH_FAILED);
  }

  bool client;
  QByteArray token;
  int set_token_calls = 0;
  int disconnects = 0;
  QList<QByteArray> states;
  QList<QByteArray> authorized;
  QList<QByteArray> auth_calls;
  std::function<AuthResult(const QByteArray&, const QByteArray&, bool)> auth;
};

// A context that records, in order, everything that arrives from the peer.
class TestContext : public Context {
 public:
  // The cast picks the constructor that takes a Sync::Storage pointer; a null pointer gives a
  // context with no storage.
  TestContext() : Context(static_cast<Sync::Storage*>(nullptr)) {}
  void ProcessJournalRow(const QByteArray& uid, const Id& peer, const ParamMap& row) override {
    // Renders a row as "row <uid> from <peer>:" followed by " key=value" for each field in map
    // order, with <null> for a null field, as in "row j from dev1: a=1 n=<null>".
    QByteArray text = "row " + uid + " from " + peer + ":";
    for (auto it = row.constBegin(); it != row.constEnd(); ++it)
      text += " " + it.key() + "=" + (row.IsNull(it.key()) ? QByteArray("<null>") : it.value());
    events.append(text);
  }
  void ProcessOV(const QByteArray& uid, const Id&, const OV& ov) override {
    // Only the number of direct children is recorded here; the tests read the received tree itself
    // from in_ov_map.
    events.append("ov " + uid + " children " + QByteArray::number(ov.childrens.size()));
  }
  void ProcessRR(const QByteArray& uid, const Id&, RRQuery& query) override {
    // Answers every request at once with "answer to " plus the request bytes and a code parameter
    // of 200, which the tests then check on the peer's side.
    events.append("rr " + uid + " " + query.request + " p=" + query.request_param_map.value("p"));
    query.response = "answer to " + query.request;
    query.response_param_map.Set("code", 200);
  }
  void ProcessRRResponse(const QByteArray& uid, const Id&, RRQuery& query) override {
    // Records the query id the requester got from Query, 0 for the first query on an object.
    events.append("rr-response " + uid + " " + query.query_id + " " + query.response +
                  " code=" + query.response_param_map.value("code"));
  }
  void ProcessFT(const QByteArray& uid, const Id&, FTQuery& query) override {
    events.append("ft " + uid + " size " + QByteArray::number(query.data.size()));
    files.append(query.data);
  }
  // With defer set, journal requests are taken to be kept later (their tickets recorded).
  Receipt ReceiveJournalRequest(const QByteArray& uid, const Id& peer, const Journal::RowList& rows,
                                quint64 ticket) override {
    // Without defer, the base context handles the rows, and the tests then see them through
    // ProcessJournalRow.
    if (!defer) return Context::ReceiveJournalRequest(uid, peer, rows, ticket);
    tickets.append(ticket);
    events.append("pending " + uid + " rows " + QByteArray::number(rows.size()));
    // RECEIPT_PENDING leaves the connection waiting for FinishRequest with the recorded ticket, as
    // journalKeptLater checks.
    return RECEIPT_PENDING;
  }
  QList<QByteArray> events;
  QList<QByteArray> files;
  bool defer = false;
  QList<quint64> tickets;
};

// A connection whose stream is a buffer: the test moves the bytes to the peer with Pump().
class PipeConnection : public BaseConnection {
 public:
  PipeConnection(Base* base, Context* ctx) : BaseConnection(base, "pipe-host", ctx) {}
  ~PipeConnection() override {
    // A connection still up when it is destroyed marks itself disconnected; resendAfterReconnect
    // later checks that the context no longer points at a connection.
    if (!IsDisconnected()) SetDisconnected();
  }
  void Send(const QByteArray& bytes) override {
    // Bytes sent after a disconnect are discarded, so a dropped connection adds nothing to sent.
    if (IsDisconnected()) return;
    // outbox holds what Pump has yet to deliver and is emptied by it; sent keeps everything for
    // the tests until they clear it.
    outbox += bytes;
    sent += bytes;
  }
  void Disconnect() override {
    // drops counts only Disconnect calls, where the connection drops itself; the destructor's
    // SetDisconnected is not counted.
    ++drops;
    SetDisconnected();
  }
  QByteArray outbox;
  QByteArray sent;
  int drops = 0;
};

// The index of the last sync_request in bytes.
QByteArray LastRequestIdx(const QByteArray& bytes) {
  // Finds the last "<sync_request " and reads its idx with a regex anchored there, so
  // "...<sync_request idx=\"7\" type=..." gives "7". No request, or a request without idx, gives
  // an empty array.
  const int at = bytes.lastIndexOf("<sync_request ");
  if (at < 0) return QByteArray();
  QRegularExpression re(QStringLiteral("^<sync_request[^>]* idx=\"([0-9]+)\""));
  const QRegularExpressionMatch match = re.match(QString::fromLatin1(bytes.mid(at)));
  return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

int Count(const QByteArray& haystack, const QByteArray& needle) {
  return haystack.count(needle);
}

// The opening each side writes first. Tests put it in front of hand-made streams so the receiver
// has its document root before any message.
const QByteArray kOpening = "<?xml version = '1.0' encoding = 'utf-8'?><stream:stream>";

// A client and a server wired back to back. The server accepts the device "dev1" after handing
// it a token.
struct Pair {
  Pair() : client_base(true, "dev1", "ostrel"), server_base(false, "hub", QByteArray()) {
    // The server accepts when the request is approved or presents the issued token. Anything else,
    // such as a first request with an empty token, is answered by handing out issued, so a fresh
    // client needs two auth rounds.
    server_base.auth = [this](const QByteArray& uid, const QByteArray& presented, bool approved) {
      if (approved || (!presented.isEmpty() && presented == issued)) return AuthResult(&server_ctx, uid);
      return AuthResult(issued);
    };
    client = std::make_unique<PipeConnection>(&client_base, &client_ctx);
    // The server has no context of its own; the one it uses, server_ctx, comes from the
    // AuthResult.
    server = std::make_unique<PipeConnection>(&server_base, nullptr);
  }
  void Start() {
    // Both ends write their openings before any bytes move.
    server->InitConnection();
    client->InitConnection();
    Pump();
  }
  // Moves bytes both ways until neither side has anything to say.
  void Pump() {
    // Each round hands the client's pending bytes to the server and then the server's to the
    // client; replies made during Recv wait in the outboxes for the next round. The 10000-round
    // cap bounds two ends that would otherwise answer each other forever.
    for (int i = 0; i < 10000 && (!client->outbox.isEmpty() || !server->outbox.isEmpty()); ++i) {
      const QByteArray to_server = client->outbox;
      client->outbox.clear();
      if (!to_server.isEmpty()) server->Recv(to_server);
      const QByteArray to_client = server->outbox;
      server->outbox.clear();
      if (!to_client.isEmpty()) client->Recv(to_client);
    }
  }
  // Connected means both ends have learned a peer id, which the tests take as the end of
  // authentication.
  bool Connected() const { return !client->GetPeerId().isEmpty() && !server->GetPeerId().isEmpty(); }

  QByteArray issued = "T0KEN-issued-by-hub";
  TestBase client_base;
  TestBase server_base;
  TestContext client_ctx;
  TestContext server_ctx;
  std::unique_ptr<PipeConnection> client;
  std::unique_ptr<PipeConnection> server;
};

// Sets only the keep-alive interval, the keep-alive wait and the response time-out; the other
// timings keep their defaults.
ConnectionTimings ShortTimings(int ka, int ka_wait, int response) {
  ConnectionTimings timings;
  timings.ka_interval = ka;
  timings.ka_wait_timeout = ka_wait;
  timings.response_timeout = response;
  return timings;
}

}  // namespace

class TestConnection : public QObject {
  Q_OBJECT

 private slots:
  // One capture lives across the whole test case. FORWARD_ABOVE_DEBUG keeps info and above in the
  // test output while everything is recorded.
  void initTestCase() { messages.reset(new MessageCapture(MessageCapture::FORWARD_ABOVE_DEBUG)); }
  // Emptying the capture before each test function and data row stops Logged from matching an
  // earlier test's messages.
  void init() { messages->Clear(); }
  void cleanupTestCase() { messages.reset(); }

  void wireFormat();
  void tokenApproval();
  void tokenAlreadyCurrent();
  void clientWithoutDeviceUid();
  void journalBothWays();
  void journalRowAddedWhileOutstanding();
  void duplicateJournalBatch();
  void journalKeptLater_data();
  void journalKeptLater();
  void treeDiffMode();
  void treeFullMode();
  void treeChangedWhileOutstanding();
  void requestResponseBothWays();
  void fileTransferBlocks();
  void fileTransferBothWaysAndEmpty();
  void resendAfterReconnect();
  void splitAtEveryByte();
  void blockEndingInsideMessage();
  void foreignBytes();
  void xmlForbiddenCharacters_data();
  void xmlForbiddenCharacters();
  void drops_data();
  void drops();
  void journalAckMissingRows();
  void keepAliveWatchdog();
  void responseWatchdog();
  void responseWatchdogWhileAnswerArrives();
  void strayAuthResponseKeepsWatchdog();
  void memoryBound_data();
  void memoryBound();
  void maskToken_data();
  void maskToken();
  void recordedWire_data();
  void recordedWire();
};

void TestConnection::wireFormat() {
  Pair pair;
  // With an empty token the client still writes the token attribute, empty; its first bytes are
  // the opening directly followed by auth_request.
  pair.client_base.token = "";
  pair.client->InitConnection();
  QCOMPARE(pair.client->sent,
           kOpening + "<auth_request device_class=\"ostrel\" device_uid=\"dev1\" token=\"\"/>");

  // Without a class the attribute is left out.
  TestBase bare(true, "dev2", QByteArray());
  bare.token = "abc";
  PipeConnection connection(&bare, nullptr);
  // A connection without a context can still start the client side of the handshake.
  connection.InitConnection();
  QCOMPARE(connection.sent, kOpening + "<auth_request device_uid=\"dev2\" token=\"abc\"/>");

  // A journal request: attributes in name order, rows with their fields, a null field without v.
  pair.server->InitConnection();
  pair.Pump();
  QVERIFY(pair.Connected());
  // sent is cleared so the comparison below sees only the journal request.
  pair.client->sent.clear();
  Journal* journal = pair.client_ctx.AddJournal("j");
  ParamMap row;
  row.Set("a", "x&y\"<z>");
  row.SetNull("n");
  // On a connected client, adding a row sends the request at once, before any Pump.
  journal->AddRow(row);
  // The request index changes from run to run, so it is read back from the bytes and reused in the
  // expected text.
  const QByteArray idx = LastRequestIdx(pair.client->sent);
  QVERIFY(!idx.isEmpty());
  // The value shows the XML escaping of &, the double quote, < and >.
  QCOMPARE(pair.client->sent,
           "<sync_request idx=\"" + idx + "\" type=\"journal\" uid=\"j\"><r idx=\"" +
               journal->row_list.first().idx +
               "\"><p n=\"a\" v=\"x&amp;y&quot;&lt;z&gt;\"/><p n=\"n\"/></r></sync_request>");
  pair.server->sent.clear();
  pair.Pump();
  // The server's acknowledgement echoes idx, type and uid and carries no rows.
  QCOMPARE(pair.server->sent, "<sync_response idx=\"" + idx + "\" type=\"journal\" uid=\"j\"/>");
  QCOMPARE(pair.server_ctx.events, QList<QByteArray>{"row j from dev1: a=x&y\"<z> n=<null>"});

  // Request/response with empty bytes: the content element is self-closing.
  pair.client->sent.clear();
  pair.server->sent.clear();
  // A query with empty bytes still goes out as a request.
  pair.client_ctx.AddRR("r")->Query(QByteArray());
  const QByteArray rr_idx = LastRequestIdx(pair.client->sent);
  QCOMPARE(pair.client->sent,
           "<sync_request idx=\"" + rr_idx + "\" type=\"rr\" uid=\"r\"><content/></sync_request>");
  pair.Pump();
  // The answer's content is the base64 of "answer to " followed by the empty request, and the code
  // parameter comes after the content.
  QCOMPARE(pair.server->sent, "<sync_response idx=\"" + rr_idx + "\" type=\"rr\" uid=\"r\"><content>" +
                                  QByteArray("answer to ").toBase64() +
                                  "</content><p n=\"code\" v=\"200\"/></sync_response>");

  // Keep-alive.
  pair.client->sent.clear();
  // Calling the keep-alive callback by hand sends exactly one <ka/> without waiting for a timer.
  pair.client->KaTimeoutCb();
  QCOMPARE(pair.client->sent, QByteArray("<ka/>"));
}

void TestConnection::tokenApproval() {
  Pair pair;
  pair.Start();
  QVERIFY(pair.Connected());
  // First exchange hands the token out, the second presents it.
  QCOMPARE(Count(pair.client->sent, "<auth_request "), 2);
  // The client stores the handed-out token, and SetToken runs once.
  QCOMPARE(pair.client_base.token, pair.issued);
  QCOMPARE(pair.client_base.set_token_calls, 1);
  // The server's endpoint is asked twice: first with no token presented, then with the issued one
  // and approved set.
  QCOMPARE(pair.server_base.auth_calls,
           (QList<QByteArray>{"dev1/ostrel/", "dev1/ostrel/" + pair.issued + "/approved"}));
  // The client's peer id is sync_server, not the server base's uid hub; the server knows the
  // client by its device uid.
  QCOMPARE(pair.client->GetPeerId(), QByteArray("sync_server"));
  QCOMPARE(pair.server->GetPeerId(), QByteArray("dev1"));
  QCOMPARE(pair.client_base.states, QList<QByteArray>{"up:sync_server"});
  QCOMPARE(pair.server_base.states, QList<QByteArray>{"up:dev1"});
  QCOMPARE(pair.server_base.authorized, QList<QByteArray>{"dev1"});
  QVERIFY(pair.client->GetConnectTime() > 0);
  // After authentication, each context points at its own connection; the server's context came
  // from the AuthResult.
  QCOMPARE(pair.server_ctx.sync_connection, static_cast<ConnectionLink*>(pair.server.get()));
  QCOMPARE(pair.client_ctx.sync_connection, static_cast<ConnectionLink*>(pair.client.get()));
  // The token is never written out whole.
  QVERIFY(Logged("authorized peer by auth/class, auth=dev1, token=T0KE..."));
  for (const QString& line : messages->Texts())
    QVERIFY2(!line.contains(QString::fromLatin1(pair.issued)), qPrintable(line));
}

void TestConnection::tokenAlreadyCurrent() {
  Pair pair;
  pair.client_base.token = pair.issued;
  pair.Start();
  QVERIFY(pair.Connected());
  // A client that already holds the issued token authenticates in one round, and SetToken is not
  // called.
  QCOMPARE(Count(pair.client->sent, "<auth_request "), 1);
  QCOMPARE(pair.client_base.set_token_calls, 0);
}

void TestConnection::clientWithoutDeviceUid() {
  TestBase base(true, QByteArray(), QByteArray());
  TestContext ctx;
  PipeConnection connection(&base, &ctx);
  connection.InitConnection();
  // A client base with an empty device uid sends only the opening, with no auth_request, and
  // counts as connected to sync_server at once, with its context bound to the connection.
  QCOMPARE(connection.sent, kOpening);
  QCOMPARE(connection.GetPeerId(), QByteArray("sync_server"));
  QCOMPARE(ctx.sync_connection, static_cast<ConnectionLink*>(&connection));
}

void TestConnection::journalBothWays() {
  Pair pair;
  Journal* out = pair.client_ctx.AddJournal("cash_events");
  ParamMap first, second;
  first.Set("amount", 1000);
  second.Set("amount", 500);
  second.Set("note", "Оплата");  // UTF-8 bytes travel as they are and come back through Latin-1
  // Rows are queued on both sides before the connection exists, and they go out within Start's
  // single Pump once authentication completes.
  out->AddRows({first, second});
  Journal* back = pair.server_ctx.AddJournal("commands");
  ParamMap command;
  command.Set("cmd", "reboot");
  back->AddRow(command);
  pair.Start();
  QVERIFY(pair.Connected());
  QVERIFY(out->IsSynced());
  QVERIFY(back->IsSynced());
  QCOMPARE(pair.server_ctx.events.size(), 2);
  QCOMPARE(pair.server_ctx.events.at(0), QByteArray("row cash_events from dev1: amount=1000"));
  // Only the text up to note= is compared, since the note's bytes change on the way.
  QVERIFY(pair.server_ctx.events.at(1).startsWith("row cash_events from dev1: amount=500 note="));
  QCOMPARE(pair.client_ctx.events, QList<QByteArray>{"row commands from sync_server: cmd=reboot"});
}

void TestConnection::journalRowAddedWhileOutstanding() {
  Pair pair;
  pair.Start();
  Journal* journal = pair.client_ctx.AddJournal("j");
  ParamMap a, b, c;
  a.Set("n", 1);
  b.Set("n", 2);
  c.Set("n", 3);
  journal->AddRows({a, b});
  // AddRows puts both rows into one request.
  QCOMPARE(Count(pair.client->outbox, "<r "), 2);
  journal->AddRow(c);  // a request is outstanding: nothing more goes out
  QCOMPARE(Count(pair.client->outbox, "<sync_request "), 1);
  // Deliver the request and its answer only.
  pair.server->Recv(pair.client->outbox);
  pair.client->outbox.clear();
  pair.client->Recv(pair.server->outbox);
  pair.server->outbox.clear();
  // The acknowledgement removes the two rows it covered, leaving only the row added later.
  QCOMPARE(journal->row_list.size(), 1);
  QCOMPARE(journal->row_list.first().param_map.value("n"), QByteArray("3"));
  // The next request carries the third row alone.
  QCOMPARE(Count(pair.client->outbox, "<sync_request "), 1);
  QCOMPARE(Count(pair.client->outbox, "<r "), 1);
  pair.Pump();
  QVERIFY(journal->IsSynced());
  // Each of the three rows reaches the server once.
  QCOMPARE(pair.server_ctx.events.size(), 3);
}

void TestConnection::duplicateJournalBatch() {
  // The same batch sent twice (an acknowledgement lost with the connection) is processed once.
  Pair pair;
  pair.Start();
  // Rows 11 and 12 come in a request with index 1; the replace below makes the same batch under
  // index 2.
  const QByteArray request =
      "<sync_request idx=\"1\" type=\"journal\" uid=\"j\"><r idx=\"11\"><p n=\"a\" v=\"1\"/></r>"
      "<r idx=\"12\"><p n=\"a\" v=\"2\"/></r></sync_request>";
  pair.server->Recv(request);
  pair.server->Recv(QByteArray(request).replace("idx=\"1\"", "idx=\"2\""));
  // Only the first batch's two rows reach the context; the repeated rows are skipped as
  // duplicates.
  QCOMPARE(pair.server_ctx.events.size(), 2);
  // Both requests are answered and the connection stays up: a duplicate is logged, not treated as
  // an error.
  QCOMPARE(Count(pair.server->sent, "<sync_response "), 2);
  QCOMPARE(pair.server->drops, 0);
  QVERIFY(Logged("duplicate journal row received: 11"));
}

// A receiver that keeps a journal request later: nothing is answered, and nothing the peer sent
// after it is read, until the receiver finishes it; a request not kept drops the connection
// unanswered; a ticket that is not the waiting one changes nothing.
void TestConnection::journalKeptLater_data() {
  QTest::addColumn<bool>("kept");
  QTest::addColumn<bool>("other_ticket");
  QTest::addColumn<int>("responses");
  QTest::addColumn<int>("drops");
  // kept: the journal and the rr request behind it are both answered. not kept: the connection
  // drops with no answer. another ticket: a ticket one above the waiting one leaves everything
  // pending.
  QTest::newRow("kept") << true << false << 2 << 0;
  QTest::newRow("not kept") << false << false << 0 << 1;
  QTest::newRow("another ticket") << true << true << 0 << 0;
}
void TestConnection::journalKeptLater() {
  QFETCH(bool, kept);
  QFETCH(bool, other_ticket);
  QFETCH(int, responses);
  QFETCH(int, drops);
  Pair pair;
  pair.server_ctx.defer = true;
  pair.Start();
  QVERIFY(pair.Connected());
  pair.server->sent.clear();
  // Both requests come in one Recv, so the test sees whether the second is held back within a
  // single block.
  pair.server->Recv(
      "<sync_request idx=\"1\" type=\"journal\" uid=\"j\"><r idx=\"11\"><p n=\"a\" "
      "v=\"1\"/></r></sync_request>"
      "<sync_request idx=\"2\" type=\"rr\" uid=\"chat\"><content>aGk=</content></sync_request>");
  // Only the journal request has reached the context: one ticket, nothing answered and no rr event
  // yet.
  QCOMPARE(pair.server_ctx.tickets.size(), 1);
  QVERIFY(pair.server->IsRequestPending());
  QCOMPARE(Count(pair.server->sent, "<sync_response "), 0);
  QCOMPARE(pair.server_ctx.events, QList<QByteArray>{"pending j rows 1"});
  // A wrong ticket is the recorded one plus one, so a waiting ticket of 5 is finished as 6.
  pair.server->FinishRequest(pair.server_ctx.tickets.first() + (other_ticket ? 1 : 0), kept);
  QCOMPARE(Count(pair.server->sent, "<sync_response "), responses);
  QCOMPARE(pair.server->drops, drops);
  if (responses == 2) {
    // In order: the journal's answer, then the request that waited behind it.
    QVERIFY(pair.server->sent.indexOf("type=\"journal\"") < pair.server->sent.indexOf("type=\"rr\""));
    // The held rr request reaches the context only after the journal is finished, and it is the
    // last event.
    QCOMPARE(pair.server_ctx.events.last(), QByteArray("rr chat hi p="));
    QVERIFY(!pair.server->IsRequestPending());
  }
  // With the wrong ticket, the journal request is still the one waiting.
  if (other_ticket) QVERIFY(pair.server->IsRequestPending());
}

void TestConnection::treeDiffMode() {
  Pair pair;
  pair.Start();
  // OVTREE_SYNC_DIFF makes requests carry mode="diff" and only the changes since the last
  // acknowledged state.
  OVTree* tree = pair.client_ctx.AddOVTree("devices", OVTREE_SYNC_DIFF);
  OV root;
  OV printer("printer");
  printer.values.Set("state", "ok");
  root.AddChildren(printer);
  root.AddChildren(OV("reader"));
  // Update on a connected tree queues the request at once, so the outbox can be checked before
  // Pump.
  tree->Update(root);
  QVERIFY(pair.client->outbox.contains("mode=\"diff\""));
  pair.Pump();
  QVERIFY(tree->IsSynced());
  // in_ov_map holds the tree as the receiver assembled it, keyed by the tree's uid.
  const OV& received = pair.server_ctx.in_ov_map["devices"];
  QCOMPARE(received.childrens.size(), 2);
  QCOMPARE(received.childrens["printer"].values.value("state"), QByteArray("ok"));

  // Only the change travels: the reader goes, the printer's state changes.
  pair.client->sent.clear();
  root.childrens.remove("reader");
  root.childrens["printer"].values.Set("state", "paper_end");
  tree->Update(root);
  pair.Pump();
  // A removed child travels as rov, and the printer's old state is not sent again.
  QVERIFY(pair.client->sent.contains("<rov uid=\"reader\"/>"));
  QVERIFY(!pair.client->sent.contains("uid=\"printer\"><v n=\"state\" v=\"ok\""));
  QCOMPARE(pair.server_ctx.in_ov_map["devices"].childrens.keys(), QList<QByteArray>{"printer"});
  QCOMPARE(pair.server_ctx.in_ov_map["devices"].childrens["printer"].values.value("state"),
           QByteArray("paper_end"));

  // An unchanged value sends nothing and puts the tree in step.
  pair.client->sent.clear();
  // The tree equals the acknowledged state, so it counts as synced with nothing written to sent.
  tree->Update(root);
  QVERIFY(tree->IsSynced());
  QVERIFY(pair.client->sent.isEmpty());
}

void TestConnection::treeFullMode() {
  Pair pair;
  pair.Start();
  OVTree* tree = pair.client_ctx.AddOVTree("devices", OVTREE_SYNC_FULL);
  OV root;
  OV printer("printer");
  printer.values.Set("state", "ok");
  root.AddChildren(printer);
  tree->Update(root);
  pair.Pump();
  QVERIFY(tree->IsSynced());
  // The whole tree again, even though it has not changed.
  pair.client->sent.clear();
  // In full mode the request carries the whole tree every time, without a mode attribute.
  tree->Update(root);
  QVERIFY(pair.client->outbox.contains("<ov uid=\"printer\"><v n=\"state\" v=\"ok\"/></ov>"));
  QVERIFY(!pair.client->outbox.contains("mode="));
  pair.Pump();
  QVERIFY(tree->IsSynced());
  // The server's context saw the one-child tree twice, once for each request.
  QCOMPARE(pair.server_ctx.events.count("ov devices children 1"), 2);

  // The other way round: the hub's tree reaches the device, and a full tree replaces what was there.
  OVTree* hub_tree = pair.server_ctx.AddOVTree("settings", OVTREE_SYNC_FULL);
  OV settings;
  settings.values.Set("volume", "3");
  settings.values.Set("theme", "dark");
  hub_tree->Update(settings);
  pair.Pump();
  settings.values.remove("theme");
  // The second update leaves out theme; as a full tree it replaces the client's copy, so theme
  // disappears there.
  hub_tree->Update(settings);
  pair.Pump();
  QVERIFY(hub_tree->IsSynced());
  QCOMPARE(pair.client_ctx.in_ov_map["settings"].values.keys(), QList<QByteArray>{"volume"});
}

void TestConnection::treeChangedWhileOutstanding() {
  // A change made while the previous state is on its way must not be lost when the answer comes.
  for (OVTreeSyncMode mode : {OVTREE_SYNC_FULL, OVTREE_SYNC_DIFF}) {
    Pair pair;
    pair.Start();
    OVTree* tree = pair.client_ctx.AddOVTree("devices", mode);
    OV first;
    first.values.Set("state", "1");
    tree->Update(first);
    OV second;
    second.values.Set("state", "2");
    tree->Update(second);  // request for "1" outstanding
    pair.Pump();
    QVERIFY(tree->IsSynced());
    // The server ends with the later value, since the second state went out after the first was
    // acknowledged.
    QCOMPARE(pair.server_ctx.in_ov_map["devices"].values.value("state"), QByteArray("2"));
  }
}

void TestConnection::requestResponseBothWays() {
  Pair pair;
  RR* rr = pair.client_ctx.AddRR("ostrel");
  ParamMap params;
  params.Set("p", "/cache.xml");
  // Query returns the query id, counting from 0 on each object; the request bytes include non-text
  // bytes, to check that the content travels as binary.
  QCOMPARE(rr->Query(QByteArray("GET \x01\xff", 6), params), QByteArray("0"));
  // Queries may be made before the connection exists; this second one gets id 1.
  QCOMPARE(rr->Query("second"), QByteArray("1"));
  RR* back = pair.server_ctx.AddRR("hub_rr");
  // Queries on both sides wait until Start connects the pair.
  back->Query("ping");
  pair.Start();
  QVERIFY(rr->IsSynced());
  QVERIFY(back->IsSynced());
  // Answered queries are removed from query_map.
  QVERIFY(rr->query_map.isEmpty());
  QList<QByteArray> server_events = pair.server_ctx.events;
  // Sorting makes the comparison independent of the order in which the server handles its requests
  // and the response to its own query.
  std::sort(server_events.begin(), server_events.end());
  QCOMPARE(server_events,
           (QList<QByteArray>{"rr ostrel " + QByteArray("GET \x01\xff", 6) + " p=/cache.xml",
                              "rr ostrel second p=", "rr-response hub_rr 0 answer to ping code=200"}));
  // The client's events are compared in the order they happened.
  QCOMPARE(pair.client_ctx.events,
           (QList<QByteArray>{"rr hub_rr ping p=",
                              "rr-response ostrel 0 answer to " + QByteArray("GET \x01\xff", 6) + " code=200",
                              "rr-response ostrel 1 answer to second code=200"}));
  QVERIFY(back->query_map.isEmpty());
}

void TestConnection::fileTransferBlocks() {
  Pair pair;
  pair.Start();
  FT* ft = pair.client_ctx.AddFT("files");
  // 130 bytes where byte i is i*7 truncated to a char, so the blocks differ from one another and a
  // misplaced block would change the data.
  QByteArray data(130, '\0');
  for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  pair.client->sent.clear();
  // Transfer announces the size first; the receiver answers with bs=63, the block size the sender
  // then uses.
  ft->Transfer(data);
  pair.Pump();
  QVERIFY(ft->IsSynced());
  QVERIFY(ft->query_map.isEmpty());
  QCOMPARE(pair.server_ctx.files, QList<QByteArray>{data});
  QCOMPARE(pair.server_ctx.events, QList<QByteArray>{"ft files size 130"});
  const QByteArray& wire = pair.client->sent;
  QVERIFY(wire.contains("size=\"130\""));
  QVERIFY(pair.server->sent.contains("<sync_response bs=\"63\" "));
  // Four requests: the size announcement and the blocks at offsets 0, 63 and 126, the last holding
  // the remaining 130 - 126 = 4 bytes.
  QCOMPARE(Count(wire, "<sync_request "), 4);
  QVERIFY(wire.contains("offset=\"0\" type=\"ft\" uid=\"files\">" + data.mid(0, 63).toBase64() +
                        "</sync_request>"));
  QVERIFY(wire.contains("offset=\"63\" type=\"ft\" uid=\"files\">" + data.mid(63, 63).toBase64() +
                        "</sync_request>"));
  QVERIFY(wire.contains("offset=\"126\" type=\"ft\" uid=\"files\">" + data.mid(126).toBase64() +
                        "</sync_request>"));
  // The completion line is captured; the loop below checks that neither it nor the progress lines
  // reach warning level.
  QVERIFY(Logged("Finished IN"));
  // Per-block progress is debug detail: at warning level a large transfer would rotate the whole
  // log history away.
  for (const QString& line : messages->Warnings())
    for (const char* progress : {"Offset+", "Finished IN", "Initial"})
      QVERIFY2(!line.contains(QLatin1String(progress)), qPrintable(line));
}

void TestConnection::fileTransferBothWaysAndEmpty() {
  Pair pair;
  pair.Start();
  FT* up = pair.client_ctx.AddFT("up");
  FT* down = pair.server_ctx.AddFT("down");
  const QByteArray a(63, 'a');  // exactly one block
  const QByteArray b(1, 'b');
  up->Transfer(QByteArray());  // nothing to send: complete at once, never announced
  up->Transfer(a);
  down->Transfer(b);
  pair.Pump();
  QVERIFY(up->IsSynced());
  QVERIFY(down->IsSynced());
  QVERIFY(up->query_map.isEmpty());
  // Each side receives only the file sent to it, and the empty transfer adds nothing.
  QCOMPARE(pair.server_ctx.files, QList<QByteArray>{a});
  QCOMPARE(pair.client_ctx.files, QList<QByteArray>{b});
  // No announcement of size 0 goes out for the empty transfer.
  QVERIFY(!pair.client->sent.contains("size=\"0\""));
  QCOMPARE(pair.client->drops + pair.server->drops, 0);
}

void TestConnection::resendAfterReconnect() {
  // The answer to a journal batch is lost with the connection: the rows go again on the next
  // connection and are processed once.
  TestBase client_base(true, "dev1", "ostrel");
  // The server's auth accepts any device, so with a token present each connection authenticates in
  // one exchange.
  client_base.token = "tok-dev1-0000000";
  TestBase server_base(false, "hub", QByteArray());
  TestContext client_ctx, server_ctx;
  server_base.auth = [&](const QByteArray& uid, const QByteArray&, bool) {
    return AuthResult(&server_ctx, uid);
  };
  Journal* journal = client_ctx.AddJournal("j");
  ParamMap row;
  row.Set("n", 1);
  journal->AddRow(row);
  RR* rr = client_ctx.AddRR("z");
  // The rr query is queued behind the journal and is not delivered in the first round.
  rr->Query("q");

  // Two rounds with fresh connections but the same bases and contexts stand for a reconnect; the
  // journal and query state carries over in the contexts.
  for (int round = 0; round < 2; ++round) {
    PipeConnection client(&client_base, &client_ctx);
    PipeConnection server(&server_base, nullptr);
    server.InitConnection();
    client.InitConnection();
    // The first exchange delivers the client's opening and auth_request and then the server's
    // answer, after which the client sends its outstanding journal batch.
    server.Recv(client.outbox);
    client.outbox.clear();
    client.Recv(server.outbox);
    server.outbox.clear();
    // The journal batch is now outstanding; deliver it.
    server.Recv(client.outbox);
    client.outbox.clear();
    // In round 0 the row is processed but the acknowledgement is not delivered; both connections
    // are destroyed at the end of the iteration.
    if (round == 0) {
      QCOMPARE(server_ctx.events.size(), 1);
      continue;  // both ends go away before the answer arrives
    }
    client.Recv(server.outbox);
    server.outbox.clear();
    // Up to ten more exchanges finish the resent batch, its acknowledgement and the rr query.
    for (int i = 0; i < 10 && (!client.outbox.isEmpty() || !server.outbox.isEmpty()); ++i) {
      server.Recv(client.outbox);
      client.outbox.clear();
      client.Recv(server.outbox);
      server.outbox.clear();
    }
  }
  QVERIFY(journal->IsSynced());
  QVERIFY(rr->IsSynced());
  // The row appears once although it was received twice: the second copy carries the same row
  // index and is skipped.
  QCOMPARE(server_ctx.events, (QList<QByteArray>{"row j from dev1: n=1", "rr z q p="}));
  // The client's only event is the rr response.
  QCOMPARE(client_ctx.events.size(), 1);
  // Once the last connection is destroyed, the context no longer points at a connection.
  QVERIFY(client_ctx.sync_connection == nullptr);
}

namespace {

// A server-side connection fed with one stream: what it processed and what it answered.
struct FedServer {
  // A server-side connection, already started, whose sent is cleared so that Answers holds only
  // the replies to the stream fed to it.
  FedServer() : base(false, "hub", QByteArray()) {
    // Every auth request is accepted and bound to ctx.
    base.auth = [this](const QByteArray& uid, const QByteArray&, bool) { return AuthResult(&ctx, uid); };
    connection = std::make_unique<PipeConnection>(&base, nullptr);
    connection->InitConnection();
    connection->sent.clear();
  }
  // The answers with their indexes, which come from the requests, left as they are.
  QByteArray Answers() const { return connection->sent; }

  TestBase base;
  TestContext ctx;
  std::unique_ptr<PipeConnection> connection;
};

// One stream with the opening, auth, a keep-alive and one request of each kind, plus escapes, an
// entity newline, raw UTF-8 bytes and whitespace between messages, so that a split at any point
// falls inside each of these.
QByteArray SampleStream() {
  return kOpening +
         "\n<auth_request device_class=\"ostrel\" device_uid=\"dev1\" token=\"tok-1234567890\"/>"
         "<ka/>"
         "<sync_request idx=\"100\" type=\"journal\" uid=\"cash\"><r idx=\"1-0\"><p n=\"a\" v=\"x &amp; "
         "&quot;y&quot;"
         "&#10;\"/><p n=\"z\"/></r><r idx=\"1-1\"><p n=\"t\" v=\"&lt;&gt;\"/>"
         "<p n=\"u\" v=\"\xc3\xa9\xd0\x96\"/></r></sync_request>\n  "
         "<sync_request idx=\"101\" type=\"rr\" uid=\"ostrel\"><content>R0VUIC9pbmRleA==</content>"
         "<p n=\"p\" v=\"1\"/></sync_request>"
         "<sync_request idx=\"102\" mode=\"diff\" type=\"ovt\" uid=\"devices\"><ov uid=\"printer\">"
         "<v n=\"state\" v=\"ok\"/></ov><rov uid=\"old\"/></sync_request>"
         "<sync_request idx=\"103\" size=\"3\" type=\"ft\" uid=\"f\"/>"
         "<sync_request idx=\"104\" offset=\"0\" type=\"ft\" uid=\"f\">YWJj</sync_request>";
}

}  // namespace

void TestConnection::splitAtEveryByte() {
  const QByteArray stream = SampleStream();
  FedServer whole;
  whole.connection->Recv(stream);
  QCOMPARE(whole.connection->drops, 0);
  // The expected events show the decoding: &#10; becomes a newline, and valid UTF-8 turns into
  // Latin-1, with ? for what lies beyond it.
  QCOMPARE(
      whole.ctx.events,
      (QList<QByteArray>{"row cash from dev1: a=x & \"y\"\n z=<null>", "row cash from dev1: t=<> u=\xe9?",
                         "rr ostrel GET /index p=1", "ov devices children 1", "ft f size 3"}));
  QCOMPARE(whole.ctx.files, QList<QByteArray>{"abc"});
  // One sync_response for each sync_request in the stream.
  QCOMPARE(Count(whole.Answers(), "<sync_response "), 5);

  // Every split point from 1 to size-1 is tried on a fresh connection; drops, events, files and
  // answers must all equal the unsplit run, and the split offset is printed on failure.
  for (int at = 1; at < stream.size(); ++at) {
    FedServer split;
    split.connection->Recv(stream.left(at));
    split.connection->Recv(stream.mid(at));
    QVERIFY2(split.connection->drops == 0, qPrintable(QString::number(at)));
    QVERIFY2(split.ctx.events == whole.ctx.events, qPrintable(QString::number(at)));
    QVERIFY2(split.ctx.files == whole.ctx.files, qPrintable(QString::number(at)));
    QVERIFY2(split.Answers() == whole.Answers(), qPrintable(QString::number(at)));
  }

  // Byte by byte as well.
  FedServer bytes;
  // One byte per Recv.
  for (int at = 0; at < stream.size(); ++at) bytes.connection->Recv(stream.mid(at, 1));
  QCOMPARE(bytes.ctx.events, whole.ctx.events);
  QCOMPARE(bytes.Answers(), whole.Answers());
}

void TestConnection::foreignBytes() {
  // Bytes that are not UTF-8 (a peer's Latin-1 text) and control characters XML forbids arrive as
  // "?" instead of failing the stream; valid UTF-8 becomes Latin-1, "?" beyond it.
  FedServer fed;
  fed.connection->Recv(kOpening + "<auth_request device_uid=\"dev1\" token=\"t\"/>");
  fed.connection->Recv(
      "<sync_request idx=\"1\" type=\"journal\" uid=\"j\"><r idx=\"1\"><p n=\"a\" v=\"caf\xe9 "
      "\xab\x01\xbb\"/>"
      "<p n=\"b\" v=\"\xc3\xa9\xe2\x84\x96\xed\xa0\x80\xc0\xaf\"/></r></sync_request>");
  // The connection stays up, and each field arrives in full with the replaced characters in place.
  QCOMPARE(fed.connection->drops, 0);
  QCOMPARE(fed.ctx.events, QList<QByteArray>{"row j from dev1: a=caf? ??? b=\xe9??????"});
}

void TestConnection::blockEndingInsideMessage() {
  FedServer fed;
  const QByteArray first =
      kOpening + "<auth_request device_uid=\"dev1\" token=\"t\"/>" +
      "<sync_request idx=\"1\" type=\"journal\" uid=\"j\"><r idx=\"1\"><p n=\"a\" v=\"1\"/></r>"
      "</sync_request>";
  const QByteArray second =
      "<sync_request idx=\"2\" type=\"journal\" uid=\"k\"><r idx=\"2\"><p n=\"b\" v=\"2\"/></r>"
      "</sync_request>";
  // The block ends inside the second message: the complete ones wait.
  const int inside = second.indexOf("<r ");
  fed.connection->Recv(first + second.left(inside));
  // Nothing from the first block is acted on yet, not even the auth_request: the complete messages
  // wait while the block ends inside a message.
  QVERIFY(fed.ctx.events.isEmpty());
  QVERIFY(fed.connection->GetPeerId().isEmpty());
  QVERIFY(fed.Answers().isEmpty());
  fed.connection->Recv(second.mid(inside));
  // Both blocks' messages are handled once the rest of the second arrives.
  QCOMPARE(fed.ctx.events, (QList<QByteArray>{"row j from dev1: a=1", "row k from dev1: b=2"}));
  QCOMPARE(fed.connection->GetPeerId(), QByteArray("dev1"));
  // The answers go out in the order of the requests.
  const QByteArray answers = fed.Answers();
  QVERIFY(answers.indexOf("<auth_response ") < answers.indexOf("idx=\"1\""));
  QVERIFY(answers.indexOf("idx=\"1\"") < answers.indexOf("idx=\"2\""));
}

namespace {

// Starting states for Fixture; the values from CLIENT_AUTHING on are client sides, which Fixture
// and drops test with >=.
enum Setup {
  SERVER_FRESH,    // server side, nothing received yet
  SERVER_AUTHED,   // server side, device "dev1" authenticated, bound to a context with no objects
  CLIENT_AUTHING,  // client side, auth_request sent
  CLIENT_JOURNAL,  // client side, connected, journal "j" request (two rows) outstanding
  CLIENT_RR,       // client side, connected, request on "r" outstanding
  CLIENT_FT,       // client side, connected, file announcement on "f" outstanding
  CLIENT_OVT,      // client side, connected, tree "t" request outstanding
};

struct Fixture {
  // Client sides get the device uid dev1 only in CLIENT_AUTHING. The connected client setups use
  // an empty uid, which skips the auth exchange, as clientWithoutDeviceUid shows.
  explicit Fixture(Setup setup)
      : base(setup >= CLIENT_AUTHING, setup == CLIENT_AUTHING ? QByteArray("dev1") : QByteArray(),
             QByteArray("ostrel")) {
    base.token = "tok-current-000";
    // The answer depends on the token: refuse-me-please fails, approve-empty hands out an empty
    // token, issue-me hands out one naming the device, and anything else is accepted into ctx.
    base.auth = [this](const QByteArray& uid, const QByteArray& token, bool) {
      if (token == "refuse-me-please") return AuthResult(AUTH_FAILED);
      if (token == "approve-empty") return AuthResult(QByteArray());
      if (token == "issue-me") return AuthResult(QByteArray("issued-for-" + uid + "-0000"));
      return AuthResult(&ctx, uid);
    };
    const bool client = setup >= CLIENT_AUTHING;
    // Objects are filled before the connection exists, so their request goes out as soon as the
    // client connects in the constructor.
    if (setup == CLIENT_JOURNAL) {
      ParamMap a, b;
      a.Set("n", 1);
      b.Set("n", 2);
      ctx.AddJournal("j")->AddRows({a, b});
    } else if (setup == CLIENT_RR) {
      ctx.AddRR("r")->Query("q");
    } else if (setup == CLIENT_FT) {
      ctx.AddFT("f")->Transfer("0123456789");
    } else if (setup == CLIENT_OVT) {
      OV ov;
      ov.values.Set("a", "1");
      ctx.AddOVTree("t", OVTREE_SYNC_FULL)->Update(ov);
    }
    // Server setups get no context; as in Pair, the context comes from the AuthResult.
    connection = std::make_unique<PipeConnection>(&base, client ? &ctx : nullptr);
    connection->InitConnection();
    if (setup == SERVER_AUTHED) {
      // A server is fed an opening and an auth_request to become authenticated. A client gets only
      // the server's opening: without a device uid that connects it, while in CLIENT_AUTHING its
      // auth_request stays unanswered.
      connection->Recv(kOpening + "<auth_request device_uid=\"dev1\" token=\"tok-any-000000\"/>");
    } else if (setup != SERVER_FRESH) {
      connection->Recv(kOpening);
    }
    // idx is the index of the last request the setup sent, empty when none was sent; drops puts it
    // in place of {idx}.
    idx = LastRequestIdx(connection->sent);
  }
  TestBase base;
  TestContext ctx;
  std::unique_ptr<PipeConnection> connection;
  QByteArray idx;
};

}  // namespace

void TestConnection::drops_data() {
  QTest::addColumn<int>("setup");
  QTest::addColumn<QByteArray>("input");  // "{idx}" stands for the outstanding request's index
  QTest::addColumn<bool>("dropped");
  // message is a text that must appear among the captured messages; an empty one skips the check.
  QTest::addColumn<QString>("message");

  // An end tag that does not match its start tag is an XML error.
  QTest::newRow("xml error") << int(SERVER_FRESH) << QByteArray(kOpening + "<a></b>") << true
                             << ": XML error";
  // Each entity repeats the one before 16 times, so &d; stands for 16 × 16 × 16 × 16 = 65536
  // characters and the attribute for 8 × 65536 = 524288; the row expects an XML error and a drop.
  QTest::newRow("entity expansion bomb")
      << int(SERVER_FRESH)
      << QByteArray(
             "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
             "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
             "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
             "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
             "<stream:stream><hello v=\"&d;&d;&d;&d;&d;&d;&d;&d;\"/>")
      << true << ": XML error";
  // Two top-level elements without the stream root.
  QTest::newRow("second document root")
      << int(SERVER_FRESH) << QByteArray("<a/><b/>") << true << ": XML error";
  // Sync messages before authentication have no context to go to, and they drop the connection.
  QTest::newRow("request without context")
      << int(SERVER_FRESH) << QByteArray(kOpening + "<sync_request idx=\"1\" type=\"journal\" uid=\"j\"/>")
      << true << "";
  QTest::newRow("response without context")
      << int(SERVER_FRESH) << QByteArray(kOpening + "<sync_response idx=\"1\" type=\"journal\" uid=\"j\"/>")
      << true << "";
  // Each side drops a handshake message meant for the other side.
  QTest::newRow("auth_request at client")
      << int(CLIENT_AUTHING) << QByteArray("<auth_request device_uid=\"x\" token=\"y\"/>") << true << "";
  QTest::newRow("auth_response at server")
      << int(SERVER_FRESH) << QByteArray(kOpening + "<auth_response token=\"y\"/>") << true << "";
  QTest::newRow("auth without device_uid")
      << int(SERVER_FRESH) << QByteArray(kOpening + "<auth_request token=\"y\"/>") << true
      << "no auth device_id received";
  QTest::newRow("auth refused")
      << int(SERVER_FRESH)
      << QByteArray(kOpening + "<auth_request device_uid=\"dev9\" token=\"refuse-me-please\"/>") << true
      << "failed to auth peer by device_uid/token, device_uid=dev9, token=refu...";
  // The endpoint's approval hands out an empty token, which drops the connection.
  QTest::newRow("approval without token")
      << int(SERVER_FRESH)
      << QByteArray(kOpening + "<auth_request device_uid=\"dev9\" token=\"approve-empty\"/>") << true
      << "no token in approve";
  QTest::newRow("auth_response without token") << int(CLIENT_AUTHING) << QByteArray("<auth_response/>")
                                               << true << "no device_id/token received in auth_response";
  QTest::newRow("response for unknown object")
      << int(CLIENT_JOURNAL) << QByteArray("<sync_response idx=\"{idx}\" type=\"journal\" uid=\"nope\"/>")
      << true << "";
  // The logged line ends with the outstanding index, which changes from run to run, so only the
  // part up to "!= " is checked.
  QTest::newRow("response index mismatch")
      << int(CLIENT_JOURNAL) << QByteArray("<sync_response idx=\"1\" type=\"journal\" uid=\"j\"/>") << true
      << ": Pack idx mismatched: 1 != ";
  // A response without idx compares an empty index with the outstanding one.
  QTest::newRow("response without index")
      << int(CLIENT_JOURNAL) << QByteArray("<sync_response type=\"journal\" uid=\"j\"/>") << true
      << ": Pack idx mismatched:  != ";
  // The uid matches the journal, but the type is rr.
  QTest::newRow("response of another kind")
      << int(CLIENT_JOURNAL)
      << QByteArray("<sync_response idx=\"{idx}\" type=\"rr\" uid=\"j\"><content/></sync_response>") << true
      << "";
  QTest::newRow("rr request without content")
      << int(SERVER_AUTHED)
      << QByteArray("<sync_request idx=\"5\" type=\"rr\" uid=\"r\"><p n=\"a\" v=\"b\"/></sync_request>")
      << true << "";
  QTest::newRow("rr response without content")
      << int(CLIENT_RR) << QByteArray("<sync_response idx=\"{idx}\" type=\"rr\" uid=\"r\"/>") << true << "";
  // The first block must start at offset 0.
  QTest::newRow("ft unexpected offset")
      << int(SERVER_AUTHED)
      << QByteArray("<sync_request idx=\"5\" offset=\"7\" type=\"ft\" uid=\"f\">YWJj</sync_request>") << true
      << "invalid FT offset 7 != 0";
  QTest::newRow("ft size 0") << int(SERVER_AUTHED)
                             << QByteArray("<sync_request idx=\"5\" size=\"0\" type=\"ft\" uid=\"f\"/>")
                             << true << "invalid FT size";
  QTest::newRow("ft without size") << int(SERVER_AUTHED)
                                   << QByteArray("<sync_request idx=\"5\" type=\"ft\" uid=\"f\"/>") << true
                                   << "invalid FT size";
  // 67108865 is one byte more than 64 MiB, 67108864.
  QTest::newRow("ft size beyond cap")
      << int(SERVER_AUTHED) << QByteArray("<sync_request idx=\"5\" size=\"67108865\" type=\"ft\" uid=\"f\"/>")
      << true << "invalid FT size";
  // Eight base64 characters carry 6 bytes, more than the 2 announced.
  QTest::newRow("ft block past announced size")
      << int(SERVER_AUTHED)
      << QByteArray(
             "<sync_request idx=\"5\" size=\"2\" type=\"ft\" uid=\"f\"/>"
             "<sync_request idx=\"6\" offset=\"0\" type=\"ft\" uid=\"f\">YWJjZGVm</sync_request>")
      << true << "invalid FT block";
  QTest::newRow("ft block without announcement")
      << int(SERVER_AUTHED)
      << QByteArray("<sync_request idx=\"6\" offset=\"0\" type=\"ft\" uid=\"f\">YQ==</sync_request>") << true
      << "invalid FT block";
  // An ft acknowledgement without bs leaves the block size at 0.
  QTest::newRow("ft response leaving bs 0")
      << int(CLIENT_FT) << QByteArray("<sync_response idx=\"{idx}\" type=\"ft\" uid=\"f\"/>") << true << "";
  // 100 open elements, one inside another.
  QTest::newRow("nested too deeply") << int(SERVER_AUTHED) << QByteArray("<a>").repeated(100) << true
                                     << "nested too deeply";

  // The rows from here on must not drop the connection, except the auth rows below.
  QTest::newRow("unknown message ignored")
      << int(SERVER_AUTHED) << QByteArray("<hello a=\"b\"><x/></hello>") << false << "";
  QTest::newRow("unknown request type")
      << int(SERVER_AUTHED) << QByteArray("<sync_request idx=\"5\" type=\"what\" uid=\"x\"/>") << false << "";
  // A response of an unknown type to the outstanding index is accepted without a drop.
  QTest::newRow("unknown response type accepted")
      << int(CLIENT_JOURNAL) << QByteArray("<sync_response idx=\"{idx}\" type=\"what\" uid=\"j\"/>") << false
      << "";
  QTest::newRow("journal acknowledged")
      << int(CLIENT_JOURNAL) << QByteArray("<sync_response idx=\"{idx}\" type=\"journal\" uid=\"j\"/>")
      << false << "";
  QTest::newRow("tree acknowledged") << int(CLIENT_OVT)
                                     << QByteArray("<sync_response idx=\"{idx}\" type=\"ovt\" uid=\"t\"/>")
                                     << false << "";
  // One connection speaks for one device: a token handed out on it logs in only that device, and
  // an authenticated connection does not authenticate again.
  QTest::newRow("auth repeated after connection")
      << int(SERVER_AUTHED) << QByteArray("<auth_request device_uid=\"dev2\" token=\"x\"/>") << true
      << ": auth_request on an authenticated connection, device_uid=dev2";
  QTest::newRow("auth repeated after connection, same device")
      << int(SERVER_AUTHED) << QByteArray("<auth_request device_uid=\"dev1\" token=\"tok-any-000000\"/>")
      << true << ": auth_request on an authenticated connection, device_uid=dev1";
  // The endpoint handed dev9 a token on this connection; presenting that token for dev1 on the
  // same connection drops it.
  QTest::newRow("token issued to one device presented for another")
      << int(SERVER_FRESH)
      << QByteArray(kOpening + "<auth_request device_uid=\"dev9\" token=\"issue-me\"/>" +
                    "<auth_request device_uid=\"dev1\" token=\"issued-for-dev9-0000\"/>")
      << true << "auth_request for another device on one connection, device_uid=dev1 after dev9";
  QTest::newRow("another device without a token after an approval")
      << int(SERVER_FRESH)
      << QByteArray(kOpening + "<auth_request device_uid=\"dev9\" token=\"issue-me\"/>" +
                    "<auth_request device_uid=\"dev1\" token=\"\"/>")
      << true << "auth_request for another device on one connection, device_uid=dev1 after dev9";
  // Text and a comment between messages are skipped, and the keep-alive after them is read.
  QTest::newRow("text between messages")
      << int(SERVER_AUTHED) << QByteArray("  junk text <!-- c --> <ka/>") << false << "";
}

void TestConnection::drops() {
  QFETCH(int, setup);
  QFETCH(QByteArray, input);
  QFETCH(bool, dropped);
  QFETCH(QString, message);
  Fixture fixture(static_cast<Setup>(setup));
  QCOMPARE(fixture.connection->drops, 0);
  // Client setups with an outstanding request must have a known index, or {idx} would be replaced
  // by nothing.
  if (setup >= CLIENT_JOURNAL) QVERIFY(!fixture.idx.isEmpty());
  input.replace("{idx}", fixture.idx);
  // Bytes sent before the input are set aside, so the checks below look only at what the input
  // caused.
  const QByteArray sent_before = fixture.connection->sent;
  fixture.connection->Recv(input);
  // The drop counter and the connection's state must both agree with the row's expectation.
  QCOMPARE(fixture.connection->drops > 0, dropped);
  QCOMPARE(fixture.connection->IsDisconnected(), dropped);
  if (!message.isEmpty()) QVERIFY2(Logged(message), qPrintable(messages->Texts().join('\n')));
  if (dropped) {
    // The endpoint is told of the disconnect once.
    QCOMPARE(fixture.base.disconnects, 1);
    // The request that dropped the connection is not answered.
    const int requests = Count(input, "<sync_request");
    if (requests > 0)
      QVERIFY(Count(fixture.connection->sent.mid(sent_before.size()), "<sync_response") < requests);
    // Later bytes are ignored.
    fixture.connection->Recv(QByteArray("<ka/>"));
    QCOMPARE(fixture.base.disconnects, 1);
  }
  if (QString(QTest::currentDataTag()).startsWith(QLatin1String("auth repeated after connection"))) {
    // The endpoint was not even asked, and the connection stays the one of the first device.
    QCOMPARE(fixture.base.auth_calls, QList<QByteArray>{"dev1//tok-any-000000"});
    QCOMPARE(fixture.base.authorized, QList<QByteArray>{"dev1"});
  } else if (input.contains("issue-me")) {
    QCOMPARE(fixture.base.auth_calls, QList<QByteArray>{"dev9//issue-me"});
    QVERIFY(fixture.base.authorized.isEmpty());
  }
  // Rows that expect no drop also check their effect; AddJournal and AddOVTree reach the objects
  // the Fixture made under the same uid.
  if (QTest::currentDataTag() == QLatin1String("journal acknowledged")) {
    QVERIFY(fixture.ctx.AddJournal("j")->IsSynced());
  } else if (QTest::currentDataTag() == QLatin1String("tree acknowledged")) {
    QVERIFY(fixture.ctx.AddOVTree("t", OVTREE_SYNC_FULL)->IsSynced());
  } else if (QTest::currentDataTag() == QLatin1String("unknown request type")) {
    QVERIFY(!fixture.connection->sent.mid(sent_before.size()).contains("<sync_response"));
  }
}

void TestConnection::journalAckMissingRows() {
  // The acknowledged rows are no longer at the front of the journal: the exchange is out of step.
  Fixture fixture(CLIENT_JOURNAL);
  Journal* journal = fixture.ctx.AddJournal("j");
  // With the first row removed, the acknowledged rows no longer match the front of row_list, which
  // the connection treats as an error and drops.
  journal->row_list.removeFirst();
  fixture.connection->Recv("<sync_response idx=\"" + fixture.idx + "\" type=\"journal\" uid=\"j\"/>");
  QVERIFY(fixture.connection->IsDisconnected());
  QVERIFY(Logged(": idx_set not empty after response"));
}

void TestConnection::keepAliveWatchdog() {
  // An empty device uid connects on the server's opening alone, so only the keep-alive timers act
  // here.
  TestBase base(true, QByteArray(), QByteArray());
  // Keep-alive interval 20, keep-alive wait 150, response time-out 1000; the loop lasts 400,
  // longer than the wait, so only the incoming keep-alives hold the connection up.
  base.SetConnectionTimings(ShortTimings(20, 150, 1000));
  TestContext ctx;
  PipeConnection connection(&base, &ctx);
  connection.InitConnection();
  connection.Recv(kOpening);
  // Keep-alives go out on their own; the peer's keep-alives hold the connection up.
  QElapsedTimer elapsed;
  elapsed.start();
  // A peer keep-alive arrives every 30 ms, well inside the wait of 150.
  while (elapsed.elapsed() < 400) {
    connection.Recv(QByteArray("<ka/>"));
    QTest::qWait(30);
  }
  QVERIFY(!connection.IsDisconnected());
  // At least three of the connection's own keep-alives went out in that time.
  QVERIFY(Count(connection.sent, "<ka/>") >= 3);
  // Silence drops it even though our keep-alives keep going out.
  QTRY_VERIFY_WITH_TIMEOUT(connection.IsDisconnected(), 2000);
  // The drop is put down to the keep-alive wait, not to the response time-out.
  QVERIFY(Logged(": KA wait timeout"));
}

void TestConnection::responseWatchdog() {
  // With a device uid, the client's auth_request is outstanding from InitConnection; with no peer
  // answering, the response time-out of 50 drops the connection.
  TestBase base(true, "dev1", QByteArray());
  base.SetConnectionTimings(ShortTimings(10000, 10000, 50));
  TestContext ctx;
  PipeConnection connection(&base, &ctx);
  connection.InitConnection();
  QVERIFY(connection.IsRequestOutstanding());
  QTRY_VERIFY_WITH_TIMEOUT(connection.IsDisconnected(), 2000);
  QVERIFY(Logged(": response timeout"));
  // The endpoint hears of the drop with an empty peer id, since authentication did not finish.
  QCOMPARE(base.states, QList<QByteArray>{"down:"});
}

void TestConnection::xmlForbiddenCharacters_data() {
  QTest::addColumn<QByteArray>("bad");  // UTF-8 of a character XML 1.0 does not admit
  QTest::newRow("U+FFFE") << QByteArray("\xef\xbf\xbe");
  QTest::newRow("U+FFFF") << QByteArray("\xef\xbf\xbf");
  QTest::newRow("control") << QByteArray("\x02");
  QTest::newRow("NUL") << QByteArray(1, '\0');
}

void TestConnection::xmlForbiddenCharacters() {
  // Such a character in a stored row would otherwise make the receiving parser drop the
  // connection each time the row is resent, and nothing behind it would ever go out.
  QFETCH(QByteArray, bad);
  Pair pair;
  ParamMap up, down;
  // The forbidden character sits inside a value in one row and at the start of a value in the
  // other, one row for each direction.
  up.Set("v", "a" + bad + "b");
  down.Set("w", bad + "c");
  pair.client_ctx.AddJournal("j")->AddRow(up);
  pair.server_ctx.AddJournal("k")->AddRow(down);
  // A request queued behind the journal shows that the row does not block what follows it.
  pair.client_ctx.AddRR("r")->Query("after");
  pair.Start();
  QVERIFY(pair.Connected());
  QCOMPARE(pair.client->drops + pair.server->drops, 0);
  // The character arrives as ?, so the receiver gets a?b and ?c and the connection stays up.
  QVERIFY(pair.server_ctx.events.contains("row j from dev1: v=a?b"));
  QVERIFY(pair.server_ctx.events.contains("rr r after p="));
  QCOMPARE(pair.client_ctx.events.first(), QByteArray("row k from sync_server: w=?c"));

  // Raw from a peer that does not clean what it sends, in attributes and in element text, towards
  // either side.
  FedServer fed;
  fed.connection->Recv(kOpening + "<auth_request device_uid=\"dev1\" token=\"t\"/>");
  // Fed raw, the character inside an attribute is read as ? on the receiving side as well.
  fed.connection->Recv("<sync_request idx=\"0\" type=\"journal\" uid=\"j\"><r idx=\"1\"><p n=\"v\" v=\"a" +
                       bad + "b\"/></r></sync_request>");
  QCOMPARE(fed.connection->drops, 0);
  QCOMPARE(fed.ctx.events, QList<QByteArray>{"row j from dev1: v=a?b"});
  fed.ctx.events.clear();
  // Inside base64 content, the character leaves the decoded bytes as they would be without it, and
  // the connection stays up.
  fed.connection->Recv("<sync_request idx=\"1\" type=\"rr\" uid=\"r\"><content>R0VU" + bad +
                       "</content></sync_request>");
  QCOMPARE(fed.connection->drops, 0);
  QCOMPARE(fed.ctx.events, QList<QByteArray>{"rr r GET p="});
  Fixture client(CLIENT_RR);
  // A client reads a response whose content begins with the character in the same way.
  client.connection->Recv("<sync_response idx=\"" + client.idx + "\" type=\"rr\" uid=\"r\"><content>" + bad +
                          "b2s=</content></sync_response>");
  QCOMPARE(client.connection->drops, 0);
  QCOMPARE(client.ctx.events, QList<QByteArray>{"rr-response r 0 ok code="});
}

void TestConnection::responseWatchdogWhileAnswerArrives() {
  // An answer that takes several watchdog periods to arrive is not cut off while its bytes keep
  // coming; once they stop, the watchdog fires.
  Fixture fixture(CLIENT_RR);
  fixture.connection->SetTimings(ShortTimings(10000, 10000, 150));
  // 3000 bytes become 4000 base64 characters, so the answer is long enough to split into 12
  // pieces.
  const QByteArray answer = "<sync_response idx=\"" + fixture.idx + "\" type=\"rr\" uid=\"r\"><content>" +
                            QByteArray(3000, 'A').toBase64() + "</content></sync_response>";
  const int pieces = 12;
  // step rounds up so the pieces cover the whole answer; with a wait of 50 between pieces, arrival
  // takes about 11 × 50 = 550, more than three time-outs of 150.
  const int step = answer.size() / pieces + 1;
  for (int at = 0; at < answer.size(); at += step) {
    fixture.connection->Recv(answer.mid(at, step));
    QVERIFY(!fixture.connection->IsDisconnected());
    // No wait after the last piece.
    if (at + step < answer.size()) QTest::qWait(50);
  }
  QCOMPARE(fixture.ctx.events.size(), 1);
  QVERIFY(fixture.ctx.events.first().startsWith("rr-response r 0 "));

  Fixture stalled(CLIENT_RR);
  stalled.connection->SetTimings(ShortTimings(10000, 10000, 150));
  // Half an answer followed by silence: the time-out runs from the last bytes received and drops
  // the connection.
  stalled.connection->Recv(answer.left(answer.size() / 2));
  QTRY_VERIFY_WITH_TIMEOUT(stalled.connection->IsDisconnected(), 3000);
  QVERIFY(Logged(": response timeout"));
}

void TestConnection::strayAuthResponseKeepsWatchdog() {
  // A connected client with a request out receives an auth_response instead of its answer: the
  // request is still unanswered and the connection times out.
  Fixture fixture(CLIENT_RR);
  fixture.connection->SetTimings(ShortTimings(10000, 10000, 100));
  // An auth_response with the client's current token must not drop the connection at once, and it
  // does not count as the awaited answer.
  fixture.connection->Recv(QByteArray("<auth_response token=\"tok-current-000\"/>"));
  QVERIFY(!fixture.connection->IsDisconnected());
  QTRY_VERIFY_WITH_TIMEOUT(fixture.connection->IsDisconnected(), 3000);
  QVERIFY(Logged(": response timeout"));
}

void TestConnection::memoryBound_data() {
  QTest::addColumn<QByteArray>("head");
  QTest::addColumn<QByteArray>("filler");  // sent again and again after head
  // A message that never ends, text between messages that never ends, and complete messages held
  // because every block ends inside the next message.
  QTest::newRow("unterminated text") << QByteArray("<sync_request type=\"rr\"><content>")
                                     << QByteArray(4096, 'A');
  QTest::newRow("unterminated attribute") << QByteArray("<sync_request uid=\"") << QByteArray(4096, 'A');
  QTest::newRow("endless text outside messages") << QByteArray() << QByteArray(4096, 'x');
  // head opens <unknown>; each filler closes it after an inner element, adds 40 complete elements
  // and opens another.
  QTest::newRow("held messages") << QByteArray("<unknown>")
                                 << "<x/></unknown>" + QByteArray("<unknown a=\"1\"/>").repeated(40) +
                                        "<unknown>";
}

void TestConnection::memoryBound() {
  QFETCH(QByteArray, head);
  QFETCH(QByteArray, filler);
  Fixture fixture(SERVER_AUTHED);
  // A limit of 16384 pending bytes; the 4096-byte fillers pass it after a few blocks, long before
  // the 100 the loop allows.
  fixture.connection->SetMaxPendingBytes(16384);
  fixture.connection->Recv(head);
  for (int i = 0; i < 100 && !fixture.connection->IsDisconnected(); ++i) fixture.connection->Recv(filler);
  QVERIFY(fixture.connection->IsDisconnected());
  QVERIFY2(Logged("received message too large"), qPrintable(messages->Texts().join('\n')));

  // The same amount of data in ordinary messages keeps flowing.
  Fixture normal(SERVER_AUTHED);
  normal.connection->SetMaxPendingBytes(16384);
  // 200 blocks of 20 keep-alives of 5 bytes each, 100 bytes a block and 20000 in all, more than
  // the limit, stay up because no block ends inside a message.
  for (int i = 0; i < 200; ++i) normal.connection->Recv(QByteArray("<ka/>").repeated(20));
  QVERIFY(!normal.connection->IsDisconnected());
}

void TestConnection::maskToken_data() {
  QTest::addColumn<QByteArray>("token");
  QTest::addColumn<QByteArray>("masked");
  // An empty token stays empty, an 8-byte token shows none of itself, and a 9-byte token keeps its
  // first four bytes, so abcdefghi gives abcd....
  QTest::newRow("empty") << QByteArray() << QByteArray();
  QTest::newRow("short") << QByteArray("abcdefgh") << QByteArray("...");
  QTest::newRow("long") << QByteArray("abcdefghi") << QByteArray("abcd...");
}

void TestConnection::maskToken() {
  QFETCH(QByteArray, token);
  QFETCH(QByteArray, masked);
  QCOMPARE(MaskToken(token), masked);
}

namespace {

// A connected pair whose exchanges are written down in order: "> " what the client sent, "< "
// what the server sent, one line per delivery. Request indexes are clock readings and read
// "#"; the journals' clocks are fixed, so row indexes stay as they are.
struct Wire {
  // The pair is connected and its sent buffers cleared, so the lines record only the scenario.
  Wire() {
    pair.Start();
    pair.client->sent.clear();
    pair.server->sent.clear();
  }
  // The same delivery loop as Pair::Pump, but each non-empty delivery becomes one transcript line
  // before the receiver processes it.
  void Pump() {
    for (int i = 0; i < 10000 && (!pair.client->outbox.isEmpty() || !pair.server->outbox.isEmpty()); ++i) {
      const QByteArray to_server = pair.client->outbox;
      pair.client->outbox.clear();
      if (!to_server.isEmpty()) {
        lines.append("> " + Masked(to_server));
        pair.server->Recv(to_server);
      }
      const QByteArray to_client = pair.server->outbox;
      pair.server->outbox.clear();
      if (!to_client.isEmpty()) {
        lines.append("< " + Masked(to_client));
        pair.client->Recv(to_client);
      }
    }
  }
  static QByteArray Masked(const QByteArray& bytes) {
    // Replaces the digits of idx in sync_request and sync_response tags with #, so <sync_response
    // idx="123" type=... becomes <sync_response idx="#" type=...; the idx of r elements is left
    // alone.
    static const QRegularExpression re(QStringLiteral("(<sync_(?:request|response)[^>]*? idx=\")[0-9]+\""));
    return QString::fromLatin1(bytes).replace(re, QStringLiteral("\\1#\"")).toLatin1();
  }
  // The transcript, then what each side's handlers were given.
  QList<QByteArray> Lines() const {
    // After the transcript come the server's events, then the client's, the trees, each object out
    // of step and "dropped" if either side dropped, so an unexpected outcome shows up in the
    // comparison.
    QList<QByteArray> all = lines;
    for (const QByteArray& event : pair.server_ctx.events) all.append("server: " + event);
    for (const QByteArray& event : pair.client_ctx.events) all.append("client: " + event);
    Trees(all, "server", pair.server_ctx);
    Trees(all, "client", pair.client_ctx);
    for (const Context* context : {&pair.client_ctx, &pair.server_ctx})
      for (const Object* object : context->object_map)
        if (!object->IsSynced()) all.append("out of step: " + object->GetUid());
    if (pair.client->drops + pair.server->drops > 0) all.append("dropped");
    return all;
  }
  // The trees a side holds as received.
  static void Trees(QList<QByteArray>& lines, const QByteArray& side, const Context& context) {
    for (auto it = context.in_ov_map.constBegin(); it != context.in_ov_map.constEnd(); ++it) {
      Element tree("tree");
      // OVRecurcive with an empty OV as its second argument writes the received tree's contents
      // into the element.
      OVRecurcive(it.value(), OV(), tree);
      lines.append(side + " holds " + it.key() + ": " + tree.Dump());
    }
  }

  Pair pair;
  QList<QByteArray> lines;
};

qint64 fixed_clock = 0;
qint64 FixedClock() {
  // Each reading is 1000001 above the last, so a start of 1700000000000000 gives 1700000001000001
  // first.
  return fixed_clock += 1000001;
}

Journal* FixedJournal(Context& context, const QByteArray& uid) {
  Journal* journal = context.AddJournal(uid);
  // Row indexes come from this clock, so the recorded rows keep the same indexes from run to run.
  journal->SetClock(&FixedClock);
  return journal;
}

// The scenario's type as stored in a data column.
typedef void (*WireScenario)(Wire&);

void JournalScenario(Wire& wire) {
  // Resetting the clock gives the same row indexes whichever data row runs first.
  fixed_clock = 1700000000000000;
  Journal* out = FixedJournal(wire.pair.client_ctx, "cash");
  ParamMap first, second, third;
  first.Set("a", "x&y\"<z>\n");
  first.SetNull("n");
  second.Set("amount", 500);
  second.Set("note", "caf\xe9");
  out->AddRows({first, second});
  third.Set("amount", 7);
  out->AddRow(third);  // goes out once the batch before it is acknowledged
  wire.Pump();
  // The server's journal is made after the client's rows are done, so its request follows theirs
  // in the transcript.
  Journal* back = FixedJournal(wire.pair.server_ctx, "commands");
  ParamMap command;
  command.Set("cmd", "reboot");
  back->AddRow(command);
  wire.Pump();
}

void TreeScenario(Wire& wire) {
  OVTree* tree = wire.pair.client_ctx.AddOVTree("devices", OVTREE_SYNC_DIFF);
  OV root;
  OV printer("printer");
  printer.values.Set("state", "ok");
  printer.values.Set("paper", "1");
  root.AddChildren(printer);
  root.AddChildren(OV("reader"));
  root.values.Set("count", "2");
  tree->Update(root);
  wire.Pump();
  // The reader goes, a value changes, one goes, one comes.
  root.childrens.remove("reader");
  root.childrens["printer"].values.Set("state", "paper_end");
  root.childrens["printer"].values.remove("paper");
  root.values.Set("count", "1");
  root.values.Set("mode", "kiosk");
  tree->Update(root);
  wire.Pump();
  tree->Update(root);  // nothing changed: nothing goes out
  wire.Pump();
  // A full tree the other way: all of it each time.
  OVTree* settings = wire.pair.server_ctx.AddOVTree("settings", OVTREE_SYNC_FULL);
  OV values;
  values.values.Set("volume", "3");
  values.values.Set("theme", "dark");
  settings->Update(values);
  wire.Pump();
  values.values.remove("theme");
  settings->Update(values);
  wire.Pump();
}

void RequestScenario(Wire& wire) {
  RR* rr = wire.pair.client_ctx.AddRR("ostrel");
  ParamMap params;
  params.Set("p", "/cache.xml");
  params.Set("url", "http://hub/a?b=1&c=2");
  // Given up while on its way: the answer is dropped on arrival.
  rr->query_map.remove(rr->Query("early"));
  // Ids keep counting past queries that were given up: the expected client events show ids 1, 2
  // and 4, while 0 and 3 were given up.
  rr->Query(QByteArray("GET \x01\xff", 6), params);
  rr->Query(QByteArray());
  // Given up before it was sent: it never goes out.
  rr->query_map.remove(rr->Query("gone"));
  rr->Query("third");
  wire.Pump();
  wire.pair.server_ctx.AddRR("hub_rr")->Query("ping");
  wire.Pump();
}

void TransferScenario(Wire& wire) {
  FT* ft = wire.pair.client_ctx.AddFT("files");
  QByteArray data(130, '\0');
  for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ft->Transfer(QByteArray());  // nothing to send: never announced
  ft->Transfer(data);
  // The one-byte transfer waits until the 130-byte one is finished, as the transcript shows.
  ft->Transfer("x");
  wire.Pump();
  wire.pair.server_ctx.AddFT("down")->Transfer(QByteArray(63, 'b'));  // exactly one block
  wire.Pump();
}

}  // namespace

// Registers the function pointer type so QTest can hold it in a data column.
Q_DECLARE_METATYPE(WireScenario)

// Today's bytes for each kind of object, both ways, with what the receiving handlers got: a change
// to how the objects build their requests or handle their answers must leave these as they are.
void TestConnection::recordedWire_data() {
  // Each row pairs a scenario with its whole expected output, transcript and the records Lines
  // appends.
  QTest::addColumn<WireScenario>("scenario");
  QTest::addColumn<QList<QByteArray>>("expected");

  // The row indexes come from the fixed clock; the note's byte that is not UTF-8 travels as it is
  // on the wire but reaches the server's handler as ?.
  QTest::newRow("journal")
      << WireScenario(&JournalScenario)
      << QList<QByteArray>{
             "> <sync_request idx=\"#\" type=\"journal\" uid=\"cash\"><r idx=\"17000000011-0\"><p n=\"a\" "
             "v=\"x&amp;y&quot;&lt;z&gt;&#10;\"/><p n=\"n\"/></r><r idx=\"17000000022-1\"><p n=\"amount\" "
             "v=\"500\"/><p n=\"note\" v=\"caf\xe9\"/></r></sync_request>",
             "< <sync_response idx=\"#\" type=\"journal\" uid=\"cash\"/>",
             "> <sync_request idx=\"#\" type=\"journal\" uid=\"cash\"><r idx=\"17000000033\"><p n=\"amount\" "
             "v=\"7\"/></r></sync_request>",
             "< <sync_response idx=\"#\" type=\"journal\" uid=\"cash\"/>",
             "< <sync_request idx=\"#\" type=\"journal\" uid=\"commands\"><r idx=\"17000000044\"><p "
             "n=\"cmd\" v=\"reboot\"/></r></sync_request>",
             "> <sync_response idx=\"#\" type=\"journal\" uid=\"commands\"/>",
             "server: row cash from dev1: a=x&y\"<z>\n n=<null>",
             "server: row cash from dev1: amount=500 note=caf?",
             "server: row cash from dev1: amount=7",
             "client: row commands from sync_server: cmd=reboot"};
  // The first diff carries the whole tree; the second carries the changes, with rv for the removed
  // value and rov for the removed child; the third update adds no line. The settings tree goes
  // whole each time.
  QTest::newRow("value tree")
      << WireScenario(&TreeScenario)
      << QList<QByteArray>{
             "> <sync_request idx=\"#\" mode=\"diff\" type=\"ovt\" uid=\"devices\"><ov uid=\"printer\"><v "
             "n=\"paper\" v=\"1\"/><v n=\"state\" v=\"ok\"/></ov><ov uid=\"reader\"/><v n=\"count\" "
             "v=\"2\"/></sync_request>",
             "< <sync_response idx=\"#\" type=\"ovt\" uid=\"devices\"/>",
             "> <sync_request idx=\"#\" mode=\"diff\" type=\"ovt\" uid=\"devices\"><ov uid=\"printer\"><v "
             "n=\"state\" v=\"paper_end\"/><rv n=\"paper\"/></ov><rov uid=\"reader\"/><v n=\"count\" "
             "v=\"1\"/><v n=\"mode\" v=\"kiosk\"/></sync_request>",
             "< <sync_response idx=\"#\" type=\"ovt\" uid=\"devices\"/>",
             "< <sync_request idx=\"#\" type=\"ovt\" uid=\"settings\"><v n=\"theme\" v=\"dark\"/><v "
             "n=\"volume\" v=\"3\"/></sync_request>",
             "> <sync_response idx=\"#\" type=\"ovt\" uid=\"settings\"/>",
             "< <sync_request idx=\"#\" type=\"ovt\" uid=\"settings\"><v n=\"volume\" "
             "v=\"3\"/></sync_request>",
             "> <sync_response idx=\"#\" type=\"ovt\" uid=\"settings\"/>",
             "server: ov devices children 2",
             "server: ov devices children 1",
             "client: ov settings children 0",
             "client: ov settings children 0",
             "server holds devices: <tree><ov uid=\"printer\"><v n=\"state\" v=\"paper_end\"/></ov><v "
             "n=\"count\" v=\"1\"/><v n=\"mode\" v=\"kiosk\"/></tree>",
             "client holds settings: <tree><v n=\"volume\" v=\"3\"/></tree>"};
  // The early answer appears on the wire and in the server's events, but the client's handler gets
  // no response for id 0, and the request given up before sending does not appear at all.
  QTest::newRow("request/response")
      << WireScenario(&RequestScenario)
      << QList<QByteArray>{
             "> <sync_request idx=\"#\" type=\"rr\" "
             "uid=\"ostrel\"><content>ZWFybHk=</content></sync_request>",
             "< <sync_response idx=\"#\" type=\"rr\" "
             "uid=\"ostrel\"><content>YW5zd2VyIHRvIGVhcmx5</content><p n=\"code\" "
             "v=\"200\"/></sync_response>",
             "> <sync_request idx=\"#\" type=\"rr\" uid=\"ostrel\"><content>R0VUIAH/</content><p n=\"p\" "
             "v=\"/cache.xml\"/><p n=\"url\" v=\"http://hub/a?b=1&amp;c=2\"/></sync_request>",
             "< <sync_response idx=\"#\" type=\"rr\" "
             "uid=\"ostrel\"><content>YW5zd2VyIHRvIEdFVCAB/w==</content><p n=\"code\" "
             "v=\"200\"/></sync_response>",
             "> <sync_request idx=\"#\" type=\"rr\" uid=\"ostrel\"><content/></sync_request>",
             "< <sync_response idx=\"#\" type=\"rr\" uid=\"ostrel\"><content>YW5zd2VyIHRvIA==</content><p "
             "n=\"code\" v=\"200\"/></sync_response>",
             "> <sync_request idx=\"#\" type=\"rr\" "
             "uid=\"ostrel\"><content>dGhpcmQ=</content></sync_request>",
             "< <sync_response idx=\"#\" type=\"rr\" "
             "uid=\"ostrel\"><content>YW5zd2VyIHRvIHRoaXJk</content><p n=\"code\" "
             "v=\"200\"/></sync_response>",
             "< <sync_request idx=\"#\" type=\"rr\" "
             "uid=\"hub_rr\"><content>cGluZw==</content></sync_request>",
             "> <sync_response idx=\"#\" type=\"rr\" "
             "uid=\"hub_rr\"><content>YW5zd2VyIHRvIHBpbmc=</content><p n=\"code\" "
             "v=\"200\"/></sync_response>",
             "server: rr ostrel early p=",
             "server: rr ostrel GET \x01\xff p=/cache.xml",
             "server: rr ostrel  p=",
             "server: rr ostrel third p=",
             "server: rr-response hub_rr 0 answer to ping code=200",
             "client: rr-response ostrel 1 answer to GET \x01\xff code=200",
             "client: rr-response ostrel 2 answer to  code=200",
             "client: rr-response ostrel 4 answer to third code=200",
             "client: rr hub_rr ping p="};
  // Each block waits for the acknowledgement of the one before, and the one-byte transfer starts
  // only after the 130-byte one is done.
  QTest::newRow("file transfer")
      << WireScenario(&TransferScenario)
      << QList<QByteArray>{
             "> <sync_request idx=\"#\" size=\"130\" type=\"ft\" uid=\"files\"/>",
             "< <sync_response bs=\"63\" idx=\"#\" type=\"ft\" uid=\"files\"/>",
             "> <sync_request idx=\"#\" offset=\"0\" type=\"ft\" "
             "uid=\"files\">AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/"
             "AMKERgfJi00O0JJUFdeZWxzeoGIj5adpKuy</sync_request>",
             "< <sync_response idx=\"#\" type=\"ft\" uid=\"files\"/>",
             "> <sync_request idx=\"#\" offset=\"63\" type=\"ft\" "
             "uid=\"files\">ucDHztXc4+rx+P8GDRQbIikwNz5FTFNaYWhvdn2Ei5KZoKeutbzDytHY3+"
             "bt9PsCCRAXHiUsMzpBSE9WXWRr</sync_request>",
             "< <sync_response idx=\"#\" type=\"ft\" uid=\"files\"/>",
             "> <sync_request idx=\"#\" offset=\"126\" type=\"ft\" uid=\"files\">cnmAhw==</sync_request>",
             "< <sync_response idx=\"#\" type=\"ft\" uid=\"files\"/>",
             "> <sync_request idx=\"#\" size=\"1\" type=\"ft\" uid=\"files\"/>",
             "< <sync_response bs=\"63\" idx=\"#\" type=\"ft\" uid=\"files\"/>",
             "> <sync_request idx=\"#\" offset=\"0\" type=\"ft\" uid=\"files\">eA==</sync_request>",
             "< <sync_response idx=\"#\" type=\"ft\" uid=\"files\"/>",
             "< <sync_request idx=\"#\" size=\"63\" type=\"ft\" uid=\"down\"/>",
             "> <sync_response bs=\"63\" idx=\"#\" type=\"ft\" uid=\"down\"/>",
             "< <sync_request idx=\"#\" offset=\"0\" type=\"ft\" "
             "uid=\"down\">"
             "YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJi</"
             "sync_request>",
             "> <sync_response idx=\"#\" type=\"ft\" uid=\"down\"/>",
             "server: ft files size 130",
             "server: ft files size 1",
             "client: ft down size 63"};
}

void TestConnection::recordedWire() {
  QFETCH(WireScenario, scenario);
  QFETCH(QList<QByteArray>, expected);
  Wire wire;
  scenario(wire);
  // The whole transcript and the records are compared at once, so any extra or missing line fails
  // the row.
  QCOMPARE(wire.Lines(), expected);
}

// No GUI is needed; the connections' timers run on the test's core event loop.
QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
