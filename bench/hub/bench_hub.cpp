// Hub client and hub figures (hand-timed):
//  1. a 100 KiB cached file served 1000 times through HubClient::CreateNetworkRequest until
//     finished, against the same file read 1000 times through QNetworkAccessManager (file URL);
//  2. journal rows per second into the hub's SQLite store: row by row, in one transaction, and
//     end to end (cash events of a workstation over loopback TLS until all are stored).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

#include "core/log.h"
#include "hub/hubclient.h"
#include "hubtestfixture.h"

namespace {

QTextStream out(stdout);

void WaitFinished(QNetworkReply* reply) {
  if (reply->isFinished()) return;
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qInstallMessageHandler(Quiet);
  const int kRounds = 1000;
  const QByteArray file_content(100 * 1024, 'x');

  QTemporaryDir certs;
  QString error;
  bool created = false;
  if (!HubCert::Make(certs.path(), {QStringLiteral("127.0.0.1")}, &created, &error)) {
    out << "cannot make certificates: " << error << "\n";
    return 1;
  }
  TestHome home;
  TestHub hub(certs.path());
  hub.WriteFile(QStringLiteral("big.bin"), file_content);
  if (!hub.Start() || !home.TrustHub(certs.path())) return 1;
  home.SetHub({{QStringLiteral("url"), QStringLiteral("127.0.0.1:%1").arg(hub.port)},
               {QStringLiteral("device_uid"), QStringLiteral("bench-1")}});

  HubClient::Create();
  HubClient* client = HubClient::hub_client;
  bool ready = false;
  QObject::connect(client, &HubClient::OnCacheReady, [&]() { ready = true; });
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
    const qint64 single_ms = qMax<qint64>(1, timer.elapsed());
    QList<HubStore::JournalRow> batch;
    for (int i = 0; i < kRounds; ++i)
      batch << HubStore::JournalRow{QStringLiteral("ws"), QStringLiteral("cash_events"),
                                    QString::number(kRounds + i), fields, 0};
    timer.restart();
    store.AddJournalRows(batch);
    const qint64 batch_ms = qMax<qint64>(1, timer.elapsed());
    out << "SQLite journal rows, one statement each: " << (kRounds * 1000 / single_ms) << " rows/s\n";
    out << "SQLite journal rows, one transaction: " << (kRounds * 1000 / batch_ms) << " rows/s\n";
  }

  const int before = hub.store.GetJournalRows().size();
  timer.restart();
  for (int i = 0; i < kRounds; ++i) {
    CashEvent event;
    event.amount = static_cast<quint32>(i);
    event.device_uid = QStringLiteral("cash:0");
    event.time = 1700000000 + i;
    client->OnCashEvent(event);
  }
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
  return 0;
}
