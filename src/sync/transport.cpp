/*
 * TLS transport for the sync library over Qt sockets. Client owns one socket, dials with
 * connectToHostEncrypted and, once encrypted, wraps it in a Connection; its failure paths abort
 * the socket and arm the single-shot reconnect timer while started is set. Server listens on a
 * socket it builds itself with the system backlog, wraps each accepted descriptor in a Connection
 * that starts server encryption, and holds unauthenticated ones in a waiting queue capped in
 * total, per address, in bytes and in lifetime. BaseServer tracks every connection in
 * connection_set and authorized ones in connection_map by peer id, and releases disconnected ones
 * with deleteLater, since they may still be on the call stack.
 */
#include "sync/transport.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QSslKey>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Sync {

namespace {

// False only when the file cannot be opened; an empty readable file returns true with empty data,
// which callers then see as a null key or an empty certificate list.
bool ReadFile(const QString& path, QByteArray& data) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  data = file.readAll();
  return true;
}

// Loads the private key and the certificate from cert_dir into configuration.
bool LoadKeyAndCertificate(const Log& log, const QString& cert_dir, QSslConfiguration& configuration) {
  QByteArray data;
  QSslKey key;
  // cert_dir is joined without a separator, so it must end with one: "certs/" gives
  // "certs/private.pem". An unreadable file or a non-RSA PEM leaves key null.
  if (ReadFile(cert_dir + QStringLiteral("private.pem"), data)) key = QSslKey(data, QSsl::Rsa, QSsl::Pem);
  if (key.isNull()) {
    log.Warning() << "Failed to load ssl private key";
    return false;
  }
  QList<QSslCertificate> certificates;
  if (ReadFile(cert_dir + QStringLiteral("cert.pem"), data))
    certificates = QSslCertificate::fromData(data, QSsl::Pem);
  if (certificates.isEmpty()) {
    log.Warning() << "Failed to load ssl certificate";
    return false;
  }
  configuration.setPrivateKey(key);
  // Only the first certificate of cert.pem becomes the local certificate.
  configuration.setLocalCertificate(certificates.first());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Base

Base::Base(const QByteArray& base_device_uid, const QByteArray& base_device_class)
    : log("SyncBase"), device_uid(base_device_uid), device_class(base_device_class) {}

Base::~Base() = default;

void Base::OnDisconnect() {}

void Base::OnConnectionStateChanged(const Id&, const ConnectionState&) {}

QByteArray Base::GetToken() {
  return QByteArray();
}

void Base::SetToken(const QByteArray&) {}

void Base::AuthorizeConnection(BaseConnection*) {}

// Without an override every authentication attempt fails.
AuthResult Base::Auth(const QByteArray&, const QByteArray&, const QByteArray&, bool) {
  return AuthResult(AUTH_FAILED);
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(Base* base, QSslSocket& socket, const QByteArray& host, Context* sync_context,
                       QObject* parent)
    : BaseConnection(base, host, sync_context, parent), tcp_socket(socket), transport_log("SyncConnection") {
  // Both connections are removed again in Disconnect, so a socket that outlives this connection
  // stops calling it.
  connect(&tcp_socket, &QAbstractSocket::errorOccurred, this, &Connection::Error);
  connect(&tcp_socket, &QIODevice::readyRead, this, &Connection::ReadCb);
  // Client side the socket is already encrypted when the connection is made, so the protocol
  // starts at once; server side the handshake starts here and InitConnection waits for encrypted.
  if (base && base->IsClient()) {
    InitConnection();
    // Bytes that arrived with the end of the handshake are not announced again.
    if (tcp_socket.bytesAvailable() > 0)
      QMetaObject::invokeMethod(this, &Connection::ReadCb, Qt::QueuedConnection);
  } else {
    connect(&tcp_socket, &QSslSocket::encrypted, this, &Connection::EncryptedCb);
    tcp_socket.startServerEncryption();
  }
}

Connection::~Connection() {
  // A connection destroyed while open still closes and detaches its socket.
  if (!IsDisconnected()) Disconnect();
}

void Connection::EncryptedCb() {
  InitConnection();
}

void Connection::ReadCb() {
  // Guards against data handled after Disconnect, such as the queued ReadCb posted by the
  // constructor.
  if (closed) return;
  const QByteArray bytes = tcp_socket.readAll();
  if (!bytes.isEmpty()) Recv(bytes);
}

void Connection::Send(const QByteArray& bytes) {
  if (closed) return;
  // A peer that sends requests but does not read the answers cannot make us queue them without
  // end: one message always fits, but not behind a backlog this large.
  if (tcp_socket.bytesToWrite() > kMaxUnsentBytes) {
    transport_log.Warning() << Printable(GetPeerId()) << ": peer does not read, dropping the connection";
    Disconnect();
    return;
  }
  // The check counts only what was queued before this message, so the queue can exceed
  // kMaxUnsentBytes by one message.
  tcp_socket.write(bytes);
}

void Connection::Disconnect() {
  if (closed) return;
  // Set first, so any signal emitted while closing finds the connection closed and returns.
  closed = true;
  // The socket may outlive this connection (a client reuses it): stop listening to it first.
  tcp_socket.disconnect(this);
  tcp_socket.close();
  SetDisconnected();
}

void Connection::Error(QAbstractSocket::SocketError error) {
  if (closed) return;
  transport_log.Warning() << Printable(GetPeerId()) << ": socket error " << static_cast<int>(error);
  Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(const QByteArray& client_device_uid, const QByteArray& client_device_class,
               Context* client_context, QObject* parent)
    : QObject(parent),
      Base(client_device_uid, client_device_class),
      context(client_context),
      tcp_socket(this),
      client_log("SyncClient") {
  // Both timers are single-shot: connect_timer bounds one attempt, reconnect_timer delays the
  // next, and each failure path re-arms reconnect_timer explicitly.
  connect_timer.setSingleShot(true);
  connect_timer.setInterval(kDefaultConnectTimeout);
  reconnect_timer.setSingleShot(true);
  reconnect_timer.setInterval(kDefaultReconnectInterval);
  connect(&tcp_socket, &QAbstractSocket::errorOccurred, this, &Client::ErrorCb);
  connect(&tcp_socket, &QSslSocket::encrypted, this, &Client::EncryptedCb);
  // QOverload picks the list-of-errors overload of sslErrors.
  connect(&tcp_socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
          &Client::SslErrorsCb);
  connect(&connect_timer, &QTimer::timeout, this, &Client::ConnectTimeoutCb);
  connect(&reconnect_timer, &QTimer::timeout, this, &Client::ReconnectTimeoutCb);
}

Client::~Client() {
  connect_timer.stop();
  reconnect_timer.stop();
  // started is cleared and the connection pointer nulled before the delete, so any OnDisconnect
  // reached during teardown returns without deleting it again or arming a timer; the socket's
  // signals are detached before abort so ErrorCb does not run.
  started = false;
  Connection* current = connection;
  connection = nullptr;
  delete current;
  tcp_socket.disconnect(this);
  tcp_socket.abort();
}

QString Client::HostPort() const {
  // Example: remote "sync.local" and port 7000 give "sync.local:7000".
  return remote + QLatin1Char(':') + QString::number(port);
}

bool Client::Start2(const QString& remote_host, quint16 remote_port, const QString& ca_file,
                    bool verify_peer) {
  QList<QSslCertificate> ca_certificates;
  // An empty path or a missing file keeps the default CA list; a file that exists but holds no PEM
  // certificate fails the start.
  if (!ca_file.isEmpty() && QFile::exists(ca_file)) {
    ca_certificates = QSslCertificate::fromPath(ca_file, QSsl::Pem);
    if (ca_certificates.isEmpty()) {
      client_log.Warning() << "Failed to load ssl CA certificate " << ca_file;
      return false;
    }
  }
  return Start2(remote_host, remote_port, ca_certificates, verify_peer);
}

bool Client::Start2(const QString& remote_host, quint16 remote_port,
                    const QList<QSslCertificate>& ca_certificates, bool verify_peer) {
  // Only this path refuses an empty device uid; Start does not check it.
  if (device_uid.isEmpty()) {
    client_log.Warning() << "device_uid is empty";
    return false;
  }
  // Starting from the default configuration drops any key or certificate from an earlier Start, so
  // this path has no client certificate.
  ssl_configuration = QSslConfiguration::defaultConfiguration();
  return StartWith(remote_host, remote_port, ca_certificates, verify_peer);
}

bool Client::Start(const QString& remote_host, quint16 remote_port, const QString& cert_dir,
                   const QByteArray& ca_data, bool verify_peer) {
  ssl_configuration = QSslConfiguration::defaultConfiguration();
  if (!LoadKeyAndCertificate(client_log, cert_dir, ssl_configuration)) return false;
  QList<QSslCertificate> ca_certificates;
  // Explicit CA data takes precedence over cacert.pem: bad data fails the start, while a missing
  // or unparsable cacert.pem only warns and leaves the default CA list.
  if (!ca_data.isEmpty()) {
    ca_certificates = QSslCertificate::fromData(ca_data, QSsl::Pem);
    if (ca_certificates.isEmpty()) {
      // Only the first 64 bytes of the data go to the log.
      client_log.Warning() << "Failed to load ssl CA certificate from data " << ca_data.left(64);
      return false;
    }
  } else {
    QByteArray data;
    if (ReadFile(cert_dir + QStringLiteral("cacert.pem"), data))
      ca_certificates = QSslCertificate::fromData(data);
    if (ca_certificates.isEmpty()) client_log.Warning() << "Failed to load ssl CA certificate";
  }
  return StartWith(remote_host, remote_port, ca_certificates, verify_peer);
}

bool Client::StartWith(const QString& remote_host, quint16 remote_port,
                       const QList<QSslCertificate>& ca_certificates, bool verify_peer) {
  remote = remote_host;
  port = remote_port;
  if (verify_peer) {
    ssl_configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Our own CA replaces the system's list: only certificates it signed are accepted.
    if (!ca_certificates.isEmpty()) ssl_configuration.setCaCertificates(ca_certificates);
  } else {
    client_log.Warning() << "peer certificate verification is off for " << HostPort();
    ssl_configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  }
  tcp_socket.setSslConfiguration(ssl_configuration);
  // Must be set before StartConnect, which returns early otherwise.
  started = true;
  StartConnect();
  return true;
}

void Client::StartConnect() {
  // At most one connection: an attempt is skipped while one exists or after Stop, so a late
  // reconnect timeout does nothing.
  if (connection || !started) return;
  client_log.Debug() << "Start connection to " << HostPort();
  // Resets whatever state an earlier attempt left on the socket before dialing.
  tcp_socket.abort();
  tcp_socket.connectToHostEncrypted(remote, port);
  connect_timer.start();
}

void Client::Stop() {
  started = false;
  connect_timer.stop();
  reconnect_timer.stop();
  // started is cleared first, so if the disconnect reaches OnDisconnect it cleans up without
  // arming the reconnect timer.
  if (connection) connection->Disconnect();
  tcp_socket.abort();
}

void Client::EncryptedCb() {
  connect_timer.stop();
  if (connection) return;
  // The encrypted signal counts as success only for a connected socket in client mode; anything
  // else is treated as a failed attempt.
  if (tcp_socket.state() == QAbstractSocket::ConnectedState &&
      tcp_socket.mode() == QSslSocket::SslClientMode) {
    // The client owns the Connection through this pointer and frees it in OnDisconnect or the
    // destructor; the host is the remote name in Latin-1.
    connection = new Connection(this, tcp_socket, remote.toLatin1(), context);
    client_log.Debug() << "connected to " << HostPort();
  } else {
    client_log.Warning() << "failed to connect to " << HostPort() << " : " << tcp_socket.errorString();
    tcp_socket.abort();
    if (started) reconnect_timer.start();
  }
}

void Client::ErrorCb(QAbstractSocket::SocketError error) {
  // A live connection handles its own socket's errors.
  if (connection || !started) return;
  connect_timer.stop();
  client_log.Error() << "failed to connect: " << static_cast<int>(error) << " " << tcp_socket.errorString();
  tcp_socket.abort();
  reconnect_timer.start();
}

void Client::SslErrorsCb(const QList<QSslError>& errors) {
  // With verification off the errors are ignored so the handshake carries on.
  if (ssl_configuration.peerVerifyMode() == QSslSocket::VerifyNone) {
    tcp_socket.ignoreSslErrors();
    return;
  }
  QString text;
  // QDebug writing into a QString gives the error list as text.
  QDebug(&text) << errors;
  client_log.Warning() << "refused the certificate of " << HostPort() << ": " << text;
  connect_timer.stop();
  tcp_socket.abort();
  // If the abort already led ErrorCb to arm the timer, starting it again only restarts it, so one
  // attempt follows.
  if (started) reconnect_timer.start();
}

void Client::ConnectTimeoutCb() {
  // A timeout that races a finished handshake does nothing.
  if (connection) return;
  client_log.Warning() << "failed to connect to " << HostPort() << " : timeout";
  tcp_socket.abort();
  // The next attempt is scheduled here as well: an aborted socket does not always report an error.
  if (started) reconnect_timer.start();
}

void Client::ReconnectTimeoutCb() {
  StartConnect();
}

BaseConnection* Client::GetConnection(const Id&) {
  return connection;
}

ConnectionState Client::GetConnectionState() const {
  // No connection gives a default-constructed state.
  if (!connection) return ConnectionState();
  return ConnectionState(!connection->IsDisconnected(), connection->GetConnectTime(),
                         connection->GetPeerHost());
}

void Client::OnDisconnect() {
  // Nothing happens while the connection is still up or when there is none, as during destruction.
  if (!connection || !connection->IsDisconnected()) return;
  // Called from inside the connection: delete it once its handler has returned.
  connection->deleteLater();
  connection = nullptr;
  // Leaves the shared socket ready for the next connectToHostEncrypted.
  tcp_socket.abort();
  if (started) reconnect_timer.start();
}

// ---------------------------------------------------------------------------------------------
// BaseServer

BaseServer::BaseServer(const QByteArray& server_device_uid, const QByteArray& server_device_class)
    : Base(server_device_uid, server_device_class) {}

BaseServer::~BaseServer() {
  // Swapping the set out first means anything a deletion triggers sees empty containers and cannot
  // change the set being iterated.
  BaseConnectionSet connections;
  connections.swap(connection_set);
  connection_map.clear();
  for (BaseConnection* connection : connections) delete connection;
}

void BaseServer::RegisterConnection(BaseConnection* connection) {
  // Unauthorized connections live only in connection_set; connection_map holds authorized ones by
  // peer id.
  log.Debug() << "Register non-authed";
  connection_set.insert(connection);
}

void BaseServer::AuthorizeConnection(BaseConnection* connection) {
  const Id peer_id = connection->GetPeerId();
  log.Debug() << "Register authorized connection " << Printable(peer_id);
  // A second connection with a mapped peer id replaces the first: the old one leaves both
  // containers before Disconnect, so OnDisconnect no longer finds it, and is deleted later.
  BaseConnection* old = connection_map.value(peer_id, nullptr);
  if (old && old != connection) {
    log.Debug() << "Overwrite connection " << Printable(peer_id);
    connection_map.remove(peer_id);
    connection_set.erase(old);
    old->Disconnect();
    old->deleteLater();
  }
  connection_map.insert(peer_id, connection);
  // Inserting into the set is harmless when the connection is already there.
  connection_set.insert(connection);
  // Authenticated: the bound of an ordinary connection.
  connection->SetMaxPendingBytes(BaseConnection::kDefaultMaxPendingBytes);
}

void BaseServer::OnDisconnect() {
  // Collected first, then erased, since erasing from connection_set while iterating it would
  // invalidate the loop.
  std::vector<BaseConnection*> gone;
  for (BaseConnection* connection : connection_set)
    if (connection->IsDisconnected()) gone.push_back(connection);
  for (BaseConnection* connection : gone) {
    connection_set.erase(connection);
    auto it = connection_map.find(connection->GetPeerId());
    // The map entry goes only if it still points to this connection; a newer connection for the
    // same peer keeps its entry.
    if (it != connection_map.end() && it.value() == connection) connection_map.erase(it);
    // The connection may be inside its own handler: delete it afterwards.
    connection->deleteLater();
  }
}

BaseConnection* BaseServer::GetConnection(const Id& peer_id) {
  return connection_map.value(peer_id, nullptr);
}

ConnectionStateMap BaseServer::GetConnectionStateMap() const {
  ConnectionStateMap map;
  for (auto it = connection_map.constBegin(); it != connection_map.constEnd(); ++it) {
    // Entries already disconnected but not yet removed are skipped, so every listed state is
    // connected.
    if (it.value()->IsDisconnected()) continue;
    map.insert(it.key(), ConnectionState(true, it.value()->GetConnectTime(), it.value()->GetPeerHost()));
  }
  return map;
}

bool BaseServer::DropConnection(const Id& peer_id) {
  BaseConnection* connection = GetConnection(peer_id);
  if (!connection) return false;
  // True only means a mapped connection existed; it leaves the containers later through
  // OnDisconnect.
  connection->Disconnect();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(const QByteArray& server_device_uid, const QByteArray& server_device_class, QObject* parent)
    : QTcpServer(parent), BaseServer(server_device_uid, server_device_class), server_log("SyncServer") {}

Server::~Server() {
  close();
}

bool Server::Start(const QString& cert_dir, const QHostAddress& address, quint16 listen_port) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  if (!LoadKeyAndCertificate(server_log, cert_dir, configuration)) return false;
  QByteArray data;
  QList<QSslCertificate> ca_certificates;
  if (ReadFile(cert_dir + QStringLiteral("cacert.pem"), data))
    ca_certificates = QSslCertificate::fromData(data);
  if (ca_certificates.isEmpty()) {
    server_log.Warning() << "Failed to load ssl CA certificate";
    return false;
  }
  // The server accepts only peers whose certificates this CA list verifies; unlike the client, a
  // missing cacert.pem fails the start.
  configuration.setCaCertificates(ca_certificates);
  return Start(configuration, address, listen_port);
}

int Server::SystemListenBacklog() {
  // The system's listen queue limit; unreadable, non-numeric or non-positive content gives 4096.
  QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
  bool ok = false;
  const int value = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
  return ok && value > 0 ? value : 4096;
}

bool Server::Listen(const QHostAddress& address, quint16 listen_port) {
  // QTcpServer's own listen() asks for a queue of 50: the socket is made here instead.
  const bool any = address == QHostAddress::Any;
  const bool ipv6 = any || address.protocol() == QAbstractSocket::IPv6Protocol;
  bool numeric_scope = true;
  // A non-numeric scope such as an interface name cannot go into sin6_scope_id; such addresses,
  // and non-IP ones, fall back to QTcpServer::listen.
  if (!address.scopeId().isEmpty()) address.scopeId().toUInt(&numeric_scope);
  if (!numeric_scope || (address.protocol() != QAbstractSocket::IPv4Protocol && !ipv6))
    return listen(address, listen_port);
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // If the socket cannot be created, the plain listen path is used instead.
  if (fd < 0) return listen(address, listen_port);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage storage;
  memset(&storage, 0, sizeof(storage));
  socklen_t length = 0;
  if (ipv6) {
    const int off = 0;
    if (any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(listen_port);
    const Q_IPV6ADDR bytes =
        any ? QHostAddress(QHostAddress::AnyIPv6).toIPv6Address() : address.toIPv6Address();
    memcpy(&in6->sin6_addr, &bytes, sizeof(in6->sin6_addr));
    // An empty scope converts to 0, meaning no scope.
    in6->sin6_scope_id = address.scopeId().toUInt();
    length = sizeof(sockaddr_in6);
  } else {
    sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(listen_port);
    // toIPv4Address gives host byte order; htonl converts it for the socket address.
    in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, GetListenBacklog()) != 0 || !setSocketDescriptor(fd)) {
    // errno is captured before ::close can overwrite it.
    const QString reason = QString::fromLocal8Bit(strerror(errno));
    ::close(fd);
    server_log.Warning() << "Failed to listen on " << address.toString() << ":"
                         << static_cast<int>(listen_port) << " : " << reason;
    return false;
  }
  return true;
}

bool Server::Start(const QSslConfiguration& configuration, const QHostAddress& address, quint16 listen_port) {
  ssl_configuration = configuration;
  if (!Listen(address, listen_port)) {
    server_log.Warning() << "Failed to listen on " << address.toString() << ":"
                         << static_cast<int>(listen_port) << " : " << errorString();
    return false;
  }
  return true;
}

void Server::incomingConnection(qintptr descriptor) {
  QSslSocket* socket = new QSslSocket();
  if (!socket->setSocketDescriptor(descriptor)) {
    server_log.Warning() << "Failed to accept a connection: " << socket->errorString();
    delete socket;
    return;
  }
  // An IPv4 peer on a dual-stack socket counts as its IPv4 address.
  QHostAddress address = socket->peerAddress();
  bool is_ipv4 = false;
  const quint32 ipv4 = address.toIPv4Address(&is_ipv4);
  if (is_ipv4) address = QHostAddress(ipv4);

  // Drops entries that have disconnected or authenticated, so the counts below see only
  // connections still waiting.
  PruneWaiting();
  // Zero or less turns the per-address cap off.
  if (max_unauthenticated_per_address > 0) {
    int from_address = 0;
    for (const Waiting& entry : waiting)
      if (entry.address == address) ++from_address;
    if (from_address >= max_unauthenticated_per_address) {
      ++refused_count;
      ++refusals_unreported;
      // One line now and then, however fast they come.
      const qint64 now = QDateTime::currentMSecsSinceEpoch();
      // At most one line per 60 seconds, reporting how many were refused since the last line; the
      // first refusal always logs, and refused_count keeps the running total.
      if (last_refusal_report_msec == 0 || now - last_refusal_report_msec >= 60000) {
        server_log.Warning() << "refused " << static_cast<unsigned long long>(refusals_unreported)
                             << " connection(s): too many waiting to authenticate from "
                             << address.toString();
        refusals_unreported = 0;
        last_refusal_report_msec = now;
      }
      socket->abort();
      delete socket;
      return;
    }
  }
  // When the total cap is reached the oldest waiting connection is evicted instead of refusing the
  // newcomer.
  if (max_unauthenticated > 0 && static_cast<int>(waiting.size()) >= max_unauthenticated) {
    // The oldest waiting one has had its chance; the newcomer may be a workstation.
    BaseConnection* oldest = waiting.front().connection;
    waiting.pop_front();
    ++evicted_count;
    server_log.Debug() << "dropping the oldest unauthenticated connection to make room";
    // The evicted connection is already out of waiting but stays in connection_set until
    // OnDisconnect finds it disconnected.
    oldest->Disconnect();
  }

  socket->setSslConfiguration(ssl_configuration);
  Connection* connection = new Connection(this, *socket, "0.0.0.0", OnNewConnection());
  // The socket goes with its connection.
  socket->setParent(connection);
  server_log.Debug() << "Register non-authed " << address.toString();
  connection_set.insert(connection);
  waiting.push_back(Waiting{connection, address});
  // Until it authenticates, a connection may hold little and lives a short while.
  connection->SetMaxPendingBytes(unauthenticated_bytes);
  // The connection is the timer's context, so the check is cancelled if the connection is deleted
  // first; it drops one still up and without a peer id when the lifetime ends.
  QTimer::singleShot(unauthenticated_lifetime, connection, [this, connection]() {
    if (connection->IsDisconnected() || !connection->GetPeerId().isEmpty()) return;
    server_log.Warning() << "no authentication in time from " << connection->GetPeerHost()
                         << ", dropping the connection";
    connection->Disconnect();
  });
}

// No context by default; a derived server may supply one per connection.
Context* Server::OnNewConnection() {
  return nullptr;
}

void Server::SetUnauthenticatedLimits(qint64 max_bytes, int lifetime_msec) {
  unauthenticated_bytes = max_bytes;
  unauthenticated_lifetime = lifetime_msec;
}

// Zero or less turns either cap off.
void Server::SetUnauthenticatedCaps(int max_total, int max_per_address) {
  max_unauthenticated = max_total;
  max_unauthenticated_per_address = max_per_address;
}

void Server::PruneWaiting() {
  for (auto it = waiting.begin(); it != waiting.end();) {
    BaseConnection* connection = it->connection;
    // Entries are kept only while their connection is live and still has no peer id.
    if (!connection || connection->IsDisconnected() || !connection->GetPeerId().isEmpty())
      it = waiting.erase(it);
    else
      ++it;
  }
}

int Server::UnauthenticatedCount() const {
  // The same test as PruneWaiting without erasing, so the count is right even between prunes.
  int count = 0;
  for (const Waiting& entry : waiting)
    if (entry.connection && !entry.connection->IsDisconnected() && entry.connection->GetPeerId().isEmpty())
      ++count;
  return count;
}

}  // namespace Sync
