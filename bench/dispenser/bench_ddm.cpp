// Time of one loyalty card issue (dispense: three moves, card read with authentication and block
// read; then the serial write and the card presented at the front) from the page's Dispense call
// to the card lying in the simulator's front slot, against a bare client that sends the very
// frames the driver sent in that round, each after the answer to the previous one and with the
// protocol's 1 ms pauses around moves and read tries, to a second simulator on its own
// pseudo-terminal.
//
//   bench_ddm [rounds]   (default 100)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/configfile.h"
#include "core/storage.h"
#include "ddmsim.h"
#include "dispenser/ddm.h"
#include "hardcore/port.h"

namespace {

struct Stats {
  double median_ms, p90_ms, min_ms;
};

Stats Summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return Stats{ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front()};
}

// "dispense" events of the device, counted on the device thread; waiters wake at once.
struct Dispensed {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  bool last_ok = false;
  void Add(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    last_ok = ok;
    cv.notify_all();
  }
  bool WaitFor(int n, int timeout_msec) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_msec), [&] { return count >= n; }) && last_ok;
  }
};

// Reads one answer frame (header, data, check byte); *status is the first data byte.
bool ReadAnswer(Port* port, unsigned char* status) {
  unsigned char header[4];
  int n = 4;
  if (!port->Read(header, &n, 3000)) return false;
  unsigned char rest[512];
  int size = (header[2] << 8 | header[3]) + 1;
  if (size < 2 || size > int(sizeof rest) || !port->Read(rest, &size, 1000)) return false;
  *status = rest[0];
  return true;
}

// The pacing the protocol asks of every client: 1 ms before each card request try, 1 ms after
// each successful transport move other than the hand-out.
void PauseBefore(const QByteArray& request) {
  if (request == QByteArray("\x10\x52", 2)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void PauseAfter(const QByteArray& request, unsigned char status) {
  if (request.size() == 2 && quint8(request[0]) == 0x90 && quint8(request[1]) != 0x03 && status == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool FrontCard(const DdmSimCore& c) {
  return c.HasFrontCard();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 100;
  QTemporaryDir home;
  config.home_path = home.path();
  qputenv("OSTREL_HOME", home.path().toUtf8());
  Configfile::Create();
  Storage::Create();

  DdmSimulator driver_sim;
  DdmSimulator bare_sim;
  for (int i = 0; i < rounds + 5; ++i) {
    driver_sim.AddToStack(SimCard::WithNumber(0x10000000u + quint32(i)));
    bare_sim.AddToStack(SimCard::WithNumber(0x10000000u + quint32(i)));
  }
  if (!driver_sim.Start(home.filePath(QStringLiteral("ddm"))) ||
      !bare_sim.Start(home.filePath(QStringLiteral("bare")))) {
    std::fprintf(stderr, "cannot start the simulators\n");
    return 1;
  }
  Port driver_port(driver_sim.LinkPath());
  Port bare_port(bare_sim.LinkPath());
  Ddm ddm(QStringLiteral("ddm:0"));
  Dispensed dispensed;
  QObject::connect(
      &ddm, &Device::Event, &ddm,
      [&](QVariant event, QVariant data) {
        if (event.toString() == QLatin1String("dispense"))
          dispensed.Add(data.toMap().value(QStringLiteral("result")).toBool());
      },
      Qt::DirectConnection);
  ddm.Start(&driver_port, ddm.GetRecommendedSettings(), QVariantMap());
  if (!driver_sim.WaitFor([](const DdmSimCore& c) { return c.CountRequests(QByteArray("\x5D\x00", 2)) > 0; },
                          10000) ||
      !bare_port.Open(ddm.GetRecommendedSettings())) {
    std::fprintf(stderr, "the dispenser did not come up\n");
    return 1;
  }
  while (!ddm.IsDispenseReady()) QThread::msleep(5);

  std::vector<double> driver_ms, bare_ms;
  int frames = 0;
  for (int round = 0; round < rounds; ++round) {
    const int before = driver_sim.Requests().size();
    QElapsedTimer timer;
    timer.start();
    ddm.Dispense(QVariant(QVariantMap()));
    if (!dispensed.WaitFor(round + 1, 10000)) {
      std::fprintf(stderr, "round %d: no card dispensed\n", round);
      return 1;
    }
    ddm.Return(QVariant(QVariantMap{{QStringLiteral("emit_serial"), 1000 + round}}));
    if (!driver_sim.WaitFor(FrontCard, 10000)) {
      std::fprintf(stderr, "round %d: no card presented\n", round);
      return 1;
    }
    driver_ms.push_back(timer.nsecsElapsed() / 1e6);
    const QList<QByteArray> sent = driver_sim.Requests().mid(before);
    frames += sent.size();
    driver_sim.CustomerTakes();

    timer.restart();
    for (const QByteArray& request : sent) {
      unsigned char status = 0xFF;
      PauseBefore(request);
      if (!bare_port.Write(Ddm::BuildFrame(reinterpret_cast<const uint8_t*>(request.constData()),
                                           size_t(request.size()))) ||
          !ReadAnswer(&bare_port, &status)) {
        std::fprintf(stderr, "round %d: the bare client lost an answer\n", round);
        return 1;
      }
      PauseAfter(request, status);
    }
    if (!bare_sim.WaitFor(FrontCard, 10000)) {
      std::fprintf(stderr, "round %d: the bare client did not present the card\n", round);
      return 1;
    }
    bare_ms.push_back(timer.nsecsElapsed() / 1e6);
    bare_sim.CustomerTakes();
  }
  ddm.Stop();

  const Stats d = Summarize(driver_ms);
  const Stats b = Summarize(bare_ms);
  std::printf("card issue, %d rounds, %.1f frames a round\n", rounds, double(frames) / rounds);
  std::printf("driver: Dispense -> card presented   median %.3f ms  p90 %.3f ms  min %.3f ms\n", d.median_ms,
              d.p90_ms, d.min_ms);
  std::printf("bare client, same frames            median %.3f ms  p90 %.3f ms  min %.3f ms\n", b.median_ms,
              b.p90_ms, b.min_ms);
  std::printf("ratio of medians %.2f (target 1.2)\n", d.median_ms / b.median_ms);
  Storage::Destroy();
  Configfile::Destroy();
  return 0;
}
