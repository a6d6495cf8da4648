#pragma once

#include <QString>

// The workstation's identity towards the hub. Key "device_uid" of the configuration section
// "hub" when it is set; otherwise derived from the machine id, so that it stays the same across
// restarts and reinstalls of the program:
//   the first 32 hex digits of SHA-256("ostrel:" + machine id)
// which a person can reproduce with
//   printf 'ostrel:%s' "$(cat /etc/machine-id)" | sha256sum | cut -c1-32
// The raw machine id is never sent. Without a machine id a random uid is made once and kept in
// the configuration.
namespace DeviceUid {

QString FromMachineId(const QByteArray& machine_id);
// Reads machine_id_path (the first line, trimmed); empty when missing or empty.
QByteArray ReadMachineId(const QString& machine_id_path);
// Configuration first, then the machine id files, then a random uid stored in the configuration.
QString Get(const QString& machine_id_path = QString());

}  // namespace DeviceUid
