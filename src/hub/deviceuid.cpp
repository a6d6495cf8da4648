/*
 * Works out the workstation's hub uid. Get tries the configured value first, then the machine id
 * files in order, hashing the first non-empty id with FromMachineId. Only when no file yields an
 * id does it write a random UUID into the "hub" section and save it, so later calls return that
 * stored value.
 */
#include "deviceuid.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUuid>
#include <QVariantMap>

#include "core/configfile.h"

namespace DeviceUid {

QString FromMachineId(const QByteArray& machine_id) {
  const QByteArray hash = QCryptographicHash::hash("ostrel:" + machine_id, QCryptographicHash::Sha256);
  // Hex doubles the length, so 32 characters are the first 16 of the digest's 32 bytes.
  return QString::fromLatin1(hash.toHex().left(32));
}

QByteArray ReadMachineId(const QString& machine_id_path) {
  QFile file(machine_id_path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  // A first line longer than 256 bytes is cut there.
  return file.readLine(256).trimmed();
}

QString Get(const QString& machine_id_path) {
  Configfile* cfg = Configfile::config;
  if (cfg) {
    const QString configured =
        cfg->Get(QStringLiteral("hub"), QStringLiteral("device_uid")).toString().trimmed();
    if (!configured.isEmpty()) return configured;
  }
  // A given path replaces both default locations rather than being tried before them.
  const QStringList paths =
      machine_id_path.isEmpty()
          ? QStringList{QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")}
          : QStringList{machine_id_path};
  for (const QString& path : paths) {
    const QByteArray id = ReadMachineId(path);
    if (!id.isEmpty()) return FromMachineId(id);
  }
  // No machine id: make one up once and keep it with the operator's settings.
  const QString made = QUuid::createUuid().toString(QUuid::Id128);
  // Without a configuration the random uid is not kept, so each call returns a different one.
  if (cfg) {
    // The whole section is read and written back so its other keys survive the Set.
    QVariantMap hub = cfg->Get(QStringLiteral("hub")).toMap();
    hub.insert(QStringLiteral("device_uid"), made);
    cfg->Set(QStringLiteral("hub"), hub);
    cfg->Save();
  }
  return made;
}

}  // namespace DeviceUid
