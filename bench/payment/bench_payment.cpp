// The bank terminal's network relay, hand-timed:
//  1. relay: the terminal simulator sends 1 MiB to its echo bank through the driver, block by
//     block as a terminal does (WRITE of one block, then READ of the block size until the block is
//     back), over a pseudo-terminal to the Ingenico driver, which relays to 127.0.0.1;
//  2. bare: the same blocks, each written to a pseudo-terminal, copied by a bare loop to a loopback
//     socket to the same kind of echo bank, and copied back to the pty. The loop's end of the pty is
//     opened and set up as the driver's port is (exclusive, non-blocking, the terminal's line
//     settings) and its socket is set up as the driver's relay sockets are (TCP_NODELAY); it reads
//     no more than a block is and crosses the pty and the socket once each way per block, as the
//     relayed data does. What it leaves out are the terminal's frames (the WRITE command, its
//     "OK", the READ command, the framed reply), which are the protocol's own cost;
//  3. floor: the relay's frames with nothing else, both ends written with bare system calls over the
//     same kind of pty and socket: what the protocol itself costs on this machine, so the relay's
//     distance from it is what the driver and the simulator add;
//  4. driver: the driver relaying for a terminal played with bare system calls (no simulator), so
//     its distance from the floor is what the driver alone adds.
// Reported: the rate of each (MiB/s, counting the payload once), the round trip per block
// (median, p90) and the processor time per block of all threads of the process (the simulator, the
// bank, the driver or the bare loop), which a busy machine disturbs less than the rates; the added
// latency is the difference of the medians.
// Usage: bench_payment [block_size] [rounds] [relay|bare|floor|driver|all]   (one side alone for profiling)

#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/log.h"
#include "hardcore/port.h"
#include "hardcore/portposix.h"
#include "payment/ingenico.h"
#include "terminalsim.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kTotal = 1 << 20;

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double CpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  std::vector<double> block_us;
  bool ok = true;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

QByteArray Block(int size, int n) {
  QByteArray b(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) b[i] = static_cast<char>((i * 7 + n) & 0xFF);
  return b;
}

// 1 MiB through the driver's socket commands.
Run Relay(const QString& dir, int block) {
  Run run;
  TerminalSimulator sim;
  sim.SetReplyTimeout(10000);
  if (!sim.StartBank() || !sim.Start(dir + QStringLiteral("/ingenico"))) {
    run.ok = false;
    return run;
  }
  sim.Bank().SetMode(BankHost::MIRROR);
  const int port = sim.Bank().Port();
  sim.SetScenario([&](TerminalDialogue& d) {
    const int s = d.OpenSocket();
    if (s < 0 || !d.Connect(s, "127.0.0.1", port)) {
      run.ok = false;
      d.End();
      return;
    }
    const Clock::time_point start = Clock::now();
    const double cpu_start = CpuSeconds();
    for (int n = 0, sent = 0; sent < kTotal && run.ok; ++n, sent += block) {
      const QByteArray data = Block(block, n);
      const Clock::time_point t0 = Clock::now();
      d.Write(s, data);
      QByteArray back;
      while (back.size() < data.size()) {
        bool ok = false;
        const QByteArray part = d.Read(s, block - back.size(), &ok);
        if (!ok || part.isEmpty()) break;
        back += part;
      }
      run.block_us.push_back(Us(Clock::now() - t0));
      if (back != data) run.ok = false;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu_seconds = CpuSeconds() - cpu_start;
    d.Disconnect(s);
    d.StoreRc(0);
    d.End();
  });
  Port p(dir + QStringLiteral("/ingenico"));
  Ingenico device(QStringLiteral("ingenico:0"));
  device.Start(&p, device.GetRecommendedSettings(), QVariantMap());
  device.StartPurchase(100);
  if (!sim.WaitForExchanges(1, 600000)) run.ok = false;
  device.Stop();
  return run;
}

// A pty pair: the device's end raw, as the terminal simulator sets it up; the workstation's end as
// Port opens it (exclusive, non-blocking, the terminal's line settings).
struct PtyPair {
  int master = -1;
  int slave = -1;
  // The device's end only; the workstation's end is left to whoever opens Name().
  bool OpenMaster() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    struct termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    return tcsetattr(master, TCSANOW, &t) == 0;
  }
  QString Name() const { return QString::fromLocal8Bit(ptsname(master)); }
  bool Open() {
    if (!OpenMaster()) return false;
    struct termios t;
    slave = PortPosix::OpenExclusive(QByteArray(ptsname(master)));
    if (slave < 0 || !PortPosix::GetLineState(slave, &t)) return false;
    PortPosix::ApplyToLineState(&t, Ingenico(QStringLiteral("ingenico:pty")).GetRecommendedSettings());
    return PortPosix::SetLineState(slave, t);
  }
  ~PtyPair() {
    if (slave >= 0) PortPosix::CloseExclusive(slave);
    if (master >= 0) ::close(master);
  }
};

