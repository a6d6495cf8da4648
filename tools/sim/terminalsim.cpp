/*
 * Plays a card payment terminal against the workstation, with a loopback bank host it reaches
 * through the workstation's sockets. TerminalSimulator replaces the simulator's Loop: it waits for
 * a framed request (0x01, a 16-bit length, the payload), parses it into a TerminalRequest and runs
 * either a set scenario or the built-in purchase, reconciliation or menu dialogue. Each dialogue
 * step goes through TerminalDialogue to Exchange, which sends one frame and waits for the reply on
 * the same thread, recording both. Bank traffic is relayed as socket commands to BankHost, which
 * serves length-prefixed messages on its own thread and answers by its mode. Both sides write to
 * one account, and the last two functions build and steer the simulator for ostrel-sim.
 */
#include "terminalsim.h"

#include <QTextCodec>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "hardcore/portposix.h"

namespace {

const char kEsc = 0x1B;

// Looked up once, on first use. Where the codec is missing it is null, and ToCp1251 and FromCp1251
// then fall back to Latin-1.
QTextCodec* Cp1251() {
  static QTextCodec* codec = QTextCodec::codecForName("Windows-1251");
  return codec;
}

bool SendAll(int fd, const QByteArray& data) {
  int sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of a SIGPIPE. The
    // sockets are non-blocking, so a full send buffer means waiting up to five seconds for room
    // before giving up.
    const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += int(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A bank message body for the account: text up to the card block.
QString ShowBody(const QByteArray& body) {
  QString out;
  for (char ch : body) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Printable ASCII is kept as it is; every other byte becomes two lowercase hex digits in angle
    // brackets, so an ESC shows as <1b>.
    if (c >= 0x20 && c < 0x7F)
      out += QLatin1Char(ch);
    else
      out += QStringLiteral("<%1>").arg(c, 2, 16, QLatin1Char('0'));
  }
  return out;
}

// The card block of the bank request: bytes a relay must carry unchanged (zero, the frame start,
// ESC, the colon, 0xFF and the like).
QByteArray CardBlock() {
  return QByteArray::fromHex("00 01 1b 3a 0a 0d ff 7f 80 55 aa 3a 3a 00 12 34");
}

}  // namespace

// --- BankHost ---

BankHost::BankHost() = default;

BankHost::~BankHost() {
  Stop();
}

bool BankHost::ModeFromName(const QString& name, Mode* mode) {
  // Matches the names ModeName gives, so MIRROR is chosen by "echo". An unknown name returns false
  // and leaves *mode untouched.
  for (Mode m : {APPROVE, DECLINE, SILENT, MIRROR}) {
    if (name == ModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

QString BankHost::ModeName(Mode mode) {
  switch (mode) {
    case APPROVE:
      return QStringLiteral("approve");
    case DECLINE:
      return QStringLiteral("decline");
    case SILENT:
      return QStringLiteral("silent");
    case MIRROR:
      return QStringLiteral("echo");
  }
  return QString();
}

QByteArray BankHost::Message(const QByteArray& body) {
  QByteArray m;
  // Two length bytes, high byte first, then the body: a 300-byte body gets 0x01 and 0x2C. Only the
  // low 16 bits of the size are written.
  m.append(static_cast<char>((body.size() >> 8) & 0xFF));
  m.append(static_cast<char>(body.size() & 0xFF));
  m.append(body);
  return m;
}

bool BankHost::Start(int port) {
  Stop();
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) return false;
  const int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // With port 0 the system picks a free port, and getsockname reads the bound one back into addr,
  // so listen_port holds the real number. Stop on failure only closes descriptors, as no thread
  // runs yet.
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 8) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Stop();
    return false;
  }
  listen_port = ntohs(addr.sin_port);
  running = true;
  thread = std::thread(&BankHost::Loop, this);
  return true;
}

void BankHost::Stop() {
  // running is cleared and the wake byte written so the poll in Loop returns; the join comes
  // before the descriptors close beneath the thread.
  if (thread.joinable()) {
    running = false;
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &c, 1);
    thread.join();
  }
  for (int* fd : {&listen_fd, &wake[0], &wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

QByteArray BankHost::Received() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

QByteArray BankHost::Sent() const {
  std::lock_guard<std::mutex> lock(mutex);
  return sent;
}

int BankHost::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return connections;
}

int BankHost::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex);
  return open_connections;
}

