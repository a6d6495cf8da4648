// ostrel-hubload: K emulated workstations, each sending N journal rows to an ostrel-hub it starts
// itself, over real TLS on loopback, with the workstation's side of the protocol from the sync
// library. Each workstation sends its next row once the previous one is acknowledged. Optionally
// the hub is killed (SIGKILL) part-way and started again. At the end the store is checked: every
// row of every workstation exactly once. Prints connect times, rows/s, acknowledgement latency
// and the hub's CPU time and memory. Every loop is bounded in count and time.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "hubstore.h"
#include "sync/storage.h"
#include "sync/transport.h"

namespace {

// One stream on stdout serves all the figures. Callers flush it before long waits so each line
// shows as soon as it is ready.
QTextStream& Out() {
  static QTextStream out(stdout);
  return out;
}

class Station;

// Tells its workstation which rows the hub acknowledged (the journal's storage write after an
// acknowledgement names them).
class StationStorage : public Sync::MemStorage {
 public:
  // The station is not owned here. Each Station builds its storage with itself as the owner.
  explicit StationStorage(Station* owner) : station(owner) {}
  bool WriteJournalRows(const QByteArray& journal, const Sync::JournalRowList& rows,
                        const Sync::JournalRowList& appended, const QList<QByteArray>& removed) override;
  Station* station;
};

// Shared by all stations. connect_ms holds milliseconds from Begin to the first connection. ack_us
// holds one latency in microseconds per acknowledged row. acked is the running total that main's
// waits watch.
struct Stats {
  std::vector<qint64> connect_ms;
  std::vector<qint64> ack_us;
  qint64 acked = 0;
};

class Station : public Sync::Client, public Sync::Context {
 public:
  // The station serves as its own client context: the Context base gets a StationStorage that
  // points back to this station.
  Station(const QByteArray& uid, int row_count, Stats* load_stats, QElapsedTimer* load_clock)
      : Sync::Client(uid, "ostrel", this),
        Sync::Context(new StationStorage(this)),
        rows(row_count),
        stats(load_stats),
        clock(load_clock) {
    embedded_storage = true;  // the context deletes it
    SetStorageThrottle(0, 0);
    // Each uid gets an interval from 500 to 999, spread by its hash, so that after a hub restart
    // the workstations do not all come back at the same moment.
    SetReconnectInterval(500 + static_cast<int>(qHash(uid) % 500));
    // The final check reads rows from the store under this same journal name.
    journal = AddJournal("cash_events");
  }
  ~Station() override { Stop(); }
  // The token lives only in memory, so each station authenticates afresh in every run.
  QByteArray GetToken() override { return token; }
  void SetToken(const QByteArray& value) override { token = value; }
  void OnConnectionStateChanged(const Sync::Id&, const Sync::ConnectionState& state) override {
    // Only the first connection counts. connected_at then stays set, so reconnects after a kill
    // add no entry and connect_ms.size() counts distinct workstations.
    if (state.is_connected && connected_at < 0) {
      connected_at = clock->elapsed() - started_at;
      stats->connect_ms.push_back(connected_at);
    }
  }
  void Begin(const QString& host, quint16 hub_port, const QString& ca) {
    started_at = clock->elapsed();
    Start2(host, hub_port, ca);
  }
  void SendNext() {
    // Stops after the N-th row; Acknowledged keeps calling this regardless.
    if (sent >= rows) return;
    Sync::ParamMap row;
    row.Set("amount", 100);
    row.Set("n", sent);
    ++sent;
    // A station has at most one row outstanding, because the next row is only sent after an
    // acknowledgement, so one send time is enough.
    sent_at_us = clock->nsecsElapsed() / 1000;
    journal->AddRow(row);
  }
  void Acknowledged(int count) {
    const qint64 now = clock->nsecsElapsed() / 1000;
    // Every row in an acknowledged batch gets the same latency, measured from the last send.
    for (int i = 0; i < count; ++i) stats->ack_us.push_back(now - sent_at_us);
    stats->acked += count;
    acked += count;
    // Deferred to the event loop, so the next row is not added from inside the storage write that
    // reported the acknowledgement.
    QTimer::singleShot(0, [this]() { SendNext(); });
  }
  bool Done() const { return acked >= rows; }

