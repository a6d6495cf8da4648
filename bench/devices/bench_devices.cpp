// Device framework figures, hand-timed:
//  1. DeviceMap::Start with N configured devices on pseudo-terminals, one of them silent: how long
//     Start itself takes, and how long until every answering device has had its first answer
//     (the silent one must not hold the others back);
//  2. Device::SetError as a polling driver calls it: the unchanged picture (the common case) and
//     a changing one (log line and publication), from several threads at once.
// Usage: bench_devices [rounds] [devices]

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "hardcore/devicemap.h"
#include "hardcore/port.h"
#include "hardcore/portmap.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double Ns(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count();
}

// The copy is sorted and the upper middle element is taken; an empty vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Incremented by device threads on each device's first answer and reset to 0 before each round's
// Start.
std::atomic<int> answered{0};

// Opens its port, polls with "?" until stop, counts its first answer.
class PollingDevice : public Device {
 public:
  explicit PollingDevice(const QString& device_uid) : Device(DEVICE_PRINTER, device_uid) {}
  bool Probe(Port*, PortSettings&) override { return false; }
  // Writes "?" and waits up to 1000 ms for up to 8 bytes until stop is set. An answer clears the
  // error and counts once per run; each silent second sets "error_connect".
  bool Run(Port* port, PortSettings settings, QVariantMap) override {
    if (!port->Open(settings)) return false;
    bool first = true;
    while (!stop) {
      port->Write(QByteArray("?"));
      unsigned char answer[8];
      int size = sizeof(answer);
      if (port->ReadChunk(answer, &size, 1000)) {
        ClearError();
        if (first) ++answered;
        first = false;
      } else {
        SetError(QStringLiteral("error_connect"));
      }
    }
    port->Close();
    return true;
  }
  QString GetId() override { return QStringLiteral("polling"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
};

// Its Run returns at once, so BenchErrors calls SetError on a device with no port and no polling
// of its own.
class IdleDevice : public PollingDevice {
 public:
  using PollingDevice::PollingDevice;
  bool Run(Port*, PortSettings, QVariantMap) override { return true; }
};

void BenchStart(int rounds, int devices, const QString& home) {
  std::vector<double> start_ms, ready_ms;
  for (int round = 0; round < rounds; ++round) {
    // Each round gets its own port directory, so links from an earlier round are never found by
    // this round's scan.
    const QString dir = home + "/ports" + QString::number(round);
    QDir().mkpath(dir);
    std::vector<std::unique_ptr<Simulator>> sims;
    QVariantList entries;
    for (int i = 0; i < devices; ++i) {
      sims.emplace_back(new Simulator);
      sims.back()->Start(dir + "/tty" + QString::number(i));
      if (i == 0)
        sims.back()->SetSilent(true);  // an absent device
      else
        sims.back()->SetRule([](const QByteArray& r) { return QByteArray(r.count('?'), '!'); });
      entries.append(QVariantMap{{"device_id", "polling"},
                                 {"port_id", sims.back()->LinkPath()},
                                 {"uid", QString("polling:" + QString::number(i))},
                                 {"settings", "9600:none:8:0"}});
    }
    qputenv("OSTREL_PORT_DIR", dir.toUtf8());
    PortMap ports;
    ports.Scan();
    Configfile::config->Set("devices", entries);
    DeviceTable table;
    // Only "polling" is registered, which is the device_id of every entry.
    table.Register("polling", [](const QString& uid) { return new PollingDevice(uid); });
    DeviceMap::Create(ports, table);
    answered = 0;
    const Clock::time_point t0 = Clock::now();
    DeviceMap::device_map->Start();
    const Clock::time_point t1 = Clock::now();
    while (answered < devices - 1 && Clock::now() - t0 < std::chrono::seconds(5)) QThread::usleep(50);
    const Clock::time_point t2 = Clock::now();
    start_ms.push_back(Ms(t1 - t0));
    // A round that misses the 5 s limit records -1, which Median and Max then include.
    ready_ms.push_back(answered == devices - 1 ? Ms(t2 - t0) : -1);
    // Destroyed before the simulators stop, so no driver loses its port mid-run.
    DeviceMap::Destroy();
    for (auto& sim : sims) sim->Stop();
  }
  std::printf("Start with %d devices (one silent), %d rounds:\n", devices, rounds);
  std::printf("  Start() returns after      median %.3f ms, max %.3f ms\n", Median(start_ms), Max(start_ms));
  std::printf(
      "  all answering devices up   median %.3f ms, max %.3f ms (silent device's read time-out 1000 ms)\n",
      Median(ready_ms), Max(ready_ms));
}

void BenchErrors(int threads) {
  IdleDevice device(QStringLiteral("errors:0"));
  const int calls = 200000;
  auto run = [&](bool changing) {
    std::vector<std::thread> workers;
    const Clock::time_point t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&device, changing, t] {
        // Each thread sets its own error name "e<t>", so the threads do not undo each other's
        // errors.
        const QString own = QStringLiteral("e") + QString::number(t);
        // Unchanged: 200000 sets of the same error, so the picture changes only on the first call.
        // Changing: 10000 calls alternating set (even i) and unset (odd i).
        const int n = changing ? calls / 20 : calls;
        for (int i = 0; i < n; ++i) {
          if (changing && (i & 1))
            device.UnsetError(own, Device::Error::DEVICE_ERROR_TMP);
          else
            device.SetError(own, Device::Error::DEVICE_ERROR_TMP, true);
        }
      });
    }
    for (auto& w : workers) w.join();
    const int total = threads * (changing ? calls / 20 : calls);
    // Wall time over all calls of all threads; 4 threads × 200000 gives 800000 calls.
    return Ns(Clock::now() - t0) / total;
  };
  const double unchanged = run(false);
  const double changing = run(true);
  std::printf("SetError from %d threads at once (wall time per call):\n", threads);
  std::printf("  unchanged picture          %.0f ns\n", unchanged);
  std::printf("  changing picture           %.0f ns (set: log line + publication; unset: log line)\n",
              changing);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  // At least 2 devices, so one answers besides the silent device 0.
  const int devices = argc > 2 ? std::max(2, atoi(argv[2])) : 8;
  QTemporaryDir home;
  config.home_path = home.path();
  CheatFactory::Create();
  Configfile::Create();
  Configfile::config->SetPath(home.path() + "/config.dat");
  Storage::Create();
  BenchStart(rounds, devices, home.path());
  BenchErrors(4);
  Storage::Destroy();
  Configfile::Destroy();
  CheatFactory::Destroy();
  return 0;
}