bool BankHost::WaitForClosed(int count, int timeout_msec) const {
  std::unique_lock<std::mutex> lock(mutex);
  // Loop notifies this after every close, and it only ever increments closed_connections.
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_msec),
                          [&] { return closed_connections >= count; });
}

void BankHost::SetAccountHandler(std::function<void(const QString&)> handler) {
  std::lock_guard<std::mutex> lock(mutex);
  account_handler = std::move(handler);
}

void BankHost::Account(const QString& line) {
  std::function<void(const QString&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    handler = account_handler;
  }
  // The handler is copied under the lock and called outside it, because it may print or take locks
  // of its own.
  if (handler) handler(QStringLiteral("bank> ") + line);
}

QByteArray BankHost::AnswerTo(const QByteArray& body) {
  // Read once, so the accounted mode and the answer agree even if SetMode runs meanwhile.
  const Mode mode = bank_mode;
  Account(QStringLiteral("request ") + ShowBody(body) + QStringLiteral(" (") + ModeName(mode) +
          QStringLiteral(")"));
  // An empty result makes Loop send nothing, so the client gets no answer to this request.
  if (mode == SILENT) return QByteArray();
  QByteArray answer;
  // Decline overrides the kind of request. Otherwise a reconciliation is confirmed, and anything
  // else is approved with an authorization number that rises by one per approval: the first is
  // "APPROVED;00;1;".
  if (mode == DECLINE) {
    answer = "DECLINED;05;";
  } else if (body.startsWith("RECONCILE;")) {
    answer = "RECONCILED;00;";
  } else {
    int auth = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auth = ++next_auth;
    }
    answer = "APPROVED;00;" + QByteArray::number(auth) + ';';
  }
  Account(QStringLiteral("answer ") + QString::fromLatin1(answer));
  return Message(answer);
}

void BankHost::Loop() {
  std::map<int, Connection> clients;
  while (running) {
    std::vector<struct pollfd> fds;
    // Rebuilt each round because clients come and go: slot 0 is the wake pipe, slot 1 the
    // listener, and client sockets follow from slot 2 in fd order.
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake byte means Stop; the loop ends without serving input that is still pending.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // Answers go out at once, as a bank host's do.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A socket accepted here is not in this round's poll set, so its first read comes in the
        // next round.
        clients[fd].fd = fd;
        std::lock_guard<std::mutex> lock(mutex);
        ++connections;
        ++open_connections;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // 0 means the peer closed; any other error also ends the connection. Open and closed counts
      // change together, and WaitForClosed is woken.
      if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        {
          std::lock_guard<std::mutex> lock(mutex);
          --open_connections;
          ++closed_connections;
        }
        changed.notify_all();
        continue;
      }
      const QByteArray chunk(buf, int(n));
      {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(chunk);
      }
      // Mirror mode echoes each chunk as it came, with no framing. A chunk counts as sent only if
      // all of it went out.
      if (bank_mode == MIRROR) {
        if (SendAll(fd, chunk)) {
          std::lock_guard<std::mutex> lock(mutex);
          sent.append(chunk);
        }
        continue;
      }
      Connection& c = clients[fd];
      // pending keeps the bytes of a message that is not yet complete. Each full message is cut
      // off and answered in turn, so one chunk may give several answers; for pending 00 03 R E C
      // 00, the body REC is answered and 00 waits for more.
      c.pending.append(chunk);
      while (c.pending.size() >= 2) {
        const int len =
            (static_cast<unsigned char>(c.pending[0]) << 8) | static_cast<unsigned char>(c.pending[1]);
        if (c.pending.size() < 2 + len) break;
        const QByteArray body = c.pending.mid(2, len);
        c.pending.remove(0, 2 + len);
        const QByteArray answer = AnswerTo(body);
        if (!answer.isEmpty() && SendAll(fd, answer)) {
          std::lock_guard<std::mutex> lock(mutex);
          sent.append(answer);
        }
      }
    }
  }
  // Connections still open at stop are closed without being counted as closed.
  for (const auto& c : clients) ::close(c.first);
}

