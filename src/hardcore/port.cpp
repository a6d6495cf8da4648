#include "hardcore/port.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

#include "hardcore/portposix.h"

namespace {

const int kTraceMaxBytes = 256;
// Slack on top of the time queued output needs at the line rate when a port is closed (and the
// whole wait when the rate is unknown).
const long long kCloseDrainSlackMsec = 1000;

// Sleeps the rest of a time-out, so a caller polling a dead line does not spin.
void SleepUntil(long long deadline) {
  for (;;) {
    const long long left = deadline - PortPosix::NowMsec();
    if (left <= 0) return;
    poll(nullptr, 0, static_cast<int>(qMin<long long>(left, INT_MAX)));
  }
}

}  // namespace

Port::Port(const QString& pid_, bool trace) : Log::Local(pid_, QString()), pid(pid_), hardware_debug(trace) {}

Port::~Port() {
  Close();
}

bool Port::IsOpen() const {
  return h >= 0;
}

bool Port::Open(const PortSettings& settings) {
  if (h >= 0) Close();

  const int fd = PortPosix::OpenExclusive(pid.toLocal8Bit());
  if (fd < 0) {
    const int error = errno;
    warning() << "Failed to open port " << error;
    return false;
  }
  struct termios t;
  if (!PortPosix::GetLineState(fd, &t)) {
    warning() << "Failed to get COM state";
    PortPosix::CloseExclusive(fd);
    return false;
  }
  PortPosix::ApplyToLineState(&t, settings);
  if (!PortPosix::SetLineState(fd, t)) {
    warning() << "Failed to set COM state";
    PortPosix::CloseExclusive(fd);
    return false;
  }
  struct termios now;
  const bool have_now = PortPosix::GetLineState(fd, &now);
  line_bits_per_second = have_now ? PortPosix::RateOfLineState(now) : 0;
  line_bits_per_char = have_now ? PortPosix::BitsPerCharOfLineState(now) : 11;
  if (have_now && (now.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) !=
                      (t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB))) {
    warning() << "line framing not taken by the device: asked "
              << PortPosix::SettingsOfLineState(t).ToString() << " runs "
              << PortPosix::SettingsOfLineState(now).ToString();
  }
  PortPosix::Purge(fd, TCIOFLUSH);
  h = fd;
  line_failed = false;
  debug() << "opened with settings " << settings.ToString();
  return true;
}

void Port::Close() {
  if (h < 0) return;
  // Queued output is the end of a receipt and its cut: give it the time it needs at the line
  // rate. Only output the line cannot take by then (a device holding the line) is dropped, so
  // that close does not hang.
  const long long queued = PortPosix::OutputQueued(h);
  long long need_msec = 0;
  if (queued > 0 && line_bits_per_second > 0)
    need_msec = (queued * line_bits_per_char * 1000 + line_bits_per_second - 1) / line_bits_per_second;
  if (!PortPosix::Drain(h, PortPosix::NowMsec() + need_msec + kCloseDrainSlackMsec)) {
    warning() << "output not taken by the line at close, dropped bytes:" << PortPosix::OutputQueued(h);
    PortPosix::Purge(h, TCOFLUSH);
  }
  PortPosix::Purge(h, TCIFLUSH);
  if (!PortPosix::CloseExclusive(h)) {
    const int error = errno;
    warning() << "Failed to close port " << error;
  }
  h = -1;
}

