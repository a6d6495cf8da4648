#include "hubcert.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>

namespace HubCert {

namespace {

bool RunOpenssl(const QStringList& arguments, QString* error) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("openssl"), arguments);
  if (!process.waitForStarted(10000)) {
    if (error) *error = QStringLiteral("cannot run openssl: ") + process.errorString();
    return false;
  }
  process.waitForFinished(120000);
  const QString output = QString::fromLocal8Bit(process.readAll());
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    if (error)
      *error =
          QStringLiteral("openssl ") + arguments.value(0) + QStringLiteral(" failed: ") + output.trimmed();
    return false;
  }
  return true;
}

void OwnerOnly(const QString& path) {
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

bool Exists(const QString& dir) {
  const QDir d(dir);
  return QFile::exists(d.filePath(QStringLiteral("private.pem"))) &&
         QFile::exists(d.filePath(QStringLiteral("cert.pem"))) &&
         QFile::exists(d.filePath(QStringLiteral("cacert.pem")));
}

bool Make(const QString& dir, const QStringList& hosts, bool* created, QString* error) {
  if (created) *created = false;
  if (!QDir().mkpath(dir)) {
    if (error) *error = QStringLiteral("cannot create ") + dir;
    return false;
  }
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  if (Exists(dir)) return true;
  const QDir d(dir);
  const QString ca_key = d.filePath(QStringLiteral("ca-private.pem"));
  const QString ca_cert = d.filePath(QStringLiteral("cacert.pem"));
  const QString key = d.filePath(QStringLiteral("private.pem"));
  const QString cert = d.filePath(QStringLiteral("cert.pem"));

  QTemporaryDir work;
  if (!work.isValid()) {
    if (error) *error = QStringLiteral("cannot create a temporary directory");
    return false;
  }
  QStringList names;
  for (const QString& host : hosts) {
    if (host.isEmpty()) continue;
    names << (QHostAddress(host).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + host;
  }
  if (names.isEmpty()) names << QStringLiteral("DNS:localhost") << QStringLiteral("IP:127.0.0.1");
  const QString ext_path = work.filePath(QStringLiteral("server.ext"));
  {
    QFile ext(ext_path);
    if (!ext.open(QIODevice::WriteOnly)) {
      if (error) *error = QStringLiteral("cannot write ") + ext_path;
      return false;
    }
    ext.write(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n");
    ext.write(("subjectAltName=" + names.join(QLatin1Char(',')) + "\n").toUtf8());
  }
  const QString csr = work.filePath(QStringLiteral("server.csr"));
  const QString serial = work.filePath(QStringLiteral("ca.srl"));
  const QString subject_host = hosts.value(0, QStringLiteral("localhost"));
  const bool ok =
      RunOpenssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"), ca_key,
                  QStringLiteral("2048")},
                 error) &&
      (OwnerOnly(ca_key), true) &&
      RunOpenssl(
          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"), QStringLiteral("-key"),
           ca_key, QStringLiteral("-sha256"), QStringLiteral("-days"), QStringLiteral("3650"),
           QStringLiteral("-subj"), QStringLiteral("/CN=Ostrel hub local CA"), QStringLiteral("-addext"),
           QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
           QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"), QStringLiteral("-out"), ca_cert},
          error) &&
      RunOpenssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"), key,
                  QStringLiteral("2048")},
                 error) &&
      (OwnerOnly(key), true) &&
      RunOpenssl(
          {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), key,
           QStringLiteral("-subj"), QStringLiteral("/CN=") + subject_host, QStringLiteral("-out"), csr},
          error) &&
      RunOpenssl(
          {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
           ca_cert, QStringLiteral("-CAkey"), ca_key, QStringLiteral("-CAserial"), serial,
           QStringLiteral("-CAcreateserial"), QStringLiteral("-sha256"), QStringLiteral("-days"),
           QStringLiteral("825"), QStringLiteral("-extfile"), ext_path, QStringLiteral("-out"), cert},
          error);
  if (!ok) {
    for (const QString& path : {ca_key, ca_cert, key, cert}) QFile::remove(path);
    return false;
  }
  if (created) *created = true;
  return true;
}

bool InstallCa(const QString& dir, const QString& workstation_config_dir, QString* error) {
  const QString source = QDir(dir).filePath(QStringLiteral("cacert.pem"));
  if (!QDir().mkpath(workstation_config_dir)) {
    if (error) *error = QStringLiteral("cannot create ") + workstation_config_dir;
    return false;
  }
  const QString target = QDir(workstation_config_dir).filePath(QStringLiteral("cacert.pem"));
  const QString temp = target + QStringLiteral(".new");
  QFile::remove(temp);
  if (!QFile::copy(source, temp)) {
    if (error) *error = QStringLiteral("cannot copy ") + source + QStringLiteral(" to ") + temp;
    return false;
  }
  QFile::remove(target);
  if (!QFile::rename(temp, target)) {
    if (error) *error = QStringLiteral("cannot write ") + target;
    return false;
  }
  return true;
}

}  // namespace HubCert