// --- TerminalRequest ---

TerminalRequest TerminalRequest::Parse(const QByteArray& payload) {
  // Fields are split at ESC, and the first two, joined by '/', name the operation; each known one
  // needs exactly six fields. For 1 ESC 1 ESC C ESC 100.00 ESC a ESC b the result is a purchase of
  // 100.00 in currency C. Any other shape gets no operation here, but raw and fields are kept.
  TerminalRequest r;
  r.raw = payload;
  r.fields = payload.split(kEsc);
  const QByteArray head = r.fields.size() >= 2 ? r.fields[0] + '/' + r.fields[1] : QByteArray();
  if (head == "1/1" && r.fields.size() == 6) {
    r.operation = PURCHASE;
    r.currency = r.fields[2];
    r.amount_text = r.fields[3];
  } else if (head == "2/1" && r.fields.size() == 6) {
    r.operation = RECONCILIATION;
  } else if (head == "2/2" && r.fields.size() == 6) {
    r.operation = CASHIER_MENU;
  } else if (head == "3/5" && r.fields.size() == 6) {
    r.operation = ADMIN_MENU;
  }
  return r;
}

QString TerminalRequest::Describe() const {
  switch (operation) {
    case PURCHASE:
      return QStringLiteral("purchase, amount ") + QString::fromLatin1(amount_text) +
             QStringLiteral(", currency ") + QString::fromLatin1(currency);
    case RECONCILIATION:
      return QStringLiteral("reconciliation");
    case CASHIER_MENU:
      return QStringLiteral("cashier menu");
    case ADMIN_MENU:
      return QStringLiteral("administrator menu");
    case UNKNOWN:
      break;
  }
  return QStringLiteral("unknown request ") + TerminalSimulator::Show(raw);
}

// --- TerminalDialogue ---

TerminalDialogue::TerminalDialogue(TerminalSimulator* s, const TerminalRequest& r) : sim(s), request(r) {}

BankHost& TerminalDialogue::Bank() {
  return sim->Bank();
}

int TerminalDialogue::SocketTicks() const {
  return sim->SocketTicks();
}

QByteArray TerminalDialogue::Command(const QByteArray& payload, int extra_wait_msec) {
  // Once a command goes without a reply, the dialogue is dead: later commands return a null array
  // without sending, so a scenario can go on without checks. An empty frame is non-null, so only a
  // missing reply ends the dialogue.
  if (!alive) return QByteArray();
  // A positive extra wait is added to the usual reply time-out; otherwise -1 lets Exchange use
  // reply_timeout_msec.
  const QByteArray reply =
      sim->Exchange(payload, false, extra_wait_msec > 0 ? sim->ReplyTimeout() + extra_wait_msec : -1);
  if (reply.isNull()) alive = false;
  return reply;
}

QByteArray TerminalDialogue::SendRaw(const QByteArray& bytes, int wait_msec) {
  // Raw bytes go out unframed and are sent whether or not the dialogue is still alive.
  return sim->Exchange(bytes, true, wait_msec);
}

QByteArray TerminalDialogue::Status(const QString& text) {
  return Command("STATUS:" + TerminalSimulator::ToCp1251(text));
}

QByteArray TerminalDialogue::Warning(const QString& text) {
  return Command("WARNING:" + TerminalSimulator::ToCp1251(text));
}

