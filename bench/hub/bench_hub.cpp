// Hub client and hub figures (hand-timed):
//  1. a 100 KiB cached file served 1000 times through HubClient::CreateNetworkRequest until
//     finished, against the same file read 1000 times through QNetworkAccessManager (file URL);
//  2. journal rows per second into the hub's SQLite store: row by row, in one transaction, and
//     end to end (cash events of a workstation over loopback TLS until all are stored);
//  3. the time to make one cash event durable at the workstation with 100, 1,000 and 10,000 rows
//     unsent (the hub away), in its SQLite journal store, in the older file store, and as a bare
//     SQLite insert with the same durability settings (WAL, synchronous=FULL).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/log.h"
#include "hub/hubclient.h"
#include "hub/hubjournalstore.h"
#include "sync/objects.h"
#include "hubtestfixture.h"

namespace {

// QTextStream buffers, so lines appear when the stream is flushed or destroyed.
QTextStream out(stdout);

// An already finished reply emits no further finished signal, so it returns at once instead of
// starting a loop that would never quit.
void WaitFinished(QNetworkReply* reply) {
  if (reply->isFinished()) return;
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
}

// Handles events for up to 10 ms between checks; returns false once timeout_ms has passed without
// done() holding.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Drops every Qt message; main installs it first so the log output does not mix with the figures.
void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Upper middle of the sorted copy, in microseconds; empty gives 0.
double MedianUs(std::vector<qint64> ns) {
  std::sort(ns.begin(), ns.end());
  return ns.empty() ? 0.0 : ns[ns.size() / 2] / 1000.0;
}

// Amount and time grow with i (i = 5 gives amount 105), so every row differs from the others.
Sync::ParamMap CashRow(int i) {
  Sync::ParamMap row;
  row.Set("type", 1);
  row.Set("operation", 1);
  row.Set("result", 0);
  row.Set("amount", static_cast<unsigned>(100 + i));
  row.Set("device_uid", "cash:0");
  row.Set("time", static_cast<unsigned>(1700000000 + i));
  return row;
}

// Median time of one cash event made durable (row added, store written) with backlog rows unsent.
double DurableAppendUs(Sync::Storage* storage, int backlog, int samples) {
  // The backlog rows are added and flushed before timing starts; each timed sample then adds one
  // row and flushes the store.
  Sync::Context context(storage);
  Sync::Journal* journal = context.AddJournal("cash_events");
  QList<Sync::ParamMap> rows;
  for (int i = 0; i < backlog; ++i) rows << CashRow(i);
  journal->AddRows(rows);
  context.FlushStorage();
  std::vector<qint64> ns;
  QElapsedTimer timer;
  for (int i = 0; i < samples; ++i) {
    timer.start();
    journal->AddRow(CashRow(backlog + i));
    context.FlushStorage();
    ns.push_back(timer.nsecsElapsed());
  }
  return MedianUs(ns);
}

// The same with a bare SQLite insert, one transaction per row, same settings.
double BareInsertUs(const QString& path, int backlog, int samples) {
  double median = 0;
  {
    // A named connection; removeDatabase runs only after the scope ends, once db and both queries
    // are destroyed and the connection is no longer in use.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bare"));
    db.setDatabaseName(path);
    db.open();
    QSqlQuery q(db);
    q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    q.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    q.exec(QStringLiteral(
        "CREATE TABLE t (seq INTEGER PRIMARY KEY AUTOINCREMENT, k BLOB, v BLOB, UNIQUE (k, v))"));
    // The backlog goes in one transaction; the timed inserts run outside any transaction, so each
    // one commits on its own.
    db.transaction();
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO t (k, v) VALUES (?, ?)"));
    for (int i = 0; i < backlog; ++i) {
      insert.addBindValue(QByteArray("cash_events"));
      insert.addBindValue(QByteArray::number(i));
      insert.exec();
    }
    db.commit();
    std::vector<qint64> ns;
    QElapsedTimer timer;
    for (int i = 0; i < samples; ++i) {
      timer.start();
      insert.addBindValue(QByteArray("cash_events"));
      insert.addBindValue(QByteArray::number(backlog + i));
      insert.exec();
      ns.push_back(timer.nsecsElapsed());
    }
    median = MedianUs(ns);
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("bare"));
  return median;
}

void DurableAppendFigures() {
  const int kSamples = 200;
  for (const int backlog : {100, 1000, 10000}) {
    // A fresh directory for each backlog, so every store starts empty.
    QTemporaryDir dir;
    HubJournalStore store;
    if (!store.Open(dir.path())) {
      out << "cannot open the journal store: " << store.LastError() << "\n";
      return;
    }
    const double store_us = DurableAppendUs(&store, backlog, kSamples);
    Sync::QFileStorage file(dir.filePath(QStringLiteral("hubjournal.dat")));
    // The file store takes 50 samples (200/4) at 10000 rows unsent, and 200 at 100 and 1000.
    const double file_us = DurableAppendUs(&file, backlog, backlog > 1000 ? kSamples / 4 : kSamples);
    const double bare_us = BareInsertUs(dir.filePath(QStringLiteral("bare.sqlite")), backlog, kSamples);
    out << "one cash event durable with " << backlog << " unsent: journal store " << store_us
        << " us, bare SQLite insert " << bare_us << " us, older file store " << file_us << " us (medians)\n";
    out.flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qInstallMessageHandler(Quiet);
  // With --durable only the durable-append figures run.
  if (app.arguments().contains(QStringLiteral("--durable"))) {
    DurableAppendFigures();
    return 0;
  }
  const int kRounds = 1000;
  const QByteArray file_content(100 * 1024, 'x');

  QTemporaryDir certs;
  QString error;
  bool created = false;
  if (!HubCert::Make(certs.path(), {QStringLiteral("127.0.0.1")}, &created, &error)) {
    out << "cannot make certificates: " << error << "\n";
    return 1;
  }
  HubHome home;
  TestHub hub(certs.path());
  hub.WriteFile(QStringLiteral("big.bin"), file_content);
  // Returns 1 without a message if the hub does not start or its certificate is not trusted.
  if (!hub.Start() || !home.TrustHub(certs.path())) return 1;
  home.SetHub({{QStringLiteral("url"), QStringLiteral("127.0.0.1:%1").arg(hub.port)},
               {QStringLiteral("device_uid"), QStringLiteral("bench-1")}});

  HubClient::Create();
  HubClient* client = HubClient::hub_client;
  bool ready = false;
  QObject::connect(client, &HubClient::OnCacheReady, [&]() { ready = true; });
  // The cached file is served only after the cache has downloaded and been applied, so the loop
  // below waits up to 20 s for it.
  if (!WaitFor([&]() { return ready; }, 20000)) {
    out << "cache not downloaded\n";
    return 1;
  }
  client->ApplyDownloadedCache();

  // 1. cached file against a file URL
  QElapsedTimer timer;
  qint64 bytes = 0;
  timer.start();
  for (int i = 0; i < kRounds; ++i) {
    QNetworkReply* reply = client->CreateNetworkRequest(
        QNetworkAccessManager::GetOperation,
        QNetworkRequest(QUrl(QStringLiteral("http://ostrel.local/big.bin"))), QByteArray(), nullptr);
    WaitFinished(reply);
    // The byte count checks that every reply carried the whole file: 1000 × 102400 bytes.
    bytes += reply->readAll().size();
    delete reply;
  }
  const qint64 cache_ms = timer.elapsed();

  QNetworkAccessManager manager;
  const QUrl file_url = QUrl::fromLocalFile(hub.dir.filePath(QStringLiteral("webapp/big.bin")));
  qint64 file_bytes = 0;
  timer.restart();
  for (int i = 0; i < kRounds; ++i) {
    QNetworkReply* reply = manager.get(QNetworkRequest(file_url));
    WaitFinished(reply);
    file_bytes += reply->readAll().size();
    delete reply;
  }
  const qint64 file_ms = timer.elapsed();
  out << "cached 100 KiB file x" << kRounds << " via CreateNetworkRequest: " << cache_ms << " ms ("
      << (cache_ms * 1000.0 / kRounds) << " us/request, " << bytes << " bytes)\n";
  out << "same file x" << kRounds << " via QNetworkAccessManager file URL: " << file_ms << " ms ("
      << (file_ms * 1000.0 / kRounds) << " us/request, " << file_bytes << " bytes)\n";

  // 2. journal rows into SQLite
  QTemporaryDir db_dir;
  {
    HubStore store;
    store.Open(db_dir.filePath(QStringLiteral("rows.sqlite")));
    const QMap<QString, QString> fields{{"type", "1"},     {"operation", "1"},       {"result", "0"},
                                        {"amount", "100"}, {"device_uid", "cash:0"}, {"time", "1700000000"}};
    timer.restart();
    for (int i = 0; i < kRounds; ++i)
      store.AddJournalRow(QStringLiteral("ws"), QStringLiteral("cash_events"), QString::number(i), fields);
    // Clamped to 1 ms so the rows/s division below never divides by zero.
    const qint64 single_ms = qMax<qint64>(1, timer.elapsed());
    QList<HubStore::JournalRow> batch;
    for (int i = 0; i < kRounds; ++i)
      batch << HubStore::JournalRow{QStringLiteral("ws"), QStringLiteral("cash_events"),
                                    QString::number(kRounds + i), fields, 0};
    timer.restart();
    store.AddJournalRows(batch);
    const qint64 batch_ms = qMax<qint64>(1, timer.elapsed());
    // Rows per second are rounds × 1000 / ms; 1000 rows in 250 ms give 4000.
    out << "SQLite journal rows, one statement each: " << (kRounds * 1000 / single_ms) << " rows/s\n";
    out << "SQLite journal rows, one transaction: " << (kRounds * 1000 / batch_ms) << " rows/s\n";
  }

  // Rows already at the hub are counted first so only this loop's events are awaited.
  const int before = hub.store.GetJournalRows().size();
  timer.restart();
  for (int i = 0; i < kRounds; ++i) {
    CashEvent event;
    event.amount = static_cast<quint32>(i);
    event.device_uid = QStringLiteral("cash:0");
    event.time = 1700000000 + i;
    client->OnCashEvent(event);
  }
  // Measures only the OnCashEvent calls; the end-to-end figure below runs until the hub has stored
  // them all, up to 120 s.
  const qint64 queued_ms = timer.elapsed();
  if (!WaitFor([&]() { return hub.store.GetJournalRows().size() >= before + kRounds; }, 120000)) {
    out << "cash events did not all arrive\n";
    return 1;
  }
  const qint64 e2e_ms = qMax<qint64>(1, timer.elapsed());
  out << kRounds << " cash events recorded at the workstation in " << queued_ms
      << " ms, all stored at the hub after " << e2e_ms << " ms: " << (kRounds * 1000 / e2e_ms)
      << " rows/s end to end\n";
  HubClient::Destroy();
  // The durable-append figures run last, after the hub client is destroyed.
  DurableAppendFigures();
  return 0;
}
