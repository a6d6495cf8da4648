/*
 * Keeps a bounded table of blocking TCP client sockets, each created unconnected by Open and
 * addressed afterwards by its position in the table. Connect resolves the host and tries each
 * address with a non-blocking socket against one deadline taken from the entry's time-out, keeping
 * the first that connects. Write and Read move bytes on that descriptor and fall back to Wait when
 * there is no room or no data. Wait polls in slices no longer than slice_msec and calls the stop
 * check before each slice. Entries are never removed one at a time: descriptors close only through
 * a new Connect on the entry, Clear or the destructor.
 */
#include "payment/ingenicorelay.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "hardcore/portposix.h"

// A slice below 1 becomes 1, so Wait never spins with zero-length polls. A max of 0 or less
// becomes 0, and then every Open answers -1.
IngenicoRelay::IngenicoRelay(int default_timeout, int slice, StopCheck stop_check, int max)
    : default_timeout_msec(default_timeout),
      slice_msec(slice > 0 ? slice : 1),
      max_sockets(max > 0 ? max : 0),
      stop(std::move(stop_check)) {}

IngenicoRelay::~IngenicoRelay() {
  Clear();
}

int IngenicoRelay::Open() {
  // Indices stay stable because entries are only appended and are dropped all at once by Clear.
  // With max_sockets 4, the fifth Open returns -1.
  if (static_cast<int>(sockets.size()) >= max_sockets) return -1;
  Entry e;
  e.timeout_msec = default_timeout_msec;
  sockets.push_back(e);
  return static_cast<int>(sockets.size()) - 1;
}

// Taking qint64 lets a negative or oversized index from the caller be rejected before any size_t
// cast.
bool IngenicoRelay::Has(qint64 index) const {
  return index >= 0 && index < static_cast<qint64>(sockets.size());
}

int IngenicoRelay::Timeout(qint64 index) const {
  return Has(index) ? sockets[size_t(index)].timeout_msec : -1;
}

bool IngenicoRelay::SetTimeout(qint64 index, int msec) {
  if (!Has(index)) return false;
  // A negative value is clamped to 0. A time-out of 0 makes every wait a single zero-length poll:
  // the deadline is already reached when Wait starts.
  sockets[size_t(index)].timeout_msec = msec < 0 ? 0 : msec;
  return true;
}

// Resetting fd to -1 makes a second Close a no-op, which Connect and Clear rely on.
void IngenicoRelay::Close(Entry& e) {
  if (e.fd >= 0) ::close(e.fd);
  e.fd = -1;
  e.connected = false;
}

void IngenicoRelay::Clear() {
  for (Entry& e : sockets) Close(e);
  sockets.clear();
}

// Entries after Disconnect still hold their descriptor, so they are counted here until Connect or
// Clear closes it.
int IngenicoRelay::OpenCount() const {
  int n = 0;
  for (const Entry& e : sockets)
    if (e.fd >= 0) ++n;
  return n;
}

int IngenicoRelay::Wait(int fd, short events, int timeout_msec) {
  // The deadline is fixed once, so slices add up to the whole time-out. For example, 250 ms with
  // 100 ms slices gives polls of 100, 100 and 50 ms, then a final 0-ms poll before 0 is returned.
  const long long deadline = PortPosix::NowMsec() + timeout_msec;
  for (;;) {
    // This check also runs again after an EINTR, so a signal does not delay a stop.
    if (stop && stop()) return -1;
    const long long left = deadline - PortPosix::NowMsec();
    const int slice = static_cast<int>(qBound<long long>(0, left, slice_msec));
    struct pollfd p = {fd, events, 0};
    const int r = ::poll(&p, 1, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r > 0) return 1;  // also for an error or a hang-up: the caller's call reports it
    // Time-out is reported only after a poll that started with no time left, so readiness arriving
    // right at the deadline still counts.
    if (left <= 0) return 0;
  }
}

