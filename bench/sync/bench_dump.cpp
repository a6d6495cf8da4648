// Hand-timed benchmarks of the sync element model and journals:
//   - Dump of a 1 MB journal message (wire form and trace form);
//   - adding rows to a journal that is not connected, 10,000 against 20,000 rows, for the memory
//     and the file storage, both in one burst and one row per turn of the event loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "journalmessage.h"
#include "sync/objects.h"

namespace {

// Processor time of this process in ms: the machine may be shared with other work, which would
// blur wall-clock figures.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Times {
  double wall_ms = 0;
  double cpu_ms = 0;
};

Times Best(int runs, const std::function<Times()>& run) {
  Times best{1e300, 1e300};
  for (int i = 0; i < runs; ++i) {
    const Times t = run();
    best.wall_ms = std::min(best.wall_ms, t.wall_ms);
    best.cpu_ms = std::min(best.cpu_ms, t.cpu_ms);
  }
  return best;
}

void BenchDump() {
  const Sync::Element message = SyncBench::BuildJournalMessage(1 << 20);
  const int size = message.Dump(false).size();
  for (const bool trace : {false, true}) {
    const int iterations = 50;
    const Times t = Best(3, [&] {
      QElapsedTimer wall;
      wall.start();
      const double cpu_start = CpuMs();
      qint64 total = 0;
      for (int i = 0; i < iterations; ++i) total += message.Dump(trace).size();
      if (total == 0) std::printf("?");
      return Times{wall.nsecsElapsed() / 1e6 / iterations, (CpuMs() - cpu_start) / iterations};
    });
    std::printf(
        "Dump(%s) of a %d-byte journal message (%d rows): %.2f ms (cpu %.2f ms), %.0f MB/s (cpu %.0f MB/s)\n",
        trace ? "trace" : "wire", size, message.ChildCount(), t.wall_ms, t.cpu_ms,
        size / 1048576.0 / (t.wall_ms / 1000.0), size / 1048576.0 / (t.cpu_ms / 1000.0));
  }
}

enum Mode { BURST, PER_TURN };

Times AddRows(int rows, bool file, Mode mode) {
  QTemporaryDir dir;
  Sync::Context context(file ? Sync::Context::STORAGE_QVARIANT : Sync::Context::STORAGE_MEMORY,
                        dir.filePath("sync.dat"));
  Sync::Journal* journal = context.AddJournal("cash_events");
  Sync::ParamMap row;
  row.Set("amount", 5000);
  row.Set("currency", "RUB");
  row.Set("device_uid", "cashbox-7f3a");
  row.Set("event", "accepted");
  row.Set("time", 1700000000);
  QElapsedTimer t;
  t.start();
  const double cpu_start = CpuMs();
  for (int i = 0; i < rows; ++i) {
    journal->AddRow(row);
    if (mode == PER_TURN) QCoreApplication::processEvents();
  }
  context.FlushStorage();
  Times times;
  times.wall_ms = t.nsecsElapsed() / 1e6;
  times.cpu_ms = CpuMs() - cpu_start;
  if (journal->row_list.size() != rows) std::printf("lost rows!\n");
  return times;
}

Times BestTimes(int runs, int rows, bool file, Mode mode) {
  return Best(runs, [&] { return AddRows(rows, file, mode); });
}

void BenchJournal() {
  for (const bool file : {false, true}) {
    for (const Mode mode : {BURST, PER_TURN}) {
      const Times t10 = BestTimes(5, 10000, file, mode);
      const Times t20 = BestTimes(5, 20000, file, mode);
      std::printf(
          "AddRow, %s storage, %s: 10,000 rows %.1f ms (cpu %.1f), 20,000 rows %.1f ms (cpu %.1f), "
          "ratio %.2f (cpu %.2f; limit 2.2)\n",
          file ? "file" : "memory", mode == BURST ? "one burst" : "one row per event-loop turn", t10.wall_ms,
          t10.cpu_ms, t20.wall_ms, t20.cpu_ms, t20.wall_ms / t10.wall_ms, t20.cpu_ms / t10.cpu_ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 2 && QByteArray(argv[1]) == "dump") {
    BenchDump();
    return 0;
  }
  // One scenario alone, for a profiler: <rows> <memory|file> <burst|turn>.
  if (argc == 4) {
    const Times t = AddRows(atoi(argv[1]), QByteArray(argv[2]) == "file",
                            QByteArray(argv[3]) == "turn" ? PER_TURN : BURST);
    std::printf("%s rows, %s, %s: %.1f ms (cpu %.1f ms)\n", argv[1], argv[2], argv[3], t.wall_ms, t.cpu_ms);
    return 0;
  }
  BenchDump();
  BenchJournal();
  return 0;
}
