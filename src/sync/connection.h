#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QXmlStreamReader>

#include <ctime>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "sync/element.h"
#include "sync/objects.h"
#include "sync/synclog.h"
#include "text/utf8decoder.h"

namespace Sync {

class Base;

// What an endpoint reports about one connection whenever it changes.
struct ConnectionState {
  ConnectionState() = default;
  ConnectionState(bool connected, time_t time, const QByteArray& host)
      : is_connected(connected), connect_time(time), peer_host(host) {}

  bool is_connected = false;
  time_t connect_time = 0;
  QByteArray peer_host;
};

enum AuthVerdict {
  AUTH_OK = 0,
  AUTH_FAILED = 1,
  AUTH_APPROVE_TOKEN = 2,
};

// The server's answer to an authentication request.
struct AuthResult {
  // Accepted: bind that context, the peer is known as peer_id.
  AuthResult(Context* auth_context, const Id& auth_peer_id)
      : verdict(AUTH_OK), context(auth_context), peer_id(auth_peer_id) {}
  // Not yet accepted: hand this token to the peer, which presents it in its next request.
  explicit AuthResult(const QByteArray& approve_token) : verdict(AUTH_APPROVE_TOKEN), token(approve_token) {}
  explicit AuthResult(AuthVerdict auth_verdict = AUTH_FAILED) : verdict(auth_verdict) {}

  AuthVerdict verdict;
  Context* context = nullptr;
  Id peer_id;
  QByteArray token;
};

// Protocol intervals in milliseconds. The defaults are the production values; a test or a tool
// may shorten them per endpoint or per connection.
struct ConnectionTimings {
  int ka_interval = 60000;       // keep-alive sent this often
  int ka_wait_timeout = 180000;  // nothing received for this long drops the connection
  int response_timeout = 60000;  // an unanswered request drops the connection after this long
};

// The form of a token that may appear in a log line: its first four characters and "...".
// Tokens of eight characters or fewer are shown as "..." alone.
QByteArray MaskToken(const QByteArray& token);
// The form of text a peer chose (a device uid, a token's start) in a log line: a backslash and
// every control byte are written as "\xHH", so that the text cannot start a line of its own.
QByteArray Printable(const QByteArray& text);

// One end of a synchronisation connection. Runs over any ordered byte stream: the transport hands
// received bytes to Recv() and implements Send() and Disconnect().
//
// Incoming data is parsed incrementally; complete messages are processed once a received block
// ends between messages. At most one request per direction is outstanding.
class BaseConnection : public QObject, public ConnectionLink {
  Q_OBJECT

 public:
  // Default bound on what a peer can make us hold: unparsed bytes plus received messages not yet
  // processed.
  static constexpr qint64 kDefaultMaxPendingBytes = 128ll * 1024 * 1024;
  // Deepest nesting accepted inside one message.
  static constexpr int kMaxDepth = 64;
  // Whether a message carrying the whole tree (a full tree, or any diff of it) nests no deeper than
  // kMaxDepth: a deeper one makes the receiver drop the connection.
  static bool TreeFitsMessage(const OV& ov);
  // The stream opening each side sends once.
  static const char kStreamOpening[];

  BaseConnection(Base* base, const QByteArray& peer_host, Context* context, QObject* parent = nullptr);
  ~BaseConnection() override;

  // Sends the stream opening and restarts the keep-alive timers; a client then authenticates
  // (or, without a device uid, counts as connected at once).
  void InitConnection();
  // Sends an auth_request with the endpoint's identity and token (client side).
  void DoAuth();
  // Feeds one received block to the parser and processes the complete messages.
  void Recv(const QByteArray& bytes);
  void Recv(const char* data, int size);
  // Sends the next request when none is outstanding.
  void Sync() override;
  void FinishRequest(quint64 ticket, bool kept) override;
  // Whether a received request waits for its receiver (nothing more is read meanwhile).
  bool IsRequestPending() const { return pending_ticket != 0; }

