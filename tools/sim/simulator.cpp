/*
 * Runs the device end of a serial line on a pseudo-terminal. Start opens the pty, holds the slave
 * open, links the slave's name and starts a thread in Loop; Stop and ClosePty wake that thread
 * through a pipe, join it and close everything. ReadInput appends each chunk to sim_received under
 * sim_mutex and wakes both kinds of waiter: the byte waiters and the sim_changes counter used by
 * WaitFor. Answers come from Answer, are paced by the delay and line rate, and are written by Send
 * under sim_write_mutex, which CloseFds also takes.
 */
#include "simulator.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "hardcore/portposix.h"

namespace {

// Longest wait for the port side to take an answer before it is dropped.
const int kSendTimeoutMsec = 5000;

// Closes only a valid descriptor and always leaves -1, so a second call, or a call on an unopened
// slot, does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// cfmakeraw turns off line editing, echo, signal characters and output translation so bytes pass
// unchanged; CLOCAL ignores modem lines, and VMIN 1 with VTIME 0 lets a read return as soon as one
// byte is there.
bool MakeRaw(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

Simulator::Simulator() = default;

Simulator::~Simulator() {
  Stop();
}

bool Simulator::Start(const QString& link) {
  // Ends an earlier run first; sim_received is not cleared, so what arrived before carries over.
  Stop();
  sim_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // grantpt and unlockpt must succeed before the slave named by ptsname_r can be opened; any
  // failure closes whatever is open.
  if (sim_master < 0 || grantpt(sim_master) != 0 || unlockpt(sim_master) != 0 ||
      ptsname_r(sim_master, name, sizeof name) != 0) {
    CloseFds();
    return false;
  }
  slave_path = QString::fromLocal8Bit(name);
  sim_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (sim_slave < 0 || !MakeRaw(sim_slave) || !MakeRaw(sim_master) ||
      pipe2(sim_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    CloseFds();
    return false;
  }
  // With a non-blocking master, a full buffer gives EAGAIN in Send, which then polls instead of
  // blocking while it holds sim_write_mutex.
  fcntl(sim_master, F_SETFL, fcntl(sim_master, F_GETFL) | O_NONBLOCK);

  // Replace a stale link of an earlier run, but never a real file.
  const QFileInfo existing(link);
  // symlink fails when anything sits at the path, so a leftover link is removed first; a regular
  // file stays and makes Start fail.
  if (existing.isSymLink()) QFile::remove(link);
  if (::symlink(name, QFile::encodeName(link).constData()) != 0) {
    CloseFds();
    return false;
  }
  link_path = link;
  // Set before the thread starts, because ReadInput's loop ends as soon as it reads false.
  sim_running = true;
  sim_thread = std::thread(&Simulator::Loop, this);
  return true;
}

void Simulator::ClosePty() {
  if (sim_thread.joinable()) {
    // Cleared before the wake byte goes out, so a woken Loop sees it. Nothing here reads the byte
    // back, so every later poll on the pipe reports stopping.
    sim_running = false;
    if (sim_wake[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] const ssize_t n = ::write(sim_wake[1], &c, 1);
    }
    // Joined before CloseFds, so the thread never touches a closed or reused descriptor.
    sim_thread.join();
  }
  sim_running = false;
  CloseFds();
  // link_path is kept here, so a later Start can be given it again; only Stop clears it.
  if (!link_path.isEmpty() && QFileInfo(link_path).isSymLink()) QFile::remove(link_path);
}

void Simulator::Stop() {
  ClosePty();
  link_path.clear();
}

void Simulator::CloseFds() {
  // The write lock makes an Inject from another thread finish its loop before the master closes.
  std::lock_guard<std::mutex> lock(sim_write_mutex);
  CloseFd(sim_master);
  CloseFd(sim_slave);
  CloseFd(sim_wake[0]);
  CloseFd(sim_wake[1]);
}

bool Simulator::IsRunning() const {
  return sim_running;
}

QByteArray Simulator::Received() const {
  std::lock_guard<std::mutex> lock(sim_mutex);
  return sim_received;
}

int Simulator::ReceivedCount() const {
  std::lock_guard<std::mutex> lock(sim_mutex);
  return sim_received.size();
}

void Simulator::ClearReceived() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  sim_received.clear();
}

QByteArray Simulator::TakeReceived() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  QByteArray taken;
  // Swapping empties sim_received in the same locked step, so no chunk can land between the read
  // and the clear.
  taken.swap(sim_received);
  return taken;
}

bool Simulator::WaitForBytes(int count, int timeout_msec) const {
  std::unique_lock<std::mutex> lock(sim_mutex);
  return sim_received_cv.wait_for(lock, std::chrono::milliseconds(timeout_msec),
                                  [&] { return sim_received.size() >= count; });
}

bool Simulator::WaitForSequence(const QByteArray& sequence, int timeout_msec) const {
  std::unique_lock<std::mutex> lock(sim_mutex);
  return sim_received_cv.wait_for(lock, std::chrono::milliseconds(timeout_msec),
                                  [&] { return sim_received.contains(sequence); });
}

bool Simulator::WaitFor(const std::function<bool()>& done, int timeout_msec) const {
  // A negative time-out counts as 0: done is still asked, once before and once after the empty
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qMax(0, timeout_msec));
  for (;;) {
    quint64 seen = 0;
    {
      std::lock_guard<std::mutex> lock(sim_change_mutex);
      seen = sim_changes;
    }
    // Asked after the count was read: a change made while it runs is not missed.
    if (done()) return true;
    std::unique_lock<std::mutex> lock(sim_change_mutex);
    // Sleeps until Changed moves the counter past the value read before done ran; at the deadline
    // done gets one last try outside the lock.
    if (!sim_change_cv.wait_until(lock, deadline, [&] { return sim_changes != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

void Simulator::Changed() {
  {
    std::lock_guard<std::mutex> lock(sim_change_mutex);
    ++sim_changes;
  }
  sim_change_cv.notify_all();
}

void Simulator::SetRule(Rule r) {
  std::lock_guard<std::mutex> lock(sim_mutex);
  sim_rule = std::move(r);
}

void Simulator::SetSilent(bool value) {
  sim_silent = value;
}

void Simulator::SetAnswerDelay(int msec) {
  sim_answer_delay_msec = msec;
}

void Simulator::SetLineRate(int bits_per_second) {
  // Negative rates become 0, which Loop reads as no pacing.
  sim_line_rate = qMax(0, bits_per_second);
}

bool Simulator::Inject(const QByteArray& data) {
  return Send(data);
}

bool Simulator::Send(const QByteArray& data) {
  std::lock_guard<std::mutex> lock(sim_write_mutex);
  if (sim_master < 0) return false;
  int sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::write(sim_master, data.constData() + sent, static_cast<size_t>(data.size() - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The port side is not reading: wait for room, but give up when the simulator is stopping.
    struct pollfd fds[2] = {{sim_master, POLLOUT, 0}, {sim_wake[0], POLLIN, 0}};
    const int r = poll(fds, 2, kSendTimeoutMsec);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || fds[1].revents || !(fds[0].revents & POLLOUT)) return false;
  }
  return true;
}

int Simulator::PendingToPort() const {
  int pending = 0;
  // FIONREAD on the slave counts bytes the master wrote that the port side has not read yet.
  if (sim_slave < 0 || ioctl(sim_slave, FIONREAD, &pending) != 0) return -1;
  return pending;
}

bool Simulator::GetTermios(struct termios* t) const {
  return sim_slave >= 0 && tcgetattr(sim_slave, t) == 0;
}

bool Simulator::GetLineSettings(PortSettings* settings) const {
  struct termios t;
  if (!GetTermios(&t)) return false;
  *settings = PortPosix::SettingsOfLineState(t);
  return true;
}

QByteArray Simulator::Answer(const QByteArray& chunk) {
  // The rule is copied under sim_mutex and run outside it, so it may call SetRule without
  // deadlock; with no rule nothing is answered.
  Rule r;
  {
    std::lock_guard<std::mutex> lock(sim_mutex);
    r = sim_rule;
  }
  return r ? r(chunk) : QByteArray();
}

Simulator::Input Simulator::ReadInput(QByteArray* chunk, int timeout_msec) {
  chunk->clear();
  const long long deadline = timeout_msec >= 0 ? PortPosix::NowMsec() + timeout_msec : -1;
  char buf[4096];
  while (sim_running) {
    int wait = -1;
    if (deadline >= 0)
      wait = static_cast<int>(qBound<long long>(0, deadline - PortPosix::NowMsec(), INT_MAX));
    struct pollfd fds[2] = {{sim_master, POLLIN, 0}, {sim_wake[0], POLLIN, 0}};
    const int r = poll(fds, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return INPUT_STOPPED;
    }
    // The wake pipe is checked before time-out and data, so a stop wins even with bytes waiting.
    if (fds[1].revents) return INPUT_STOPPED;
    if (r == 0) return INPUT_TIMEOUT;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(sim_master, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // Cannot happen while the slave is held open; avoid a hot loop if it does.
      poll(nullptr, 0, 10);
      continue;
    }
    chunk->append(buf, static_cast<int>(n));
    {
      std::lock_guard<std::mutex> lock(sim_mutex);
      sim_received.append(*chunk);
    }
    sim_received_cv.notify_all();
    Changed();
    return INPUT_DATA;
  }
  return INPUT_STOPPED;
}

void Simulator::Loop() {
  QByteArray chunk;
  long long unanswered = 0;  // bytes received since the last answer (a frame may come in pieces)
  for (;;) {
    const Input got = ReadInput(&chunk, -1);
    if (got == INPUT_STOPPED) break;
    // Silent input is still recorded (ReadInput did that) but is not answered or counted for
    // pacing.
    if (got != INPUT_DATA || sim_silent) continue;
    unanswered += chunk.size();
    const QByteArray answer = Answer(chunk);
    Changed();
    if (answer.isEmpty()) continue;
    // With rate 9600, two 5-byte chunks of which the first got no answer, and a 14-byte answer: 24
    // bytes times 10 bits times 1000000 / 9600 gives a 25000 µs wait.
    long long delay_usec = 1000LL * sim_answer_delay_msec;
    if (const int rate = sim_line_rate)
      delay_usec += 10LL * (unanswered + answer.size()) * 1000000LL / rate;  // 10 bits a byte
    unanswered = 0;
    if (delay_usec > 0) {
      struct pollfd w = {sim_wake[0], POLLIN, 0};
      const struct timespec wait = {static_cast<time_t>(delay_usec / 1000000),
                                    static_cast<long>(delay_usec % 1000000) * 1000};
      if (ppoll(&w, 1, &wait, nullptr) > 0) break;  // stopping
    }
    // Silence or a stop may have come during the delay, so both are checked again.
    if (!sim_silent && sim_running) Send(answer);
  }
}
