// Administration window: opening with 16 devices until the first page is painted, and the GUI
// thread's longest stall while the console follows 1,000 log lines a second.
//
//   bench_admin [--runs N] [--seconds S] [--rate LINES_PER_SECOND] [--snapshot DIR [--fullscreen]]
//
// The devices are 12 receipt printers on simulators (pseudo-terminals, driver loops running) and
// 4 identifier readers. --snapshot saves the screen (ImageMagick import, under Xvfb) with each page
// of the window shown.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "admin/adminpindialog.h"
#include "admin/adminwidget.h"
#include "admin/adminwindow.h"
#include "admin/consoleadminwidget.h"
#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "hardcore/devicemap.h"
#include "hardcore/idprocessordevice.h"
#include "hardcore/portmap.h"
#include "printers/printerdrivers.h"
#include "printersim.h"

namespace {

// An identifier reader whose probe and run report success at once without opening its port, so the
// four readers join the device map and the window lists them without any hardware behind them.
class BenchReader : public IdProcessorDevice {
 public:
  explicit BenchReader(const QString& device_uid) : IdProcessorDevice(device_uid) {}
  bool Probe(Port*, PortSettings&) override { return true; }
  bool Run(Port*, PortSettings, QVariantMap) override { return true; }
  QString GetId() override { return QStringLiteral("benchreader"); }
  QString GetName() override { return QStringLiteral("Bench reader"); }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }
};

// Marks the first paint of a widget.
class PaintWatch : public QObject {
 public:
  // Set by the filter at the first Paint event and never reset; the opening loop polls it to know
  // the page has been drawn.
  bool painted = false;

 protected:
  // Only observes: it returns the base class's answer, so the Paint event still reaches the
  // watched widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return QObject::eventFilter(watched, event);
  }
};

// Takes its own copy and sorts it, then picks index size·p rounded down and clamped to the last
// element; with 30 values p = 0.9 gives index 27, and p = 1.0 gives index 30, clamped to 29, the
// maximum. An empty vector gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values.at(std::min(values.size() - 1, size_t(double(values.size()) * p)));
}

