#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <list>
#include <set>

#include "sync/connection.h"
#include "sync/objects.h"
#include "sync/synclog.h"

namespace Sync {

// The endpoint a connection calls back: identity, token, authorisation and state reports.
class Base {
 public:
  Base(const QByteArray& base_device_uid, const QByteArray& base_device_class);

  // A connection of this endpoint has become disconnected.
  virtual void OnDisconnect();
  virtual bool IsClient() const = 0;
  virtual ~Base();
  virtual void OnConnectionStateChanged(const Id& peer_id, const ConnectionState& state);
  virtual QByteArray GetToken();
  virtual void SetToken(const QByteArray& token);
  // A connection has authenticated.
  virtual void AuthorizeConnection(BaseConnection* connection);
  virtual BaseConnection* GetConnection(const Id& peer_id) = 0;
  // Server side: decides on an authentication request. approved is true when the peer presented
  // the token this connection approved last. Refuses everything here.
  virtual AuthResult Auth(const QByteArray& auth_device_uid, const QByteArray& auth_device_class,
                          const QByteArray& token, bool approved);

  void Disconnect() { OnDisconnect(); }
  const QByteArray& GetDeviceUid() const { return device_uid; }
  const QByteArray& GetDeviceClass() const { return device_class; }

  // Intervals given to every connection this endpoint creates from now on.
  void SetConnectionTimings(const ConnectionTimings& value) { connection_timings = value; }
  const ConnectionTimings& GetConnectionTimings() const { return connection_timings; }

  Log log;
  QByteArray device_uid;
  QByteArray device_class;

 protected:
  ConnectionTimings connection_timings;
};

// A protocol connection over a TLS socket. The socket is not owned.
class Connection : public BaseConnection {
  Q_OBJECT

 public:
  // Answers not yet taken by the peer beyond which no further message is queued.
  static constexpr qint64 kMaxUnsentBytes = 64ll * 1024 * 1024;
  // The socket is connected already. On a client endpoint the handshake is done and the
  // connection starts at once; on a server endpoint it runs the server side of the handshake first.
  Connection(Base* base, QSslSocket& socket, const QByteArray& peer_host, Context* context,
             QObject* parent = nullptr);
  ~Connection() override;

  void Send(const QByteArray& bytes) override;
  // Effective once: closes the socket, then reports the connection as disconnected.
  void Disconnect() override;
  QSslSocket& GetSocket() { return tcp_socket; }

 public slots:
  void ReadCb();
  void Error(QAbstractSocket::SocketError error);
  void EncryptedCb();

 private:
  QSslSocket& tcp_socket;
  Log transport_log;
  bool closed = false;
};

// Keeps one connection to a server and reconnects whenever it is lost.
class Client : public QObject, public Base {
  Q_OBJECT

 public:
  static constexpr int kDefaultConnectTimeout = 150000;
  static constexpr int kDefaultReconnectInterval = 5000;

  Client(const QByteArray& client_device_uid, const QByteArray& client_device_class, Context* client_context,
         QObject* parent = nullptr);
  ~Client() override;

  // Starts connecting to remote:port and keeps the connection up.
  // The server's certificate is verified, host name included: against the CA certificates of
  // ca_file when that file exists, otherwise against the system's CA store. Only verify_peer =
  // false turns verification off. Returns false without a device uid or when ca_file exists
  // but holds no certificate.
  bool Start2(const QString& remote, quint16 port, const QString& ca_file = QString(),
              bool verify_peer = true);
  // The same with the CA certificates given (empty: the system's CA store).
  bool Start2(const QString& remote, quint16 port, const QList<QSslCertificate>& ca_certificates,
              bool verify_peer = true);
  // Starts with a client certificate: "private.pem" and "cert.pem" are read from cert_dir (the
  // names are appended to it as given). The CA comes from ca_data (PEM text) when not empty, else
  // from "cacert.pem" in cert_dir when present, else from the system's CA store.
  bool Start(const QString& remote, quint16 port, const QString& cert_dir,
             const QByteArray& ca_data = QByteArray(), bool verify_peer = true);
  // Opens a new attempt unless a connection exists.
  void StartConnect();
  // Stops connecting and drops the current connection.
  void Stop();

  BaseConnection* GetConnection(const Id& peer_id = Id()) override;
  ConnectionState GetConnectionState() const;
  bool IsClient() const override { return true; }
  void OnDisconnect() override;

  void SetConnectTimeout(int msec) { connect_timer.setInterval(msec); }
  void SetReconnectInterval(int msec) { reconnect_timer.setInterval(msec); }
  int GetConnectTimeout() const { return connect_timer.interval(); }
  int GetReconnectInterval() const { return reconnect_timer.interval(); }
  const QSslConfiguration& GetSslConfiguration() const { return ssl_configuration; }

 public slots:
  void ErrorCb(QAbstractSocket::SocketError error);
  void EncryptedCb();
  void SslErrorsCb(const QList<QSslError>& errors);
  void ConnectTimeoutCb();
  void ReconnectTimeoutCb();

 protected:
  Context* context;
  QSslSocket tcp_socket;
  QSslConfiguration ssl_configuration;
  Connection* connection = nullptr;
  QString remote;
  quint16 port = 0;
  Log client_log;
  QTimer connect_timer;
  QTimer reconnect_timer;