QByteArray TerminalDialogue::Print(const QString& line) {
  return Command("PRINT:" + TerminalSimulator::ToCp1251(line));
}

QByteArray TerminalDialogue::StoreRc(int code) {
  return Command("STORERC:" + QByteArray::number(code));
}

QByteArray TerminalDialogue::End() {
  return Command("ENDTR");
}

int TerminalDialogue::OpenSocket() {
  const QByteArray reply = Command("DEVICEOPEN:SOCKET");
  if (!reply.startsWith("OK:")) return -1;
  bool ok = false;
  // The reply is "OK:" and a socket index, so "OK:3" gives 3; any other reply gives -1.
  const int index = reply.mid(3).toInt(&ok);
  return ok ? index : -1;
}

bool TerminalDialogue::Ioctl(int index, int ticks) {
  const bool ok =
      Command("IOCTL:" + QByteArray::number(index) + ':' + QByteArray::number(ticks) + ":0") == "OK";
  // IOCTL ticks are tens of milliseconds: 300 ticks are kept as a 3000 ms wait for this socket,
  // which Connect and Read add to their reply wait. Nothing is kept when the workstation refuses.
  if (ok) socket_wait_msec.insert(index, ticks * 10);
  return ok;
}

bool TerminalDialogue::Connect(int index, const QByteArray& host, int port) {
  // A real terminal waits for the reply as long as it let the workstation wait for the connection.
  return Command("CONNECT:" + QByteArray::number(index) + ':' + host + ':' + QByteArray::number(port),
                 SocketWaitMsec(index)) == "OK";
}

bool TerminalDialogue::Write(int index, const QByteArray& data) {
  return Command("WRITE:" + QByteArray::number(index) + ':' + data) == "OK";
}

QByteArray TerminalDialogue::Read(int index, int max_bytes, bool* ok) {
  const QByteArray head = QByteArray::number(index) + ':';
  // The workstation may wait on the socket as long as IOCTL allowed before it replies.
  const QByteArray reply = Command("READ:" + QByteArray::number(index) + ':' + QByteArray::number(max_bytes),
                                   SocketWaitMsec(index));
  // A good reply starts with the socket index and a colon, and the rest is the data, which may be
  // empty: for socket 2, "2:abc" gives abc.
  const bool good = reply.startsWith(head);
  if (ok) *ok = good;
  return good ? reply.mid(head.size()) : QByteArray();
}

bool TerminalDialogue::Disconnect(int index) {
  return Command("DISCONNECT:" + QByteArray::number(index)) == "OK";
}

// --- TerminalSimulator ---

TerminalSimulator::TerminalSimulator() = default;

TerminalSimulator::~TerminalSimulator() {
  Stop();  // the dialogue runs on the simulator's thread: it ends before the members go
  // The bank stops second, once the dialogue that could talk to it has ended.
  bank.Stop();
}

bool TerminalSimulator::StartBank(int port) {
  // Bank lines go into the terminal's own account, so both sides appear in a single sequence.
  bank.SetAccountHandler([this](const QString& line) { AddAccount(line); });
  return bank.Start(port);
}

void TerminalSimulator::SetScenario(Scenario s) {
  std::lock_guard<std::mutex> lock(mutex);
  scenario = std::move(s);
}

int TerminalSimulator::ExchangeCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return exchanges;
}

bool TerminalSimulator::WaitForExchanges(int count, int timeout_msec) const {
  // Loop calls Changed after each exchange it counts, and that wakes this wait.
  return WaitFor([&] { return ExchangeCount() >= count; }, timeout_msec);
}

QList<TerminalRequest> TerminalSimulator::Requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return requests;
}

QList<QPair<QByteArray, QByteArray>> TerminalSimulator::Commands() const {
  std::lock_guard<std::mutex> lock(mutex);
  return commands;
}

QStringList TerminalSimulator::Account() const {
  return account.Lines();
}

void TerminalSimulator::SetAccountHandler(std::function<void(const QString&)> handler) {
  account.SetHandler(std::move(handler));
}