// Returns the argument after the first occurrence of name, or fallback when the name is absent or
// is the last argument (so a bare trailing "--snapshot" counts as no snapshot).
QString Arg(const QStringList& args, const QString& name, const QString& fallback) {
  const int at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  // toInt gives 0 for text that is not a number; with --runs 0 the opening loop is skipped and its
  // three figures print as 0.
  const int runs = Arg(args, QStringLiteral("--runs"), QStringLiteral("30")).toInt();
  const int seconds = Arg(args, QStringLiteral("--seconds"), QStringLiteral("10")).toInt();
  const int rate = Arg(args, QStringLiteral("--rate"), QStringLiteral("1000")).toInt();
  const QString snapshot_dir = Arg(args, QStringLiteral("--snapshot"), QString());

  QTemporaryDir home;
  config.home_path = home.path();
  QDir(home.path()).mkdir(QStringLiteral("ports"));
  const QString port_dir = home.filePath(QStringLiteral("ports"));
  // The simulators' links are made in this directory, and the variable is set before the port scan
  // below.
  qputenv("OSTREL_PORT_DIR", port_dir.toUtf8());
  // As in the program: a log file flushed on every line, 100 lines kept for the console.
  Log::log.Open(home.filePath(QStringLiteral("ostrel.log")));
  Log::log.SetRotate(2000, 10);
  qInstallMessageHandler(Log::LogMsgHandler);
  Log::log.SetLogMessageListSize(100);
  // These singletons are destroyed at the end of main in the reverse order, after the device map.
  CheatFactory::Create();
  Configfile::Create();
  Configfile::config->SetPath(home.filePath(QStringLiteral("config.dat")));
  Configfile::config->Set(QStringLiteral("printer"), QVariantMap{{QStringLiteral("paper_length"), 100}});
  Storage::Create();

  // 12 printers on simulators, 4 readers.
  const QStringList kinds{QStringLiteral("vkp80"), QStringLiteral("tg240"), QStringLiteral("tup900")};
  std::vector<std::unique_ptr<PrinterSimulator>> sims;
  QVariantList devices;
  for (int i = 0; i < 12; ++i) {
    // The three kinds take turns: i = 0 vkp80, 1 tg240, 2 tup900, 3 vkp80 again, so four printers
    // of each kind.
    const QString kind = kinds.at(i % kinds.size());
    PrinterSimCore::Model model = PrinterSimCore::MODEL_VKP80;
    // The model starts as MODEL_VKP80 and is set from the kind.
    PrinterSimCore::ModelFromKind(kind, &model);
    const QString link = port_dir + QStringLiteral("/printer%1").arg(i);
    sims.emplace_back(new PrinterSimulator(model));
    // A failed simulator ends the program with 1 before any device map exists.
    if (!sims.back()->Start(link)) {
      std::fprintf(stderr, "cannot start simulator %d\n", i);
      return 1;
    }
    // The uid is kind and index, e.g. "tg240:1"; port_id is the simulator's link path in the port
    // directory.
    devices.append(QVariantMap{{QStringLiteral("device_id"), kind},
                               {QStringLiteral("port_id"), link},
                               {QStringLiteral("uid"), QStringLiteral("%1:%2").arg(kind).arg(i)},
                               {QStringLiteral("settings"), QStringLiteral("19200:none:8:1")}});
  }
  // The device list must be in the configuration before DeviceMap::Create so the map finds these
  // 12 printers.
  Configfile::config->Set(QStringLiteral("devices"), devices);
  std::unique_ptr<PortMap> port_map(new PortMap);
  port_map->Scan();
  DeviceTable table;
  RegisterPrinterDrivers(&table);
  // The four readers are added after Create and before Start, giving the 16 devices counted in the
  // printed line.
  DeviceMap::Create(*port_map, table);
  for (int i = 0; i < 4; ++i)
    DeviceMap::device_map->AddDevice(new BenchReader(QStringLiteral("reader:%1").arg(i)));
  DeviceMap::device_map->Start();
  // Let the printers answer their first status requests.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

  // --- opening until the first page is painted ---
  std::vector<double> open_ms;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer timer;
    timer.start();
    auto* window = new AdminWindow;
    PaintWatch watch;
    // The filter goes on the first admin widget before show, so its first paint cannot be missed.
    window->GetAdminWidgets().at(0)->installEventFilter(&watch);
    window->show();
    // Waits at most 10 s; a run that times out still records its elapsed time, which then shows up
    // as the maximum.
    while (!watch.painted && timer.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    open_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    delete window;
    // Handles the events the deleted window leaves behind, so they are not charged to the next
    // run's timer.
    QCoreApplication::processEvents();
  }
  std::printf(
      "open with %d devices until the status page is painted (%d runs): median %.1f ms, p90 %.1f ms, "
      "max %.1f ms\n",
      DeviceMap::device_map->GetUidDeviceMap().size(), runs, Percentile(open_ms, 0.5),
      Percentile(open_ms, 0.9), Percentile(open_ms, 1.0));

  // --- snapshots: what the screen shows, page by page (run under Xvfb) ---
  if (!snapshot_dir.isEmpty()) {
    QDir().mkpath(snapshot_dir);
    // Types are i%4 == 3 ? 2 : i%3, so i = 0…7 give 0, 1, 2, 2, 1, 2, 0, 2: debug, warning and
    // critical lines only, never 3.
    for (int i = 0; i < 40; ++i)
      Log::log.Flush(QtMsgType(i % 4 == 3 ? 2 : i % 3), QStringLiteral("sample line %1").arg(i),
                     QStringLiteral("bench"));
    AdminWindow window;
    window.show();
    // Without a window manager (Xvfb) full screen is the screen's whole geometry.
    if (args.contains(QStringLiteral("--fullscreen")))
      window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    auto* menu = window.findChild<QListWidget*>(QStringLiteral("setup_menu"));
    for (int row = 0; row < menu->count(); ++row) {
      // Row 0 is already current when the window opens, so only later rows are selected.
      if (row) menu->setCurrentRow(row);
      QElapsedTimer wait;
      wait.start();
      while (wait.elapsed() < 700) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      // QProcess::execute waits for import to finish, so each capture is complete before the next
      // page is selected; one file admin-N.png per menu row.
      QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                   snapshot_dir + QStringLiteral("/admin-%1.png").arg(row)});
    }
    window.hide();
    // The administrator PIN dialog with its on-screen keyboard.
    AdminPinDialog pin;
    pin.show();
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 700) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                 snapshot_dir + QStringLiteral("/admin-pin.png")});
  }

  // --- console under a stream of log lines ---
  // Twice: with the status page shown (the machine's own scheduling noise, the baseline), then
  // with the console following the lines.
  AdminWindow window;
  window.show();
  auto* menu = window.findChild<QListWidget*>(QStringLiteral("setup_menu"));
  ConsoleAdminWidget* console = window.findChild<ConsoleAdminWidget*>();
  auto* console_timer = console->findChild<QTimer*>(QStringLiteral("console_update_timer"));
  for (const bool on_console : {false, true}) {
    // The console's row is taken to be its index among the admin widgets; the baseline pass
    // selects row 0.
    menu->setCurrentRow(on_console ? window.GetAdminWidgets().indexOf(console) : 0);
    QCoreApplication::processEvents();
    // The console's own refreshes, timed: the page's timer is replaced by one that measures.
    double longest_update = 0;
    // Started only on the console pass, so longest_update stays 0 in the baseline line.
    QTimer measured_update;
    measured_update.setInterval(ConsoleAdminWidget::kUpdateIntervalMs);
    QObject::connect(&measured_update, &QTimer::timeout, [&]() {
      QElapsedTimer t;
      t.start();
      console->UpdateConsole();
      longest_update = std::max(longest_update, double(t.nsecsElapsed()) / 1e6);
    });
    if (on_console) {
      // Stopping the page's own timer leaves the measured timer as the only caller of
      // UpdateConsole; the page's timer is not restarted afterwards.
      console_timer->stop();
      measured_update.start();
    }

    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    // The writer captures stop, written and rate by reference, so it is joined below before these
    // locals leave scope.
    std::thread writer([&]() {
      Log::Local local(QStringLiteral("bench_writer"), QStringLiteral("Bench writer"));
      const auto start = std::chrono::steady_clock::now();
      long n = 0;
      while (!stop) {
        const auto due = start + std::chrono::microseconds(1000000LL * n / rate);
        std::this_thread::sleep_until(due);
        // Four kinds of line in turn: debug with raw bytes, warning, critical with an escape
        // sequence and carriage return, and debug with Cyrillic text.
        switch (n % 4) {
          case 0:
            local.debug() << "status poll of printer" << int(n % 12) << "answer"
                          << QByteArray("\x10\x04\x14");
            break;
          case 1:
            local.warning() << "error set changed" << n;
            break;
          case 2:
            local.critical() << "io error on line" << n << "control \x1b[0m\r";
            break;
          default:
            local.debug() << QStringLiteral("строка журнала номер") << n;
            break;
        }
        ++n;
        // Published after each line and read on the GUI thread after the join.
        written = n;
      }
    });

    // The GUI thread's stalls: gaps between the ticks of a 1 ms timer.
    std::vector<double> gaps;
    double longest = 0;
    QElapsedTimer since_tick;
    since_tick.start();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&]() {
      // Each gap is the time since the previous tick; the first one also covers the time from
      // since_tick.start() until the timer first fires.
      const double gap = double(since_tick.nsecsElapsed()) / 1e6;
      since_tick.restart();
      gaps.push_back(gap);
      longest = std::max(longest, gap);
    });
    QElapsedTimer run_time;
    run_time.start();
    tick.start();
    while (run_time.elapsed() < seconds * 1000)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    tick.stop();
    measured_update.stop();
    // Timers stop before the writer does, so no tick measures the writer's shutdown.
    stop = true;
    writer.join();
    // Lines the console's text view holds at the end of the pass.
    const int lines = window.findChild<QPlainTextEdit*>(QStringLiteral("text_console"))->blockCount();
    std::printf(
        "%s at %d lines/s for %d s (%ld lines logged, %d in the view): GUI thread longest stall %.1f ms, p99 "
        "gap "
        "%.2f ms, median gap %.2f ms; longest console refresh %.1f ms\n",
        on_console ? "console page" : "status page (baseline)", rate, seconds, written.load(), lines, longest,
        Percentile(gaps, 0.99), Percentile(gaps, 0.5), longest_update);
  }

  window.close();
  // The device map is destroyed before the port map it was created from, and before the simulators
  // its drivers talk to are stopped.
  DeviceMap::Destroy();
  port_map.reset();
  for (auto& sim : sims) sim->Stop();
  Storage::Destroy();
  Configfile::Destroy();
  CheatFactory::Destroy();
  // Restores Qt's default message handler before exit.
  qInstallMessageHandler(nullptr);
  return 0;
}
