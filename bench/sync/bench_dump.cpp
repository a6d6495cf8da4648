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

#include "journalmessage.h"
#include "sync/objects.h"

namespace {

double BestOf(int runs, const std::function<double()>& run) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, run());
  return best;
}

void BenchDump() {
  const Sync::Element message = SyncBench::BuildJournalMessage(1 << 20);
  const int size = message.Dump(false).size();
  for (const bool trace : {false, true}) {
    const int iterations = 50;
    const double ms = BestOf(3, [&] {
      QElapsedTimer t;
      t.start();
      qint64 total = 0;
      for (int i = 0; i < iterations; ++i) total += message.Dump(trace).size();
      const double elapsed = t.nsecsElapsed() / 1e6 / iterations;
      if (total == 0) std::printf("?");
      return elapsed;
    });
    std::printf("Dump(%s) of a %d-byte journal message (%d rows): %.2f ms, %.0f MB/s\n",
                trace ? "trace" : "wire", size, message.ChildCount(), ms, size / 1048576.0 / (ms / 1000.0));
  }
}

enum Mode { BURST, PER_TURN };

double AddRows(int rows, bool file, Mode mode) {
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
  for (int i = 0; i < rows; ++i) {
    journal->AddRow(row);
    if (mode == PER_TURN) QCoreApplication::processEvents();
  }
  context.FlushStorage();
  const double ms = t.nsecsElapsed() / 1e6;
  if (journal->row_list.size() != rows) std::printf("lost rows!\n");
  return ms;
}

void BenchJournal() {
  for (const bool file : {false, true}) {
    for (const Mode mode : {BURST, PER_TURN}) {
      const double t10 = BestOf(3, [&] { return AddRows(10000, file, mode); });
      const double t20 = BestOf(3, [&] { return AddRows(20000, file, mode); });
      std::printf(
          "AddRow, %s storage, %s: 10,000 rows %.1f ms, 20,000 rows %.1f ms, ratio %.2f (limit 2.2)\n",
          file ? "file" : "memory", mode == BURST ? "one burst" : "one row per event-loop turn", t10, t20,
          t20 / t10);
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
    const double ms = AddRows(atoi(argv[1]), QByteArray(argv[2]) == "file",
                              QByteArray(argv[3]) == "turn" ? PER_TURN : BURST);
    std::printf("%s rows, %s, %s: %.1f ms\n", argv[1], argv[2], argv[3], ms);
    return 0;
  }
  BenchDump();
  BenchJournal();
  return 0;
}