bool Port::ReadChunk(unsigned char* data, int* data_size, unsigned int read_timeout_msec) {
  if (!data_size) return false;
  const int capacity = *data_size;
  *data_size = 0;
  const long long deadline = PortPosix::NowMsec() + read_timeout_msec;
  if (h < 0) {
    warning() << "Failed to set timeouts on port " << pid;
    SleepUntil(deadline);
    return false;
  }
  if (!write_timeout_fixed) write_timeout_msec = read_timeout_msec;
  if (!data || capacity <= 0) return false;

  for (;;) {
    const long long left = deadline - PortPosix::NowMsec();
    const int ready = PortPosix::WaitReadable(h, static_cast<int>(qBound<long long>(0, left, INT_MAX)));
    if (ready == 0) return false;  // time-out: not an error of the port
    if (ready > 0) {
      const ssize_t n = ::read(h, data, static_cast<size_t>(capacity));
      if (n > 0) {
        *data_size = static_cast<int>(n);
        ShowData(data, *data_size, false);
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (PortPosix::NowMsec() >= deadline) return false;
        continue;
      }
      // n == 0: end of file, the line has hung up.
    }
    // The device has gone away (hang-up, I/O error): report it, but only after the time-out, so
    // a driver loop that takes this for a missing answer keeps its pace.
    line_failed = true;
    warning() << "Failed to read from port " << pid;
    SleepUntil(deadline);
    return false;
  }
}

bool Port::CheckLine() {
  if (h < 0) return false;
  struct pollfd p = {h, POLLIN, 0};
  // A hung-up line also reads as readable (the read then fails): the flags tell.
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) return !line_failed;
  if (!line_failed) warning() << "line of port " << pid << " has hung up";
  line_failed = true;
  return false;
}

bool Port::Read(unsigned char* data, int* data_size, unsigned int read_timeout_msec) {
  if (!data_size) return false;
  const int wanted = *data_size;
  int got = 0;
  while (got < wanted) {
    int chunk = wanted - got;
    if (!ReadChunk(data + got, &chunk, read_timeout_msec)) {
      *data_size = got;
      return false;
    }
    got += chunk;
  }
  *data_size = got;
  return true;
}

bool Port::Write(const unsigned char* data, int data_size) {
  last_written = 0;
  if (h < 0 || data_size < 0 || (!data && data_size > 0)) {
    warning() << "Failed to write to port " << (h < 0 ? EBADF : EINVAL);
    return false;
  }
  int written = 0;
  int error = 0;
  while (written < data_size) {
    const ssize_t n = ::write(h, data + written, static_cast<size_t>(data_size - written));
    if (n > 0) {
      written += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error = errno;
      line_failed = true;
      break;
    }
    // The output queue is full: wait until the line takes more, at most the write time-out.
    const int ready =
        PortPosix::WaitWritable(h, static_cast<int>(qMin<unsigned int>(write_timeout_msec, INT_MAX)));
    if (ready > 0) continue;
    error = ready == 0 ? ETIMEDOUT : errno;
    if (ready < 0) line_failed = true;
    break;
  }
  last_written = written;
  if (written != data_size) {
    warning() << "Failed to write to port " << error;
    return false;
  }
  ShowData(data, data_size, true);
  return true;
}

bool Port::WriteSecret(const QByteArray& data, int secret_from) {
  trace_secret_from = qMax(0, secret_from);
  const bool ok = Write(data);
  trace_secret_from = -1;
  return ok;
}

bool Port::Flush() {
  return h >= 0 && PortPosix::Purge(h, TCIOFLUSH);
}

bool Port::FlushIn() {
  return h >= 0 && PortPosix::Purge(h, TCIFLUSH);
}

bool Port::FlushOut() {
  return h >= 0 && PortPosix::Purge(h, TCOFLUSH);
}

void Port::ShowData(const unsigned char* data, int data_size, bool is_out) {
  if (!hardware_debug) return;
  const int shown = data ? qBound(0, data_size, kTraceMaxBytes) : 0;
  const int rest = data_size > kTraceMaxBytes ? data_size - kTraceMaxBytes : 0;
  QByteArray text(is_out ? "->" : "<-");
  if (shown > 0) {
    QByteArray hex = QByteArray::fromRawData(reinterpret_cast<const char*>(data), shown).toHex(' ').toUpper();
    // Each byte is two digits and a blank: the secret ones become "**".
    if (is_out && trace_secret_from >= 0)
      for (int i = trace_secret_from; i < shown; ++i) {
        hex[3 * i] = '*';
        hex[3 * i + 1] = '*';
      }
    text += hex + ' ';
  }
  auto line = debug();
  line << pid << " : " << text.constData();
  if (rest > 0) line << " [... + " << rest << " + ...]";
}