  QByteArray token;
  Sync::Journal* journal;
  int rows;
  int sent = 0;
  int acked = 0;
  qint64 started_at = 0;
  qint64 connected_at = -1;
  qint64 sent_at_us = 0;
  Stats* stats;
  QElapsedTimer* clock;
};

bool StationStorage::WriteJournalRows(const QByteArray&, const Sync::JournalRowList&,
                                      const Sync::JournalRowList&, const QList<QByteArray>& removed) {
  // Only removals count. A write with none returns true without touching the station.
  if (!removed.isEmpty()) station->Acknowledged(removed.size());
  return true;
}

qint64 Percentile(std::vector<qint64> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The vector arrives by value, so the caller's copy stays unsorted. The index is p times the
  // count, capped at the last: with 200 values, p 0.99 gives index 198 and p 1.0 gives 199, the
  // maximum.
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

// CPU seconds (user + system) and peak resident memory (KiB) of a process.
double CpuSeconds(qint64 pid) {
  QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
  // A process that is gone reads as 0.
  if (!file.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = file.readAll();
  // The command name sits in parentheses and may contain spaces, so splitting starts after the
  // last ')'. With the state as field 0, indices 11 and 12 are utime and stime in clock ticks,
  // divided by ticks per second.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  return (fields.at(11).toDouble() + fields.at(12).toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

qint64 StatusKb(qint64 pid, const QByteArray& key) {
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (line.startsWith(key + ':'))
      return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

double OwnCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString LoadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QString();
}

// Runs the event loop in slices of up to 50 ms until done() holds, and returns false once more
// than msec have passed. The done() callbacks here also carry out work, such as the kill below.
bool WaitFor(const std::function<bool()>& done, int msec) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > msec) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The sync library's debug lines (a connect, a disconnect) would drown the figures.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    fprintf(stderr, "%s\n", qPrintable(message));
  });
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Load client for ostrel-hub (loopback only)."));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("hub"), QStringLiteral("the ostrel-hub program"), QStringLiteral("file")});
  parser.addOption({QStringLiteral("workstations"), QStringLiteral("emulated workstations (default 100)"),
                    QStringLiteral("K"), QStringLiteral("100")});
  parser.addOption({QStringLiteral("rows"), QStringLiteral("rows per workstation (default 20)"),
                    QStringLiteral("N"), QStringLiteral("20")});
  parser.addOption({QStringLiteral("database"), QStringLiteral("the hub's --database (default: SQLite)"),
                    QStringLiteral("url")});
  parser.addOption({QStringLiteral("hubs"),
                    QStringLiteral("hub processes on one database (default 1; 2 needs "
                                   "--database); workstations alternate between them"),
                    QStringLiteral("n"), QStringLiteral("1")});
  parser.addOption(
      {QStringLiteral("kill-after"),
       QStringLiteral("SIGKILL the (first) hub after this many acknowledged rows, then start it again"),
       QStringLiteral("rows"), QStringLiteral("0")});
  parser.addOption({QStringLiteral("timeout"),
                    QStringLiteral("give up after this many seconds (default 600)"), QStringLiteral("s"),
                    QStringLiteral("600")});
  parser.addOption({QStringLiteral("hub-arg"),
                    QStringLiteral("one more argument for the hub (repeatable; later ones win, e.g. "
                                   "--hub-arg=--max-unauthenticated --hub-arg=128)"),
                    QStringLiteral("arg")});
  parser.addOption({QStringLiteral("port"), QStringLiteral("first port on 127.0.0.1 (default 5590)"),
                    QStringLiteral("port"), QStringLiteral("5590")});
  parser.process(app);
  const QString hub_binary = parser.value(QStringLiteral("hub"));
  const int k = parser.value(QStringLiteral("workstations")).toInt();
  const int n = parser.value(QStringLiteral("rows")).toInt();
  // Clamped to one or two hubs.
  const int hubs = qBound(1, parser.value(QStringLiteral("hubs")).toInt(), 2);
  const qint64 kill_after = parser.value(QStringLiteral("kill-after")).toLongLong();
  const int timeout_ms = parser.value(QStringLiteral("timeout")).toInt() * 1000;
  const quint16 first_port = static_cast<quint16>(parser.value(QStringLiteral("port")).toUInt());
  // Out-of-range options print the help and exit with 2.
  if (hub_binary.isEmpty() || k < 1 || n < 1 || k > 10000 || n > 1000000 || timeout_ms <= 0) {
    Out() << parser.helpText();
    return 2;
  }
  // Two file descriptors per workstation here and as many at the hub.
  rlimit limit;
  // Raises the soft limit to the hard one. If that fails, the run goes on under the old limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // Everything lives in a temporary directory, which is removed at exit unless a failure keeps it
  // for its logs.
  QTemporaryDir dir;
  const QString data = dir.filePath(QStringLiteral("data"));
  QString database = parser.value(QStringLiteral("database"));
  if (hubs > 1 && database.isEmpty()) {
    Out() << "two hubs share a PostgreSQL database: give --database\n";
    return 2;
  }
  // The hub itself writes the TLS files into the data directory and the CA into ws, and the
  // stations then trust that CA.
  if (QProcess::execute(hub_binary, {QStringLiteral("--data-dir"), data, QStringLiteral("--make-cert"),
                                     QStringLiteral("--trust-dir"), dir.filePath(QStringLiteral("ws"))}) !=
      0) {
    Out() << "cannot make the hub's certificates\n";
    return 1;
  }
  const QString ca = dir.filePath(QStringLiteral("ws/cacert.pem"));
  std::vector<std::unique_ptr<QProcess>> processes(static_cast<size_t>(hubs));
  double cpu_before_kill = 0;
  qint64 peak_kb = 0;
  // Starts hub i on first_port + i and is true once the hub's stdout says "listening", which it
  // prints only after it listens. Caps of K+100 keep the hub from refusing the simultaneous, not
  // yet authenticated connections.
  auto start_hub = [&](int i) {
    QStringList args{QStringLiteral("--data-dir"),     data,
                     QStringLiteral("--port"),         QString::number(first_port + i),
                     QStringLiteral("--auto-approve"), QStringLiteral("--max-unauthenticated"),
                     QString::number(k + 100),         QStringLiteral("--max-unauthenticated-per-address"),
                     QString::number(k + 100),         QStringLiteral("--max-pending"),
                     QString::number(k + 100)};
    if (!database.isEmpty()) args << QStringLiteral("--database") << database;
    args << parser.values(QStringLiteral("hub-arg"));
    auto& process = processes[static_cast<size_t>(i)];
    process.reset(new QProcess());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Appending means a restarted hub writes into the same log as the one that was killed.
    process->setStandardErrorFile(dir.filePath(QStringLiteral("hub%1.log").arg(i)), QIODevice::Append);
    process->start(hub_binary, args);
    // out accumulates across polls, so "listening" is still found when it arrives split over two
    // reads.
    QByteArray out;
    return process->waitForStarted(10000) &&
           WaitFor([&]() { return (out += process->readAllStandardOutput()).contains("listening"); }, 20000);
  };
  for (int i = 0; i < hubs; ++i)
    if (!start_hub(i)) {
      Out() << "the hub did not start; its log: " << dir.filePath(QStringLiteral("hub%1.log").arg(i)) << "\n";
      // Kept so that the log named above still exists.
      dir.setAutoRemove(false);
      return 1;
    }

