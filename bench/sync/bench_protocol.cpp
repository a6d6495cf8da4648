// Hand-timed benchmarks of the synchronisation protocol:
//   - journal sync over loopback TLS: rows per second end to end for 10,000 rows;
//   - file transfer of 1 MiB over loopback TLS against a bare TLS ping-pong of 63-byte payloads
//     (the same number of round trips, same loopback, same run);
//   - Dump plus incremental parse of a 1 MB journal message against QXmlStreamReader alone over
//     the same bytes, fed in the same blocks.
// Certificates are made with the openssl command in a temporary directory. Log lines are
// counted, not printed (the receiver of a file logs one line per block).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslKey>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include "sync/transport.h"

namespace {

qint64 log_lines = 0;

// Processor time of the whole process in seconds (both ends run here): the machine is shared, so
// wall time alone says little.
double Cpu() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

bool Openssl(const QString& dir, const QStringList& arguments) {
  QProcess process;
  process.setWorkingDirectory(dir);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("openssl"), arguments);
  return process.waitForFinished(60000) && process.exitCode() == 0;
}

bool MakeCertificates(const QString& dir) {
  QFile ext(dir + "/ext.cnf");
  if (!ext.open(QIODevice::WriteOnly)) return false;
  ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
  ext.close();
  return Openssl(dir,
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "cacert.pem",
                  "-days", "2", "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE"}) &&
         Openssl(dir, {"genrsa", "-traditional", "-out", "private.pem", "2048"}) &&
         Openssl(dir, {"req", "-new", "-key", "private.pem", "-out", "s.csr", "-subj", "/CN=localhost"}) &&
         Openssl(dir, {"x509", "-req", "-in", "s.csr", "-CA", "cacert.pem", "-CAkey", "ca.key",
                       "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "ext.cnf"});
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms = 120000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

class CountingContext : public Sync::Context {
 public:
  CountingContext() : Context(static_cast<Sync::Storage*>(nullptr)) {}
  void ProcessJournalRow(const QByteArray&, const Sync::Id&, const Sync::ParamMap&) override { ++rows; }
  void ProcessFT(const QByteArray&, const Sync::Id&, Sync::FTQuery& query) override {
    file_size = query.data.size();
  }
  qint64 rows = 0;
  qint64 file_size = -1;
};

class BenchServer : public Sync::Server {
 public:
  BenchServer() : Server("hub", QByteArray()) {}
  ~BenchServer() override {
    const Sync::BaseConnectionSet all = connection_set;
    for (Sync::BaseConnection* connection : all) connection->Disconnect();
  }
  Sync::AuthResult Auth(const QByteArray& uid, const QByteArray&, const QByteArray&, bool) override {
    return Sync::AuthResult(&context, uid);
  }
  CountingContext context;
};

class BenchClient : public Sync::Client {
 public:
  explicit BenchClient(Sync::Context* ctx) : Client("bench-device", "ostrel", ctx) {}
  QByteArray GetToken() override { return "bench-token-0123456789"; }
};

Sync::ParamMap SampleRow(int i) {
  Sync::ParamMap row;
  row.Set("amount", 100 * (i % 50));
  row.Set("currency", "RUB");
  row.Set("device_uid", "cashbox-7f3a");
  row.Set("event", i % 3 ? "accepted" : "dispensed");
  row.Set("note", "bill \"5000\" <slot 2> & tray");
  row.Set("time", 1700000000 + i);
  return row;
}

// Echoes every byte back over TLS.
class EchoServer : public QTcpServer {
 public:
  void incomingConnection(qintptr descriptor) override {
    echo = std::make_unique<QSslSocket>();
    echo->setSocketDescriptor(descriptor);
    echo->setSslConfiguration(configuration);
    QSslSocket* socket = echo.get();
    QObject::connect(socket, &QIODevice::readyRead, [socket] { socket->write(socket->readAll()); });
    socket->startServerEncryption();
  }
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  std::unique_ptr<QSslSocket> echo;
};

void BenchJournalAndFile(const QString& cert_dir) {
  BenchServer server;
  if (!server.Start(cert_dir + "/", QHostAddress::LocalHost, 0)) {
    std::printf("server did not start\n");
    return;
  }
  CountingContext client_ctx;
  BenchClient client(&client_ctx);
  client.Start2("localhost", server.serverPort(), cert_dir + "/cacert.pem");
  if (!WaitFor([&] { return client.GetConnectionState().is_connected && server.context.sync_connection; })) {
    std::printf("no connection\n");
    return;
  }

  // Journal: rows added one at a time, as cash events arrive; done when the hub has them all and
  // the device has its acknowledgements.
  const int kRows = 10000;
  Sync::Journal* journal = client_ctx.AddJournal("cash_events");
  for (int pass = 0; pass < 2; ++pass) {
    const qint64 before = server.context.rows;
    QElapsedTimer t;
    t.start();
    const double cpu0 = Cpu();
    if (pass == 0) {
      for (int i = 0; i < kRows; ++i) journal->AddRow(SampleRow(i), true);
    } else {
      QList<Sync::ParamMap> rows;
      for (int i = 0; i < kRows; ++i) rows.append(SampleRow(i));
      journal->AddRows(rows, true);
    }
    WaitFor([&] { return server.context.rows - before == kRows && journal->IsSynced(); });
    const double s = t.nsecsElapsed() / 1e9;
    const double cpu = Cpu() - cpu0;
    std::printf("journal over TLS, %d rows %s: wall %.3f s (%.0f rows/s), cpu %.3f s (%.0f rows/cpu-s)\n",
                kRows, pass == 0 ? "added one by one" : "added as one batch", s, kRows / s, cpu, kRows / cpu);
  }

  // File transfer of 1 MiB in 63-byte blocks.
  const int kFile = 1 << 20;
  Sync::FT* ft = client_ctx.AddFT("files");
  QByteArray file(kFile, '\0');
  for (int i = 0; i < kFile; ++i) file[i] = static_cast<char>(i * 131 + (i >> 8));
  QElapsedTimer t;
  t.start();
  double cpu0 = Cpu();
  ft->Transfer(file);
  WaitFor([&] { return server.context.file_size == kFile && ft->IsSynced(); }, 600000);
  const double ft_s = t.nsecsElapsed() / 1e9;
  const double ft_cpu = Cpu() - cpu0;
  const int blocks = (kFile + 62) / 63;
  std::printf(
      "file transfer over TLS, %d bytes in %d blocks: wall %.3f s (%.0f bytes/s), cpu %.3f s (%.0f "
      "bytes/cpu-s)\n",
      kFile, blocks, ft_s, kFile / ft_s, ft_cpu, kFile / ft_cpu);

  // Bare TLS ping-pong on the same loopback: 63-byte payloads, one at a time, as many round trips.
  EchoServer plain;
  {
    QFile key_file(cert_dir + "/private.pem"), cert_file(cert_dir + "/cert.pem");
    key_file.open(QIODevice::ReadOnly);
    cert_file.open(QIODevice::ReadOnly);
    plain.configuration.setPrivateKey(QSslKey(key_file.readAll(), QSsl::Rsa));
    plain.configuration.setLocalCertificate(QSslCertificate(cert_file.readAll()));
  }
  plain.listen(QHostAddress::LocalHost, 0);
  std::unique_ptr<QSslSocket>& echo = plain.echo;
  QSslSocket pinger;
  QSslConfiguration client_conf = QSslConfiguration::defaultConfiguration();
  client_conf.setCaCertificates(QSslCertificate::fromPath(cert_dir + "/cacert.pem"));
  pinger.setSslConfiguration(client_conf);
  pinger.connectToHostEncrypted("localhost", plain.serverPort());
  if (!WaitFor([&] { return pinger.isEncrypted() && echo && echo->isEncrypted(); }, 10000)) {
    std::printf("ping-pong: no TLS connection\n");
    return;
  }
  const QByteArray payload(63, 'p');
  int trips = 0;
  QByteArray got;
  QObject::connect(&pinger, &QIODevice::readyRead, [&] {
    got += pinger.readAll();
    while (got.size() >= 63) {
      got.remove(0, 63);
      if (++trips < blocks) pinger.write(payload);
    }
  });
  t.restart();
  cpu0 = Cpu();
  pinger.write(payload);
  WaitFor([&] { return trips >= blocks; }, 600000);
  const double pp_s = t.nsecsElapsed() / 1e9;
  const double pp_cpu = Cpu() - cpu0;
  std::printf(
      "bare TLS ping-pong, %d round trips of 63 bytes: wall %.3f s (%.0f bytes/s), cpu %.3f s (%.0f "
      "bytes/cpu-s)\n",
      blocks, pp_s, blocks * 63.0 / pp_s, pp_cpu, blocks * 63.0 / pp_cpu);
  std::printf("file transfer / ping-pong rate: wall %.2f, cpu %.2f\n", pp_s / ft_s, pp_cpu / ft_cpu);
}

// A server-side connection over nothing: bytes in, answers counted.
class SinkConnection : public Sync::BaseConnection {
 public:
  SinkConnection(Sync::Base* base) : BaseConnection(base, "bench", nullptr) {}
  ~SinkConnection() override {
    if (!IsDisconnected()) SetDisconnected();
  }
  void Send(const QByteArray& bytes) override { sent += bytes.size(); }
  void Disconnect() override { SetDisconnected(); }
  qint64 sent = 0;
};

class SinkBase : public Sync::Base {
 public:
  explicit SinkBase(Sync::Context* ctx) : Base("hub", QByteArray()), context(ctx) {}
  bool IsClient() const override { return false; }
  Sync::BaseConnection* GetConnection(const Sync::Id&) override { return nullptr; }
  Sync::AuthResult Auth(const QByteArray& uid, const QByteArray&, const QByteArray&, bool) override {
    return Sync::AuthResult(context, uid);
  }
  Sync::Context* context;
};

Sync::Element JournalMessage(int target_bytes) {
  Sync::Element message("sync_request");
  message.AddAttribute("idx", "1700000000123456");
  message.AddAttribute("type", "journal");
  message.AddAttribute("uid", "cash_events");
  int bytes = 0;
  for (int i = 0; bytes < target_bytes; ++i) {
    Sync::Element& r = message.AddChild("r");
    r.AddAttribute("idx", QByteArray::number(1700000000000000LL + i * 37) + "-" + QByteArray::number(i % 4));
    SampleRow(i).Dump(r, "p");
    bytes += r.Dump(false).size();
  }
  return message;
}

// Dump plus the connection's parse against QXmlStreamReader alone over the same bytes in the same
// blocks. With process false the message carries a type nobody handles, so only the parse into
// elements is timed; with process true the journal rows are also handed to the context.
void BenchParse(bool process) {
  Sync::Element message = JournalMessage(1000000);
  if (!process) message.AddAttribute("type", "unhandled");
  const QByteArray opening =
      QByteArray(Sync::BaseConnection::kStreamOpening) + "<auth_request device_uid=\"dev\" token=\"t\"/>";
  const int kBlock = 16384;
  const int runs = 7;
  double best_ours = 1e300, best_reader = 1e300, best_dump = 1e300;
  int size = 0;
  qint64 rows = 0;
  for (int run = 0; run < runs; ++run) {
    CountingContext context;
    SinkBase base(&context);
    SinkConnection connection(&base);
    connection.Recv(opening);
    QElapsedTimer t;
    t.start();
    QByteArray wire;
    message.DumpTo(wire, false);
    const double dump_ms = t.nsecsElapsed() / 1e6;
    for (int at = 0; at < wire.size(); at += kBlock)
      connection.Recv(wire.constData() + at, qMin(kBlock, wire.size() - at));
    best_ours = std::min(best_ours, t.nsecsElapsed() / 1e6);
    best_dump = std::min(best_dump, dump_ms);
    rows = context.rows;
    size = wire.size();

    t.restart();
    QXmlStreamReader reader;
    reader.setNamespaceProcessing(false);
    reader.addData(opening);
    qint64 tokens = 0;
    for (int at = 0; at < wire.size(); at += kBlock) {
      reader.addData(QByteArray::fromRawData(wire.constData() + at, qMin(kBlock, wire.size() - at)));
      while (reader.readNext() != QXmlStreamReader::Invalid) {
        if (reader.isStartElement()) tokens += reader.attributes().size();
      }
    }
    best_reader = std::min(best_reader, t.nsecsElapsed() / 1e6);
    if (tokens == 0) std::printf("?");
  }
  std::printf("journal message of %d bytes, %d-byte blocks, %s:\n", size, kBlock,
              process ? "rows processed" : "parse only");
  std::printf("  Dump + connection: %.2f ms (Dump alone %.2f ms, rows processed %lld)\n", best_ours,
              best_dump, static_cast<long long>(rows));
  std::printf("  QXmlStreamReader alone over the same bytes: %.2f ms\n", best_reader);
  std::printf("  ratio: %.2f\n", best_ours / best_reader);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) { ++log_lines; });
  // "parse" runs the parse benchmark alone.
  BenchParse(false);
  BenchParse(true);
  if (app.arguments().contains(QStringLiteral("parse"))) return 0;
  QTemporaryDir dir;
  if (!MakeCertificates(dir.path())) {
    std::printf("openssl failed\n");
    return 1;
  }
  BenchJournalAndFile(dir.path());
  std::printf("(%lld log lines swallowed)\n", static_cast<long long>(log_lines));
  return 0;
}