 private:
  bool StartWith(const QString& remote_host, quint16 remote_port,
                 const QList<QSslCertificate>& ca_certificates, bool verify_peer);
  QString HostPort() const;
  bool started = false;
};

typedef QMap<Id, BaseConnection*> BaseConnectionMap;
typedef std::set<BaseConnection*> BaseConnectionSet;
typedef QMap<Id, ConnectionState> ConnectionStateMap;

// An endpoint that owns many connections and keeps the authenticated ones by peer id.
class BaseServer : public Base {
 public:
  BaseServer(const QByteArray& server_device_uid, const QByteArray& server_device_class);
  ~BaseServer() override;

  bool IsClient() const override { return false; }
  // Registers an authenticated connection; an older connection of the same peer is dropped.
  void AuthorizeConnection(BaseConnection* connection) override;
  // Forgets and deletes every disconnected connection.
  void OnDisconnect() override;
  BaseConnection* GetConnection(const Id& peer_id) override;
  ConnectionStateMap GetConnectionStateMap() const;
  void RegisterConnection(BaseConnection* connection);
  // Drops the authenticated connection of that peer; false when there is none.
  bool DropConnection(const Id& peer_id);

  BaseConnectionMap connection_map;
  BaseConnectionSet connection_set;
};

// Accepts TLS connections and authenticates them through Auth().
class Server : public QTcpServer, public BaseServer {
  Q_OBJECT

 public:
  Server(const QByteArray& server_device_uid, const QByteArray& server_device_class,
         QObject* parent = nullptr);
  ~Server() override;

  // Reads "private.pem", "cert.pem" and "cacert.pem" from cert_dir (names appended as given) and
  // listens on address:port. False when a file cannot be loaded or listening fails.
  bool Start(const QString& cert_dir, const QHostAddress& address, quint16 port);
  // The same with the key and certificates given.
  bool Start(const QSslConfiguration& configuration, const QHostAddress& address, quint16 port);

  AuthResult Auth(const QByteArray& auth_device_uid, const QByteArray& auth_device_class,
                  const QByteArray& token, bool approved) override = 0;

  // Connections the kernel queues until they are accepted (set before Start). 0, the default:
  // the system's most (/proc/sys/net/core/somaxconn), so that a fleet arriving at once is not
  // turned away by a short queue.
  void SetListenBacklog(int backlog) { listen_backlog = backlog; }
  int GetListenBacklog() const { return listen_backlog > 0 ? listen_backlog : SystemListenBacklog(); }
  static int SystemListenBacklog();

  // Bounds of a connection that has not authenticated yet: what it may make us hold (unparsed
  // bytes and unprocessed messages) and how long it may stay. The defaults suit the production.
  static constexpr qint64 kDefaultUnauthenticatedBytes = 64 * 1024;
  static constexpr int kDefaultUnauthenticatedLifetime = 30000;
  void SetUnauthenticatedLimits(qint64 max_bytes, int lifetime_msec);

  // How many connections may wait unauthenticated at once: from one peer address (a newcomer
  // beyond that is refused at once) and in all (a newcomer beyond that takes the place of the
  // oldest waiting one, so that strangers cannot keep a workstation out however many addresses
  // they have). 0 means no bound. The total holds a fleet arriving at once (after a restart of
  // the hub): with fewer places than arrivals, newcomers evict workstations mid-handshake and,
  // as they retry, none gets through.
  static constexpr int kDefaultMaxUnauthenticated = 1024;
  static constexpr int kDefaultMaxUnauthenticatedPerAddress = 16;
  void SetUnauthenticatedCaps(int max_total, int max_per_address);
  int GetMaxUnauthenticated() const { return max_unauthenticated; }
  int GetMaxUnauthenticatedPerAddress() const { return max_unauthenticated_per_address; }
  // Connections that have not authenticated yet and are still open.
  int UnauthenticatedCount() const;
  // Connections refused because their address had too many waiting, and waiting ones dropped to
  // make room, since the start.
  quint64 RefusedCount() const { return refused_count; }
  quint64 EvictedCount() const { return evicted_count; }

 protected:
  void incomingConnection(qintptr descriptor) override;
  // The context a new connection is bound to before it authenticates; none in the base.
  virtual Context* OnNewConnection();

  QSslConfiguration ssl_configuration;
  Log server_log;

 private:
  // The waiting connections in the order they came, each with its peer address.
  struct Waiting {
    QPointer<BaseConnection> connection;
    QHostAddress address;
  };
  // Forgets connections that have authenticated or gone.
  void PruneWaiting();

  bool Listen(const QHostAddress& address, quint16 port);

  int listen_backlog = 0;
  qint64 unauthenticated_bytes = kDefaultUnauthenticatedBytes;
  int unauthenticated_lifetime = kDefaultUnauthenticatedLifetime;
  int max_unauthenticated = kDefaultMaxUnauthenticated;
  int max_unauthenticated_per_address = kDefaultMaxUnauthenticatedPerAddress;
  std::list<Waiting> waiting;
  quint64 refused_count = 0;
  quint64 evicted_count = 0;
  // Refusals are summed up in the log rather than written one line each.
  qint64 last_refusal_report_msec = 0;
  quint64 refusals_unreported = 0;
};

}  // namespace Sync