  Out() << "load: " << k << " workstations x " << n << " rows, " << hubs << " hub(s), "
        << (database.isEmpty() ? QStringLiteral("SQLite") : HubStore::ShownDatabase(database))
        << (kill_after > 0 ? QStringLiteral(", SIGKILL after %1 rows").arg(kill_after) : QString())
        << "; load average " << LoadAverage() << "\n";
  Out().flush();
  Stats stats;
  QElapsedTimer clock;
  clock.start();
  std::vector<std::unique_ptr<Station>> stations;
  // Uids run from load-0 to load-(K-1); the store check filters on this prefix.
  for (int i = 0; i < k; ++i)
    stations.emplace_back(new Station("load-" + QByteArray::number(i), n, &stats, &clock));
  // All arrive at once.
  const qint64 connect_start = clock.elapsed();
  const double own_connect_cpu = OwnCpuSeconds();
  double hub_connect_cpu = 0;
  for (auto& process : processes) hub_connect_cpu -= CpuSeconds(process->processId());
  for (int i = 0; i < k; ++i)
    stations[static_cast<size_t>(i)]->Begin(QStringLiteral("127.0.0.1"),
                                            static_cast<quint16>(first_port + i % hubs), ca);
  const bool all_connected =
      WaitFor([&]() { return static_cast<int>(stats.connect_ms.size()) >= k; }, timeout_ms);
  const qint64 connect_all_ms = clock.elapsed() - connect_start;
  for (auto& process : processes) hub_connect_cpu += CpuSeconds(process->processId());
  Out() << "connect: " << stats.connect_ms.size() << "/" << k << " authenticated in " << connect_all_ms
        << " ms; per workstation p50 " << Percentile(stats.connect_ms, 0.5) << " ms, p99 "
        << Percentile(stats.connect_ms, 0.99) << " ms, max " << Percentile(stats.connect_ms, 1.0)
        << " ms; CPU: hub " << QString::number(hub_connect_cpu, 'f', 1) << " s, load client "
        << QString::number(OwnCpuSeconds() - own_connect_cpu, 'f', 1) << " s\n";
  Out().flush();
  if (!all_connected) {
    Out() << "FAILED: not every workstation connected; hub logs kept in " << dir.path() << "\n";
    dir.setAutoRemove(false);
    return 1;
  }

