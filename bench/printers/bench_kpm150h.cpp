// The KPM150H over a pseudo-terminal against its simulator:
//  1. the font set-up with a download of the whole font file, against a bare write of the same
//     request bytes to a second pty;
//  2. PrinterDevice::Print of a 60-line receipt to its cut at the simulator, against a direct
//     write of the same bytes.
//
//   bench_kpm150h [rounds]   (default 200 receipts; a tenth of that, at least 5, font downloads)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/config.h"
#include "core/configfile.h"
#include "core/storage.h"
#include "hardcore/port.h"
#include "kpm150hsim.h"
#include "printers/kpm150h.h"

namespace {

// Each field is in microseconds.
struct Stats {
  double median_us, p90_us, min_us;
};

// Sorts a copy and picks the median at index size/2 and p90 at size*9/10; e.g. 200 rounds give
// indexes 100 and 180. The vector must not be empty.
Stats Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return Stats{us[us.size() / 2], us[us.size() * 9 / 10], us.front()};
}

void Show(const char* what, const Stats& s) {
  std::printf("%-44s median %10.1f us  p90 %10.1f us  min %10.1f us\n", what, s.median_us, s.p90_us,
              s.min_us);
}

// Two header lines, 55 item lines and three closing lines give 60 lines, joined with no trailing
// newline.
QString Receipt() {
  QStringList lines;
  lines << QStringLiteral("ООО «Ромашка», касса 3") << QStringLiteral("Кассовый чек № 1042");
  for (int i = 0; i < 55; ++i)
    lines << QStringLiteral("%1. Товар номер %1 ........ 1 x %2.00").arg(i + 1).arg(100 + i);
  lines << QStringLiteral("||ean13:460123456789") << QStringLiteral("ИТОГО: 7 140.00")
        << QStringLiteral("Спасибо за покупку!");
  return lines.join(QLatin1Char('\n'));  // 60 lines
}