void TerminalSimulator::AddAccount(const QString& line) {
  account.Add(line);
}

QByteArray TerminalSimulator::Frame(const QByteArray& payload) {
  QByteArray f;
  f.reserve(payload.size() + 3);
  // 0x01, two length bytes high byte first, then the payload: ENDTR becomes 01 00 05 followed by
  // its five bytes.
  f.append('\x01');
  f.append(static_cast<char>((payload.size() >> 8) & 0xFF));
  f.append(static_cast<char>(payload.size() & 0xFF));
  f.append(payload);
  return f;
}

QByteArray TerminalSimulator::ToCp1251(const QString& text) {
  return Cp1251() ? Cp1251()->fromUnicode(text) : text.toLatin1();
}

QString TerminalSimulator::FromCp1251(const QByteArray& bytes) {
  return Cp1251() ? Cp1251()->toUnicode(bytes) : QString::fromLatin1(bytes);
}

QString TerminalSimulator::Show(const QByteArray& payload) {
  const int kShown = 96;
  static const char kHex[] = "0123456789abcdef";
  // Windows-1251 is one byte per character: decode through a table made once, not through the
  // codec for every frame.
  static const std::vector<QChar> kCp1251 = [] {
    std::vector<QChar> table(256);
    for (int b = 0; b < 256; ++b) {
      const QString one = FromCp1251(QByteArray(1, static_cast<char>(b)));
      // A byte the codec does not turn into exactly one character shows as the replacement
      // character.
      table[size_t(b)] = one.size() == 1 ? one[0] : QChar(QChar::ReplacementCharacter);
    }
    return table;
  }();
  const int shown = qMin(payload.size(), kShown);
  QString out;
  out.reserve(shown * 2 + 24);
  for (int i = 0; i < shown; ++i) {
    const QChar ch = kCp1251[static_cast<unsigned char>(payload[i])];
    const ushort u = ch.unicode();
    // Control characters and DEL show as <hh>. u is below 0x80 here, so two hex digits are enough.
    if (u < 0x20 || u == 0x7F) {
      out += QLatin1Char('<');
      out += QLatin1Char(kHex[u >> 4]);
      out += QLatin1Char(kHex[u & 0xF]);
      out += QLatin1Char('>');
    } else {
      out += ch;
    }
  }
  // At most 96 bytes are shown; a longer payload ends with its total size.
  if (payload.size() > kShown) out += QStringLiteral("... (%1 bytes)").arg(payload.size());
  return out;
}

bool TerminalSimulator::TakeFrame(QByteArray* payload) {
  // The workstation's frames: 0x01, length (high byte first), payload. Other bytes are skipped.
  const int start = rx.indexOf('\x01');
  // With no frame start in the buffer, none of its bytes can begin a frame, so all are dropped.
  if (start < 0) {
    rx.clear();
    return false;
  }
  if (start > 0) rx.remove(0, start);
  if (rx.size() < 3) return false;
  const int len = (static_cast<unsigned char>(rx[1]) << 8) | static_cast<unsigned char>(rx[2]);
  // An incomplete frame stays in rx, start byte included, for the next call. For rx = x 01 00 02 O
  // K 01, the x is dropped, OK is returned and the last 01 waits.
  if (rx.size() < 3 + len) return false;
  *payload = rx.mid(3, len);
  if (payload->isNull()) *payload = QByteArray("");  // an empty frame is still a frame
  rx.remove(0, 3 + len);
  return true;
}