  void SetConnected(const Id& connected_peer_id, Context* connected_context);
  void SetDisconnected();
  const Id& GetPeerId() const { return peer_id; }
  time_t GetConnectTime() const { return connect_time; }
  bool IsDisconnected() const { return disconnected; }
  const QByteArray& GetPeerHost() const { return peer_host; }
  Context* GetContext() const { return context; }
  Base* GetBase() const { return sync_base; }
  ConnectionState GetState() const;
  // Whether one of our requests (or an authentication) awaits its answer.
  bool IsRequestOutstanding() const { return !pack_idx.isEmpty() || response_timer.isActive(); }

  // Each returns false when the connection must be dropped.
  bool ProcessChunk();
  bool ProcessAuth(const Element& element);
  bool ProcessAuthResponse(const Element& element);
  bool ProcessRequest(const Element& element);
  bool ProcessResponse(const Element& element);

  // The first object of the context, in uid order, that is not in step; null when none.
  Object* GetUnsynced() const;

  // Intervals; the timers that are running are restarted with the new values.
  void SetTimings(const ConnectionTimings& value);
  const ConnectionTimings& GetTimings() const { return timings; }
  void SetMaxPendingBytes(qint64 value) { max_pending_bytes = value; }

  // Transport operations.
  virtual void Send(const QByteArray& bytes) = 0;
  void Disconnect() override = 0;

 public slots:
  void KaTimeoutCb();
  void KaWaitTimeoutCb();
  void ResponseTimeoutCb();

 protected:
  // Parser callbacks; each returns false to stop the parse.
  virtual bool startElement(const QXmlStreamReader& reader);
  virtual bool endElement();
  virtual bool characters(const QStringRef& text);
  virtual void fatalError(const QString& message);

 private:
  enum ParseResult { PARSE_OK, PARSE_XML_ERROR, PARSE_LIMIT };
  ParseResult Parse(int block_size);
  void SendElement(const Element& element);
  void SendRequest(Element& request);
  Element MakeResponse(const Element& request) const;
  void ResetParser();
  QByteArray Intern(const QStringRef& text);
  QByteArray CleanText(const char* data, int size);
  LogLine PeerLine(LogLine line) const;
  // The peer as the objects' handlers see it.
  Peer AsPeer() const { return Peer{peer_id, log, Printable(peer_id)}; }
  // A client trusts its server; a server only a peer that has authenticated.
  bool IsAuthenticatedPeer() const;

 protected:
  Base* sync_base;
  QByteArray peer_host;
  Context* context;
  Log log;
  Id peer_id;
  // Server side: the token last approved for this connection and the device it was issued to,
  // and the device the first auth_request named (the only one this connection may speak for).
  QByteArray approved_token;
  QByteArray approved_uid;
  QByteArray auth_uid;
  time_t connect_time = 0;
  QByteArray pack_idx;

 private:
  // The object the outstanding request belongs to, and what it remembers of that request.
  QByteArray pack_uid;
  std::unique_ptr<Object::Sent> pack_sent;

  QXmlStreamReader xml_reader;
  bool is_first_parse = true;
  ConnectionTimings timings;
  QTimer ka_timer;
  QTimer ka_wait_timer;
  QTimer response_timer;
  bool disconnected = false;
  // Received messages not yet processed, in order; the last may still be open.
  std::list<Element> cur_elements;
  Element* cur_element = nullptr;
  std::vector<Element*> open_stack;
  std::vector<std::pair<QString, QByteArray>> names;
  Utf8Decoder utf8;
  // Bytes fed to the parser since it last stood between tokens outside any message (counted
  // per block), and the size of the received messages held.
  qint64 unparsed_bytes = 0;
  qint64 held_bytes = 0;
  qint64 max_pending_bytes = kDefaultMaxPendingBytes;
  // The received request whose receiver keeps it later, and the answer it gets once kept.
  quint64 pending_ticket = 0;
  Element pending_response;
};

}  // namespace Sync