bool IngenicoRelay::Connect(qint64 index, const QByteArray& host, int port, QString* error) {
  if (!Has(index)) return false;
  Entry& e = sockets[size_t(index)];
  // Closing first keeps a reconnect from leaking the earlier descriptor. On every failure path
  // below, the entry is left with fd -1.
  Close(e);
  if (port <= 0 || port > 65535) {
    if (error) *error = QStringLiteral("bad port");
    return false;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const QByteArray service = QByteArray::number(port);
  // AF_UNSPEC accepts addresses of any family that the lookup returns. This call blocks and cannot
  // be cut short by the stop check.
  const int gai = ::getaddrinfo(host.constData(), service.constData(), &hints, &found);
  if (gai != 0 || !found) {
    if (error) *error = QStringLiteral("host not found: ") + QString::fromLocal8Bit(gai_strerror(gai));
    return false;
  }
  // One deadline covers all addresses: with three candidates and 30000 ms, the attempts together
  // still stop after about 30 s.
  const long long deadline = PortPosix::NowMsec() + e.timeout_msec;
  QString last_error = QStringLiteral("no address");
  for (struct addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS at once and the wait can be sliced and stopped.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_error = QString::fromLocal8Bit(strerror(errno));
      continue;
    }
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      const long long left = deadline - PortPosix::NowMsec();
      // An already passed deadline is clamped to 0, which gives one immediate readiness check.
      const int w = Wait(fd, POLLOUT, static_cast<int>(qBound<long long>(0, left, INT_MAX)));
      int so_error = 0;
      socklen_t len = sizeof so_error;
      // Writability alone does not mean success; SO_ERROR carries the outcome of the pending
      // connect.
      if (w == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
        r = 0;
      } else {
        last_error = w == 0  ? QStringLiteral("timed out")
                     : w < 0 ? QStringLiteral("interrupted")
                             : QString::fromLocal8Bit(strerror(so_error));
      }
    } else if (r != 0) {
      last_error = QString::fromLocal8Bit(strerror(errno));
    }
    if (r == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      e.fd = fd;
      e.connected = true;
      ::freeaddrinfo(found);
      return true;
    }
    ::close(fd);
    // The time-out and the stop check are checked after each failed address, so later addresses
    // are skipped once either holds.
    if (PortPosix::NowMsec() >= deadline || (stop && stop())) break;
  }
  ::freeaddrinfo(found);
  if (error) *error = last_error;
  return false;
}

bool IngenicoRelay::Disconnect(qint64 index) {
  if (!Has(index)) return false;
  Entry& e = sockets[size_t(index)];
  // Half-close: what was sent still goes out and the peer sees the end. Closing the descriptor
  // now could reset the connection if the peer's last bytes are still unread.
  if (e.fd >= 0 && e.connected) ::shutdown(e.fd, SHUT_WR);
  // The descriptor stays open, but Write and Read refuse the entry from now on.
  e.connected = false;
  return true;
}

int IngenicoRelay::Write(qint64 index, const QByteArray& data) {
  if (!Has(index)) return 0;
  Entry& e = sockets[size_t(index)];
  if (e.fd < 0 || !e.connected) return 0;
  const long long deadline = PortPosix::NowMsec() + e.timeout_msec;
  int sent = 0;
  // Empty data returns 0 without touching the socket.
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(e.fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A return of 0, EAGAIN or EWOULDBLOCK falls through to waiting for room. Any other error ends
    // the loop with the count sent so far.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    const long long left = deadline - PortPosix::NowMsec();
    // A partial result is possible. For example, 1000 bytes of which 600 were accepted before the
    // deadline returns 600.
    if (left <= 0 || Wait(e.fd, POLLOUT, static_cast<int>(qMin<long long>(left, INT_MAX))) != 1) break;
  }
  return sent;
}

QByteArray IngenicoRelay::Read(qint64 index, int max_bytes) {
  if (!Has(index) || max_bytes <= 0) return QByteArray();
  Entry& e = sockets[size_t(index)];
  if (e.fd < 0 || !e.connected) return QByteArray();
  QByteArray out(max_bytes, Qt::Uninitialized);
  // Two passes: an immediate recv, then, if nothing was waiting, one wait of up to the time-out
  // and a second recv. A time-out, an error and a peer close all give an empty result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t n = ::recv(e.fd, out.data(), size_t(max_bytes), 0);
    if (n > 0) {
      out.resize(static_cast<int>(n));
      return out;
    }
    if (n == 0) return QByteArray();  // the peer has closed
    // EINTR is handled like "no data" here: it leads to the wait rather than to an immediate
    // retry.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return QByteArray();
    if (attempt == 0 && Wait(e.fd, POLLIN, e.timeout_msec) != 1) return QByteArray();
  }
  return QByteArray();
}
