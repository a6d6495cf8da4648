// Time from PrinterDevice::Print of a 60-line receipt to its last byte reaching the printer
// simulator over a pseudo-terminal, against writing the same bytes to the pty directly; and the
// number of port writes a job takes.
//
//   bench_printers [rounds]   (default 200)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "core/config.h"
#include "core/configfile.h"
#include "core/storage.h"
#include "hardcore/iconv.h"
#include "hardcore/port.h"
#include "printers/escposprinter.h"
#include "printersim.h"

namespace {

// Counts the writes that reach the line.
class CountingPort : public Port {
 public:
  using Port::Port;
  // Counts each call, including failed ones, before handing it on. The count is taken whether or
  // not the write reaches the line.
  bool Write(const unsigned char* data, int data_size) override {
    ++writes;
    last_write_size = data_size;
    return Port::Write(data, data_size);
  }
  // Main reads this before and after each job and takes the difference as that job's writes.
  std::atomic<int> writes{0};
  std::atomic<int> last_write_size{0};
};

struct Stats {
  double median_us, p90_us, min_us;
};

// Sorts its own copy. The median is the upper middle element and p90 sits at index size*9/10. With
// 200 rounds those are indices 100 and 180. It needs a non-empty vector.
Stats Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return Stats{us[us.size() / 2], us[us.size() * 9 / 10], us.front()};
}

// Two header lines, 56 item lines and two footer lines make 60. They are joined with '\n', so
// there is no trailing newline; the direct path adds its own.
QString Receipt() {
  QStringList lines;
  lines << QStringLiteral("ООО «Ромашка», касса 3") << QStringLiteral("Кассовый чек № 1042");
  for (int i = 0; i < 56; ++i)
    lines << QStringLiteral("%1. Товар номер %1 ........ 1 x %2.00").arg(i + 1).arg(100 + i);
  lines << QStringLiteral("ИТОГО: 7 140.00") << QStringLiteral("Спасибо за покупку!");
  return lines.join(QLatin1Char('\n'));  // 60 lines
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // A floor of 10 rounds keeps both vectors non-empty for Summarize.
  const int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
  QTemporaryDir dir;
  config.home_path = dir.path();
  Configfile::Create();
  Storage::Create();

  const QString content = Receipt();

  // The driver path.
  PrinterSimulator sim(PrinterSimCore::MODEL_VKP80);
  const QString link = dir.path() + QStringLiteral("/vkp80");
  if (!sim.Start(link)) {
    std::fprintf(stderr, "cannot start the simulator\n");
    return 1;
  }
  CountingPort port(link);
  EscPosPrinter printer(QStringLiteral("vkp80:0"), *EscPosModel::Find(QStringLiteral("vkp80")));
  SimplePrinterDevice::Timing timing;
  timing.status_interval_msec = 3600 * 1000;  // one poll at the start, none while measuring
  printer.SetTiming(timing);
  printer.Start(&port, printer.GetRecommendedSettings(), QVariantMap());
  if (!sim.WaitForStatusRequests(1, 5000)) {
    std::fprintf(stderr, "the printer did not start\n");
    return 1;
  }
  QThread::msleep(100);

  std::vector<double> driver_us;
  int job_bytes = 0;
  int max_writes_per_job = 0;
  for (int i = 0; i < rounds; ++i) {
    // Both counters are read before Print, so this job's bytes and writes are measured as
    // differences.
    const int before = sim.ReceivedCount();
    const int writes_before = port.writes;
    DirectPrintTask task;
    task.content = content;
    QElapsedTimer t;
    t.start();
    printer.Print(task);
    // The job's size is known after the first round; until then wait for the cut.
    if (job_bytes == 0) {
      // The return value is not checked here. If the first receipt never arrives, job_bytes can
      // stay 0, and the next round then waits for a receipt again instead of a byte count.
      sim.WaitForReceipts(i + 1, 5000);
      job_bytes = sim.ReceivedCount() - before;
    } else if (!sim.WaitForBytes(before + job_bytes, 5000)) {
      std::fprintf(stderr, "job %d did not arrive\n", i);
      return 1;
    }
    driver_us.push_back(t.nsecsElapsed() / 1000.0);
    // The write count is read after this pause, so writes that end just after the last byte
    // arrives still count toward this job.
    QThread::msleep(2);
    max_writes_per_job = std::max(max_writes_per_job, port.writes - writes_before);
  }
  printer.Stop();

  // The same bytes written straight to a pty.
  Iconv iv("CP866", "UTF-8");
  // Newline, content and newline are converted to CP866, then two fixed control bytes are
  // appended. Its size is printed beside the driver's job size.
  const QByteArray bytes = iv.Convert((QStringLiteral("\n") + content + QStringLiteral("\n")).toUtf8()) +
                           QByteArray("\x0A\x0C", 2);
  PrinterSimulator raw_sim(PrinterSimCore::MODEL_VKP80);
  const QString raw_link = dir.path() + QStringLiteral("/raw");
  raw_sim.Start(raw_link);
  Port raw(raw_link);
  // Opened directly at 19200 8N1, with no driver in between.
  raw.Open(PortSettings(PortSettings::BAUDRATE_19200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                        PortSettings::STOPBIT_ENABLE));
  std::vector<double> direct_us;
  for (int i = 0; i < rounds; ++i) {
    const int before = raw_sim.ReceivedCount();
    QElapsedTimer t;
    t.start();
    // The whole receipt goes in one write. Timing stops when the simulator has counted all of its
    // bytes.
    raw.Write(bytes);
    if (!raw_sim.WaitForBytes(before + bytes.size(), 5000)) {
      std::fprintf(stderr, "direct write %d did not arrive\n", i);
      return 1;
    }
    direct_us.push_back(t.nsecsElapsed() / 1000.0);
    QThread::msleep(2);
  }

  const Stats d = Summarize(driver_us);
  const Stats r = Summarize(direct_us);
  std::printf("receipt: 60 lines, %d bytes on the line (driver) / %d bytes (direct), %d rounds\n", job_bytes,
              int(bytes.size()), rounds);
  std::printf("driver  Print -> last byte: median %8.1f us  p90 %8.1f us  min %8.1f us\n", d.median_us,
              d.p90_us, d.min_us);
  std::printf("direct  write -> last byte: median %8.1f us  p90 %8.1f us  min %8.1f us\n", r.median_us,
              r.p90_us, r.min_us);
  // For example, a direct median of 2000 us allows a driver median of up to 1.2*2000+5000 = 7400
  // us.
  std::printf("ratio of medians %.2f, difference %.1f us (target: within 1.2 x direct + 5000 us: %s)\n",
              d.median_us / r.median_us, d.median_us - r.median_us,
              d.median_us <= 1.2 * r.median_us + 5000.0 ? "met" : "NOT met");
  // last_write_size holds only the final write of the last job, not a per-job maximum.
  std::printf("port writes per job: at most %d (last write %d bytes)\n", max_writes_per_job,
              int(port.last_write_size));
  Storage::Destroy();
  Configfile::Destroy();
  return 0;
}
