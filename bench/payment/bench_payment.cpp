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
//     "OK", the READ command, the framed reply), which are the protocol's own cost.
// Reported: the rate of each (MiB/s, counting the payload once), the round trip per block
// (median, p90) and the processor time per block of all threads of the process (the simulator, the
// bank, the driver or the bare loop), which a busy machine disturbs less than the rates; the added
// latency is the difference of the medians.
// Usage: bench_payment [block_size] [rounds] [relay|bare|both]   (one side alone for profiling)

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

// The same blocks copied by a bare loop between a pty and a loopback socket.
Run Bare(int block) {
  Run run;
  BankHost bank;
  if (!bank.Start()) {
    run.ok = false;
    return run;
  }
  bank.SetMode(BankHost::MIRROR);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  // The device side as the terminal simulator sets it up; the workstation side as Port does.
  struct termios t;
  tcgetattr(master, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(master, TCSANOW, &t);
  const int slave = PortPosix::OpenExclusive(QByteArray(ptsname(master)));
  if (slave < 0 || !PortPosix::GetLineState(slave, &t)) {
    run.ok = false;
    return run;
  }
  PortPosix::ApplyToLineState(&t, Ingenico(QStringLiteral("ingenico:bare")).GetRecommendedSettings());
  if (!PortPosix::SetLineState(slave, t)) {
    run.ok = false;
    return run;
  }
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(bank.Port()));
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    run.ok = false;
    return run;
  }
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
  ::close(sock);
  PortPosix::CloseExclusive(slave);
  ::close(master);
  return run;
}

void Report(const char* name, const Run& r) {
  std::printf(
      "%-6s %s  %7.2f MiB/s  block round trip median %8.1f us  p90 %8.1f us  cpu %6.1f us/block  (%zu blocks)\n",
      name, r.ok ? "ok    " : "FAILED", r.seconds > 0 ? (kTotal / 1048576.0) / r.seconds : 0.0,
      Percentile(r.block_us, 0.5), Percentile(r.block_us, 0.9),
      r.block_us.empty() ? 0.0 : r.cpu_seconds * 1e6 / double(r.block_us.size()), r.block_us.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int block = argc > 1 ? std::max(16, atoi(argv[1])) : TerminalSimulator::kReadChunk;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray("both");
  const bool relay = only != "bare", bare = only != "relay";
  Log::log.SetLogMessageListSize(1000);
  QTemporaryDir dir;
  std::printf("1 MiB in blocks of %d bytes, %d rounds each, alternating\n", block, rounds);
  std::vector<double> relay_rate, bare_rate, relay_med, bare_med, relay_cpu, bare_cpu;
  for (int i = 0; i < rounds; ++i) {
    const Run r = relay ? Relay(dir.path(), block) : Run();
    if (relay) Report("relay", r);
    const Run b = bare ? Bare(block) : Run();
    if (bare) Report("bare", b);
    if (!relay || !bare) continue;
    relay_rate.push_back(kTotal / 1048576.0 / r.seconds);
    bare_rate.push_back(kTotal / 1048576.0 / b.seconds);
    relay_med.push_back(Percentile(r.block_us, 0.5));
    bare_med.push_back(Percentile(b.block_us, 0.5));
    relay_cpu.push_back(r.cpu_seconds * 1e6 / double(std::max<size_t>(1, r.block_us.size())));
    bare_cpu.push_back(b.cpu_seconds * 1e6 / double(std::max<size_t>(1, b.block_us.size())));
  }
  if (!relay || !bare) return 0;
  const double rr = Percentile(relay_rate, 0.5), br = Percentile(bare_rate, 0.5);
  std::printf(
      "median of rounds: relay %.2f MiB/s, bare %.2f MiB/s, ratio %.2f; added latency per block %.1f us\n",
      rr, br, br > 0 ? rr / br : 0.0, Percentile(relay_med, 0.5) - Percentile(bare_med, 0.5));
  std::printf("median processor time per block: relay %.1f us, bare %.1f us\n", Percentile(relay_cpu, 0.5),
              Percentile(bare_cpu, 0.5));
  return 0;
}