int LoopbackSocket(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

bool WriteAll(int fd, const char* data, size_t n) {
  for (size_t w = 0; w < n;) {
    const ssize_t k = ::write(fd, data + w, n - w);
    if (k > 0) {
      w += size_t(k);
      continue;
    }
    if (k < 0 && errno != EAGAIN) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// One frame: start byte, length high byte first, payload.
QByteArray FloorFrame(const QByteArray& payload) {
  QByteArray f;
  f.reserve(3 + payload.size());
  f.append('\x01');
  f.append(char((payload.size() >> 8) & 0xFF));
  f.append(char(payload.size() & 0xFF));
  f.append(payload);
  return f;
}

// One frame from fd: waits for bytes, then reads whatever is there (so a frame costs one poll and
// one read, as the driver's read-ahead does); bytes after the frame stay in rx.
bool ReadFrame(int fd, QByteArray* rx, QByteArray* payload) {
  char buf[65536 + 3];
  for (;;) {
    if (rx->size() >= 3) {
      if (rx->at(0) != '\x01') return false;
      const int n = (static_cast<unsigned char>(rx->at(1)) << 8) | static_cast<unsigned char>(rx->at(2));
      if (rx->size() >= 3 + n) {
        *payload = rx->mid(3, n);
        rx->remove(0, 3 + n);
        return true;
      }
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EAGAIN) continue;
    if (k <= 0) return false;
    rx->append(buf, int(k));
  }
}

// An echoing bank, a pty pair and a loopback socket to the bank: the set-up of the bare ends.
struct BareRig {
  BankHost bank;
  PtyPair pty;
  int sock = -1;
  bool Open() {
    if (!bank.Start() || !pty.Open()) return false;
    bank.SetMode(BankHost::MIRROR);
    sock = LoopbackSocket(bank.Port());
    return sock >= 0;
  }
  ~BareRig() {
    if (sock >= 0) ::close(sock);
  }
};

// The same blocks copied by a bare loop between a pty and a loopback socket.
Run Bare(int block) {
  Run run;
  BareRig rig;
  if (!(run.ok = rig.Open())) return run;
  const int master = rig.pty.master, slave = rig.pty.slave, sock = rig.sock;
  std::atomic<bool> done{false};
  std::thread copier([&] {
    // At most a block per read, as the terminal's READ asks for.
    std::vector<char> buf(static_cast<size_t>(block));
    while (!done) {
      struct pollfd fds[2] = {{slave, POLLIN, 0}, {sock, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(slave, buf.data(), buf.size());
        if (n > 0 && ::send(sock, buf.data(), size_t(n), MSG_NOSIGNAL) != n) return;
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        for (ssize_t w = 0; w < n;) {
          const ssize_t k = ::write(slave, buf.data() + w, size_t(n - w));
          if (k < 0 && errno == EAGAIN) {
            struct pollfd p = {slave, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
          }
          if (k <= 0) return;
          w += k;
        }
      }
    }
  });
  const Clock::time_point start = Clock::now();
  const double cpu_start = CpuSeconds();
  for (int n = 0, sent = 0; sent < kTotal && run.ok; ++n, sent += block) {
    const QByteArray data = Block(block, n);
    const Clock::time_point t0 = Clock::now();
    if (::write(master, data.constData(), size_t(data.size())) != data.size()) run.ok = false;
    QByteArray back;
    char buf[65536];
    while (run.ok && back.size() < data.size()) {
      const ssize_t k = ::read(master, buf, size_t(data.size() - back.size()));
      if (k <= 0)
        run.ok = false;
      else
        back.append(buf, int(k));
    }
    run.block_us.push_back(Us(Clock::now() - t0));
    if (back != data) run.ok = false;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = CpuSeconds() - cpu_start;
  done = true;
  copier.join();
  return run;
}

// The terminal's side of the relay with bare system calls on the pty's device end: each block
// written (WRITE:0:<block>, answered "OK") and read back (READ:0:<block size> until it is all back).
void TerminalBlocks(int fd, int block, Run* run) {
  const QByteArray read_command = FloorFrame("READ:0:" + QByteArray::number(block));
  const Clock::time_point start = Clock::now();
  const double cpu_start = CpuSeconds();
  QByteArray reply, rx;
  for (int n = 0, sent = 0; sent < kTotal && run->ok; ++n, sent += block) {
    const QByteArray data = Block(block, n);
    const Clock::time_point t0 = Clock::now();
    const QByteArray write_command = FloorFrame("WRITE:0:" + data);
    if (!WriteAll(fd, write_command.constData(), size_t(write_command.size())) ||
        !ReadFrame(fd, &rx, &reply) || reply != "OK") {
      run->ok = false;
      break;
    }
    QByteArray back;
    while (run->ok && back.size() < data.size()) {
      if (!WriteAll(fd, read_command.constData(), size_t(read_command.size())) ||
          !ReadFrame(fd, &rx, &reply) || !reply.startsWith("0:"))
        run->ok = false;
      else
        back.append(reply.constData() + 2, reply.size() - 2);
    }
    run->block_us.push_back(Us(Clock::now() - t0));
    if (back != data) run->ok = false;
  }
  run->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run->cpu_seconds = CpuSeconds() - cpu_start;
}

// The protocol's own floor: the same frames as the relay (WRITE in, "OK" out, READ in, the data
// out, the line purged before each frame the workstation sends), each side written with bare
// system calls and nothing else: no driver, no simulator, no log.
Run Floor(int block) {
  Run run;
  BareRig rig;
  if (!(run.ok = rig.Open())) return run;
  PtyPair& pty = rig.pty;
  const int sock = rig.sock;
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  std::thread workstation([&] {
    QByteArray command, rx;
    std::vector<char> buf(static_cast<size_t>(block) + 16);
    while (ReadFrame(pty.slave, &rx, &command)) {
      QByteArray reply;
      if (command.startsWith("WRITE:0:")) {
        const ssize_t n = ::send(sock, command.constData() + 8, size_t(command.size() - 8), MSG_NOSIGNAL);
        if (n != command.size() - 8) return;
        reply = QByteArrayLiteral("OK");
      } else if (command.startsWith("READ:0:")) {
        ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EAGAIN) {
          struct pollfd p = {sock, POLLIN, 0};
          ::poll(&p, 1, 5000);
          n = ::recv(sock, buf.data(), std::min<size_t>(buf.size(), size_t(block)), 0);
        }
        reply = QByteArrayLiteral("0:") + QByteArray(buf.data(), int(std::max<ssize_t>(0, n)));
      } else {
        return;  // the terminal's end
      }
      PortPosix::Purge(pty.slave, TCIOFLUSH);
      const QByteArray frame = FloorFrame(reply);
      if (!WriteAll(pty.slave, frame.constData(), size_t(frame.size()))) return;
    }
  });
  TerminalBlocks(pty.master, block, &run);
  const QByteArray end = FloorFrame("ENDTR");
  WriteAll(pty.master, end.constData(), size_t(end.size()));
  workstation.join();
  return run;
}

// The driver alone: the Ingenico driver relays for a terminal played with bare system calls (no
// simulator), so its distance from the floor is the driver's own cost.
Run Driver(int block) {
  Run run;
  BankHost bank;
  PtyPair pty;
  if (!bank.Start() || !pty.OpenMaster()) {
    run.ok = false;
    return run;
  }
  bank.SetMode(BankHost::MIRROR);
  Port port(pty.Name());
  Ingenico device(QStringLiteral("ingenico:0"));
  device.Start(&port, device.GetRecommendedSettings(), QVariantMap());
  device.StartPurchase(100);
  QByteArray rx, reply;
  auto command = [&](const QByteArray& payload) {
    const QByteArray frame = FloorFrame(payload);
    return WriteAll(pty.master, frame.constData(), size_t(frame.size())) &&
           ReadFrame(pty.master, &rx, &reply);
  };
  // The purchase request, then a socket to the bank.
  run.ok = ReadFrame(pty.master, &rx, &reply) && command("DEVICEOPEN:SOCKET") && reply == "OK:0" &&
           command("CONNECT:0:127.0.0.1:" + QByteArray::number(bank.Port())) && reply == "OK";
  if (run.ok) TerminalBlocks(pty.master, block, &run);
  command("STORERC:0");
  command("ENDTR");
  device.Stop();
  return run;
}

void Report(const char* name, const Run& r) {
  std::printf(
      "%-6s %s  %7.2f MiB/s  block round trip median %8.1f us  p90 %8.1f us  cpu %6.1f us/block  (%zu "
      "blocks)\n",
      name, r.ok ? "ok    " : "FAILED", r.seconds > 0 ? (kTotal / 1048576.0) / r.seconds : 0.0,
      Percentile(r.block_us, 0.5), Percentile(r.block_us, 0.9),
      r.block_us.empty() ? 0.0 : r.cpu_seconds * 1e6 / double(r.block_us.size()), r.block_us.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int block = argc > 1 ? std::max(16, atoi(argv[1])) : TerminalSimulator::kReadChunk;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray("all");
  const bool relay = only == "all" || only == "relay", bare = only == "all" || only == "bare",
             floor = only == "all" || only == "floor", driver = only == "all" || only == "driver";
  Log::log.SetLogMessageListSize(1000);
  QTemporaryDir dir;
  std::printf("1 MiB in blocks of %d bytes, %d rounds each, alternating\n", block, rounds);
  std::vector<double> relay_rate, bare_rate, floor_rate, driver_rate, relay_med, bare_med, floor_med,
      driver_med, relay_cpu, bare_cpu, floor_cpu, driver_cpu;
  auto record = [](const Run& r, std::vector<double>* rate, std::vector<double>* med,
                   std::vector<double>* cpu) {
    rate->push_back(r.seconds > 0 ? kTotal / 1048576.0 / r.seconds : 0.0);
    med->push_back(Percentile(r.block_us, 0.5));
    cpu->push_back(r.cpu_seconds * 1e6 / double(std::max<size_t>(1, r.block_us.size())));
  };
  for (int i = 0; i < rounds; ++i) {
    if (relay) {
      const Run r = Relay(dir.path(), block);
      Report("relay", r);
      record(r, &relay_rate, &relay_med, &relay_cpu);
    }
    if (driver) {
      const Run d = Driver(block);
      Report("driver", d);
      record(d, &driver_rate, &driver_med, &driver_cpu);
    }
    if (floor) {
      const Run f = Floor(block);
      Report("floor", f);
      record(f, &floor_rate, &floor_med, &floor_cpu);
    }
    if (bare) {
      const Run b = Bare(block);
      Report("bare", b);
      record(b, &bare_rate, &bare_med, &bare_cpu);
    }
  }
  auto median = [](const std::vector<double>& v) { return Percentile(v, 0.5); };
  if (relay && bare) {
    const double rr = median(relay_rate), br = median(bare_rate);
    std::printf(
        "median of rounds: relay %.2f MiB/s, bare %.2f MiB/s, ratio %.2f; added latency per block %.1f us\n",
        rr, br, br > 0 ? rr / br : 0.0, median(relay_med) - median(bare_med));
    std::printf("median processor time per block: relay %.1f us, bare %.1f us\n", median(relay_cpu),
                median(bare_cpu));
  }
  if (floor && bare) {
    const double fr = median(floor_rate), br = median(bare_rate);
    std::printf("protocol floor: %.2f MiB/s, %.2f of the bare loop; its frames add %.1f us per block\n", fr,
                br > 0 ? fr / br : 0.0, median(floor_med) - median(bare_med));
  }
  if (driver && floor) {
    const double dr = median(driver_rate), fr = median(floor_rate);
    std::printf(
        "driver against the floor: ratio %.2f; the driver adds %.1f us per block (%.1f us of processor "
        "time)\n",
        fr > 0 ? dr / fr : 0.0, median(driver_med) - median(floor_med),
        median(driver_cpu) - median(floor_cpu));
  }
  if (relay && floor) {
    const double rr = median(relay_rate), fr = median(floor_rate);
    std::printf("relay against the floor: ratio %.2f; the driver and simulator add %.1f us per block\n",
                fr > 0 ? rr / fr : 0.0, median(relay_med) - median(floor_med));
  }
  return 0;
}
