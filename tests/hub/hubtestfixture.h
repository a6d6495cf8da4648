#pragma once

// A real hub (ostrel-hub's server class) on loopback TLS and a workstation home directory for
// the hub client, shared by the hub client tests and benchmarks.

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

#include "core/configfile.h"
#include "core/storage.h"
#include "hubcert.h"
#include "hubserver.h"
#include "hubstore.h"
#include "support/testhome.h"
#include "webappdir.h"

// Makes the test certificate authority and the hub's certificate for loopback in dir (each
// suite does it once, in initTestCase). False, with the reason, when openssl failed.
inline bool MakeLoopbackCerts(const QString& dir, QString* error) {
  bool created = false;
  return HubCert::Make(dir, {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")}, &created, error);
}

// A web application directory whose index a test may replace with any text.
class TestWebApp : public WebAppDir {
 public:
  using WebAppDir::WebAppDir;
  QByteArray CacheIndex() override {
    return index_override.isNull() ? WebAppDir::CacheIndex() : index_override;
  }
  QByteArray index_override;
};

class TestHub {
 public:
  explicit TestHub(const QString& cert_dir) : certs(cert_dir) {
    webapp.reset(new TestWebApp(dir.filePath(QStringLiteral("webapp"))));
    QDir().mkpath(dir.filePath(QStringLiteral("webapp")));
    webapp->SetRoot(dir.filePath(QStringLiteral("webapp")));
  }
  ~TestHub() { Stop(); }

  void WriteFile(const QString& relative, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("webapp/") + relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
  }

  // Listens on 127.0.0.1 (on the port of the previous start, if there was one).
  bool Start() {
    if (!store.IsOpen() && !store.Open(dir.filePath(QStringLiteral("hub.sqlite")))) return false;
    server.reset(new HubServer(&store, webapp.get(), dir.filePath(QStringLiteral("data"))));
    server->SetAutoApprove(auto_approve);
    if (!server->Start(certs + QLatin1Char('/'), QHostAddress::LocalHost, port)) return false;
    port = server->serverPort();
    return true;
  }
  void Stop() { server.reset(); }
  bool IsRunning() const { return server != nullptr; }

  QString certs;
  QTemporaryDir dir;
  HubStore store;
  std::unique_ptr<TestWebApp> webapp;
  std::unique_ptr<HubServer> server;
  quint16 port = 0;
  bool auto_approve = true;  // as the demo runs it on loopback
};

// A peer that speaks the protocol by hand over TLS: what a stranger, not a workstation, sends.
class HubStranger {
 public:
  explicit HubStranger(quint16 port) {
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    QObject::connect(&socket, &QIODevice::readyRead, [this]() { received += socket.readAll(); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    socket.write("<?xml version = '1.0' encoding = 'utf-8'?><stream:stream>");
  }
  // uid and token go into the attribute as they are (character references included).
  void Auth(const QByteArray& uid, const QByteArray& token) {
    socket.write("<auth_request device_uid=\"" + uid + "\" token=\"" + token + "\"/>");
  }
  void JournalRow(const QByteArray& journal, const QByteArray& idx, const QByteArray& amount) {
    socket.write("<sync_request idx=\"" + idx + "\" type=\"journal\" uid=\"" + journal + "\"><r idx=\"" +
                 idx + "\"><p n=\"amount\" v=\"" + amount + "\"/></r></sync_request>");
  }
  // The token of the last auth_response received, empty until one came.
  QByteArray Token() const {
    const int at = received.lastIndexOf("<auth_response token=\"");
    if (at < 0) return QByteArray();
    const int from = at + 22;
    const int end = received.indexOf('"', from);
    return end < 0 ? QByteArray() : received.mid(from, end - from);
  }
  bool Closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

  QSslSocket socket;
  QByteArray received;
};

// The workstation's configuration directory: configuration, storage and the hub's CA.
class HubHome : public TestHome {
 public:
  void SetHub(const QVariantMap& hub) { Configfile::config->Set(QStringLiteral("hub"), hub); }
  bool TrustHub(const QString& cert_dir) { return HubCert::InstallCa(cert_dir, dir.path(), nullptr); }
};
