/*
 * Talks to systemd through the variables it sets. Log lines go to stderr as journal lines when
 * JOURNAL_STREAM matches stderr. Readiness and watchdog datagrams go to NOTIFY_SOCKET, and
 * WATCHDOG_USEC gives the interval. Heartbeat sends READY=1 on Start, then WATCHDOG=1 from a
 * QTimer run by its thread's event loop.
 */
#include "systemd.h"

#include <QByteArray>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Systemd {

int JournalPriority(QtMsgType type) {
  switch (type) {
    case QtFatalMsg:
      return 2;  // crit
    case QtCriticalMsg:
      return 3;  // err
    case QtWarningMsg:
      return 4;  // warning
    case QtInfoMsg:
      return 6;  // info
    default:
      return 7;  // debug
  }
}

bool StderrIsJournal() {
  // "DEVICE:INODE" of the stream that systemd connected; stderr may have been redirected since.
  const QByteArray stream = qgetenv("JOURNAL_STREAM");
  if (stream.isEmpty()) return false;
  const QList<QByteArray> parts = stream.split(':');
  if (parts.size() != 2) return false;
  bool ok_dev = false, ok_ino = false;
  const qulonglong dev = parts.at(0).toULongLong(&ok_dev);
  const qulonglong ino = parts.at(1).toULongLong(&ok_ino);
  struct stat st;
  if (!ok_dev || !ok_ino || ::fstat(STDERR_FILENO, &st) != 0) return false;
  // A match means stderr is still the stream systemd connected, not a file or terminal it was
  // redirected to.
  return static_cast<qulonglong>(st.st_dev) == dev && static_cast<qulonglong>(st.st_ino) == ino;
}

QByteArray JournalLines(QtMsgType type, const QString& text) {
  const QByteArray prefix = '<' + QByteArray::number(JournalPriority(type)) + '>';
  QByteArray out;
  // Blank lines are dropped: "a\n\nb" at warning level becomes "<4>a\n<4>b\n".
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    out += prefix + line.toUtf8() + '\n';
  return out;
}

void WriteJournal(QtMsgType type, const QString& text) {
  // Checked once per process, so a later redirect of stderr is not noticed.
  static const bool journal = StderrIsJournal();
  if (!journal) return;
  // One write a message, so that lines of two threads do not interleave.
  const QByteArray out = JournalLines(type, text);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, out.constData(), static_cast<size_t>(out.size()));
}

bool Notify(const QByteArray& state) {
  const QByteArray path = qgetenv("NOTIFY_SOCKET");
  if (path.isEmpty()) return false;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Names as long as sun_path or longer are refused.
  if (path.size() >= static_cast<int>(sizeof address.sun_path)) return false;
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  // "@name" is a socket in the abstract namespace: its name starts with a zero byte.
  if (address.sun_path[0] == '@')
    address.sun_path[0] = '\0';
  else if (address.sun_path[0] != '/')
    return false;
  // The length counts the name without a trailing zero, as an abstract name needs. A path name
  // still ends in a zero from the cleared buffer.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.constData(), static_cast<size_t>(state.size()), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == state.size();
}

int WatchdogIntervalMsec() {
  bool ok = false;
  const qulonglong usec = qgetenv("WATCHDOG_USEC").toULongLong(&ok);
  // A missing, unparsable or zero value means no watchdog.
  if (!ok || usec == 0) return 0;
  const qulonglong msec = usec / 1000;
  // 30000000 µs gives 30000 ms. 1 to 999 µs give 1 ms rather than 0, and very large values are
  // capped at the int maximum.
  return msec > 0x7fffffff ? 0x7fffffff : static_cast<int>(msec ? msec : 1);
}

Heartbeat::Heartbeat(QObject* parent) : QObject(parent) {
  connect(&timer, &QTimer::timeout, this, [] { Notify("WATCHDOG=1"); });
}

void Heartbeat::Start(int interval_msec) {
  // Without the socket nothing is sent and the timer never starts, so IsBeating stays false.
  if (qEnvironmentVariableIsEmpty("NOTIFY_SOCKET")) return;
  Notify("READY=1");
  const int watchdog = interval_msec > 0 ? interval_msec : WatchdogIntervalMsec();
  if (watchdog <= 0) return;
  // Twice per interval, as systemd advises: one late beat does not kill a healthy program.
  timer.start(qMax(1, watchdog / 2));
  // The first beat goes out at once, not half an interval later.
  Notify("WATCHDOG=1");
}

}  // namespace Systemd