bool TerminalSimulator::NextFrame(QByteArray* payload, int msec) {
  const long long deadline = msec >= 0 ? PortPosix::NowMsec() + msec : -1;
  QByteArray chunk;
  for (;;) {
    // A buffered frame is taken first, since one read may have brought several.
    if (TakeFrame(payload)) return true;
    int wait = -1;
    // The remaining time is recomputed each round so the whole wait stays within msec.
    if (deadline >= 0) wait = static_cast<int>(qMax<long long>(0, deadline - PortPosix::NowMsec()));
    // ReadInput records every chunk in Received before it reaches rx, silent or not.
    switch (ReadInput(&chunk, wait)) {
      case INPUT_STOPPED:
      case INPUT_TIMEOUT:
        return false;
      case INPUT_DATA:
        if (!IsSilent()) rx.append(chunk);  // a silent terminal hears nothing
        break;
    }
  }
}

void TerminalSimulator::SetCommandHook(CommandHook hook) {
  std::lock_guard<std::mutex> lock(mutex);
  command_hook = std::move(hook);
}

QByteArray TerminalSimulator::Exchange(const QByteArray& command, bool raw, int wait_msec) {
  CommandHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex);
    hook = command_hook;
  }
  // The hook sees each command before it goes out. A false answer mutes the terminal for the rest
  // of this dialogue, since Loop clears muted only when the next request comes.
  if (!muted && hook && !hook(command, false)) {
    muted = true;
    AddAccount(QStringLiteral("terminal falls silent"));
  }
  // A muted terminal sends nothing. The command is still recorded, with a null reply, and the null
  // result makes Command mark the dialogue dead.
  if (muted) {
    std::lock_guard<std::mutex> lock(mutex);
    commands.append(qMakePair(command, QByteArray()));
    return QByteArray();
  }
  AddAccount((raw ? QStringLiteral("terminal> raw bytes ") : QStringLiteral("terminal> ")) +
             (raw ? QString::fromLatin1(command.toHex(' ')) : Show(command)));
  QByteArray reply;
  // Raw bytes are sent as they are and accounted in hex. A failed send, or no frame before the
  // time-out, counts as no reply and gives a null result.
  const bool sent = Send(raw ? command : Frame(command));
  if (!sent || !NextFrame(&reply, wait_msec >= 0 ? wait_msec : int(reply_timeout_msec))) {
    AddAccount(QStringLiteral("workstation: no reply"));
    reply = QByteArray();
  } else {
    AddAccount(QStringLiteral("workstation> ") + Show(reply));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    commands.append(qMakePair(command, reply));
  }
  // The hook is told a second time, with true, only when a reply came.
  if (hook && !reply.isNull()) hook(command, true);
  return reply;
}

void TerminalSimulator::Loop() {
  // Bytes left from an earlier run of the thread are dropped, so a restart after ClosePty begins
  // at a fresh frame.
  rx.clear();
  for (;;) {
    QByteArray payload;
    // With no time-out, NextFrame fails only when the simulator stops.
    if (!NextFrame(&payload, -1)) return;
    const TerminalRequest request = TerminalRequest::Parse(payload);
    AddAccount(QStringLiteral("workstation> request: ") + request.Describe());
    Scenario custom;
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.append(request);
      // Copied under the lock and run without it, so a test may set a new scenario while a
      // dialogue runs.
      custom = scenario;
    }
    TerminalDialogue dialogue(this, request);
    // Each request starts unmuted, whatever the hook did to the previous one.
    muted = false;
    if (custom) {
      custom(dialogue);
    } else {
      switch (request.operation) {
        case TerminalRequest::PURCHASE:
          Purchase(dialogue);
          break;
        case TerminalRequest::RECONCILIATION:
          Reconciliation(dialogue);
          break;
        case TerminalRequest::CASHIER_MENU:
        case TerminalRequest::ADMIN_MENU:
          Menu(dialogue);
          break;
        case TerminalRequest::UNKNOWN:
          dialogue.Warning(QStringLiteral("Неизвестная операция"));
          dialogue.End();
          break;
      }
    }
    AddAccount(QStringLiteral("-- exchange over --"));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted and announced only after the whole dialogue, so WaitForExchanges returns when the
      // terminal has finished with it.
      ++exchanges;
    }
    Changed();
  }
}

