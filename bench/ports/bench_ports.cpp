// Serial port speed over a pseudo-terminal pair, hand-timed:
//  1. latency from a byte being written on the device side to Port::ReadChunk returning it,
//     against a bare poll()+read() on the same kind of line;
//  2. throughput of Port::Write of 1 MiB plus the peer's read of it, against a bare write/read
//     loop on the same pty.
// Usage: bench_ports [latency_rounds] [throughput_rounds]

#include <QCoreApplication>
#include <QTemporaryDir>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "hardcore/port.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock interval to microseconds as a double, so samples keep their fraction
// below one microsecond.
double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
  double median, p95, p99, max;
};

// Takes a copy and sorts it, then picks each quantile at index q times the count, capped at the
// last element; e.g. 31 samples give the median at index 15 (the middle one) and p99 at index 30,
// the maximum. The vector must hold at least one value.
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.95), at(0.99), v.back()};
}

// The microseconds go straight into tv_nsec, so the argument must stay below one second; callers
// pass 500 to 1100.
void SleepUs(int us) {
  struct timespec ts = {0, us * 1000L};
  nanosleep(&ts, nullptr);
}

// A raw pty: the master plus one slave descriptor held open for the whole run.
struct Pty {
  int master = -1;
  // A slave descriptor kept open for the whole run, so the per-round opens and closes of the slave
  // in Throughput never close its last reference.
  int hold = -1;
  QByteArray slave_path;
  // Both ends are made raw so that no echo, line editing or character translation changes the
  // bytes being timed.
  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) || unlockpt(master)) return false;
    slave_path = ptsname(master);
    hold = ::open(slave_path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold < 0) return false;
    struct termios t;
    tcgetattr(hold, &t);
    cfmakeraw(&t);
    tcsetattr(hold, TCSANOW, &t);
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    return true;
  }
  ~Pty() {
    if (hold >= 0) close(hold);
    if (master >= 0) close(master);
  }
};

// Reads n bytes from fd (blocking with poll); returns false on error.
bool ReadAll(int fd, size_t n) {
  // The bytes are discarded: only their count matters, read up to 64 KiB at a time.
  std::vector<char> buf(65536);
  size_t got = 0;
  while (got < n) {
    struct pollfd p = {fd, POLLIN, 0};
    // Five seconds without data counts as failure.
    if (poll(&p, 1, 5000) <= 0) return false;
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r < 0 && errno != EAGAIN && errno != EINTR)
      return false;
  }
  return true;
}

// Expects a non-blocking descriptor: on EAGAIN or EINTR it waits up to five seconds for room, then
// retries the unsent rest.
bool BareWrite(int fd, const QByteArray& data) {
  size_t sent = 0;
  const size_t n = static_cast<size_t>(data.size());
  while (sent < n) {
    const ssize_t w = ::write(fd, data.constData() + sent, n - sent);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
  }
  return true;
}