// The one line setting used by every port in both parts.
const PortSettings kSettings(PortSettings::BAUDRATE_115200, PortSettings::PORT_PARITY_NONE,
                             PortSettings::BITS_8, PortSettings::STOPBIT_ENABLE);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Receipts run at least 10 times and font downloads a tenth of that, at least 5; e.g. 200 rounds
  // give 20 downloads, 30 rounds give 5.
  const int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
  const int font_rounds = std::max(5, rounds / 10);
  QTemporaryDir dir;
  // The home path must be set before Configfile and Storage are created; they are destroyed in
  // reverse order at the end.
  config.home_path = dir.path();
  Configfile::Create();
  Storage::Create();

  // --- 1. font download ---
  const QByteArray request = KPM150H::FontDownloadRequest(KPM150H::FontFile());
  Kpm150hSimulator sim;
  const QString link = dir.path() + QStringLiteral("/kpm150h");
  if (!sim.Start(link)) {
    std::fprintf(stderr, "cannot start the simulator\n");
    return 1;
  }
  // One Port serves both parts: closed after the font rounds, then handed to printer.Start for the
  // receipts.
  Port port(link);
  std::vector<double> setup_us, setup_production_us, bare_us;
  {
    // Rounds interleave the three ways, so that a change in the machine's load hits them alike.
    KPM150H printer(QStringLiteral("kpm150h:0"));
    KPM150H::Timing production;
    KPM150H::Timing no_pauses;
    no_pauses.reset_pause_msec = 0;  // the pause after the reset and the silence that ends the
    no_pauses.answer_gap_msec = 1;   // download's answer are fixed waits, not transfer
    port.Open(kSettings);
    Kpm150hSimulator raw_sim;
    const QString raw_link = dir.path() + QStringLiteral("/raw-font");
    raw_sim.Start(raw_link);
    Port raw(raw_link);
    raw.Open(kSettings);
    // i % 3 picks the way: 0 without pauses, 1 with production pauses, 2 the bare write, so each
    // way runs font_rounds times.
    for (int i = 0; i < 3 * font_rounds; ++i) {
      QElapsedTimer t;
      if (i % 3 == 2) {
        // The simulator's count accumulates, so the wait targets the earlier count plus the
        // request's size.
        const int before = raw_sim.ReceivedCount();
        t.start();
        raw.Write(request);
        if (!raw_sim.WaitForBytes(before + request.size(), 10000)) {
          std::fprintf(stderr, "bare download %d did not arrive\n", i);
          return 1;
        }
        bare_us.push_back(t.nsecsElapsed() / 1000.0);
        continue;
      }
      const bool with_pauses = i % 3 == 1;
      printer.SetTiming(with_pauses ? production : no_pauses);
      // With the font reported absent, the set-up must download it; the round counts only if the
      // download count rose by exactly one.
      sim.SetFontPresent(false);
      const int downloads = sim.GetDownloadCount();
      t.start();
      if (!printer.SetupTTFFont(&port) || sim.GetDownloadCount() != downloads + 1) {
        std::fprintf(stderr, "font set-up %d failed\n", i);
        return 1;
      }
      (with_pauses ? setup_production_us : setup_us).push_back(t.nsecsElapsed() / 1000.0);
    }
    port.Close();
  }

  // --- 2. receipt ---
  const QString content = Receipt();
  std::vector<double> driver_us;
  int job_bytes = 0;
  {
    // The font is reported present, so the printer's start-up does not download it.
    sim.SetFontPresent(true);
    KPM150H printer(QStringLiteral("kpm150h:0"));
    KPM150H::Timing timing;
    timing.status_interval_msec = 3600 * 1000;  // one query at the start, none while measuring
    printer.SetTiming(timing);
    printer.Start(&port, kSettings, QVariantMap());
    QElapsedTimer wait;
    wait.start();
    while (!printer.IsReady() && wait.elapsed() < 10000) QThread::msleep(5);
    if (!printer.IsReady()) {
      std::fprintf(stderr, "the printer did not start\n");
      return 1;
    }
    QThread::msleep(100);
    for (int i = 0; i < rounds; ++i) {
      const int before = sim.ReceivedCount();
      DirectPrintTask task;
      task.content = content;
      QElapsedTimer t;
      t.start();
      printer.Print(task);
      // The first job's size is unknown, so it waits for the receipt count and records the bytes
      // it took; later jobs wait for that many bytes.
      if (job_bytes == 0) {
        sim.WaitForReceipts(i + 1, 5000);
        job_bytes = sim.ReceivedCount() - before;
      } else if (!sim.WaitForBytes(before + job_bytes, 5000)) {
        std::fprintf(stderr, "job %d did not arrive\n", i);
        return 1;
      }
      driver_us.push_back(t.nsecsElapsed() / 1000.0);
      QThread::msleep(2);
    }
    printer.Stop();
  }
  // The direct payload wraps the content in newlines before JobBytes; both byte counts are printed
  // so a difference shows.
  const QByteArray bytes = KPM150H::JobBytes(QStringLiteral("\n") + content + QStringLiteral("\n"));
  std::vector<double> direct_us;
  {
    Kpm150hSimulator raw_sim;
    const QString raw_link = dir.path() + QStringLiteral("/raw");
    raw_sim.Start(raw_link);
    Port raw(raw_link);
    raw.Open(kSettings);
    for (int i = 0; i < rounds; ++i) {
      const int before = raw_sim.ReceivedCount();
      QElapsedTimer t;
      t.start();
      raw.Write(bytes);
      if (!raw_sim.WaitForBytes(before + bytes.size(), 5000)) {
        std::fprintf(stderr, "direct write %d did not arrive\n", i);
        return 1;
      }
      direct_us.push_back(t.nsecsElapsed() / 1000.0);
      QThread::msleep(2);
    }
  }

  const Stats s = Summarize(setup_us);
  const Stats sp = Summarize(setup_production_us);
  const Stats b = Summarize(bare_us);
  std::printf("font download: %d bytes of request (%d rounds)\n", int(request.size()), font_rounds);
  Show("set-up with download (no fixed pauses)", s);
  Show("set-up with download (production pauses)", sp);
  Show("bare write of the request -> received", b);
  // The target allows 20% over the bare write, e.g. a bare median of 10000 us permits up to 12000
  // us.
  std::printf("ratio of medians %.2f (target: within 1.2: %s)\n", s.median_us / b.median_us,
              s.median_us <= 1.2 * b.median_us ? "met" : "NOT met");

  const Stats d = Summarize(driver_us);
  const Stats r = Summarize(direct_us);
  std::printf("receipt: 60 lines, %d bytes on the line (driver) / %d bytes (direct), %d rounds\n", job_bytes,
              int(bytes.size()), rounds);
  Show("driver  Print -> cut at the simulator", d);
  Show("direct  write -> last byte", r);
  // The target allows 20% plus 5000 us over the direct write, e.g. a direct median of 20000 us
  // permits up to 29000 us.
  std::printf("ratio of medians %.2f, difference %.1f us (target: within 1.2 x direct + 5000 us: %s)\n",
              d.median_us / r.median_us, d.median_us - r.median_us,
              d.median_us <= 1.2 * r.median_us + 5000.0 ? "met" : "NOT met");
  Storage::Destroy();
  Configfile::Destroy();
  return 0;
}
