// Configuration mode: how long the device page takes from construction to its filled table, with a
// port directory of many entries (pseudo-terminals) and a configured device list.
// Usage: bench_config [rounds] [ports] [devices]

#include <QApplication>
#include <QDir>
#include <QTableWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "config/configdevice.h"
#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "printers/printerdrivers.h"
#include "simulator.h"

int main(int argc, char** argv) {
  // Set before QApplication is made so the offscreen platform is used and no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  const int port_count = argc > 2 ? std::max(1, atoi(argv[2])) : 256;
  // The device count is clamped to 0…ports because each device takes one simulator's link;
  // "bench_config 10 8 20" gives 8 devices.
  const int device_count = argc > 3 ? std::min(port_count, std::max(0, atoi(argv[3]))) : 16;

  QTemporaryDir home;
  qputenv("OSTREL_HOME", home.path().toUtf8());
  config.home_path = home.path();
  CheatFactory::Create();
  Configfile::Create();
  Configfile::config->SetPath(home.path() + QStringLiteral("/config.dat"));
  Storage::Create();
  QDir(home.path()).mkdir(QStringLiteral("ports"));
  std::vector<std::unique_ptr<Simulator>> sims;
  for (int i = 0; i < port_count; ++i) {
    sims.emplace_back(new Simulator);
    // Silent simulators give the ports no answers; any start failure ends the program with 1.
    sims.back()->SetSilent(true);
    if (!sims.back()->Start(home.path() + QStringLiteral("/ports/tty%1").arg(i))) {
      std::fprintf(stderr, "cannot make pseudo-terminal %d\n", i);
      return 1;
    }
  }
  // Set after every link exists and before the scan, so the scan sees all port_count entries.
  qputenv("OSTREL_PORT_DIR", (home.path() + QStringLiteral("/ports")).toUtf8());
  QVariantList devices;
  for (int i = 0; i < device_count; ++i)
    devices << QVariantMap{{QStringLiteral("uid"), QStringLiteral("vkp80:%1").arg(i)},
                           {QStringLiteral("device_id"), QStringLiteral("vkp80")},
                           {QStringLiteral("port_id"), sims[size_t(i)]->LinkPath()},
                           {QStringLiteral("settings"), QStringLiteral("19200:none:8:1")}};
  Configfile::config->Set(QStringLiteral("devices"), devices);

  PortMap port_map;
  port_map.Scan();
  DeviceTable table;
  RegisterPrinterDrivers(&table);
  DeviceMap::Create(port_map, table);

  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  int rows = 0, offered = 0;
  for (int r = 0; r < rounds; ++r) {
    const Clock::time_point start = Clock::now();
    // Only construction is timed; the page is destroyed at the end of the iteration, outside the
    // timed span.
    ConfigDevice page;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Rows and offered ports are overwritten each round, so the last round's counts are printed.
    rows = page.findChild<QTableWidget*>(QStringLiteral("tablewidget_devices"))->rowCount();
    offered = page.findChild<QComboBox*>(QStringLiteral("combobox_port"))->count();
  }
  // After sorting, ms[size/2] is the upper middle for an even count (index 10 of 20 rounds) and
  // back() is the maximum.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "device page, %d ports scanned (%d offered), %d devices in the table: median %.2f ms, max %.2f ms over "
      "%d rounds "
      "(target: under 100 ms)\n",
      int(port_map.GetPortPidMap().size()), offered, rows, ms[ms.size() / 2], ms.back(), rounds);

  // The device map goes before the simulators are stopped.
  DeviceMap::Destroy();
  for (auto& sim : sims) sim->Stop();
  Storage::Destroy();
  Configfile::Destroy();
  CheatFactory::Destroy();
  return 0;
}