void Latency(int rounds) {
  QTemporaryDir dir;
  Simulator sim;
  if (!sim.Start(dir.filePath("dev"))) {
    std::printf("cannot start the simulator\n");
    return;
  }
  Port port(sim.LinkPath());
  if (!port.Open(PortSettings(PortSettings::BAUDRATE_115200, PortSettings::PORT_PARITY_NONE,
                              PortSettings::BITS_8, PortSettings::STOPBIT_DISABLE))) {
    std::printf("cannot open the port\n");
    return;
  }
  // Holds the writer's steady-clock tick count as an integer so it can be shared atomically; the
  // reader turns it back into a time point.
  std::atomic<long long> written_at{0};
  std::atomic<bool> done{false};
  std::vector<double> port_us;
  std::thread writer([&] {
    for (int i = 0; i < rounds && !done; ++i) {
      // The pause cycles through seven steps, e.g. i = 10 gives 500 + 3 * 100 = 800 us.
      SleepUs(500 + (i % 7) * 100);  // the reader is asleep in ReadChunk by now
      written_at = Clock::now().time_since_epoch().count();
      sim.Inject(QByteArray(1, static_cast<char>(i)));
    }
  });
  unsigned char b[16];
  for (int got = 0; got < rounds;) {
    int n = sizeof b;
    // n goes in as the buffer's capacity and comes back as the count read; a false return after
    // the one-second timeout ends the measurement.
    if (!port.ReadChunk(b, &n, 1000)) break;
    got += n;
    const auto now = Clock::now();
    // One sample per ReadChunk return, timed from the latest write, even when several bytes came
    // back at once.
    port_us.push_back(Us(now - Clock::time_point(Clock::duration(written_at.load()))));
  }
  done = true;
  writer.join();
  port.Close();

  // The same measurement with a bare poll()+read() on the slave.
  Pty pty;
  if (!pty.Open()) return;
  // A second, non-blocking descriptor of the slave, opened apart from the one the Pty holds.
  const int fd = ::open(pty.slave_path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  std::vector<double> bare_us;
  std::thread writer2([&] {
    for (int i = 0; i < rounds; ++i) {
      SleepUs(500 + (i % 7) * 100);
      written_at = Clock::now().time_since_epoch().count();
      const char c = static_cast<char>(i);
      if (::write(pty.master, &c, 1) != 1) break;
    }
  });
  for (int got = 0; got < rounds;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    got += static_cast<int>(n);
    bare_us.push_back(Us(Clock::now() - Clock::time_point(Clock::duration(written_at.load()))));
  }
  writer2.join();
  close(fd);

  // Both vectors must hold at least one sample, as Summarise requires.
  const Stats s = Summarise(port_us), r = Summarise(bare_us);
  std::printf("latency, byte written -> ReadChunk returns (%zu rounds)\n", port_us.size());
  std::printf("  Port::ReadChunk   median %7.1f us  p95 %7.1f us  p99 %7.1f us  max %7.1f us\n", s.median,
              s.p95, s.p99, s.max);
  std::printf("  bare poll+read    median %7.1f us  p95 %7.1f us  p99 %7.1f us  max %7.1f us\n", r.median,
              r.p95, r.p99, r.max);
}

void Throughput(int rounds) {
  const int size = 1 << 20;
  QByteArray data(size, '\0');
  // A repeating byte pattern: i * 7 truncated to a char.
  for (int i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
  Pty pty;
  if (!pty.Open()) return;

  std::vector<double> bare_ms, port_ms, sim_ms;
  for (int round = 0; round < rounds; ++round) {
    {
      // Each bare round opens the slave afresh; the timed span includes starting the reader thread
      // that drains the master.
      const int fd = ::open(pty.slave_path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const auto t0 = Clock::now();
      bool ok = true;
      std::thread reader([&] { ok = ReadAll(pty.master, size); });
      const bool wrote = BareWrite(fd, data);
      reader.join();
      // Microseconds divided by 1000 give milliseconds.
      bare_ms.push_back(Us(Clock::now() - t0) / 1000);
      close(fd);
      if (!ok || !wrote) std::printf("bare round failed\n");
    }
    {
      // The Port opens the same slave path as the bare round, so both ways share one pty and its
      // kernel buffers.
      Port port(QString::fromLocal8Bit(pty.slave_path));
      port.Open(PortSettings(PortSettings::BAUDRATE_115200, PortSettings::PORT_PARITY_NONE,
                             PortSettings::BITS_8, PortSettings::STOPBIT_DISABLE));
      const auto t0 = Clock::now();
      bool ok = true;
      std::thread reader([&] { ok = ReadAll(pty.master, size); });
      const bool wrote = port.Write(data);
      reader.join();
      port_ms.push_back(Us(Clock::now() - t0) / 1000);
      if (!ok || !wrote) std::printf("port round failed\n");
    }
  }
  // Port::Write into a simulator that records every byte (the peer the driver tests use).
  {
    QTemporaryDir dir;
    Simulator sim;
    sim.Start(dir.filePath("dev"));
    Port port(sim.LinkPath());
    port.Open(PortSettings());
    for (int round = 0; round < rounds; ++round) {
      sim.ClearReceived();
      const auto t0 = Clock::now();
      const bool wrote = port.Write(data);
      // Waits up to ten seconds for all 1 MiB recorded since ClearReceived.
      const bool got = sim.WaitForBytes(size, 10000);
      sim_ms.push_back(Us(Clock::now() - t0) / 1000);
      if (!wrote || !got) std::printf("simulator round failed\n");
    }
  }
  // The pty's data path runs through a kernel worker, so a loaded machine makes single rounds
  // slow at random: the best round shows the cost of the code, the median the typical case.
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double bare = Summarise(bare_ms).median, viaport = Summarise(port_ms).median,
               viasim = Summarise(sim_ms).median;
  // One MiB per round, so the rate is 1000 divided by the milliseconds, e.g. 4 ms gives 250 MiB/s.
  auto mibps = [](double ms) { return 1000.0 / ms; };
  std::printf("throughput, 1 MiB through the pty (%d rounds, bare and Port interleaved)\n", rounds);
  std::printf("  bare write/read         median %7.1f ms %6.1f MiB/s   best %6.1f ms\n", bare, mibps(bare),
              best(bare_ms));
  std::printf(
      "  Port::Write + read      median %7.1f ms %6.1f MiB/s   best %6.1f ms   ratio to bare: median %.2f "
      "best %.2f\n",
      viaport, mibps(viaport), best(port_ms), bare / viaport, best(bare_ms) / best(port_ms));
  std::printf("  Port::Write + Simulator median %7.1f ms %6.1f MiB/s   best %6.1f ms\n", viasim,
              mibps(viasim), best(sim_ms));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Defaults are 2000 latency rounds and 31 throughput rounds.
  const int latency_rounds = argc > 1 ? atoi(argv[1]) : 2000;
  const int throughput_rounds = argc > 2 ? atoi(argv[2]) : 31;
  Latency(latency_rounds);
  Throughput(throughput_rounds);
  return 0;
}
