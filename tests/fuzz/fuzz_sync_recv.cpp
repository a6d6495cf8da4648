// Arbitrary bytes from a peer, fed to a protocol connection in blocks of varying size: the
// connection may drop itself, but must never crash or touch memory it does not own.

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

#include "sync/connection.h"
#include "sync/transport.h"

namespace {

class FuzzBase : public Sync::Base {
 public:
  FuzzBase(bool client_side, Sync::Context* ctx)
      : Base(client_side ? "dev1" : "hub", "ostrel"), client(client_side), context(ctx) {}
  bool IsClient() const override { return client; }
  Sync::BaseConnection* GetConnection(const Sync::Id&) override { return nullptr; }
  QByteArray GetToken() override { return token; }
  void SetToken(const QByteArray& value) override { token = value; }
  Sync::AuthResult Auth(const QByteArray& uid, const QByteArray&, const QByteArray& presented,
                        bool approved) override {
    if (presented == "refuse") return Sync::AuthResult(Sync::AUTH_FAILED);
    if (!approved && presented != "good") return Sync::AuthResult(QByteArray("good"));
    return Sync::AuthResult(context, uid);
  }
  bool client;
  Sync::Context* context;
  QByteArray token = "good";
};

class FuzzConnection : public Sync::BaseConnection {
 public:
  FuzzConnection(Sync::Base* base, Sync::Context* ctx) : BaseConnection(base, "fuzz", ctx) {}
  ~FuzzConnection() override {
    if (!IsDisconnected()) SetDisconnected();
  }
  void Send(const QByteArray& bytes) override { sent += bytes.size(); }
  void Disconnect() override { SetDisconnected(); }
  qint64 sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  qputenv("QT_FATAL_WARNINGS", "0");
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: side, whether the stream is opened (and authenticated) for the input, block size.
  const bool client = data[0] & 1;
  const bool opened = data[0] & 2;
  const int block = 1 + (data[0] >> 2);
  ++data;
  --size;

  Sync::Context context(static_cast<Sync::Storage*>(nullptr));
  // Objects with something outstanding, so that responses find a request to match.
  Sync::ParamMap row;
  row.Set("n", 1);
  context.AddJournal("j")->AddRow(row);
  context.AddOVTree("t", Sync::OVTREE_SYNC_DIFF);
  context.AddRR("r")->Query("q");
  context.AddFT("f")->Transfer(QByteArray(100, 'x'));
  FuzzBase base(client, &context);
  {
    FuzzConnection connection(&base, client ? &context : nullptr);
    connection.SetMaxPendingBytes(1 << 20);
    connection.InitConnection();
    if (opened) {
      connection.Recv(
          QByteArray(Sync::BaseConnection::kStreamOpening) +
          (client ? "<auth_response token=\"good\"/>" : "<auth_request device_uid=\"dev\" token=\"good\"/>"));
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size && !connection.IsDisconnected(); at += block) {
      const size_t length = size - at < size_t(block) ? size - at : size_t(block);
      connection.Recv(bytes, static_cast<int>(length));
    }
  }
  return 0;
}