namespace {

// Reads one bank message through the workstation: the length, then the body. Empty when the
// bank stays silent (a "READ:" answered with nothing) or the workstation refuses.
QByteArray ReadBankMessage(TerminalDialogue& d, int socket) {
  QByteArray got;
  while (d.Alive()) {
    // Reads until the two length bytes and the whole body are in: after 00 0E and ten body bytes,
    // it reads again for the last four. A refused or empty read, or a dead dialogue, gives an
    // empty result.
    if (got.size() >= 2) {
      const int len = (static_cast<unsigned char>(got[0]) << 8) | static_cast<unsigned char>(got[1]);
      if (got.size() >= 2 + len) return got.mid(2, len);
    }
    bool ok = false;
    const QByteArray part = d.Read(socket, TerminalSimulator::kReadChunk, &ok);
    if (!ok || part.isEmpty()) return QByteArray();
    got.append(part);
  }
  return QByteArray();
}

// Opens a socket to the bank, sends the request and reads the answer. *connected tells whether
// the connection was made.
QByteArray AskBank(TerminalDialogue& d, const QByteArray& body, int ticks, bool* connected) {
  *connected = false;
  const int socket = d.OpenSocket();
  if (socket < 0) return QByteArray();
  // The IOCTL result is not checked; Connect to the bank host on loopback is tried either way.
  d.Ioctl(socket, ticks);
  if (!d.Connect(socket, "127.0.0.1", d.Bank().Port())) return QByteArray();
  *connected = true;
  QByteArray answer;
  if (d.Write(socket, BankHost::Message(body))) answer = ReadBankMessage(d, socket);
  // Every connection that was made is closed, whether or not the write and read worked.
  d.Disconnect(socket);
  return answer;
}

}  // namespace

void TerminalSimulator::Purchase(TerminalDialogue& d) {
  const TerminalRequest& r = d.Request();
  d.Status(QStringLiteral("Приложите или вставьте карту"));
  if (r.amount_text == "0.00") {
    // The workstation checks that a terminal is there.
    d.Status(QStringLiteral("Терминал на связи"));
    d.End();
    return;
  }
  d.Status(QStringLiteral("Введите ПИН-код"));
  d.Status(QStringLiteral("Связь с банком"));
  bool connected = false;
  const QByteArray answer = AskBank(d, "PURCHASE;" + r.currency + ';' + r.amount_text + ';' + CardBlock(),
                                    d.SocketTicks(), &connected);
  // Result codes are 98 when no connection was made and 99 when the bank gave nothing. Otherwise
  // the code is the second field of the answer, or 96 when there is no second field.
  // "APPROVED;00;7;" gives 0 and authorization 7; "DECLINED;05;" gives 5, printed as 05.
  int code = 0;
  QString verdict;
  if (!connected) {
    code = 98;
    verdict = QStringLiteral("ОТКАЗ: нет связи с банком");
    d.Warning(QStringLiteral("Нет связи с банком"));
  } else if (answer.isEmpty()) {
    code = 99;
    verdict = QStringLiteral("ОТКАЗ: банк не ответил");
    d.Warning(QStringLiteral("Банк не ответил"));
  } else {
    const QList<QByteArray> parts = answer.split(';');
    code = parts.size() > 1 ? parts[1].toInt() : 96;
    verdict = parts[0] == "APPROVED" && code == 0
                  ? QStringLiteral("ОДОБРЕНО, код авторизации ") + QString::fromLatin1(parts.value(2))
                  : QStringLiteral("ОТКАЗ, код %1").arg(code, 2, 10, QLatin1Char('0'));
  }
  d.Status(code == 0 ? QStringLiteral("Одобрено") : QStringLiteral("Отказ"));
  d.Print(QStringLiteral("ОПЛАТА ПОКУПКИ"));
  d.Print(QStringLiteral("Сумма: ") + QString::fromLatin1(r.amount_text) + QStringLiteral(" руб."));
  d.Print(QStringLiteral("Карта: ************1234"));
  d.Print(verdict);
  // The code goes to the workstation with STORERC before ENDTR closes the transaction.
  d.StoreRc(code);
  d.End();
}

