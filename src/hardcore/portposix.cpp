#include "hardcore/portposix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace PortPosix {

namespace {

speed_t SpeedOf(PortSettings::Baudrate baudrate) {
  switch (baudrate) {
    case PortSettings::BAUDRATE_2400:
      return B2400;
    case PortSettings::BAUDRATE_9600:
      return B9600;
    case PortSettings::BAUDRATE_19200:
      return B19200;
    case PortSettings::BAUDRATE_38400:
      return B38400;
    case PortSettings::BAUDRATE_57600:
      return B57600;
    case PortSettings::BAUDRATE_115200:
      return B115200;
    default:
      return B0;
  }
}

PortSettings::Baudrate BaudrateOf(speed_t speed) {
  switch (speed) {
    case B2400:
      return PortSettings::BAUDRATE_2400;
    case B9600:
      return PortSettings::BAUDRATE_9600;
    case B19200:
      return PortSettings::BAUDRATE_19200;
    case B38400:
      return PortSettings::BAUDRATE_38400;
    case B57600:
      return PortSettings::BAUDRATE_57600;
    case B115200:
      return PortSettings::BAUDRATE_115200;
    default:
      return PortSettings::BAUDRATE_NULL;
  }
}

const tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB;

// poll() on one descriptor, restarted on signals until the time is used up.
int PollOne(int fd, short events, int timeout_msec) {
  const long long deadline = NowMsec() + (timeout_msec > 0 ? timeout_msec : 0);
  for (;;) {
    struct pollfd p = {fd, events, 0};
    const long long left = deadline - NowMsec();
    const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);  // left <= timeout_msec
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    if (p.revents & events) return 1;
    // Hang-up, error or a closed descriptor without the wanted event.
    errno = (p.revents & POLLNVAL) ? EBADF : EIO;
    return -1;
  }
}

}  // namespace

long long NowMsec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int OpenExclusive(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // flock keeps out other processes (and other descriptors of this one) even for root, for whom
  // TIOCEXCL does not hold; TIOCEXCL keeps out programs that do not use flock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !isatty(fd) || ioctl(fd, TIOCEXCL) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool CloseExclusive(int fd) {
  // The exclusive flag belongs to the tty, not to the descriptor: release it so that the next
  // open succeeds even when some other descriptor keeps the tty alive.
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  return ::close(fd) == 0;
}

bool GetLineState(int fd, struct termios* t) {
  return tcgetattr(fd, t) == 0;
}

void ApplyToLineState(struct termios* t, const PortSettings& settings) {
  const tcflag_t old_size = t->c_cflag & CSIZE;
  cfmakeraw(t);
  t->c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  t->c_cflag &= ~(CRTSCTS | kFraming);
  t->c_cflag |= CLOCAL | CREAD;
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;

  const speed_t speed = SpeedOf(settings.GetBaudrate());
  if (speed != B0) {
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
  }
  switch (settings.GetBits()) {
    case PortSettings::BITS_7:
      t->c_cflag |= CS7;
      break;
    case PortSettings::BITS_8:
      t->c_cflag |= CS8;
      break;
    default:
      t->c_cflag |= old_size;
      break;
  }
  if (settings.GetParity() == PortSettings::PORT_PARITY_EVEN) t->c_cflag |= PARENB;
  if (settings.GetParity() == PortSettings::PORT_PARITY_ODD) t->c_cflag |= PARENB | PARODD;
  if (settings.GetStopBit() == PortSettings::STOPBIT_ENABLE) t->c_cflag |= CSTOPB;
}

bool SetLineState(int fd, const struct termios& t) {
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  // tcsetattr succeeds when any part of the request took; a rate the device cannot run at is a
  // failure. (Framing a device cannot do, such as parity on a pseudo-terminal, is left to the
  // caller to report.)
  struct termios back;
  if (tcgetattr(fd, &back) != 0) return false;
  if (cfgetospeed(&back) != cfgetospeed(&t) || cfgetispeed(&back) != cfgetispeed(&t)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

PortSettings SettingsOfLineState(const struct termios& t) {
  PortSettings s;
  s.SetBaudrate(BaudrateOf(cfgetospeed(&t)));
  const tcflag_t size = t.c_cflag & CSIZE;
  s.SetBits(size == CS8   ? PortSettings::BITS_8
            : size == CS7 ? PortSettings::BITS_7
                          : PortSettings::BITS_NULL);
  if (!(t.c_cflag & PARENB))
    s.SetParity(PortSettings::PORT_PARITY_NONE);
  else
    s.SetParity((t.c_cflag & PARODD) ? PortSettings::PORT_PARITY_ODD : PortSettings::PORT_PARITY_EVEN);
  s.SetStopBit((t.c_cflag & CSTOPB) ? PortSettings::STOPBIT_ENABLE : PortSettings::STOPBIT_DISABLE);
  return s;
}

int WaitReadable(int fd, int timeout_msec) {
  return PollOne(fd, POLLIN, timeout_msec);
}

int WaitWritable(int fd, int timeout_msec) {
  return PollOne(fd, POLLOUT, timeout_msec);
}

int OutputQueued(int fd) {
  int pending = 0;
  if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending < 0) return 0;
  return pending;
}

bool Drain(int fd, long long deadline_msec) {
  for (;;) {
    if (OutputQueued(fd) == 0) return true;
    if (NowMsec() >= deadline_msec) return false;
    struct timespec ts = {0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

long RateOfLineState(const struct termios& t) {
  switch (cfgetospeed(&t)) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

int BitsPerCharOfLineState(const struct termios& t) {
  const tcflag_t size = t.c_cflag & CSIZE;
  const int data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  return 1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
}

bool Purge(int fd, int queue_selector) {
  return tcflush(fd, queue_selector) == 0;
}

}  // namespace PortPosix