  std::vector<double> cpu_start;
  for (auto& process : processes) cpu_start.push_back(CpuSeconds(process->processId()));
  const qint64 rows_start = clock.elapsed();
  const double own_rows_cpu = OwnCpuSeconds();
  // One row per station starts the chains; every acknowledgement then sends the next row.
  for (auto& station : stations) station->SendNext();
  bool killed = false;
  const qint64 total = static_cast<qint64>(k) * n;
  const bool finished = WaitFor(
      [&]() {
        // The killed flag makes the kill happen once, even though acked stays at or above
        // kill_after.
        if (kill_after > 0 && !killed && stats.acked >= kill_after) {
          killed = true;
          const qint64 pid = processes[0]->processId();
          // Read before the kill, while the process's /proc entry still exists. The restarted
          // hub's counters start from zero.
          cpu_before_kill = CpuSeconds(pid) - cpu_start[0];
          peak_kb = std::max(peak_kb, StatusKb(pid, "VmHWM"));
          ::kill(static_cast<pid_t>(pid), SIGKILL);
          processes[0]->waitForFinished(10000);
          Out() << "killed hub 0 (SIGKILL) after " << stats.acked
                << " acknowledged rows; starting it again\n";
          Out().flush();
          // A failed restart ends the wait early. The store check below then finds the missing
          // rows.
          if (!start_hub(0)) return true;
          // New CPU baseline for the restarted process.
          cpu_start[0] = CpuSeconds(processes[0]->processId());
        }
        return stats.acked >= total;
      },
      timeout_ms);
  // At least 1 ms, so the rate below never divides by zero.
  const qint64 rows_ms = std::max<qint64>(1, clock.elapsed() - rows_start);
  double cpu = cpu_before_kill;
  for (size_t i = 0; i < processes.size(); ++i) {
    // For hub 0 after a kill, this adds the new process's CPU to what the killed one spent.
    cpu += CpuSeconds(processes[i]->processId()) - cpu_start[i];
    peak_kb = std::max(peak_kb, StatusKb(processes[i]->processId(), "VmHWM"));
  }
  Out() << "rows: " << stats.acked << "/" << total << " acknowledged in " << rows_ms << " ms = "
        << QString::number(static_cast<double>(stats.acked) * 1000.0 / static_cast<double>(rows_ms), 'f', 0)
        << " rows/s; acknowledgement latency p50 "
        << QString::number(static_cast<double>(Percentile(stats.ack_us, 0.5)) / 1000.0, 'f', 1) << " ms, p99 "
        << QString::number(static_cast<double>(Percentile(stats.ack_us, 0.99)) / 1000.0, 'f', 1) << " ms\n";
  Out() << "hub: " << QString::number(cpu, 'f', 1) << " s CPU ("
        << QString::number(cpu * 100000.0 / static_cast<double>(rows_ms), 'f', 0)
        << "% of one core), peak RSS " << peak_kb / 1024 << " MiB; load client "
        << QString::number(OwnCpuSeconds() - own_rows_cpu, 'f', 1) << " s CPU; load average " << LoadAverage()
        << "\n";
  Out().flush();
  // Destroying the stations stops their clients before the hubs are told to end.
  stations.clear();
  for (auto& process : processes) {
    // terminate sends SIGTERM. The wait lets each hub exit before its database is opened here.
    process->terminate();
    process->waitForFinished(20000);
  }

  // Exactly once: every row of every workstation, none twice.
  HubStore store;
  // Same path as the hub's default when no --database is given.
  if (!store.Open(database.isEmpty() ? QDir(data).filePath(QStringLiteral("hub.sqlite")) : database)) {
    Out() << "FAILED: cannot open the store: " << store.LastError() << "\n";
    return 1;
  }
  QMap<QString, QSet<QString>> seen;
  qint64 rows_stored = 0;
  qint64 doubled = 0;
  // Rows of other devices are skipped. Each workstation's "n" values go into a set, and a value
  // already in the set counts as doubled.
  for (const HubStore::JournalRow& row : store.GetJournalRows(QString(), QStringLiteral("cash_events"))) {
    if (!row.device_uid.startsWith(QLatin1String("load-"))) continue;
    ++rows_stored;
    QSet<QString>& numbers = seen[row.device_uid];
    const QString number = row.fields.value(QStringLiteral("n"));
    if (numbers.contains(number)) ++doubled;
    numbers.insert(number);
  }
  qint64 missing = 0;
  // Each workstation adds n minus its distinct numbers: 18 distinct values out of 20 adds 2.
  for (int i = 0; i < k; ++i) missing += n - seen.value(QStringLiteral("load-%1").arg(i)).size();
  // Every condition must hold, and an unfinished wait fails the run even when the store looks
  // complete.
  const bool once = finished && missing == 0 && doubled == 0 && rows_stored == total;
  Out() << "store: " << rows_stored << " rows, " << missing << " missing, " << doubled
        << " doubled: " << (once ? "every row exactly once" : "FAILED") << "\n";
  if (!once) {
    dir.setAutoRemove(false);
    Out() << "hub logs kept in " << dir.path() << "\n";
  }
  return once ? 0 : 1;
}