void TerminalSimulator::Reconciliation(TerminalDialogue& d) {
  d.Status(QStringLiteral("Сверка итогов"));
  bool connected = false;
  const QByteArray answer = AskBank(d, "RECONCILE;", d.SocketTicks(), &connected);
  // Only a reconciled answer with code 00 counts; a silent or declining bank gives 99.
  const bool ok = answer.startsWith("RECONCILED;00");
  d.Print(QStringLiteral("СВЕРКА ИТОГОВ"));
  d.Print(ok ? QStringLiteral("Итоги совпали") : QStringLiteral("Сверка не выполнена"));
  d.StoreRc(ok ? 0 : 99);
  if (ok) d.End();  // a reconciliation that fails ends without ENDTR: the terminal gives up
}

void TerminalSimulator::Menu(TerminalDialogue& d) {
  // Both menus only show a status, print one line and end.
  const bool admin = d.Request().operation == TerminalRequest::ADMIN_MENU;
  d.Status(admin ? QStringLiteral("Меню администратора") : QStringLiteral("Меню кассира"));
  d.Print(admin ? QStringLiteral("ПАРАМЕТРЫ ТЕРМИНАЛА") : QStringLiteral("КОПИЯ ПОСЛЕДНЕГО ЧЕКА"));
  d.End();
}

// --- ostrel-sim ---

namespace {

void PrintLine(const QString& line) {
  // Account lines come from the simulator's thread, the bank's thread and the caller, so printing
  // is serialized. The flush makes each line appear at once even when stdout is a pipe.
  static std::mutex print_mutex;
  std::lock_guard<std::mutex> lock(print_mutex);
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

Simulator* CreateTerminalSimulator(const QStringList& options) {
  BankHost::Mode mode = BankHost::APPROVE;
  int port = 0;
  // Options come in pairs; an unknown option, or one missing its value, rejects the whole list
  // with nullptr.
  for (int i = 0; i < options.size(); ++i) {
    if (options[i] == QLatin1String("--bank") && i + 1 < options.size()) {
      if (!BankHost::ModeFromName(options[++i], &mode)) return nullptr;
    } else if (options[i] == QLatin1String("--bank-port") && i + 1 < options.size()) {
      bool ok = false;
      port = options[++i].toInt(&ok);
      // Port 0 is allowed and lets the system choose; the banner then prints the chosen port.
      if (!ok || port < 0 || port > 65535) return nullptr;
    } else {
      return nullptr;
    }
  }
  TerminalSimulator* sim = new TerminalSimulator;
  sim->SetAccountHandler(PrintLine);
  if (!sim->StartBank(port)) {
    std::fprintf(stderr, "ostrel-sim: cannot listen on 127.0.0.1:%d\n", port);
    delete sim;
    return nullptr;
  }
  sim->Bank().SetMode(mode);
  PrintLine(QStringLiteral(
                "bank host on 127.0.0.1:%1, answering: %2 (type \"bank approve|decline|silent\" to change)")
                .arg(sim->Bank().Port())
                .arg(BankHost::ModeName(mode)));
  return sim;
}

bool TerminalSimulatorCommand(Simulator* simulator, const QString& line) {
  // A line that is not exactly "bank" and a mode name, or a simulator of another kind, gives false
  // and changes nothing; "echo" is accepted too.
  TerminalSimulator* sim = dynamic_cast<TerminalSimulator*>(simulator);
  const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  BankHost::Mode mode = BankHost::APPROVE;
  if (!sim || words.size() != 2 || words[0] != QLatin1String("bank") ||
      !BankHost::ModeFromName(words[1], &mode))
    return false;
  sim->Bank().SetMode(mode);
  PrintLine(QStringLiteral("bank now answers: ") + BankHost::ModeName(mode));
  return true;
}
